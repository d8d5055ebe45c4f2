# Installation of the programs, the desktop files, the manual pages and the
# licence, and the Debian package (cpack -G DEB; scripts/check-package.sh
# builds and checks it). Included at the end of the top-level CMakeLists.txt,
# once every target exists.
include(GNUInstallDirs)

set(_data_out ${CMAKE_BINARY_DIR}/data)
set(CPACK_PACKAGE_CONTACT "q7r4-config maintainers <maintainers@users.noreply.c-seed-45d41d6f.example>")

install(TARGETS q7r4-sim RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# The desktop entries, the AppStream metadata and the icons: the component
# and its configuration window under the one desktop id, the station window
# as a second launchable under its own.
if(Q7R4_BUILD_APP)
  configure_file(${PROJECT_SOURCE_DIR}/data/q7r4-config.desktop.in
                 ${_data_out}/${Q7R4_APP_ID}.desktop @ONLY)
  configure_file(${PROJECT_SOURCE_DIR}/data/q7r4-config.metainfo.xml.in
                 ${_data_out}/${Q7R4_APP_ID}.metainfo.xml @ONLY)
  install(FILES ${_data_out}/${Q7R4_APP_ID}.desktop
          DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
  install(FILES ${_data_out}/${Q7R4_APP_ID}.metainfo.xml
          DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
  install(FILES ${PROJECT_SOURCE_DIR}/data/q7r4-config.svg
          DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps
          RENAME ${Q7R4_APP_ID}.svg)
  foreach(size 16 32 48 64 128)
    install(FILES ${PROJECT_SOURCE_DIR}/data/icons/q7r4-config-${size}.png
            DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps
            RENAME ${Q7R4_APP_ID}.png)
  endforeach()
  configure_file(${PROJECT_SOURCE_DIR}/data/q7r4-station.desktop.in
                 ${_data_out}/${Q7R4_STATION_ID}.desktop @ONLY)
  install(FILES ${_data_out}/${Q7R4_STATION_ID}.desktop
          DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
  install(FILES ${PROJECT_SOURCE_DIR}/data/q7r4-station.svg
          DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps
          RENAME ${Q7R4_STATION_ID}.svg)
  foreach(size 16 32 48 64 128)
    install(FILES ${PROJECT_SOURCE_DIR}/data/icons/q7r4-station-${size}.png
            DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps
            RENAME ${Q7R4_STATION_ID}.png)
  endforeach()
endif()

# Manual pages, compressed as Debian wants them (gzip -9n: no name, no time,
# so the same page always gives the same bytes). Built by the default target,
# not by `make run`.
set(_man_pages q7r4-sim)
if(Q7R4_BUILD_APP)
  list(APPEND _man_pages q7r4-config q7r4-station)
endif()
if(TARGET q7r4ctl)
  list(APPEND _man_pages q7r4ctl)
endif()
set(_man_out ${CMAKE_BINARY_DIR}/man)
set(_man_gz "")
foreach(page IN LISTS _man_pages)
  set(src ${PROJECT_SOURCE_DIR}/docs/man/${page}.1)
  set(gz ${_man_out}/${page}.1.gz)
  add_custom_command(
    OUTPUT ${gz}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${_man_out}
    COMMAND gzip -9n -c ${src} > ${gz}
    DEPENDS ${src}
    COMMENT "Compressing the manual page ${page}(1)"
    VERBATIM)
  list(APPEND _man_gz ${gz})
endforeach()
add_custom_target(man-pages ALL DEPENDS ${_man_gz})
install(FILES ${_man_gz} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

# Debian wants the licence as /usr/share/doc/<package>/copyright and a
# compressed change log beside it.
set(_doc_dir ${CMAKE_INSTALL_DATADIR}/doc/${PROJECT_NAME})
configure_file(${PROJECT_SOURCE_DIR}/data/debian/changelog.in
               ${_data_out}/changelog @ONLY)
add_custom_command(
  OUTPUT ${_data_out}/changelog.gz
  COMMAND gzip -9n -c ${_data_out}/changelog > ${_data_out}/changelog.gz
  DEPENDS ${_data_out}/changelog
  VERBATIM)
add_custom_target(package-docs ALL DEPENDS ${_data_out}/changelog.gz)
install(FILES ${PROJECT_SOURCE_DIR}/data/debian/copyright ${_data_out}/changelog.gz
        DESTINATION ${_doc_dir})

set(CPACK_PACKAGE_NAME "q7r4-config")
set(CPACK_PACKAGE_VENDOR "q7r4-config maintainers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "configures the Q7R4 field telemetry device over a serial port")
# One paragraph; the control file wants lines of at most 80 characters.
string(JOIN "\n" CPACK_PACKAGE_DESCRIPTION
       "A small Qt desktop tool that writes network settings into a Q7R4 field"
       "telemetry device over a serial port and reads back its identity and"
       "firmware version. Includes q7r4-sim, a simulated device on a"
       "pseudo-terminal, q7r4ctl, which configures one device or many at once"
       "from the command line, without a display, and q7r4-station, a window"
       "for a production line that writes a plan into devices on several"
       "ports at once, one tile per port.")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_STRIP_FILES ON)
set(CPACK_GENERATOR "DEB")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION "utils")
set(CPACK_DEBIAN_PACKAGE_PRIORITY "optional")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Loaded at run time, so the library scan cannot see them: libsecret holds
# the settings key in the desktop keyring (dlopen, on first use), the
# condensed face fits the captions, the xcb plugin shows the window.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libsecret-1-0, qt6-qpa-plugins, fonts-dejavu-extra")
include(CPack)
