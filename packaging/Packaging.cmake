# Installation rules and the Debian package, made by CPack from the normal build:
#   cmake --build build --target package     ->  build/<name>_<version>_<arch>.deb
# Only the updater, tolvane-dfu and their data are installed (component "tolvane");
# the simulated world, the tests and every other target stay out. NOTES.md says what
# goes where and why.

include(GNUInstallDirs)

option(TOLVANE_PACKAGE_STANDIN
  "Allow a package that carries the generated stand-in firmware images: for tests with the simulated device only"
  OFF)
set(TOLVANE_PACKAGE_MAINTAINER "Tolvane Updater developers <updater@tolvane.invalid>"
  CACHE STRING "Maintainer field of the Debian package")
set(TOLVANE_SOURCE_URL "https://tolvane.invalid/updater/raw/main"
  CACHE STRING "Where this repository's files are published (the AppStream screenshots point there)")
set(TOLVANE_HOMEPAGE_URL "https://tolvane.invalid/updater"
  CACHE STRING "The project's home page (AppStream data, the package's Homepage field)")
# The day this version was released, for the AppStream data and the changelog.
set(TOLVANE_RELEASE_DATE "2026-12-21")
set(TOLVANE_RELEASE_DATE_RFC2822 "Mon, 21 Dec 2026 12:00:00 +0000")
set(TOLVANE_APP_ID pl.tolvane.updater)

# A package with the generated stand-in firmware must never pass for the real one: it
# gets its own name and says what it is for, and cpack refuses to make it at all unless
# TOLVANE_PACKAGE_STANDIN asks for it.
if(TOLVANE_FWCLEARED AND TOLVANE_FWWF)
  set(TOLVANE_PACKAGE_CARRIES_STANDIN OFF)
  set(TOLVANE_PACKAGE_NAME tolvane-updater)
  set(other_package tolvane-updater-standin)
else()
  set(TOLVANE_PACKAGE_CARRIES_STANDIN ON)
  set(TOLVANE_PACKAGE_NAME tolvane-updater-standin)
  set(other_package tolvane-updater)
  if(NOT TOLVANE_PACKAGE_STANDIN)
    message(STATUS "Package: the build carries stand-in firmware images; the package target "
                   "will refuse unless TOLVANE_PACKAGE_STANDIN=ON")
  endif()
endif()

set(pkg_src ${CMAKE_CURRENT_LIST_DIR})
set(pkg_gen ${CMAKE_BINARY_DIR}/packaging)
set(pkg_doc ${CMAKE_INSTALL_DATADIR}/doc/${TOLVANE_PACKAGE_NAME})
file(MAKE_DIRECTORY ${pkg_gen})

# ---- programs -------------------------------------------------------------------------
# Resolved at load and read-only after it, as Debian builds its own programs.
foreach(program tolvane-updater tolvane-dfu)
  target_link_options(${program} PRIVATE -Wl,-z,relro,-z,now)
endforeach()
install(TARGETS tolvane-updater tolvane-dfu RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tolvane)

# ---- desktop entry, AppStream data, icon ----------------------------------------------
install(FILES ${pkg_src}/${TOLVANE_APP_ID}.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications COMPONENT tolvane)
configure_file(${pkg_src}/${TOLVANE_APP_ID}.metainfo.xml.in ${pkg_gen}/${TOLVANE_APP_ID}.metainfo.xml @ONLY)
install(FILES ${pkg_gen}/${TOLVANE_APP_ID}.metainfo.xml DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo COMPONENT tolvane)
install(FILES ${CMAKE_SOURCE_DIR}/resources/art/icon.svg DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps
        RENAME ${TOLVANE_APP_ID}.svg COMPONENT tolvane)
foreach(size 16 22 24 32 48 64 128 256 512)
  install(FILES ${CMAKE_SOURCE_DIR}/resources/icons/${size}x${size}.png
          DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps
          RENAME ${TOLVANE_APP_ID}.png COMPONENT tolvane)
endforeach()

# ---- udev rule: the same file the driver tool writes -----------------------------------
# Under /usr/lib (not CMAKE_INSTALL_LIBDIR, which is multiarch on Debian): udev reads
# rules there, and a same-named file in /etc/udev/rules.d takes its place.
install(FILES ${TOLVANE_UDEV_RULES} DESTINATION lib/udev/rules.d COMPONENT tolvane)

# ---- the elevated start: its helper and polkit actions --------------------------------
# The helper's path is fixed in the program (PlatformElevate.cpp) and named by the
# actions' exec.path, so it is spelt out here rather than taken from GNUInstallDirs.
set(TOLVANE_ELEVATED_START /usr/libexec/tolvane-updater/elevated-start)
install(PROGRAMS ${TOLVANE_ELEVATED_START_SCRIPT} DESTINATION libexec/tolvane-updater RENAME elevated-start
        COMPONENT tolvane)
# The helper's list of the programs it may run: the updater and its driver tool, each
# as "SHA256 SIZE NAME". Made when the package is assembled, after the install step's
# strip, since only then are the updater's bytes those the package carries; the driver
# tool's are the ones embedded in the updater.
install(CODE "set(TOLVANE_DRIVER_TOOL \"${TOLVANE_EMBED_DIR}/driver-installer\")" COMPONENT tolvane)
install(SCRIPT ${pkg_src}/ElevatedStartList.cmake COMPONENT tolvane)
configure_file(${pkg_src}/${TOLVANE_APP_ID}.policy.in ${pkg_gen}/${TOLVANE_APP_ID}.policy @ONLY)
install(FILES ${pkg_gen}/${TOLVANE_APP_ID}.policy DESTINATION ${CMAKE_INSTALL_DATADIR}/polkit-1/actions
        COMPONENT tolvane)

