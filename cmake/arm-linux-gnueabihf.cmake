# 32-bit ARM Linux (Debian armhf: ARMv7, hard float), run under
# qemu-arm-static:
#   cmake -S . -B build-armhf -DCMAKE_TOOLCHAIN_FILE=cmake/arm-linux-gnueabihf.cmake
set(CMAKE_SYSTEM_PROCESSOR arm)
set(ORMEX_CROSS_TRIPLE arm-linux-gnueabihf)
set(ORMEX_QEMU qemu-arm-static)
include(${CMAKE_CURRENT_LIST_DIR}/cross-linux.cmake)
# GCC notes where passing a structure changed in GCC 7.1; every object here
# is built by one compiler, so the note concerns nothing we link.
set(CMAKE_CXX_FLAGS_INIT "-Wno-psabi")
