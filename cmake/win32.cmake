# Windows on 32-bit x86, cross-built with mingw-w64 (posix thread model, for
# std::thread in the tests) and run under wine. The same CPU baseline as the
# i386 product, i686 with SSE2 arithmetic, so the block tests' digest matches.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86)
set(YULM_MINGW_TRIPLE i686-w64-mingw32)
set(YULM_ARCH_OPTIONS -march=i686 -mtune=generic -msse2 -mfpmath=sse -D_FILE_OFFSET_BITS=64)
include(${CMAKE_CURRENT_LIST_DIR}/mingw.cmake)
set(YULM_WINDOWS_ARCH win32)
