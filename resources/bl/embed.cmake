# The optional boot-loader image "BL": when TOLVANE_BL_HEX names an Intel HEX file, the
# build checks it strictly (record syntax, upper-case digits, checksums, one end record,
# data laid by the updater's loader exactly at the records' addresses, inside the region
# the service pass erases) and embeds the checked copy. A damaged file fails the build.
# The updater's own loader trusts its text, which is why the check happens here.
if(TOLVANE_BL_HEX)
  if(NOT EXISTS "${TOLVANE_BL_HEX}" OR IS_DIRECTORY "${TOLVANE_BL_HEX}")
    message(FATAL_ERROR "TOLVANE_BL_HEX: no file at ${TOLVANE_BL_HEX}")
  endif()
  set(bl_checked ${TOLVANE_EMBED_DIR}/BL.hex)
  # tolvane-dfu writes the copy only when the file passes, so a refused file leaves no
  # output and stops the build.
  add_custom_command(OUTPUT ${bl_checked}
    COMMAND tolvane-dfu verify-hex ${TOLVANE_BL_HEX} --copy-to ${bl_checked}
    DEPENDS ${TOLVANE_BL_HEX} tolvane-dfu
    COMMENT "Checking the boot-loader image ${TOLVANE_BL_HEX}"
    VERBATIM)
  add_custom_target(tolvane_bl_check DEPENDS ${bl_checked})
  set_source_files_properties(${bl_checked} PROPERTIES GENERATED TRUE)
  tolvane_embed(BL ${bl_checked})
  message(STATUS "Boot-loader image: ${TOLVANE_BL_HEX} (checked at build time)")
endif()
