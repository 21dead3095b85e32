# The stand-in boot-loader image "BL" for builds that must run the service pass end to
# end against the simulated boot loader (tests, the service variant of the updater).
# Generated at build time, always the same text, checked by tolvane-dfu verify-hex as a
# given image is. Included by resources/CMakeLists.txt, which embeds the checked copy
# only into tolvane_resources_bl: the default program carries no "BL".
#
# 20480 bytes from 0x08000000: more than the first 16 KB sector, so the image spans
# both sectors the pass erases.

set(bl_standin_size 20480)
set(bl_standin_raw ${CMAKE_CURRENT_BINARY_DIR}/bl/BL.standin.raw.hex)
set(TOLVANE_BL_STANDIN ${TOLVANE_EMBED_DIR}/BL.standin.hex)

add_executable(tolvane_make_standin_bl ${CMAKE_CURRENT_LIST_DIR}/make-standin-bl.cpp)

add_custom_command(OUTPUT ${bl_standin_raw}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/bl
  COMMAND tolvane_make_standin_bl ${bl_standin_size} ${bl_standin_raw}
  DEPENDS tolvane_make_standin_bl
  COMMENT "Generating the stand-in boot-loader image (${bl_standin_size} bytes)"
  VERBATIM)
add_custom_command(OUTPUT ${TOLVANE_BL_STANDIN}
  COMMAND tolvane-dfu verify-hex ${bl_standin_raw} --copy-to ${TOLVANE_BL_STANDIN}
  DEPENDS ${bl_standin_raw} tolvane-dfu
  COMMENT "Checking the stand-in boot-loader image"
  VERBATIM)
add_custom_target(tolvane_bl_standin DEPENDS ${TOLVANE_BL_STANDIN})
set_source_files_properties(${TOLVANE_BL_STANDIN} PROPERTIES GENERATED TRUE)
