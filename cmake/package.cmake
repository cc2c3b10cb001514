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
# The package ships a shared library: the loader's cache is rebuilt once
# dpkg has unpacked it.
file(WRITE ${ORMEX_PKG_OUT}/triggers "activate-noawait ldconfig\n")

# systemd reads units from <prefix>/lib/systemd/system; the multiarch
# library folder is not the place for them.
install(FILES ${ORMEX_PKG_OUT}/ormex-serve.service DESTINATION lib/systemd/system)
install(FILES ${ORMEX_PKG_DIR}/ormex-serve.conf DESTINATION ${CMAKE_INSTALL_FULL_SYSCONFDIR})
# The manual page and the README go out compressed, as Debian's policy
# asks (gzip -n: no name or time stamp, so a rebuild gives the same bytes).
foreach(doc ormex-serve.1 README.md changelog)
  if(doc STREQUAL "README.md")
    set(src ${PROJECT_SOURCE_DIR}/README.md)
  else()
    set(src ${ORMEX_PKG_DIR}/${doc})
  endif()
  add_custom_command(OUTPUT ${ORMEX_PKG_OUT}/${doc}.gz
    COMMAND gzip -9n -c ${src} > ${ORMEX_PKG_OUT}/${doc}.gz
    DEPENDS ${src} VERBATIM)
  list(APPEND ORMEX_PKG_DOCS ${ORMEX_PKG_OUT}/${doc}.gz)
endforeach()
add_custom_target(ormex_docs ALL DEPENDS ${ORMEX_PKG_DOCS})
install(FILES ${ORMEX_PKG_OUT}/ormex-serve.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${ORMEX_PKG_OUT}/README.md.gz ${ORMEX_PKG_OUT}/changelog.gz
  ${ORMEX_PKG_DIR}/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ormex)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "ormex")
set(CPACK_PACKAGE_CONTACT "ormex maintainers <maintainers@ormex.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "DLNA/UPnP media server library and ormex-serve")
# The long description: lines of at most 80 characters, as Debian asks.
string(CONCAT CPACK_PACKAGE_DESCRIPTION
  "Shares folders and media files with the TVs and players of the local\n"
  "network: SSDP discovery, the ContentDirectory and ConnectionManager\n"
  "services and HTTP streaming with byte ranges and subtitles. The package\n"
  "holds the shared library with its header and pkg-config file, and\n"
  "ormex-serve, a command-line server with a systemd unit configured\n"
  "through ${ORMEX_CONF}.")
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
  ${ORMEX_PKG_OUT}/conffiles ${ORMEX_PKG_OUT}/triggers)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

# A package built for another prefix would put the library outside the
# multiarch folder and the unit where systemd does not look.
if(NOT CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(CPACK_PRE_BUILD_SCRIPTS ${ORMEX_PKG_DIR}/wrong-prefix.cmake)
  set(CPACK_ORMEX_PREFIX ${CMAKE_INSTALL_PREFIX})
endif()

include(CPack)
