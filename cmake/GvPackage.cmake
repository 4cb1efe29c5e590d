# Installation and the Debian package.
#
# Installed layout (prefix /usr in the package):
#   lib/gigvane-agent/gigvane-agent    the host; its folder is its resource folder
#   lib/gigvane-agent/app.gvp          the carried payload, members stripped
#   lib/gigvane-agent/web/amp/         the amp panel
#   bin/gigvane-agent                  a link to the host
#   share/applications/gigvane-agent.desktop
#   share/icons/hicolor/64x64/apps/gigvane-agent.png   (Icon=gigvane-agent)
#
# The Debian dependencies are those of the host and of the payload's members
# (dpkg-shlibdeps, run when the package is made), so they follow the build.

set(GV_APP_INSTALL_DIR lib/gigvane-agent)

install(TARGETS gigvane-agent RUNTIME DESTINATION ${GV_APP_INSTALL_DIR})
install(CODE "
  set(GV_PACKER \"$<TARGET_FILE:gv-payload-pack>\")
  set(GV_STRIP \"${CMAKE_STRIP}\")
  set(GV_VERSION \"${PROJECT_VERSION}\")
  set(GV_MEMBERS \"${GV_PAYLOAD_MEMBERS}\")
  set(GV_PAYLOAD_OUT \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${GV_APP_INSTALL_DIR}/app.gvp\")
  include(\"${PROJECT_SOURCE_DIR}/cmake/GvInstallPayload.cmake\")
")
install(CODE "
  file(MAKE_DIRECTORY \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/bin\")
  file(CREATE_LINK ../${GV_APP_INSTALL_DIR}/gigvane-agent
       \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/bin/gigvane-agent\" SYMBOLIC)
")
install(DIRECTORY ${PROJECT_SOURCE_DIR}/web/amp/ DESTINATION ${GV_APP_INSTALL_DIR}/web/amp)
install(FILES ${PROJECT_SOURCE_DIR}/cmake/gigvane-agent.desktop DESTINATION share/applications)
install(FILES ${GV_AGENT_ICON} DESTINATION share/icons/hicolor/64x64/apps)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME gigvane-agent)
set(CPACK_PACKAGE_VENDOR gigvane)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Connects gigvane in your browser to this computer")
set(CPACK_PACKAGE_DESCRIPTION
  "A tray program that bridges the gigvane web editor to this machine: it deploys song libraries onto a R.Evod and saves them back, applies live edits, changes the device's settings and Wi-Fi, round-trips songs through Reaper and runs a real-time guitar amp simulator.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "gigvane <support@gigvane.app>")
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
# xdg-open for the tray menu's browser items; a sound server for the amp.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "xdg-utils")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "jackd2 | pipewire-jack")
# Fast to make and to install; the payload inside is compressed already.
set(CPACK_DEBIAN_COMPRESSION_TYPE gzip)
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_BINARY_DIR}/GvCPackOptions.cmake)
file(GENERATE OUTPUT ${PROJECT_BINARY_DIR}/GvCPackOptions.cmake CONTENT "
set(GV_SHLIBDEPS_FILES \"$<TARGET_FILE:gigvane-agent>;$<TARGET_FILE:agent_main>;$<TARGET_FILE:amp_engine>\")
set(GV_SHLIBDEPS_WORK \"${PROJECT_BINARY_DIR}/shlibdeps\")
include(\"${PROJECT_SOURCE_DIR}/cmake/GvDebDepends.cmake\")
")
include(CPack)
