# Cross-building for 32-bit ARM Linux (ARMv7, hard float) with the GNU
# toolchain.
#
#   cmake -S . -B build-armhf \
#     -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-arm-linux-gnueabihf.cmake
#
# Without a sysroot the target's libraries are taken from Debian's multiarch
# directories (libglib2.0-dev:armhf, libjansson-dev:armhf, scripts/setup-cross).
# With a device SDK, pass -DCMAKE_SYSROOT=/path/to/sysroot (or set
# TESSIVO_SYSROOT in the environment); an SDK's own compiler prefix goes in
# TESSIVO_CROSS_PREFIX.
set(CMAKE_SYSTEM_PROCESSOR arm)
set(TESSIVO_CROSS_TRIPLET arm-linux-gnueabihf)
set(TESSIVO_QEMU qemu-arm)
include(${CMAKE_CURRENT_LIST_DIR}/cross-linux-gnu.cmake)
