# 32-bit ARM Linux (armhf) with Debian's cross compiler and multiarch
# libraries: g++-arm-linux-gnueabihf, and libcurl4-openssl-dev:armhf,
# libssl-dev:armhf, zlib1g-dev:armhf, libgtest-dev:armhf installed beside the
# host's. Like armeabi-v7a Android, long, pointers and size_t are 32 bits
# and time_t is 32 bits (Debian's armhf glibc default), so this build catches
# width and format faults that an x86-64 build hides.
#
# Test binaries run under qemu-arm (qemu-user); the armhf dynamic loader and
# libraries come from multiarch (/lib/ld-linux-armhf.so.3,
# /usr/lib/arm-linux-gnueabihf), so no -L prefix is needed.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabihf)

set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)

# ctest and gtest_discover_tests run every test binary through this.
find_program(VARNO_QEMU_ARM qemu-arm REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${VARNO_QEMU_ARM})

# Headers and libraries: only the armhf multiarch ones. Programs (pkg-config,
# java, nginx, the host-built reference server) are the host's.
set(CMAKE_FIND_ROOT_PATH /usr/arm-linux-gnueabihf)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)
set(CMAKE_IGNORE_PATH /usr/lib/x86_64-linux-gnu /lib/x86_64-linux-gnu
  /usr/lib/x86_64-linux-gnu/cmake /usr/include/x86_64-linux-gnu)

# pkg-config (used by FindCURL, FindOpenSSL's fallbacks) reads the armhf .pc files.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/arm-linux-gnueabihf/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")
