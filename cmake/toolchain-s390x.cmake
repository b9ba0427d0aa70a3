# s390x (64-bit and big-endian), built with g++-s390x-linux-gnu and run under
# qemu-s390x.
set(CMAKE_SYSTEM_PROCESSOR s390x)
set(KANDREL_CROSS_TRIPLE s390x-linux-gnu)
set(KANDREL_CROSS_EMULATOR qemu-s390x)
include(${CMAKE_CURRENT_LIST_DIR}/cross-toolchain.cmake)
