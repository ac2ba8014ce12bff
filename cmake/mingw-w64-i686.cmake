# Cross build for 32-bit Windows on x86 with Debian's mingw-w64 (g++-mingw-w64-i686).
# The posix thread model: GoogleTest needs std::mutex, which GCC 12's win32 thread model lacks.
# Linked statically, its libwinpthread adds no DLL.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)

set(NEWTON_MINGW_TRIPLET i686-w64-mingw32)
set(CMAKE_C_COMPILER ${NEWTON_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${NEWTON_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${NEWTON_MINGW_TRIPLET}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${NEWTON_MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# One self-contained executable: the C++ runtime, libgcc, libwinpthread and zlib are linked in,
# so only system DLLs (KERNEL32, msvcrt) are needed at run time.
set(CMAKE_EXE_LINKER_FLAGS_INIT -static)
set(ZLIB_USE_STATIC_LIBS ON)

# ctest runs the test programs under wine.
find_program(NEWTON_WINE wine)
if(NEWTON_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${NEWTON_WINE})
endif()
