#!/usr/bin/env bash
# The LV2 bridge on the same glibc releases as the plug-in (run.sh, whose
# Debian packages it shares through build/compat): compat_lv2_host, built
# against bullseye's headers and libraries with libpthread and libdl linked,
# loads the build's bundle under each runtime's own loader (on Arm under
# qemu-user) and under the system's (for Arm, Debian's cross libc); every
# runtime must report its own glibc and print the same lines, the golden
# digest among them.
#   run_lv2.sh BUILD ARCH    BUILD: a build tree holding lv2/yulm-lowpass.lv2;
#                            ARCH: i386, amd64, arm64 or armhf
# When the archive cannot be reached the run says so and passes.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(realpath "$1") arch=$2 label=compat-lv2
bundle=$build/lv2/yulm-lowpass.lv2
cache=$(realpath -m "$here/../../build/compat")
out=$build/compat
mkdir -p "$out"
source "$here/runtimes.sh"
[[ -f $bundle/yulm_lowpass_lv2.so ]] || { echo "compat-lv2: no LV2 bundle at $bundle" >&2; exit 2; }

fetch_runtimes
# The LV2 headers are the machine's (lv2-dev, the same for every
# architecture), and only they: everything else comes from bullseye.
lv2inc=$out/lv2-include
mkdir -p "$lv2inc"
ln -sfn /usr/include/lv2 "$lv2inc/lv2"
host=$out/compat_lv2_host
build_host "$host" "$here/compat_lv2_host.c" -I"$lv2inc"
run_everywhere compat-lv2 "$host" "$bundle"
echo "compat-lv2 ($arch): the bridge gives the same output under ${#tested[@]} runtimes (${tested[*]}): $(grep '^digest:' "$first")"
