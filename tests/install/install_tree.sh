#!/usr/bin/env bash
# make install into a DESTDIR under the build folder, then what an outside
# user does with the tree: the file list against the checked-in one, the two
# SDK examples copied out and built through pkg-config alone (their dependency
# files must name nothing of the source tree), the example host run on the
# example plug-in and on ours, and the installed tool run from another folder
# finding the installed plug-in by itself.
set -uo pipefail
src=${YULM_SOURCE_DIR:?} bin=${YULM_BINARY_DIR:?} arch=${YULM_ARCH:?} multiarch=${YULM_MULTIARCH:?}
. "$src/tests/install/expected.sh"
stage=$bin/install-test
prefix=/usr/local
work=$(mktemp -d)
trap 'rm -rf "$work" "$stage"' EXIT
fail=0
bad() { echo "FAIL: $*"; fail=1; }

rm -rf "$stage"
DESTDIR=$stage cmake --install "$bin" --prefix "$prefix" >"$work/install.log" 2>&1 || { cat "$work/install.log"; exit 1; }
root=$stage$prefix
(cd "$root" && find . \( -type f -o -type l \) | sed 's|^\./||' | LC_ALL=C sort) >"$work/got"
expected_files "$arch" "$multiarch" >"$work/want"
diff -u "$work/want" "$work/got" >"$work/diff" || { bad "installed files differ from tests/install/expected_files.txt (- expected, + installed):"; sed 's/^/    /' "$work/diff"; }
[[ -x $root/bin/yulm ]] || bad "bin/yulm is not executable"

# The examples, built as an outsider would: a copy, pkg-config, no project flags.
cp -r "$src/examples" "$work/examples"
export PKG_CONFIG_LIBDIR=$root/lib/$multiarch/pkgconfig PKG_CONFIG_SYSROOT_DIR=$stage
flags="-O2 -Wall -Wextra -Werror -MD"
if ! make -s -C "$work/examples" CC="$YULM_CC" CXX="$YULM_CXX" CFLAGS="$flags" CXXFLAGS="$flags" all >"$work/make.log" 2>&1; then
  bad "the examples do not build against the installed tree:"; sed 's/^/    /' "$work/make.log"
else
  # The stage sits under the build folder, itself often in the source tree.
  leaks=$(cat "$work"/examples/*.d | tr ' ' '\n' | grep -F -- "$src/" | grep -vF -- "$stage/")
  [[ -z $leaks ]] || { bad "an example reached into the source tree:"; echo "$leaks" | sed 's/^/    /'; }
  out=$("$work/examples/yulm-example-host" "$work/examples/yulm_example_gain.so" 0=-6.0206 2>&1)
  [[ $out == *"effect: YULM Example Gain"* && $out == *"last sample 0.250000"* && $out == *'text "-6.0"'* ]] ||
    { bad "example host on the example gain:"; echo "$out" | sed 's/^/    /'; }
  out=$("$work/examples/yulm-example-host" "$root/lib/$multiarch/yulm/libyulm_lowpass.so" 0=800 1=20 2>&1)
  [[ $out == *"effect: YULM IT Lowpass"* && $out == *'Cutoff freq = 800 (text "800.00"'* && $out == *"Resonance = 20"* ]] ||
    { bad "example host on the installed low-pass:"; echo "$out" | sed 's/^/    /'; }
  # The example plug-in is a plug-in like any other to the validator (less the
  # timing check denormal-speed, which a loaded machine can fail).
  "$root/bin/yulm" validate "$work/examples/yulm_example_gain.so" --level 1 --seed 1 --exclude denormal-speed >"$work/validate.log" 2>&1 ||
    { bad "the example gain fails validation:"; grep -E 'FAILED|validate:' "$work/validate.log" | sed 's/^/    /'; }
fi
unset PKG_CONFIG_LIBDIR PKG_CONFIG_SYSROOT_DIR

# The installed tool, from a folder outside both trees, with no lookup help.
unset YULM_PLUGIN_PATH
plugin=$(realpath "$root/lib/$multiarch/yulm/libyulm_lowpass.so")
mkdir -p "$work/elsewhere"
cd "$work/elsewhere" || exit 1
used=$("$root/bin/yulm" info | sed -nE 's/^  file: +//p')
[[ $used == "$plugin" ]] || bad "installed yulm info used '$used', expected '$plugin'"
"$root/bin/yulm" demo audio --seconds 0.5 >/dev/null 2>&1 || bad "installed yulm demo failed"
"$root/bin/yulm" apply audio/demo-input.wav out.wav -p "Cutoff freq=800" -q >/dev/null || bad "installed yulm apply IN OUT failed"
[[ -s out.wav ]] || bad "installed yulm apply wrote no output"

[[ $fail -eq 0 ]] && echo "install tree ($arch): $(wc -l <"$work/got") files as listed; examples built and run against it"
exit $fail
