# The Debian package: `cpack -G DEB` in the build folder writes parlen_0.3.1_amd64.deb there, the
# install of cmake/Install.cmake under the prefix /usr, its files stripped. dpkg-shlibdeps
# computes Depends from the system libraries the files need; lib/parlen is the package's own.
# The test command builds it and runs lintian on it (tests/install/).

set(PARLEN_PACKAGE_MAINTAINER "Parlen maintainers <maintainers@users.noreply.c-seed-e18e294c.example>"
  CACHE STRING "Maintainer of the Debian package: a name and an address")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME parlen)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "The Parlen developers")
set(CPACK_PACKAGE_CONTACT "${PARLEN_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "voice to text, transcribed on this computer")
# The install runs with the final prefix and DESTDIR pointing into CPack's staging folder, so
# install steps that write the prefix into a file (the desktop entry's Exec) see /usr.
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_SET_DESTDIR ON)
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${PARLEN_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The summary above is the synopsis; this is the extended description below it.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "Press a global shortcut anywhere, speak, release: Parlen records the
microphone, keeps only the speech, transcribes it with a speech model on
this machine and pastes the text into the focused application. The text
can be rewritten by a language model of your choice, and every dictation
is kept in a local history with its recording.")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Relative to the package's root, where CPack runs dpkg-shlibdeps.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS usr/${PARLEN_PRIVATE_LIB_DIR})
# Text delivery and the clipboard on Wayland, typing on X11, and fonts for the pages' languages;
# ydotool needs /dev/uinput set up, so it is only suggested.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "wl-clipboard, wtype, xdotool, fonts-noto-core, fonts-noto-cjk")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "ydotool")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# cpack packs what the install rules name but builds nothing itself: the files they need (the
# program, its library, the manual page and documents) are built first, so a tree in which
# only the program was built (scripts/run.sh) packs as the README says.
set(CPACK_INSTALL_COMMANDS "${CMAKE_COMMAND} --build ${CMAKE_BINARY_DIR} --target parlen_install_files")

include(CPack)
