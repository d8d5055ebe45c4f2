# Installation of the program, the simulator and the desktop files, and the
# Debian package (cpack -G DEB). Included at the end of the top-level
# CMakeLists.txt, once every target exists.
include(GNUInstallDirs)

if(TARGET q7r4-sim)
  install(TARGETS q7r4-sim RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()
if(TARGET q7r4-config)
  install(FILES ${PROJECT_SOURCE_DIR}/data/q7r4-config.desktop
          DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
  install(FILES ${PROJECT_SOURCE_DIR}/data/q7r4-config.svg
          DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
  install(FILES ${PROJECT_SOURCE_DIR}/data/q7r4-config.metainfo.xml
          DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
endif()

set(CPACK_PACKAGE_NAME "q7r4-config")
set(CPACK_PACKAGE_VENDOR "q7r4-config maintainers")
set(CPACK_PACKAGE_CONTACT "q7r4-config maintainers <maintainers@users.noreply.c-seed-45d41d6f.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Configures the Q7R4 field telemetry device over a serial port")
set(CPACK_PACKAGE_DESCRIPTION
    "A small Qt desktop tool that writes network settings into a Q7R4 field telemetry device over a serial port and reads back its identity and firmware version. Includes q7r4-sim, a simulated device on a pseudo-terminal.")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_STRIP_FILES ON)
set(CPACK_GENERATOR "DEB")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION "utils")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Loaded at run time, so the library scan cannot see them: libsecret holds
# the settings key in the desktop keyring (dlopen, on first use), the
# condensed face fits the captions, the xcb plugin shows the window.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libsecret-1-0, qt6-qpa-plugins, fonts-dejavu-extra")
include(CPack)
