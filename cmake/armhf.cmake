# Cross-compiling for 32-bit ARM Linux (Debian armhf, arm-linux-gnueabihf):
#   cmake -S . -B build-armhf -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/armhf.cmake
# Libraries and headers come from Debian's armhf -dev packages (multiarch,
# /usr/lib/arm-linux-gnueabihf); protoc and grpc_cpp_plugin are the host's.
# Built programs, the tests among them, run under qemu-arm-static: there is
# no binfmt_misc in the build containers, so the emulator is named.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)

set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabihf)
set(PKG_CONFIG_EXECUTABLE arm-linux-gnueabihf-pkg-config CACHE FILEPATH "")

set(CMAKE_FIND_ROOT_PATH /usr/arm-linux-gnueabihf /)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

find_program(VARNOK_QEMU_ARM qemu-arm-static)
if(VARNOK_QEMU_ARM)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${VARNOK_QEMU_ARM})
endif()

# g++ notes every use of a type whose argument passing changed in GCC 7.1 on
# ARM; all of this tree is built by one compiler, so the notes say nothing.
set(CMAKE_CXX_FLAGS_INIT "-Wno-psabi")
# Optimised like the native build, without debug information: it is not
# read under the emulator, and it is the larger part of the compile time.
# (The platform's defaults are appended to *_INIT values, so the cache
# entries are set instead.)
set(CMAKE_C_FLAGS_RELWITHDEBINFO "-O2 -DNDEBUG" CACHE STRING "")
set(CMAKE_CXX_FLAGS_RELWITHDEBINFO "-O2 -DNDEBUG" CACHE STRING "")
