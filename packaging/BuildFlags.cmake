# Debian's build flags for the whole build, as a Debian package build would set them:
# dpkg-buildflags gives the hardening (_FORTIFY_SOURCE, the stack protector, relro and
# the format checks) and -O2 -g. Read afresh at each configure, never cached, and
# honouring DEB_BUILD_MAINT_OPTIONS and DEB_*FLAGS_APPEND from the environment. A
# sanitizer or fuzzing build (flags in CMAKE_CXX_FLAGS, TOLVANE_FUZZ) keeps its own: _FORTIFY_SOURCE and
# the sanitizers do not mix. Included before the targets are made.
option(TOLVANE_DEBIAN_BUILDFLAGS "Build with the flags dpkg-buildflags gives" ON)
find_program(TOLVANE_DPKG_BUILDFLAGS dpkg-buildflags)
if(TOLVANE_DEBIAN_BUILDFLAGS AND TOLVANE_DPKG_BUILDFLAGS AND NOT TOLVANE_FUZZ AND NOT CMAKE_CXX_FLAGS MATCHES "-fsanitize")
  foreach(kind CPPFLAGS CFLAGS CXXFLAGS LDFLAGS)
    execute_process(COMMAND ${TOLVANE_DPKG_BUILDFLAGS} --get ${kind} WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
                    OUTPUT_VARIABLE debian_${kind} OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE failed)
    if(failed)
      message(FATAL_ERROR "dpkg-buildflags --get ${kind} failed")
    endif()
  endforeach()
  string(APPEND CMAKE_C_FLAGS " ${debian_CPPFLAGS} ${debian_CFLAGS}")
  string(APPEND CMAKE_CXX_FLAGS " ${debian_CPPFLAGS} ${debian_CXXFLAGS}")
  foreach(kind EXE SHARED MODULE)
    string(APPEND CMAKE_${kind}_LINKER_FLAGS " ${debian_LDFLAGS}")
  endforeach()
  message(STATUS "Debian build flags: ${debian_CPPFLAGS} ${debian_CXXFLAGS} ${debian_LDFLAGS}")
endif()
