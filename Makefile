# Top-level entry points over the CMake presets. Every target installs missing
# system packages first (scripts/setup.sh, idempotent).
.PHONY: all setup setup-cross build build-i386 build-x86_64 build-aarch64 build-armhf test check compat demo bench plots fuzz clean lv2

JOBS ?= $(shell nproc)

all: build

setup:
	@bash scripts/setup.sh

# The Arm cross builds' packages (clang over Debian's cross libc, binutils,
# qemu-user; never a cross gcc) and GoogleTest built for each target, cached
# under build/cross.
setup-cross: setup
	@JOBS=$(JOBS) bash scripts/setup_cross.sh

# A preset is configured again whenever the presets, a CMake file or a
# toolchain file is newer than its last configure (the build's own
# regeneration does not see preset edits). Its output is shown on failure.
CONFIGURE_INPUTS := CMakePresets.json $(shell find . -name CMakeLists.txt -not -path './build/*') $(wildcard cmake/*)

build/%/configured: $(CONFIGURE_INPUTS) | setup
	@mkdir -p $(@D)
	@cmake --preset $* >$(@D)/configure.log 2>&1 || { cat $(@D)/configure.log; exit 1; }
	@touch $@

build-i386: setup build/i386/configured
	cmake --build --preset i386 -j $(JOBS)

build-x86_64: setup build/x86_64/configured
	cmake --build --preset x86_64 -j $(JOBS)

# aarch64 (armv8-a) and armhf (ARMv7-A, VFPv3-D16): cross-compiled with clang,
# every test program run under qemu-user.
build/aarch64/configured build/armhf/configured: | setup-cross

build-aarch64: setup-cross build/aarch64/configured
	cmake --build --preset aarch64 -j $(JOBS)

build-armhf: setup-cross build/armhf/configured
	cmake --build --preset armhf -j $(JOBS)

build: build-i386 build-x86_64 build-aarch64 build-armhf build-windows

test: build
	ctest --preset i386 -j $(JOBS)
	ctest --preset x86_64 -j $(JOBS)
	ctest --preset aarch64 -j $(JOBS)
	ctest --preset armhf -j $(JOBS)
	$(MAKE) --no-print-directory test-windows

# Windows: the DLL and the suite for x86 and x64, cross-built with mingw-w64
# and run under wine (scripts/setup_windows.sh installs both and makes the
# prefix build/wine). One wineserver serves every test of both runs.
.PHONY: setup-windows build-win32 build-win64 build-windows test-windows
setup-windows:
	@bash scripts/setup_windows.sh

build/win32/configured build/win64/configured: | setup-windows

build-win32: setup-windows build/win32/configured
	cmake --build --preset win32 -j $(JOBS)

build-win64: setup-windows build/win64/configured
	cmake --build --preset win64 -j $(JOBS)

build-windows: build-win32 build-win64

test-windows: build-windows
	bash scripts/windows_test.sh -j $(JOBS)

# The suite again under AddressSanitizer+UBSan (i386), ThreadSanitizer
# (x86_64) and valgrind memcheck (the plain i386 build).
check: setup build-i386 build/asan-i386/configured build/tsan-x86_64/configured
	cmake --build --preset asan-i386 -j $(JOBS)
	ctest --preset asan-i386 -j $(JOBS)
	cmake --build --preset tsan-x86_64 -j $(JOBS)
	ctest --preset tsan-x86_64 -j $(JOBS)
	bash scripts/valgrind.sh build/i386
	$(MAKE) --no-print-directory compat

# Every build's plug-in, and its LV2 bridge, under Debian's glibc 2.31, 2.41
# and 2.43 (fetched by apt into build/compat, cached) and the system's (Arm:
# under qemu-user, the system's being Debian's cross libc); skipped when the
# archive is unreachable.
compat: build
	bash tests/compat/run.sh build/i386 i386
	bash tests/compat/run.sh build/x86_64 amd64
	bash tests/compat/run.sh build/aarch64 arm64
	bash tests/compat/run.sh build/armhf armhf

# libFuzzer programs (clang, x86_64, ASan+UBSan), each run for FUZZ_SECONDS
# from its checked-in corpus, tests/fuzz/corpus/<name>; what it finds goes to
# build/fuzz-x86_64/corpus/<name> (merge into the checked-in set with -merge=1).
FUZZ_SECONDS ?= 60
fuzz: setup build/fuzz-x86_64/configured
	cmake --build --preset fuzz-x86_64 -j $(JOBS)
	@for f in build/fuzz-x86_64/tests/fuzz/fuzz_*; do \
	  n=$$(basename $$f); mkdir -p build/fuzz-x86_64/corpus/$$n; \
	  echo "== $$n ($(FUZZ_SECONDS) s)"; \
	  $$f -max_total_time=$(FUZZ_SECONDS) -print_final_stats=1 build/fuzz-x86_64/corpus/$$n tests/fuzz/corpus/$$n || exit 1; \
	done

# The LV2 bundle build/x86_64/lv2/yulm-lowpass.lv2 (bridge, plug-in library,
# Turtle files), and its i386 twin in build/i386/lv2.
lv2: setup build/x86_64/configured build/i386/configured
	cmake --build --preset x86_64 -j $(JOBS) --target yulm_lv2_bundle
	cmake --build --preset i386 -j $(JOBS) --target yulm_lv2_bundle

plots: build-i386
	bash scripts/plots.sh build/i386/yulm build/i386/libyulm_lowpass.so docs

demo: build-i386
	build/i386/yulm demo out/demo

bench: build-i386
	@for b in build/i386/bench/bench_*; do echo "== $$b"; $$b --benchmark_min_time=0.2; done

# The i386 build (ARCH=x86_64 for the other) under PREFIX, staged in DESTDIR
# when given.
PREFIX ?= /usr/local
ARCH ?= i386
.PHONY: install
install: build-$(ARCH)
	DESTDIR="$(DESTDIR)" cmake --install build/$(ARCH) --prefix "$(PREFIX)"

# Debian packages build/packages/<package>_<version>_{i386,amd64,arm64,armhf}.deb
# (the packages and their files: packaging/deb/packages), the release tarball
# build/dist/yulm-<version>.tar.gz (plug-ins, SHA256SUMS, public headers,
# README) and a zip per Windows architecture, yulm-<version>-<win32|win64>.zip.
.PHONY: package dist
package: build
	bash scripts/package.sh i386 amd64 arm64 armhf

dist: build
	bash scripts/dist.sh
	bash scripts/dist_windows.sh

clean:
	rm -rf build out
