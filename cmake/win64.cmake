# Windows on x86_64, cross-built with mingw-w64 (posix thread model) and run
# under wine, at the architecture's baseline instruction set.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR AMD64)
set(YULM_MINGW_TRIPLE x86_64-w64-mingw32)
set(YULM_ARCH_OPTIONS -march=x86-64 -mtune=generic)
include(${CMAKE_CURRENT_LIST_DIR}/mingw.cmake)
set(YULM_WINDOWS_ARCH win64)
