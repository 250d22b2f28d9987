#!/usr/bin/env bash
# make dist's Windows zips: two runs give the same bytes; each unpacks to its
# SHA256SUMS, which verify and cover every file; the headers and the .def are
# the tree's; the zipped DLL exports what the built one does and, loaded by
# the build's own block test under wine, gives the golden digest.
set -uo pipefail
src=${YULM_SOURCE_DIR:?}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail=0
bad() { echo "FAIL: $*"; fail=1; }

mapfile -t zips < <(bash "$src/scripts/dist_windows.sh") || exit 1
[[ ${#zips[@]} -eq 2 ]] || { echo "FAIL: dist_windows.sh made ${#zips[@]} zips, not 2"; exit 1; }
for z in "${zips[@]}"; do cp "$src/$z" "$work/"; done
bash "$src/scripts/dist_windows.sh" >/dev/null || exit 1
for z in "${zips[@]}"; do
  cmp -s "$src/$z" "$work/$(basename "$z")" || bad "two runs gave different bytes: $z"
done
for z in "${zips[@]}"; do
  name=$(basename "$z" .zip)
  arch=${name##*-}
  case $arch in win32) objdump=i686-w64-mingw32-objdump ;; win64) objdump=x86_64-w64-mingw32-objdump ;; esac
  (cd "$work" && unzip -q "$src/$z") || { bad "$z does not unpack"; continue; }
  dir=$work/$name
  (cd "$dir" && sha256sum --quiet -c SHA256SUMS) || bad "$name: SHA256SUMS does not verify"
  listed=$(awk '{print $2}' "$dir/SHA256SUMS" | LC_ALL=C sort)
  present=$(cd "$dir" && find . -type f ! -name SHA256SUMS | sed 's|^\./||' | LC_ALL=C sort)
  [[ $listed == "$present" ]] || bad "$name: SHA256SUMS does not list exactly the files"
  for h in "$src"/include/yulm/*.h; do
    cmp -s "$h" "$dir/include/yulm/$(basename "$h")" || bad "$name: header $(basename "$h") missing or changed"
  done
  cmp -s "$src/cmake/yulm_lowpass.$arch.def" "$dir/lib/yulm_lowpass.def" || bad "$name: the .def is not the tree's"
  [[ -f $dir/lib/yulm_lowpass.dll.a ]] || bad "$name: no import library"
  names() { "$objdump" -p "$1" | sed -n '/^\[Ordinal\/Name Pointer\] Table/,/^$/p'; }
  [[ $(names "$dir/bin/yulm_lowpass.dll") == "$(names "$src/build/$arch/yulm_lowpass.dll")" ]] ||
    bad "$name: the DLL's exports differ from the build's"
  YULM_PLUGIN=$dir/bin/yulm_lowpass.dll bash "$src/scripts/wine_run.sh" "$src/build/$arch/host_lowpass_block.exe" \
    --gtest_filter='Golden.*' >"$work/$arch.log" 2>&1 || { bad "$name: the zipped DLL fails the golden digest"; cat "$work/$arch.log"; }
done
[[ $fail -eq 0 ]] && echo "dist: ${zips[*]}"
exit $fail
