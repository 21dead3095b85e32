# Makes the elevation tests' root afresh at ROOT: the package's helper (SCRIPT, installed
# as usr/libexec/tolvane-updater/elevated-start) and its polkit actions (POLICY), in
# folders owned by root and writable by nobody else, as the program requires before it
# uses the helper. With CLEAN set, only removes ROOT.
#
#   cmake -DROOT=... -DSCRIPT=... -DPOLICY=... -P MakeTestRoot.cmake
#   cmake -DROOT=... -DCLEAN=1 -P MakeTestRoot.cmake
file(REMOVE_RECURSE "${ROOT}")
if(CLEAN)
  return()
endif()
set(dirs "${ROOT}" "${ROOT}/usr" "${ROOT}/usr/libexec" "${ROOT}/usr/libexec/tolvane-updater" "${ROOT}/usr/share"
         "${ROOT}/usr/share/polkit-1" "${ROOT}/usr/share/polkit-1/actions" "${ROOT}/helper-check")
foreach(dir IN LISTS dirs)
  file(MAKE_DIRECTORY "${dir}")
  # Whatever the umask: writable by root alone.
  file(CHMOD "${dir}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ
                                  WORLD_EXECUTE)
endforeach()
file(COPY_FILE "${SCRIPT}" "${ROOT}/usr/libexec/tolvane-updater/elevated-start")
file(CHMOD "${ROOT}/usr/libexec/tolvane-updater/elevated-start" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE
           GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
file(COPY_FILE "${POLICY}" "${ROOT}/usr/share/polkit-1/actions/pl.tolvane.updater.policy")
file(CHMOD "${ROOT}/usr/share/polkit-1/actions/pl.tolvane.updater.policy" PERMISSIONS OWNER_READ OWNER_WRITE
           GROUP_READ WORLD_READ)
