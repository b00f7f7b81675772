# Cross-building for 64-bit ARM Linux with the GNU toolchain.
#
#   cmake -S . -B build-arm64 \
#     -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-aarch64-linux-gnu.cmake
#
# Without a sysroot the target's libraries are taken from Debian's multiarch
# directories (libglib2.0-dev:arm64, libjansson-dev:arm64, scripts/setup-cross).
# With a device SDK, pass -DCMAKE_SYSROOT=/path/to/sysroot (or set
# TESSIVO_SYSROOT in the environment); an SDK's own compiler prefix goes in
# TESSIVO_CROSS_PREFIX.
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(TESSIVO_CROSS_TRIPLET aarch64-linux-gnu)
set(TESSIVO_QEMU qemu-aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/cross-linux-gnu.cmake)
