# i386 (32-bit pointers, long and size_t), built with g++-i686-linux-gnu. An
# amd64 machine runs its programs natively: they name the cross C library's
# loader and folder, since the build machine has no i386 libraries of its own.
# (g++-multilib would build them too, but Debian lets it not stand beside the
# other cross compilers.)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(KANDREL_CROSS_TRIPLE i686-linux-gnu)
set(CMAKE_EXE_LINKER_FLAGS_INIT
  "-Wl,--dynamic-linker=/usr/i686-linux-gnu/lib/ld-linux.so.2 -Wl,-rpath,/usr/i686-linux-gnu/lib")
include(${CMAKE_CURRENT_LIST_DIR}/cross-toolchain.cmake)
