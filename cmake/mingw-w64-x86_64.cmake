# Cross build for 64-bit Windows with Debian's mingw-w64, posix thread model: its libstdc++ has
# std::thread and std::mutex (over winpthreads), which the win32 model lacks.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(QUORIN_MINGW_PREFIX x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${QUORIN_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${QUORIN_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${QUORIN_MINGW_PREFIX}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${QUORIN_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# One self-contained file: the compiler's own runtime (libstdc++, libgcc, winpthreads) is linked
# in, so the program needs only DLLs that every Windows has.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
