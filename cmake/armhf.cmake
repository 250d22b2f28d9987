# Linux armhf (Debian's baseline: ARMv7-A, VFPv3-D16, hard-float calls, Thumb-2),
# cross-compiled (cmake/cross.cmake) and run under qemu-user. No NEON: it is
# not promised on that baseline, and ARMv7 NEON flushes subnormals always.
# The CPU flags are the toolchain's own flags, so that GoogleTest, built with
# this file, has them too.
set(CMAKE_SYSTEM_PROCESSOR armv7l)
set(YULM_TRIPLE arm-linux-gnueabihf)
set(YULM_QEMU qemu-arm-static)
include(${CMAKE_CURRENT_LIST_DIR}/cross.cmake)
set(CMAKE_C_FLAGS_INIT "-march=armv7-a -mfpu=vfpv3-d16 -mfloat-abi=hard -mthumb")
set(CMAKE_CXX_FLAGS_INIT "-march=armv7-a -mfpu=vfpv3-d16 -mfloat-abi=hard -mthumb")
set(YULM_ARCH_OPTIONS -D_FILE_OFFSET_BITS=64)
