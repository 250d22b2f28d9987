#!/usr/bin/env bash
# Writes the DLL's export file cmake/yulm_lowpass.<win32|win64>.def from the
# Linux builds' plain export list (i386 for win32, x86_64 for win64) and the
# symbols of the Windows build's static library: each listed name as the
# object files spell it, data marked DATA. Run it after the list changes:
#   bash windows/make_def.sh win32 build/win32/libyulm_static.a
# The PE audit (windows/pe_exports.sh) holds the built DLL to the same list.
set -euo pipefail
arch=${1:?win32 or win64} lib=${2:?the static library of that build}
src=$(cd "$(dirname "$0")/.." && pwd)
export LC_ALL=C
case $arch in
  win32) triple=i686-w64-mingw32 list=$src/cmake/yulm_lowpass.i386.exports strip=_ ;;
  win64) triple=x86_64-w64-mingw32 list=$src/cmake/yulm_lowpass.x86_64.exports strip= ;;
  *) echo "unknown architecture: $arch" >&2; exit 1 ;;
esac
source "$src/windows/pe_names.sh"

declare -A want
while IFS= read -r name; do want[$(windows_name "$arch" "$name")]=1; done <"$list"

out=$src/cmake/yulm_lowpass.$arch.def
{
  echo "; The exports of yulm_lowpass.dll ($arch), written by windows/make_def.sh from"
  echo "; cmake/$(basename "$list"): the same list, data marked DATA."
  echo "LIBRARY yulm_lowpass.dll"
  echo "EXPORTS"
  found=0
  while read -r type symbol; do
    symbol=${symbol#"$strip"}
    plain=$("$triple-c++filt" -n "$symbol")
    [[ -n ${want[$plain]:-} ]] || continue
    unset "want[$plain]"
    found=$((found + 1))
    case $type in [BDRbdr]) echo "    $symbol DATA" ;; *) echo "    $symbol" ;; esac
  done < <("$triple-nm" -g --defined-only "$lib" | awk 'NF == 3 { print $2, $3 }' | sort -u -k2)
} >"$out.new"
if [[ ${#want[@]} -gt 0 ]]; then
  printf "not defined in $lib: %s\n" "${!want[@]}" >&2
  rm -f "$out.new"
  exit 1
fi
mv "$out.new" "$out"
echo "$out: $(grep -c '^    ' "$out") exports"
