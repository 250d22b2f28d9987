# sdk_check EXAMPLES WORK CC CXX LOWPASS: what an SDK user does with installed
# development files, found through pkg-config as the caller's environment
# points it (PKG_CONFIG_LIBDIR, PKG_CONFIG_SYSROOT_DIR): the installed examples
# copied to WORK and built with their Makefile, the example host run on the
# example gain and on the low-pass plug-in LOWPASS, and a C program linked by
# the C compiler driver against the static host library with nothing but
# `pkg-config --libs yulm-host`, run on LOWPASS. Failures go through bad().
sdk_check() {
  local examples=$1 work=$2 cc=$3 cxx=$4 lowpass=$5 out flags="-O2 -Wall -Wextra -Werror -MD"
  rm -rf "$work" && mkdir -p "$work" && cp -r "$examples" "$work/examples" || { bad "cannot copy $examples"; return; }
  if ! make -s -C "$work/examples" CC="$cc" CXX="$cxx" CFLAGS="$flags" CXXFLAGS="$flags" all >"$work/make.log" 2>&1; then
    bad "the examples do not build with CC=$cc:"; sed 's/^/    /' "$work/make.log"
  else
    out=$("$work/examples/yulm-example-host" "$work/examples/yulm_example_gain.so" 0=-6.0206 2>&1)
    [[ $out == *"effect: YULM Example Gain"* && $out == *"last sample 0.250000"* && $out == *'text "-6.0"'* ]] ||
      { bad "example host on the example gain:"; echo "$out" | sed 's/^/    /'; }
    out=$("$work/examples/yulm-example-host" "$lowpass" 0=800 1=20 2>&1)
    [[ $out == *"effect: YULM IT Lowpass"* && $out == *'Cutoff freq = 800 (text "800.00"'* && $out == *"Resonance = 20"* ]] ||
      { bad "example host on $lowpass:"; echo "$out" | sed 's/^/    /'; }
  fi

  # A C program with one C++ file over the host library, linked by the C driver.
  cat >"$work/main.c" <<'EOF'
#include <stdio.h>
int describe(const char *path, char *text, int size);
int main(int argc, char **argv) {
    char text[256];
    if (argc != 2 || describe(argv[1], text, sizeof text) != 0) return 1;
    printf("%s\n", text);
    return 0;
}
EOF
  cat >"$work/describe.cpp" <<'EOF'
#include <cstdio>
#include <yulm/yulm_host.h>
extern "C" int describe(const char *path, char *text, int size) {
    std::string error;
    auto plugin = yulmhost::Plugin::load(path, &error);
    if (!plugin) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    auto unit = yulmhost::Unit::create(*plugin, 48000);
    if (!unit || unit->setParameter(0, 800.0f) != STATUS_OK) return 1;
    float in[64] = {1.0f}, out[64] = {};
    if (unit->process(in, out, 64, 1) != STATUS_OK) return 1;
    std::snprintf(text, size, "%s: %s = %s", plugin->name().c_str(), plugin->parameterName(0).c_str(),
                  unit->parameterText(0).c_str());
    return 0;
}
EOF
  local cflags libs
  cflags=$(pkg-config --cflags yulm-host) && libs=$(pkg-config --libs yulm-host) || { bad "pkg-config yulm-host failed"; return; }
  # shellcheck disable=SC2086  # the compilers and pkg-config's flags are word lists
  if ! { $cxx -std=c++17 -O2 $cflags -c -o "$work/describe.o" "$work/describe.cpp" &&
         $cc -std=c11 -O2 -c -o "$work/main.o" "$work/main.c" &&
         $cc -o "$work/describe" "$work/main.o" "$work/describe.o" $libs; } >"$work/link.log" 2>&1; then
    bad "a C program does not link against the host library with CC=$cc and '$libs':"; head -20 "$work/link.log" | sed 's/^/    /'
  else
    out=$("$work/describe" "$lowpass" 2>&1)
    [[ $out == "YULM IT Lowpass: Cutoff freq = 800.00" ]] || { bad "the C program linked with the host library printed:"; echo "$out" | sed 's/^/    /'; }
  fi
}
