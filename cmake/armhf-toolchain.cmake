# Cross build for 32-bit ARMv7 (Debian armhf) with g++-arm-linux-gnueabihf.
set(ZOF_CROSS_TRIPLE arm-linux-gnueabihf)
set(CMAKE_SYSTEM_PROCESSOR arm)
include(${CMAKE_CURRENT_LIST_DIR}/cross-debian.cmake)
# GCC notes on every std::map iterator passed by value that the ARM calling
# convention for such types changed in GCC 7.1; it concerns mixing objects
# built by GCC < 7, which never happens here, and would bury real warnings.
set(CMAKE_CXX_FLAGS_INIT "-Wno-psabi")
# Tests run under qemu-user-static, against the armhf C library of the
# multiarch packages (libc6:armhf, found at /lib/ld-linux-armhf.so.3). Not
# with `-L /usr/arm-linux-gnueabihf`: that directory holds the cross
# toolchain's own glibc build, whose ld.so then loads the multiarch libc.so.6
# of another Debian revision, and every program that starts a thread crashes.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm-static)
