# Shared part of the Linux ARM toolchain files: Debian's cross compilers for
# ORMEX_CROSS_TRIPLE, a sysroot that holds only the target's JSON library and
# GoogleTest (scripts/setup_cross.sh fills it; the C library comes with the
# cross compiler under /usr/<triple>), and the user-mode emulator that runs
# the target's programs, so ctest runs the tests as on the host.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${ORMEX_CROSS_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${ORMEX_CROSS_TRIPLE}-g++)
find_program(ORMEX_CROSS_CXX_FOUND ${ORMEX_CROSS_TRIPLE}-g++)
if(NOT ORMEX_CROSS_CXX_FOUND)
  message(FATAL_ERROR "no ${ORMEX_CROSS_TRIPLE}-g++; run: sudo bash scripts/setup_cross.sh")
endif()

if(NOT ORMEX_CROSS_SYSROOT)
  if(DEFINED ENV{ORMEX_CROSS_CACHE})
    set(ORMEX_CROSS_SYSROOT "$ENV{ORMEX_CROSS_CACHE}/sysroot/${ORMEX_CROSS_TRIPLE}")
  else()
    get_filename_component(ORMEX_CROSS_SYSROOT
      "${CMAKE_CURRENT_LIST_DIR}/../.cache/cross/sysroot/${ORMEX_CROSS_TRIPLE}" ABSOLUTE)
  endif()
endif()
set(ORMEX_CROSS_SYSROOT "${ORMEX_CROSS_SYSROOT}" CACHE PATH "Sysroot with the target's yyjson and GoogleTest")
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES ORMEX_CROSS_TRIPLE ORMEX_CROSS_SYSROOT)

set(ORMEX_CROSS_LIBC_ROOT /usr/${ORMEX_CROSS_TRIPLE})
set(CMAKE_FIND_ROOT_PATH ${ORMEX_CROSS_SYSROOT} ${ORMEX_CROSS_LIBC_ROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config sees only the target's .pc files and prefixes their paths.
set(ENV{PKG_CONFIG_SYSROOT_DIR} "${ORMEX_CROSS_SYSROOT}")
set(ENV{PKG_CONFIG_LIBDIR} "${ORMEX_CROSS_SYSROOT}/usr/lib/${ORMEX_CROSS_TRIPLE}/pkgconfig")

# The emulator finds the target's loader and C library under the cross
# compiler's root, and the JSON library in the sysroot.
set(CMAKE_CROSSCOMPILING_EMULATOR
  ${ORMEX_QEMU} -L ${ORMEX_CROSS_LIBC_ROOT}
  -E LD_LIBRARY_PATH=${ORMEX_CROSS_SYSROOT}/usr/lib/${ORMEX_CROSS_TRIPLE})
