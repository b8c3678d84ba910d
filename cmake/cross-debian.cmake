# What both ARM cross builds share, given ZOF_CROSS_TRIPLE (Debian's
# multiarch triple, which names the cross compiler too) and
# CMAKE_SYSTEM_PROCESSOR from the toolchain file that includes this one:
# the compilers, and libraries, headers and packages found only under the
# target's multiarch directories, programs only on the build machine.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${ZOF_CROSS_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${ZOF_CROSS_TRIPLE}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${ZOF_CROSS_TRIPLE})
set(CMAKE_FIND_ROOT_PATH /usr/${ZOF_CROSS_TRIPLE} /usr/lib/${ZOF_CROSS_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)
# Listing a test binary's cases runs it; under qemu that is slow, so list them
# when ctest runs rather than after every link.
set(CMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE PRE_TEST)
