# What the Arm toolchain files share (each sets YULM_TRIPLE and YULM_QEMU
# first): clang for the target triple over Debian's cross libc, libstdc++ and
# binutils under /usr/<triple>, GoogleTest cross-built into build/cross/<triple>
# (scripts/setup_cross.sh), and qemu-user with that libc as the emulator that
# runs every test program.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER clang)
set(CMAKE_CXX_COMPILER clang++)
set(CMAKE_C_COMPILER_TARGET ${YULM_TRIPLE})
set(CMAKE_CXX_COMPILER_TARGET ${YULM_TRIPLE})
set(CMAKE_AR ${YULM_TRIPLE}-ar)
set(CMAKE_RANLIB ${YULM_TRIPLE}-ranlib)
set(CMAKE_STRIP ${YULM_TRIPLE}-strip)
set(CMAKE_OBJDUMP ${YULM_TRIPLE}-objdump)
set(CMAKE_LIBRARY_ARCHITECTURE ${YULM_TRIPLE})

set(YULM_CROSS_ROOT /usr/${YULM_TRIPLE})
get_filename_component(YULM_CROSS_CACHE ${CMAKE_CURRENT_LIST_DIR}/../build/cross/${YULM_TRIPLE} ABSOLUTE)
set(CMAKE_FIND_ROOT_PATH ${YULM_CROSS_ROOT} ${YULM_CROSS_CACHE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# Target .pc files only: the target's multiarch -dev packages. Without the
# target's libsndfile (setup_cross.sh installs it where apt can do so without
# removing anything) the tool is left out.
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/${YULM_TRIPLE}/pkgconfig")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")

# -L: qemu finds the program's loader under the cross libc's folder. The
# loader must then take that folder's libc too: where the target's multiarch
# libraries are installed (the tool's libsndfile), its default paths and the
# machine's ld.so.cache lead to another build of libc first, and a loader with
# a libc not its own hangs threads. Other libraries come from those paths.
set(CMAKE_CROSSCOMPILING_EMULATOR ${YULM_QEMU} -L ${YULM_CROSS_ROOT} -E LD_LIBRARY_PATH=${YULM_CROSS_ROOT}/lib)
