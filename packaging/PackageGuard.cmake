# Read by cpack before it makes the package (CPACK_PROJECT_CONFIG_FILE). A package
# that carries the generated stand-in firmware images is made only when the build
# asked for one with TOLVANE_PACKAGE_STANDIN=ON; it then has its own name and a
# description that says it is for testing with the simulated device only.
if(CPACK_TOLVANE_CARRIES_STANDIN AND NOT CPACK_TOLVANE_STANDIN_ALLOWED)
  message(FATAL_ERROR
    "refusing to make a package with the generated stand-in firmware images: a user's "
    "device must never receive them. Build with TOLVANE_FWCLEARED and TOLVANE_FWWF naming "
    "the real images, or configure with -DTOLVANE_PACKAGE_STANDIN=ON for a package meant "
    "for testing with the simulated device only (${CPACK_PACKAGE_NAME}).")
endif()
