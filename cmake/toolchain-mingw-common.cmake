# The part of the mingw-w64 cross builds both toolchain files share; they set
# CMAKE_SYSTEM_PROCESSOR and QM900_MINGW_TRIPLE, then include this.
# The posix thread model is required: the library uses std::mutex, which the
# win32-model runtime of GCC 12 lacks.
set(CMAKE_SYSTEM_NAME Windows)

find_program(CMAKE_C_COMPILER NAMES ${QM900_MINGW_TRIPLE}-gcc-posix ${QM900_MINGW_TRIPLE}-gcc REQUIRED)
find_program(CMAKE_CXX_COMPILER NAMES ${QM900_MINGW_TRIPLE}-g++-posix ${QM900_MINGW_TRIPLE}-g++ REQUIRED)
find_program(CMAKE_RC_COMPILER NAMES ${QM900_MINGW_TRIPLE}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${QM900_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
