# Makes the elevation tests' root afresh at ROOT: the package's helper (SCRIPT, installed
# as usr/libexec/tolvane-updater/elevated-start, naming the list beside it), its list of
# the programs it may run (PROGRAMS, separated by "|": the tests' own), and its polkit
# actions (POLICY), in folders owned by root and writable by nobody else, as the
# program requires before it uses the helper. With CLEAN set, only removes ROOT.
#
#   cmake -DROOT=... -DSCRIPT=... -DPOLICY=... -DPROGRAMS=... -P MakeTestRoot.cmake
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
set(helper_dir "${ROOT}/usr/libexec/tolvane-updater")
file(READ "${SCRIPT}" text)
string(REGEX REPLACE "\nallowed=[^\n]*\n" "\nallowed=${helper_dir}/elevated-start.allowed\n" text "${text}")
file(WRITE "${helper_dir}/elevated-start" "${text}")
string(REPLACE "|" ";" programs "${PROGRAMS}")
set(list "")
foreach(program IN LISTS programs)
  file(SHA256 "${program}" sum)
  file(SIZE "${program}" size)
  get_filename_component(name "${program}" NAME)
  string(APPEND list "${sum} ${size} ${name}\n")
endforeach()
file(WRITE "${helper_dir}/elevated-start.allowed" "${list}")
file(CHMOD "${helper_dir}/elevated-start.allowed" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
file(CHMOD "${ROOT}/usr/libexec/tolvane-updater/elevated-start" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE
           GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
file(COPY_FILE "${POLICY}" "${ROOT}/usr/share/polkit-1/actions/pl.tolvane.updater.policy")
file(CHMOD "${ROOT}/usr/share/polkit-1/actions/pl.tolvane.updater.policy" PERMISSIONS OWNER_READ OWNER_WRITE
           GROUP_READ WORLD_READ)
