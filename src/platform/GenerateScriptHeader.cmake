# Turns the root side of the elevated start into a C++ header, so the program's own
# copy of the text (used when the package's helper is not installed) and the installed
# helper are the same bytes. Run with -DSCRIPT=<file> -DHEADER=<output>.
file(READ ${SCRIPT} text)
if(text MATCHES "\\)script\"")
  message(FATAL_ERROR "${SCRIPT} holds the raw string's closing delimiter")
endif()
get_filename_component(name ${SCRIPT} NAME)
set(out "// Generated from ${name} at build time; edit that file, not this one.\n")
string(APPEND out "#pragma once\n\n")
string(APPEND out "inline constexpr const char *ElevatedStartScript = R\"script(${text})script\";\n")
file(WRITE ${HEADER} "${out}")