# ---- maintainer scripts ----------------------------------------------------------------
# postrm knows the bytes the driver tool writes by their SHA-256, so that a purge removes
# that copy and leaves one an administrator changed.
file(SHA256 ${TOLVANE_UDEV_RULES} TOLVANE_RULES_SHA256)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${TOLVANE_UDEV_RULES})
configure_file(${pkg_src}/debian/postrm.in ${pkg_gen}/debian/postrm @ONLY
               FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

# ---- manual pages, changelog, copyright ------------------------------------------------
# Compressed at build time with "gzip -9n": no name and no time stamp in the header, so
# the bytes depend only on the text.
set(pkg_gz "")
macro(tolvane_gzip source target)
  configure_file(${source} ${pkg_gen}/gz/${target} @ONLY)
  add_custom_command(OUTPUT ${pkg_gen}/${target}.gz
    COMMAND gzip -9nc ${pkg_gen}/gz/${target} > ${pkg_gen}/${target}.gz
    DEPENDS ${pkg_gen}/gz/${target}
    COMMENT "Compressing ${target}")
  list(APPEND pkg_gz ${pkg_gen}/${target}.gz)
endmacro()
tolvane_gzip(${pkg_src}/man/tolvane-updater.1 tolvane-updater.1)
tolvane_gzip(${pkg_src}/man/tolvane-dfu.1 tolvane-dfu.1)
tolvane_gzip(${pkg_src}/debian/changelog.in changelog)
add_custom_target(tolvane_package_data ALL DEPENDS ${pkg_gz})
install(FILES ${pkg_gen}/tolvane-updater.1.gz ${pkg_gen}/tolvane-dfu.1.gz
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT tolvane)
install(FILES ${pkg_gen}/changelog.gz DESTINATION ${pkg_doc} COMPONENT tolvane)
# The copyright file names the versions of the two libraries the updater carries.
foreach(lib LIBUSB:libusb-1.0-0 HIDAPI:libhidapi-hidraw0)
  string(REPLACE ":" ";" lib ${lib})
  list(GET lib 0 key)
  list(GET lib 1 deb)
  execute_process(COMMAND dpkg-query -W -f=\${Version} ${deb} OUTPUT_VARIABLE TOLVANE_${key}_DEB_VERSION
                  ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT TOLVANE_${key}_DEB_VERSION)
    set(TOLVANE_${key}_DEB_VERSION "(version unknown)")
  endif()
endforeach()
configure_file(${pkg_src}/debian/copyright.in ${pkg_gen}/copyright @ONLY)
install(FILES ${pkg_gen}/copyright DESTINATION ${pkg_doc} COMPONENT tolvane)

# ---- the Debian package ---------------------------------------------------------------
set(CPACK_GENERATOR DEB)
set(CPACK_INSTALL_CMAKE_PROJECTS "${CMAKE_BINARY_DIR};${PROJECT_NAME};tolvane;/")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_PACKAGE_NAME ${TOLVANE_PACKAGE_NAME})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT ${TOLVANE_PACKAGE_MAINTAINER})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE ${TOLVANE_HOMEPAGE_URL})
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Qt and the C++ runtime, computed from the programs. libusb-1.0 and HIDAPI are not
# among them: the updater carries its own copies (see the description).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# pkexec: only for the service route's driver step when the udev rule cannot give
# access (no seat), and the prompt's messages come from the package's polkit actions;
# libusb-1.0-0: tolvane-dfu loads the system's copy.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "pkexec, libusb-1.0-0")
set(CPACK_DEBIAN_PACKAGE_CONFLICTS ${other_package})
set(CPACK_DEBIAN_PACKAGE_REPLACES ${other_package})
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${pkg_src}/debian/postinst ${pkg_gen}/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
  OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CPACK_STRIP_FILES TRUE)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "firmware updater for the Tolvane handheld device")
set(description
  "Tolvane Aktualizator walks the user, screen by screen, through updating the
firmware of a Tolvane device over USB: connect it, hold its ON/OFF button,
wait while two firmware images are written over USB HID, disconnect it.
Every failure ends on a screen with a code to quote to support. The service
tool tolvane-dfu runs the updater's DFU flash operations on the device's
STM32 boot loader.

The updater carries its own copies of libusb-1.0 and HIDAPI, taken from
Debian's libusb-1.0-0 and libhidapi-hidraw0 when it was built, and loads
them from its working folder; it does not depend on those packages. A udev
rule gives the user at the seat access to the device and its boot loader.")
if(TOLVANE_PACKAGE_CARRIES_STANDIN)
  set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Tolvane updater with stand-in firmware, for testing only")
  string(PREPEND description
    "FOR TESTING WITH THE SIMULATED DEVICE ONLY. This build carries generated
stand-in firmware images in place of the real ones: no real device may
receive them. Install the tolvane-updater package to update a device.

")
endif()
set(CPACK_PACKAGE_DESCRIPTION "${description}")
# Read by cpack itself: refuses the stand-in package unless it was asked for.
set(CPACK_PROJECT_CONFIG_FILE ${pkg_src}/PackageGuard.cmake)
set(CPACK_TOLVANE_CARRIES_STANDIN ${TOLVANE_PACKAGE_CARRIES_STANDIN})
set(CPACK_TOLVANE_STANDIN_ALLOWED ${TOLVANE_PACKAGE_STANDIN})
include(CPack)
