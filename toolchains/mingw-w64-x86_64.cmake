# Cross build for 64-bit Windows with MinGW-w64 (Debian's g++-mingw-w64-x86-64-posix: the
# variant whose std::thread, std::mutex and std::condition_variable run on winpthreads).
# libstdc++, libgcc and winpthread are linked statically, so every .exe runs on its own
# without the MinGW DLLs next to it.
#
#   cmake -S . -B build-windows -G Ninja \
#         -DCMAKE_TOOLCHAIN_FILE=toolchains/mingw-w64-x86_64.cmake
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(KESTRO_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${KESTRO_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${KESTRO_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${KESTRO_MINGW_TRIPLE}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${KESTRO_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# -static takes the static libstdc++, libgcc and libwinpthread in place of their DLLs; the
# system DLLs (kernel32, ws2_32, setupapi, hid) have no static form and stay dynamic.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

# The test programs run under Wine on the build machine.
find_program(KESTRO_WINE NAMES wine64 wine PATHS /usr/lib/wine)
if(KESTRO_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${KESTRO_WINE})
endif()
