#!/usr/bin/env bash
# make dist's tarball: unpacked, its SHA256SUMS verify and cover every file;
# each architecture's plug-in exports what the built one does; the i386 one
# loads and describes itself; two runs give the same bytes.
set -uo pipefail
src=${YULM_SOURCE_DIR:?} tool=${YULM_TOOL:?}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail=0
bad() { echo "FAIL: $*"; fail=1; }

tarball=$src/$(bash "$src/scripts/dist.sh") || exit 1
cp "$tarball" "$work/first.tar.gz"
bash "$src/scripts/dist.sh" >/dev/null || exit 1
cmp -s "$tarball" "$work/first.tar.gz" || bad "two runs of dist.sh gave different tarballs"
tar -xzf "$tarball" -C "$work" || exit 1
dir=$(echo "$work"/yulm-*/)
(cd "$dir" && sha256sum --quiet -c SHA256SUMS) || bad "SHA256SUMS does not verify"
listed=$(awk '{print $2}' "$dir/SHA256SUMS" | LC_ALL=C sort)
present=$(cd "$dir" && find . -type f ! -name SHA256SUMS | sed 's|^\./||' | LC_ALL=C sort)
[[ $listed == "$present" ]] || bad "SHA256SUMS does not list exactly the files: $(diff <(echo "$listed") <(echo "$present") | tr '\n' ' ')"
for h in "$src"/include/yulm/*.h; do cmp -s "$h" "$dir/include/yulm/$(basename "$h")" || bad "header $(basename "$h") missing or changed"; done
[[ -f $dir/README.md ]] || bad "no README.md"
for b in i386 x86_64; do
  lib=$dir/plugins/$b/libyulm_lowpass.so
  [[ -f $lib ]] || { bad "no plugins/$b/libyulm_lowpass.so"; continue; }
  diff <(nm -D --defined-only "$src/build/$b/libyulm_lowpass.so") <(nm -D --defined-only "$lib") >/dev/null ||
    bad "plugins/$b: the dynamic symbols differ from the build's"
done
"$tool" info "$dir/plugins/i386/libyulm_lowpass.so" 2>&1 | grep -q '^YULM IT Lowpass' || bad "the i386 plug-in does not load"

[[ $fail -eq 0 ]] && echo "dist: $(basename "$tarball"), $(wc -l <"$dir/SHA256SUMS") files summed"
exit $fail
