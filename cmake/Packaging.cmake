# What `cmake --install` puts in place besides the program (installed by src/app): the desktop
# entry, the icon in the hicolor theme and the manual page; and a Debian package built by CPack
# (`cpack -G DEB` in the build folder) that depends on the packages the program needs at run time.
include(GNUInstallDirs)

set(panecast_packaging_dir ${PROJECT_SOURCE_DIR}/packaging)

if(PANECAST_WITH_DESKTOP)
  install(FILES ${panecast_packaging_dir}/panecast.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
  install(FILES ${panecast_packaging_dir}/panecast.svg
    DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
  foreach(size 16 22 24 32 48 64 128 256)
    install(FILES ${panecast_packaging_dir}/icons/panecast-${size}.png
      DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps RENAME panecast.png)
  endforeach()

  # The manual page carries the version; Debian wants it compressed, without a time stamp.
  set(panecast_man ${CMAKE_CURRENT_BINARY_DIR}/packaging/panecast.1)
  configure_file(${panecast_packaging_dir}/panecast.1 ${panecast_man} @ONLY)
  find_program(PANECAST_GZIP gzip)
  if(PANECAST_GZIP)
    add_custom_command(OUTPUT ${panecast_man}.gz
      COMMAND ${PANECAST_GZIP} -9 -n -c ${panecast_man} > ${panecast_man}.gz
      DEPENDS ${panecast_man} VERBATIM)
    add_custom_target(panecast_man ALL DEPENDS ${panecast_man}.gz)
    install(FILES ${panecast_man}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  else()
    install(FILES ${panecast_man} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  endif()
endif()

set(CPACK_PACKAGE_NAME panecast)
set(CPACK_PACKAGE_VENDOR "Fernquay")
set(CPACK_PACKAGE_CONTACT "Panecast maintainers <maintainers@panecast.example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "live output window of one monitor or window, for sharing in video calls")
set(CPACK_PACKAGE_DESCRIPTION
  "Panecast captures one screen source at a time, a whole monitor or a single application window, and shows it live in an output window of its own, which you share in a video call. What the audience sees follows the monitor under the pointer, the monitor of the focused application or the source you ticked, without the share ever being restarted. Runs on X11.")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_INSTALL_DIRECTORY panecast)
set(CPACK_STRIP_FILES ON)
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION video)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://${PANECAST_PRIVACY_HOST}/")
# The libraries the program links (Qt 6, xcb and its extensions, libsystemd, the C++ runtime)
# come from dpkg-shlibdeps with their versions. What it cannot see: Qt's X11 platform plugin,
# which Qt loads at run time, and a font for the Japanese texts.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "qt6-qpa-plugins, fonts-noto-cjk | fonts-ipafont-gothic | fonts-vlgothic")

include(CPack)
