# The Debian package of the Linux program, as Debian expects one: `cpack -G DEB` in the build
# folder makes kemto_<version>_amd64.deb, with a description, a manual page, a changelog and a
# copyright file. The test command holds it to lintian.
set(CPACK_PACKAGE_NAME kemto)
set(CPACK_PACKAGE_VENDOR tinkerhouse)
set(CPACK_PACKAGE_CONTACT "tinkerhouse <kemto@tinkerhouse.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
# Lines of at most 80 characters, as a terminal shows them.
string(JOIN "\n" CPACK_PACKAGE_DESCRIPTION
  "kemto is for people whose Internet connection is cheap or unmetered only at"
  "night. At a start time of day it brings the line up when it is down, by"
  "activating a NetworkManager connection profile without asking, starts a"
  "program of your choice (a downloader, a backup) and keeps the line alive by"
  "pinging a host. At an end time it hangs up the line it brought up, or shuts"
  "the computer down. It keeps the computer awake for the night, makes up a time"
  "missed while the computer slept, and tells in a log what happened while"
  "nobody watched. It lives in the notification area and can start at logon.")
set(CPACK_PACKAGE_VERSION "${KEMTO_VERSION}")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Qt's Wayland platform is a plugin, which the libraries' dependencies do not bring: without it a
# Wayland session runs kemto through XWayland, or not at all when there is none.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "network-manager, qt6-wayland")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)

# The manual page and the changelog go compressed, as Debian keeps them (no name or time stamp in
# the gzip header, so that the package is the same from one build to the next).
include(GNUInstallDirs)
set(kemto_packaging ${CMAKE_BINARY_DIR}/packaging)
configure_file(${CMAKE_CURRENT_LIST_DIR}/changelog.in ${kemto_packaging}/changelog @ONLY)
add_custom_command(
  OUTPUT ${kemto_packaging}/kemto.1.gz ${kemto_packaging}/changelog.gz
  COMMAND sh -c "gzip -9nc '${PROJECT_SOURCE_DIR}/doc/kemto.1' >'${kemto_packaging}/kemto.1.gz'"
  COMMAND sh -c "gzip -9nc '${kemto_packaging}/changelog' >'${kemto_packaging}/changelog.gz'"
  DEPENDS ${PROJECT_SOURCE_DIR}/doc/kemto.1 ${kemto_packaging}/changelog
  COMMENT "Compressing the manual page and the changelog")
add_custom_target(kemto_packaging_files ALL
  DEPENDS ${kemto_packaging}/kemto.1.gz ${kemto_packaging}/changelog.gz)
install(FILES ${kemto_packaging}/kemto.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${kemto_packaging}/changelog.gz ${CMAKE_CURRENT_LIST_DIR}/copyright
  DESTINATION ${CMAKE_INSTALL_DOCDIR})
include(CPack)
