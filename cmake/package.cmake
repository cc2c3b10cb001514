# The Debian package of ormex: `cpack -G DEB` in a build folder configured
# with -DCMAKE_INSTALL_PREFIX=/usr. It holds the shared object (multiarch
# library folder), the public header, ormex.pc, ormex-serve with its manual
# page and sample folder, the systemd unit ormex-serve.service and its
# configuration file /etc/ormex-serve.conf. The maintainer scripts start
# nothing: with systemd running they only reload units (and restart the
# service on an upgrade if it runs); without systemd they do nothing.

set(ORMEX_CONF ${CMAKE_INSTALL_FULL_SYSCONFDIR}/ormex-serve.conf)
set(ORMEX_PKG_DIR ${CMAKE_SOURCE_DIR}/packaging)
set(ORMEX_PKG_OUT ${CMAKE_BINARY_DIR}/packaging)

configure_file(${ORMEX_PKG_DIR}/ormex-serve.service.in ${ORMEX_PKG_OUT}/ormex-serve.service @ONLY)
configure_file(${ORMEX_PKG_DIR}/debian/postinst.in ${ORMEX_PKG_OUT}/postinst @ONLY
  FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                   WORLD_READ WORLD_EXECUTE)
foreach(script prerm postrm)
  file(COPY ${ORMEX_PKG_DIR}/debian/${script} DESTINATION ${ORMEX_PKG_OUT}
    FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                     WORLD_READ WORLD_EXECUTE)
endforeach()
# dpkg keeps a conffile the administrator changed across upgrades and
# removals; only a purge deletes it.
file(WRITE ${ORMEX_PKG_OUT}/conffiles "${ORMEX_CONF}\n")

# systemd reads units from <prefix>/lib/systemd/system; the multiarch
# library folder is not the place for them.
install(FILES ${ORMEX_PKG_OUT}/ormex-serve.service DESTINATION lib/systemd/system)
install(FILES ${ORMEX_PKG_DIR}/ormex-serve.conf DESTINATION ${CMAKE_INSTALL_FULL_SYSCONFDIR})
install(FILES ${ORMEX_PKG_DIR}/ormex-serve.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ormex)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "ormex")
set(CPACK_PACKAGE_CONTACT "ormex maintainers <maintainers@ormex.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "DLNA/UPnP media server library and ormex-serve")
string(CONCAT CPACK_PACKAGE_DESCRIPTION
  "Shares folders and media files with the TVs and players of the local network: "
  "SSDP discovery, the ContentDirectory and ConnectionManager services and HTTP "
  "streaming with byte ranges and subtitles. The package holds the shared library "
  "with its header and pkg-config file, and ormex-serve, a command-line server with "
  "a systemd unit configured through ${ORMEX_CONF}.")
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The library carries its own C++ runtime and ormex-serve uses none, so both
# need only libc (2.34: the newest symbol version they use) and yyjson.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6 (>= 2.34), libyyjson0")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  ${ORMEX_PKG_OUT}/postinst ${ORMEX_PKG_OUT}/prerm ${ORMEX_PKG_OUT}/postrm
  ${ORMEX_PKG_OUT}/conffiles)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

# A package built for another prefix would put the library outside the
# multiarch folder and the unit where systemd does not look.
if(NOT CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(CPACK_PRE_BUILD_SCRIPTS ${ORMEX_PKG_DIR}/wrong-prefix.cmake)
  set(CPACK_ORMEX_PREFIX ${CMAKE_INSTALL_PREFIX})
endif()

include(CPack)
