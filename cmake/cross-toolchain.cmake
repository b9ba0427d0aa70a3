# The part that every cross toolchain file shares: Debian's cross compiler
# for KANDREL_CROSS_TRIPLE, libraries and headers from its folder under /usr,
# and, where the build machine cannot run the target's programs itself,
# qemu-user as the emulator through which CMake and ctest start them.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_CXX_COMPILER ${KANDREL_CROSS_TRIPLE}-g++)
set(CMAKE_FIND_ROOT_PATH /usr/${KANDREL_CROSS_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
if(KANDREL_CROSS_EMULATOR)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${KANDREL_CROSS_EMULATOR} -L /usr/${KANDREL_CROSS_TRIPLE})
endif()
