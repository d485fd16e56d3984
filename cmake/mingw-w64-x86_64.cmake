# Cross build for 64-bit Windows with MinGW-w64. The -posix compilers are required: the -win32
# ones lack std::thread and std::mutex, which the task pool needs.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(VH_MINGW_PREFIX x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${VH_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${VH_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${VH_MINGW_PREFIX}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${VH_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Everything is linked statically, so the programs run under Wine (or on a bare Windows) without
# any MinGW run-time DLL beside them.
set(ZLIB_USE_STATIC_LIBS ON)
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# Programs built here run under Wine when it is installed (test discovery, scripts/test-windows).
find_program(VH_WINE64 NAMES wine64 PATHS /usr/lib/wine NO_CMAKE_FIND_ROOT_PATH)
if(VH_WINE64)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${VH_WINE64})
endif()
