# Run by cpack before it packs: a Debian package must be built for /usr.
message(FATAL_ERROR "the Debian package needs a build folder configured with "
  "-DCMAKE_INSTALL_PREFIX=/usr (this one has ${CPACK_ORMEX_PREFIX})")
