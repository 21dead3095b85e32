# Turns the root side of the elevated start into a C++ header, so the program's own
# copy of the text (used when the package's helper is not installed) and the installed
# helper are the same bytes but for the line that names the helper's list of programs,
# which the copy leaves empty. Run with -DSCRIPT=<file> -DHEADER=<output>.
file(READ ${SCRIPT} text)
if(text MATCHES "\\)script\"")
  message(FATAL_ERROR "${SCRIPT} holds the raw string's closing delimiter")
endif()
# The program's copy runs only when the package's helper is not installed: it has no
# list of the package's programs.
string(REGEX MATCHALL "\nallowed=[^\n]*\n" lines "${text}")
list(LENGTH lines count)
if(NOT count EQUAL 1)
  message(FATAL_ERROR "${SCRIPT} must set allowed= on exactly one line")
endif()
string(REGEX REPLACE "\nallowed=[^\n]*\n" "\nallowed=\n" text "${text}")
get_filename_component(name ${SCRIPT} NAME)
set(out "// Generated from ${name} at build time; edit that file, not this one.\n")
string(APPEND out "#pragma once\n\n")
string(APPEND out "inline constexpr const char *ElevatedStartScript = R\"script(${text})script\";\n")
file(WRITE ${HEADER} "${out}")
