#!/usr/bin/env bash
# The Windows release archives, build/dist/yulm-<version>-<win32|win64>.zip,
# from the Windows builds: the DLL (stripped of its symbol table and debug
# data; its exports stay), its import library, the .def it was linked with
# (for other toolchains' import-library tools), the public headers and
# SHA256SUMS over all of them. Names, order and times are fixed, so the
# same builds give the same bytes. Prints each archive's path.
set -euo pipefail
cd "$(dirname "$0")/.."
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' build/win32/CMakeCache.txt)
[[ -n $version ]] || { echo "dist_windows.sh: no version in build/win32/CMakeCache.txt" >&2; exit 1; }
stamp=$(git log -1 --format=%ct 2>/dev/null || echo 315532800)  # zip times start in 1980
umask 022
for arch in win32 win64; do
  case $arch in win32) triple=i686-w64-mingw32 ;; win64) triple=x86_64-w64-mingw32 ;; esac
  name=yulm-$version-$arch
  stage=build/dist/$name
  rm -rf "$stage" "build/dist/$name.zip"
  mkdir -p "$stage/bin" "$stage/lib" "$stage/include/yulm"
  "$triple-strip" --strip-unneeded -o "$stage/bin/yulm_lowpass.dll" "build/$arch/yulm_lowpass.dll"
  # strip stamps the file header with the time it ran (the DLL is linked
  # with none) and sums the file again: both go back to 0, the stamp at
  # e_lfanew + 8, the checksum at e_lfanew + 88 (PE32 and PE32+ alike).
  pe=$(od -An -tu4 -j60 -N4 "$stage/bin/yulm_lowpass.dll")
  for at in $((pe + 8)) $((pe + 88)); do
    printf '\0\0\0\0' | dd of="$stage/bin/yulm_lowpass.dll" bs=1 seek="$at" conv=notrunc status=none
  done
  install -m 0644 "build/$arch/yulm_lowpass.dll.a" "$stage/lib/yulm_lowpass.dll.a"
  install -m 0644 "cmake/yulm_lowpass.$arch.def" "$stage/lib/yulm_lowpass.def"
  install -m 0644 include/yulm/*.h "$stage/include/yulm/"
  (cd "$stage" && find . -type f ! -name SHA256SUMS | sed 's|^\./||' | LC_ALL=C sort | xargs sha256sum >SHA256SUMS)
  find "$stage" -exec touch -h -d "@$stamp" {} +
  (cd build/dist && find "$name" | LC_ALL=C sort | TZ=UTC zip -q -X -D "$name.zip" -@)
  echo "build/dist/$name.zip"
done
