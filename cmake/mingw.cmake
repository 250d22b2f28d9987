# What the two Windows toolchain files share: Debian's mingw-w64 compilers of
# the posix thread model for YULM_MINGW_TRIPLE, its sysroot for libraries and
# headers, and wine (through scripts/wine_run.sh, which names the build's own
# prefix) to run what is built, from ctest as well.
set(CMAKE_C_COMPILER ${YULM_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${YULM_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${YULM_MINGW_TRIPLE}-windres)
set(CMAKE_FIND_ROOT_PATH /usr/${YULM_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/../scripts/wine_run.sh)
