# arm64 (aarch64, where char is unsigned), built with g++-aarch64-linux-gnu
# and run under qemu-aarch64.
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(KANDREL_CROSS_TRIPLE aarch64-linux-gnu)
set(KANDREL_CROSS_EMULATOR qemu-aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/cross-toolchain.cmake)
