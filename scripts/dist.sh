#!/usr/bin/env bash
# Builds the release tarball build/dist/yulm-<version>.tar.gz from the plain
# builds: the plug-in library of each architecture (stripped of debug data;
# its dynamic symbols stay), the public headers, the README, and SHA256SUMS
# over all of them. Names, owners and times are fixed, so the same builds
# give the same bytes.
set -euo pipefail
cd "$(dirname "$0")/.."
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' build/i386/CMakeCache.txt)
[[ -n $version ]] || { echo "dist.sh: no version in build/i386/CMakeCache.txt" >&2; exit 1; }
name=yulm-$version
stage=build/dist/$name
rm -rf "$stage" "build/dist/$name.tar.gz"
mkdir -p "$stage/include/yulm"
umask 022
for b in i386 x86_64; do
  mkdir -p "$stage/plugins/$b"
  strip --strip-unneeded --remove-section=.comment -o "$stage/plugins/$b/libyulm_lowpass.so" "build/$b/libyulm_lowpass.so"
done
install -m 0644 include/yulm/*.h "$stage/include/yulm/"
install -m 0644 README.md "$stage/README.md"
(cd "$stage" && find . -type f ! -name SHA256SUMS | sed 's|^\./||' | LC_ALL=C sort | xargs sha256sum >SHA256SUMS)
stamp=$(git log -1 --format=%ct 2>/dev/null || echo 0)
tar --sort=name --owner=0 --group=0 --numeric-owner --mtime="@$stamp" -C build/dist -cf - "$name" | gzip -9n >"build/dist/$name.tar.gz"
echo "build/dist/$name.tar.gz"
