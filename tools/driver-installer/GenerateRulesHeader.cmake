# Turns the udev rules file into a C++ header for the driver tool, so the tool and the
# package carry the same bytes. Run with -DRULES=<file> -DHEADER=<output>.
file(READ ${RULES} text)
if(text MATCHES "\\)rules\"")
  message(FATAL_ERROR "${RULES} holds the raw string's closing delimiter")
endif()
get_filename_component(name ${RULES} NAME)
set(out "// Generated from ${name} at build time; edit that file, not this one.\n")
string(APPEND out "#pragma once\n\n")
string(APPEND out "inline constexpr const char *RulesFileName = \"${name}\";\n\n")
string(APPEND out "inline constexpr const char *RulesText = R\"rules(${text})rules\";\n")
file(WRITE ${HEADER} "${out}")
