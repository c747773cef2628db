# Installation of the manual pages, the site bridge's systemd unit and
# example configuration, and the Debian package built from the installed
# tree (cpack -G DEB). The programs' own install() rules live with them in
# vexmon/, vexbridge/ and tools/vexsim/.
include(GNUInstallDirs)

# Compressed, as Debian installs manual pages; man reads both forms.
find_program(VEXMON_GZIP gzip)
set(vexmon_man_pages vexmon.1 vexsim.1 vexbridge.1)
set(vexmon_man_installed)
foreach(page ${vexmon_man_pages})
  set(src ${CMAKE_SOURCE_DIR}/man/${page})
  if(VEXMON_GZIP)
    set(out ${CMAKE_BINARY_DIR}/man/${page}.gz)
    add_custom_command(OUTPUT ${out}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/man
      COMMAND ${VEXMON_GZIP} -9 -n -c ${src} > ${out}
      DEPENDS ${src} VERBATIM)
    list(APPEND vexmon_man_installed ${out})
  else()
    list(APPEND vexmon_man_installed ${src})
  endif()
endforeach()
add_custom_target(man_pages ALL DEPENDS ${vexmon_man_installed})
install(FILES ${vexmon_man_installed} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

# As Debian wants them for a native package: the changelog compressed, the
# copyright file as it is.
if(VEXMON_GZIP)
  set(vexmon_changelog ${CMAKE_BINARY_DIR}/doc/changelog.gz)
  add_custom_command(OUTPUT ${vexmon_changelog}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/doc
    COMMAND ${VEXMON_GZIP} -9 -n -c ${CMAKE_SOURCE_DIR}/packaging/changelog > ${vexmon_changelog}
    DEPENDS ${CMAKE_SOURCE_DIR}/packaging/changelog VERBATIM)
  add_custom_target(changelog ALL DEPENDS ${vexmon_changelog})
else()
  set(vexmon_changelog ${CMAKE_SOURCE_DIR}/packaging/changelog)
endif()
install(FILES ${vexmon_changelog} ${CMAKE_SOURCE_DIR}/packaging/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES ${CMAKE_SOURCE_DIR}/packaging/lintian-overrides DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides
        RENAME vexmon)

# Installed, not enabled: one instance per site is the owner's choice.
install(FILES ${CMAKE_SOURCE_DIR}/systemd/vexbridge@.service DESTINATION lib/systemd/system)
install(FILES ${CMAKE_SOURCE_DIR}/systemd/example.conf DESTINATION /etc/vexbridge)

set(vexmon_default_contact "vexmon maintainers <vexmon@example.org>")
set(VEXMON_PACKAGE_CONTACT ${vexmon_default_contact} CACHE STRING "Maintainer field of the Debian package")
# The earlier default, still in older build trees, is one lintian refuses.
if(VEXMON_PACKAGE_CONTACT STREQUAL "vexmon maintainers <vexmon@localhost>")
  set_property(CACHE VEXMON_PACKAGE_CONTACT PROPERTY VALUE ${vexmon_default_contact})
endif()

set(CPACK_PACKAGE_NAME vexmon)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "vexmon")
set(CPACK_PACKAGE_CONTACT ${VEXMON_PACKAGE_CONTACT})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "live status display for a radio repeater and link controller on a serial line")
set(CPACK_PACKAGE_DESCRIPTION
    "vexmon shows the 56 indicator lamps and the DTMF ticker that a repeater and\n\
link controller reports over RS-232, full-screen on a text terminal. It only\n\
listens on the line. vexbridge, the headless site program, publishes the\n\
controller's state to MQTT (with Home Assistant discovery) and Prometheus,\n\
as a systemd service. vexsim plays the controller's side for trying it out.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION hamradio)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The dependencies from the binaries themselves where dpkg-dev is there to
# read them; else the libraries they link, named by hand.
find_program(VEXMON_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(VEXMON_DPKG_SHLIBDEPS)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
else()
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6, libgcc-s1, libncursesw6, libtinfo6, libstdc++6, libmicrohttpd12, libsystemd0")
endif()
# The postinst makes the system user with adduser; libmosquitto is loaded
# when a client is first made, which dpkg-shlibdeps cannot see.
if(CPACK_DEBIAN_PACKAGE_DEPENDS)
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "${CPACK_DEBIAN_PACKAGE_DEPENDS}, ${VEXMON_MOSQUITTO_PACKAGE}, adduser")
else()
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "${VEXMON_MOSQUITTO_PACKAGE}, adduser")
endif()
# The maintainer scripts: the system user, and the running sites stopped on
# removal and restarted after an upgrade.
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${CMAKE_SOURCE_DIR}/packaging/postinst ${CMAKE_SOURCE_DIR}/packaging/prerm
    ${CMAKE_SOURCE_DIR}/packaging/postrm ${CMAKE_SOURCE_DIR}/packaging/conffiles)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

include(CPack)
