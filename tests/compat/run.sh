#!/usr/bin/env bash
# The plug-in on real glibc releases: Debian's own glibc of bullseye (2.31),
# trixie and unstable, fetched by package name (fetch.sh), and the system's.
#   run.sh BUILD ARCH    BUILD: a build tree holding libyulm_lowpass.so;
#                        ARCH: i386, amd64, arm64 or armhf
# A C host built against bullseye's headers and libraries runs the plug-in
# under each runtime's own loader (on Arm under qemu-user, the "system" being
# Debian's cross libc); every runtime must report its own glibc and
# print the same lines, the golden digest among them. Packages are cached under
# build/compat. When the archive cannot be reached the run says so and passes.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(realpath "$1") arch=$2 label=compat
plugin=$build/libyulm_lowpass.so
cache=$(realpath -m "$here/../../build/compat")
out=$build/compat
mkdir -p "$out"
source "$here/runtimes.sh"
[[ -f $plugin ]] || { echo "compat: no plug-in at $plugin" >&2; exit 2; }

fetch_runtimes
host=$out/compat_host
build_host "$host" "$here/compat_host.c" -I"$here/../../include/yulm"
run_everywhere compat "$host" "$plugin"
echo "compat ($arch): the same output under ${#tested[@]} runtimes (${tested[*]}): $(grep '^digest:' "$first")"
# The LV2 bridge of the same build, under the same runtimes.
bash "$here/run_lv2.sh" "$build" "$arch"
