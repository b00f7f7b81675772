# Cross-building for 64-bit ARM Linux with the GNU toolchain.
#
#   cmake -S . -B build-arm64 \
#     -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-aarch64-linux-gnu.cmake \
#     -DTESSIVO_BUILD_TESTS=OFF
#
# Without a sysroot the target's libraries are taken from Debian's multiarch
# directories (libglib2.0-dev:arm64, libjansson-dev:arm64). With a device SDK,
# pass -DCMAKE_SYSROOT=/path/to/sysroot (or set TESSIVO_SYSROOT in the
# environment); an SDK's own compiler prefix goes in TESSIVO_CROSS_PREFIX.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(TESSIVO_CROSS_PREFIX "aarch64-linux-gnu-" CACHE STRING "Prefix of the cross tools")
set(CMAKE_C_COMPILER ${TESSIVO_CROSS_PREFIX}gcc)
set(CMAKE_CXX_COMPILER ${TESSIVO_CROSS_PREFIX}g++)

if(NOT CMAKE_SYSROOT AND DEFINED ENV{TESSIVO_SYSROOT})
  set(CMAKE_SYSROOT "$ENV{TESSIVO_SYSROOT}")
endif()

# Tools run on the build machine; headers, libraries and packages come from
# the target only.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
if(CMAKE_SYSROOT)
  set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
  set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
  set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
endif()

# pkg-config must describe the target, not the build machine. A PKG_CONFIG
# given in the environment wins; in a sysroot, the plain pkg-config is pointed
# at the sysroot's .pc files; otherwise Debian's per-target wrapper is used.
if(NOT DEFINED ENV{PKG_CONFIG})
  if(CMAKE_SYSROOT)
    set(ENV{PKG_CONFIG_SYSROOT_DIR} "${CMAKE_SYSROOT}")
    set(ENV{PKG_CONFIG_LIBDIR}
      "${CMAKE_SYSROOT}/usr/lib/aarch64-linux-gnu/pkgconfig:${CMAKE_SYSROOT}/usr/lib/pkgconfig:${CMAKE_SYSROOT}/usr/share/pkgconfig")
  else()
    find_program(TESSIVO_CROSS_PKG_CONFIG ${TESSIVO_CROSS_PREFIX}pkg-config)
    if(TESSIVO_CROSS_PKG_CONFIG)
      set(PKG_CONFIG_EXECUTABLE ${TESSIVO_CROSS_PKG_CONFIG} CACHE FILEPATH "pkg-config for the target")
    endif()
  endif()
endif()
