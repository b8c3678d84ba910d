# Cross build for 64-bit ARM (Debian arm64) with g++-aarch64-linux-gnu.
set(ZOF_CROSS_TRIPLE aarch64-linux-gnu)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/cross-debian.cmake)
# Tests run under qemu-user-static against the arm64 C library of the
# multiarch packages (libc6:arm64, at /lib/ld-linux-aarch64.so.1), for the
# reason cmake/armhf-toolchain.cmake gives. QEMU_CPU in the environment picks
# the processor model.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64-static)
