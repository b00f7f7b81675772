# What the toolchain files of the device architectures share. They set
# CMAKE_SYSTEM_PROCESSOR, TESSIVO_CROSS_TRIPLET (the GNU triplet, which is
# also Debian's multiarch directory) and TESSIVO_QEMU (qemu-user's name for
# the architecture), then include this file.
set(CMAKE_SYSTEM_NAME Linux)

set(TESSIVO_CROSS_PREFIX "${TESSIVO_CROSS_TRIPLET}-" CACHE STRING "Prefix of the cross tools")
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
      "${CMAKE_SYSROOT}/usr/lib/${TESSIVO_CROSS_TRIPLET}/pkgconfig:${CMAKE_SYSROOT}/usr/lib/pkgconfig:${CMAKE_SYSROOT}/usr/share/pkgconfig")
  else()
    find_program(TESSIVO_CROSS_PKG_CONFIG ${TESSIVO_CROSS_PREFIX}pkg-config)
    if(TESSIVO_CROSS_PKG_CONFIG)
      set(PKG_CONFIG_EXECUTABLE ${TESSIVO_CROSS_PKG_CONFIG} CACHE FILEPATH "pkg-config for the target")
    endif()
  endif()
endif()

# The tests run under qemu-user: CTest starts the test programs through it,
# and the harness starts the target's own programs (the CGI child, the
# stand-in service) the same way. The static build comes first: the harness
# copies the emulator into the root of a caller of its own, and no loader of
# the build machine then reads the target's LD_PRELOAD. The target's
# libraries come from the sysroot, or from the multiarch directories under /.
if(NOT DEFINED CMAKE_CROSSCOMPILING_EMULATOR)
  find_program(TESSIVO_QEMU_PROGRAM NAMES ${TESSIVO_QEMU}-static ${TESSIVO_QEMU})
  if(TESSIVO_QEMU_PROGRAM)
    if(CMAKE_SYSROOT)
      set(CMAKE_CROSSCOMPILING_EMULATOR ${TESSIVO_QEMU_PROGRAM} -L ${CMAKE_SYSROOT})
    else()
      set(CMAKE_CROSSCOMPILING_EMULATOR ${TESSIVO_QEMU_PROGRAM} -L /)
    endif()
  endif()
endif()
