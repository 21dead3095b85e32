# Run by the install step (cpack's too): writes the elevated start helper's list of the
# programs it may run, libexec/tolvane-updater/elevated-start.allowed, one
# "SHA256 SIZE NAME" a line: the updater as installed (after the install step's strip,
# so its bytes are the ones the package carries) and the driver tool as the updater
# embeds it (TOLVANE_DRIVER_TOOL, set before this script by Packaging.cmake).
set(root "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}")
set(list "${root}/libexec/tolvane-updater/elevated-start.allowed")
set(text "")
foreach(entry "${root}/bin/tolvane-updater|tolvane-updater" "${TOLVANE_DRIVER_TOOL}|driver-installer.exe")
  string(REPLACE "|" ";" entry "${entry}")
  list(GET entry 0 file)
  list(GET entry 1 name)
  if(NOT EXISTS "${file}")
    message(FATAL_ERROR "elevated start list: ${file} is missing")
  endif()
  file(SHA256 "${file}" sum)
  file(SIZE "${file}" size)
  string(APPEND text "${sum} ${size} ${name}\n")
endforeach()
file(WRITE "${list}" "${text}")
file(CHMOD "${list}" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
message(STATUS "Installing: ${list}")
