# The two firmware images sent over HID, "FWCLEARED" and "FWWF". Included by
# resources/CMakeLists.txt in its own scope, where tolvane_embed exists.
#
# By default the build generates stand-ins of the sizes the real images have (the
# target tolvane_firmware_standins); TOLVANE_FWCLEARED and TOLVANE_FWWF name real image
# files to embed instead, of any size.

set(fw_dir ${CMAKE_CURRENT_BINARY_DIR}/firmware)
set(fw_standins "")

add_executable(tolvane_make_standin ${CMAKE_CURRENT_LIST_DIR}/make-standin.cpp)

foreach(fw FWCLEARED FWWF)
  if(fw STREQUAL "FWCLEARED")
    set(fw_size 212960)
  else()
    set(fw_size 413616)
  endif()
  if(TOLVANE_${fw})
    get_filename_component(fw_file ${TOLVANE_${fw}} ABSOLUTE BASE_DIR ${CMAKE_SOURCE_DIR})
    if(NOT EXISTS ${fw_file})
      # Cleared, so that the failed try leaves no name in the cache for the next one.
      set(TOLVANE_${fw} "" CACHE FILEPATH "Firmware image embedded as ${fw}" FORCE)
      message(FATAL_ERROR "TOLVANE_${fw}: no file at ${fw_file} (the setting is cleared). "
        "Without the real images, configure without TOLVANE_FWCLEARED and TOLVANE_FWWF and with "
        "-DTOLVANE_PACKAGE_STANDIN=ON for the stand-in package, tolvane-updater-standin, for tests "
        "with the simulated device only.")
    endif()
    message(STATUS "Firmware ${fw}: ${fw_file}")
  else()
    set(fw_file ${fw_dir}/${fw}.standin.bin)
    add_custom_command(OUTPUT ${fw_file}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${fw_dir}
      COMMAND tolvane_make_standin ${fw} ${fw_size} ${fw_file}
      DEPENDS tolvane_make_standin
      COMMENT "Generating the stand-in firmware image ${fw} (${fw_size} bytes)"
      VERBATIM)
    set_source_files_properties(${fw_file} PROPERTIES GENERATED TRUE)
    list(APPEND fw_standins ${fw_file})
  endif()
  tolvane_embed(${fw} ${fw_file})
endforeach()

add_custom_target(tolvane_firmware_standins DEPENDS ${fw_standins})
