# The secondary build: the same sources and tests on x86_64, at the
# architecture's baseline instruction set (stated, not left to the compiler).
set(CMAKE_C_COMPILER gcc)
set(CMAKE_CXX_COMPILER g++)
set(YULM_ARCH_OPTIONS -march=x86-64 -mtune=generic)
set(CMAKE_LIBRARY_ARCHITECTURE x86_64-linux-gnu)
