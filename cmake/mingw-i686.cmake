# 32-bit Windows with mingw-w64 (posix thread model): the kemto.exe that ships.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(CMAKE_C_COMPILER i686-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER i686-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER i686-w64-mingw32-windres)
set(CMAKE_FIND_ROOT_PATH /usr/i686-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
# The shipped build is measured in bytes: GCC's smallest code, and no type information beyond what
# exceptions need (nothing in the program asks a type for its name or casts by it).
set(CMAKE_C_FLAGS_MINSIZEREL "-Oz -DNDEBUG" CACHE STRING "")
set(CMAKE_CXX_FLAGS_MINSIZEREL "-Oz -fno-rtti -DNDEBUG" CACHE STRING "")
# Link-time optimisation over the whole program: what no caller reaches goes, with what only it
# needed of the standard library (about a sixth of the program). In one partition: GCC 12 for
# i686 mingw fails inside (binds_to_current_def_p) when it splits the program into several.
set(CMAKE_INTERPROCEDURAL_OPTIMIZATION_MINSIZEREL ON)
set(CMAKE_EXE_LINKER_FLAGS_MINSIZEREL_INIT "-flto-partition=one")
