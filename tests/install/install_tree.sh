#!/usr/bin/env bash
# make install into a DESTDIR under the build folder, then what an outside
# user does with the tree: the file list against the checked-in one, the SDK
# (tests/install/sdk.sh) through pkg-config alone, the installed examples'
# dependency files naming nothing of the source tree and their Makefile's
# refusals, and the installed tool run from another folder finding the
# installed plug-in by itself.
set -uo pipefail
src=${YULM_SOURCE_DIR:?} bin=${YULM_BINARY_DIR:?} arch=${YULM_ARCH:?} multiarch=${YULM_MULTIARCH:?}
. "$src/tests/install/expected.sh"
. "$src/tests/install/sdk.sh"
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

# The SDK as an outsider uses it: the installed examples and a C program
# linked by the C driver, built through pkg-config alone, no project flags.
export PKG_CONFIG_LIBDIR=$root/lib/$multiarch/pkgconfig PKG_CONFIG_SYSROOT_DIR=$stage
sdk_check "$root/share/doc/yulm/examples" "$work/sdk" "$YULM_CC" "$YULM_CXX" "$root/lib/$multiarch/yulm/libyulm_lowpass.so"
ex=$work/sdk/examples
if [[ -f $ex/yulm_example_gain.so ]]; then
  # The stage sits under the build folder, itself often in the source tree.
  leaks=$(cat "$ex"/*.d | tr ' ' '\n' | grep -F -- "$src/" | grep -vF -- "$stage/")
  [[ -z $leaks ]] || { bad "an example reached into the source tree:"; echo "$leaks" | sed 's/^/    /'; }
  # The example plug-in is a plug-in like any other to the validator (less the
  # timing check denormal-speed, which a loaded machine can fail).
  "$root/bin/yulm" validate "$ex/yulm_example_gain.so" --level 1 --seed 1 --exclude denormal-speed >"$work/validate.log" 2>&1 ||
    { bad "the example gain fails validation:"; grep -E 'FAILED|validate:' "$work/validate.log" | sed 's/^/    /'; }
fi
# The examples' Makefile stops, saying why, when pkg-config finds no yulm-host
# and when the compiler builds for another architecture than the one found.
if [[ $arch == i386 ]]; then other_cc=gcc; else other_cc="gcc -m32"; fi
#    make's environment                  CC           message
while IFS='|' read -r env cc phrase; do
  if out=$(env "$env" make -C "$ex" CC="$cc" clean all 2>&1); then
    bad "the examples' Makefile built with $env CC=$cc"
  elif [[ $out != *"$phrase"* ]]; then
    bad "the examples' Makefile with $env CC=$cc said:"; echo "$out" | sed 's/^/    /'
  fi
done <<ROWS
PKG_CONFIG_LIBDIR=$work/none|$YULM_CC|pkg-config finds no yulm-host: install the development package (libyulm-dev)
PKG_CONFIG_LIBDIR=$PKG_CONFIG_LIBDIR|$other_cc|the yulm-host found is for $multiarch, but $other_cc builds for
ROWS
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
