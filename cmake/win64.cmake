# Windows on x86_64, cross-built with mingw-w64 (posix thread model) and run
# under wine, at the architecture's baseline instruction set. off_t is 64-bit
# in the tests' fixtures, as on Linux.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR AMD64)
set(YULM_MINGW_TRIPLE x86_64-w64-mingw32)
set(YULM_ARCH_OPTIONS -march=x86-64 -mtune=generic -D_FILE_OFFSET_BITS=64)
include(${CMAKE_CURRENT_LIST_DIR}/mingw.cmake)
set(YULM_WINDOWS_ARCH win64)
