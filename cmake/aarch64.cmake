# Linux aarch64, cross-compiled (cmake/cross.cmake) and run under qemu-user.
# The CPU baseline is armv8-a, stated: no LSE atomics, no SVE, nothing of
# v8.1 or later. Atomics are inline load/store-exclusive loops: the outline
# helpers that clang calls by default live in libgcc and import __getauxval.
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(YULM_TRIPLE aarch64-linux-gnu)
set(YULM_QEMU qemu-aarch64-static)
include(${CMAKE_CURRENT_LIST_DIR}/cross.cmake)
set(YULM_ARCH_OPTIONS -march=armv8-a -mno-outline-atomics)
