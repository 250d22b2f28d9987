# The product build: 32-bit x86. The CPU baseline is stated, not left to the
# compiler's default: i686 with SSE2, SSE2 arithmetic so float math is plain
# IEEE single as on the x86_64 build. Every target uses 64-bit file offsets;
# the plug-in's interface carries no off_t, so its ABI does not change.
set(CMAKE_C_COMPILER gcc)
set(CMAKE_CXX_COMPILER g++)
set(CMAKE_C_FLAGS_INIT "-m32")
set(CMAKE_CXX_FLAGS_INIT "-m32")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-m32")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-m32")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-m32")
# An explicit -march also sets -mtune to that CPU; code is tuned, as before,
# for current ones.
set(YULM_ARCH_OPTIONS -march=i686 -mtune=generic -msse2 -mfpmath=sse -D_FILE_OFFSET_BITS=64)
set(CMAKE_LIBRARY_ARCHITECTURE i386-linux-gnu)
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/i386-linux-gnu/pkgconfig:/usr/share/pkgconfig")
