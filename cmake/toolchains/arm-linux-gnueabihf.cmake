# Cross build for 32-bit ARM Linux (armhf) with Debian's cross toolchain and
# the multiarch armhf libraries (dpkg --add-architecture armhf;
# libprotobuf-dev:armhf, libgrpc++-dev:armhf, ...).
#
#   cmake -S . -B build/armhf \
#     -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/arm-linux-gnueabihf.cmake \
#     -DTESSADON_GRPC_GENERATOR=<host build>/generator/tessadon_grpc_generator
#
# Code generators (protoc, the project's gRPC plugin) run on the build machine;
# libraries, headers and packages are the armhf ones; test programs run under
# qemu-arm-static, also for CTest and gtest discovery.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)

set(TESSADON_CROSS_TRIPLET arm-linux-gnueabihf)
set(CMAKE_C_COMPILER ${TESSADON_CROSS_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${TESSADON_CROSS_TRIPLET}-g++)

# Debian's cross compiler already searches /usr/include/<triplet> and
# /usr/lib/<triplet>; this makes find_library and find_package look there too,
# including the armhf CMake packages under /usr/lib/<triplet>/cmake.
set(CMAKE_LIBRARY_ARCHITECTURE ${TESSADON_CROSS_TRIPLET})

# The armhf multiarch files live in the build machine's own tree, so the root
# is /; the cross toolchain's private tree comes first.
set(CMAKE_FIND_ROOT_PATH /usr/${TESSADON_CROSS_TRIPLET} /)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config must report the armhf .pc files (gRPC's package finds re2 and
# OpenSSL through it); Debian's triplet wrapper (pkgconf:armhf) does that.
find_program(TESSADON_CROSS_PKG_CONFIG ${TESSADON_CROSS_TRIPLET}-pkg-config)
if(TESSADON_CROSS_PKG_CONFIG)
  set(PKG_CONFIG_EXECUTABLE ${TESSADON_CROSS_PKG_CONFIG} CACHE FILEPATH
      "pkg-config for ${TESSADON_CROSS_TRIPLET}")
endif()

# Generation always uses the build machine's protoc; FindProtobuf would
# otherwise be free to pick up whatever protoc comes first.
if(NOT DEFINED Protobuf_PROTOC_EXECUTABLE)
  find_program(TESSADON_HOST_PROTOC protoc PATHS /usr/bin NO_DEFAULT_PATH)
  if(TESSADON_HOST_PROTOC)
    set(Protobuf_PROTOC_EXECUTABLE ${TESSADON_HOST_PROTOC} CACHE FILEPATH
        "protoc of the build machine")
  endif()
endif()

# No -L sysroot: the armhf dynamic loader finds the multiarch libraries in
# their normal places, and pointing qemu at /usr/<triplet> breaks that.
find_program(TESSADON_QEMU_ARM qemu-arm-static)
if(TESSADON_QEMU_ARM)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${TESSADON_QEMU_ARM})
endif()
