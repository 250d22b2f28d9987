#!/usr/bin/env bash
# The LV2 bridge on the same glibc releases as the plug-in (run.sh, whose
# Debian packages it shares through build/compat): compat_lv2_host, built
# against bullseye's headers and libraries with libpthread and libdl linked,
# loads the build's bundle under each runtime's own loader and under the
# system's; every runtime must report its own glibc and print the same lines,
# the golden digest among them.
#   run_lv2.sh BUILD ARCH    BUILD: a build tree holding lv2/yulm-lowpass.lv2;
#                            ARCH: i386 or amd64
# When the archive cannot be reached the run says so and passes.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(realpath "$1") arch=$2
bundle=$build/lv2/yulm-lowpass.lv2
cache=$(realpath -m "$here/../../build/compat")
out=$build/compat
mkdir -p "$out"

case $arch in
  i386) triplet=i386-linux-gnu flags=(-m32 -march=i686 -msse2 -mfpmath=sse) loader=ld-linux.so.2 ;;
  amd64) triplet=x86_64-linux-gnu flags=(-m64 -march=x86-64) loader=ld-linux-x86-64.so.2 ;;
  *) echo "compat-lv2 ($arch): no LV2 bundle is built for this architecture; skipped"; exit 0 ;;
esac
[[ -f $bundle/yulm_lowpass_lv2.so ]] || { echo "compat-lv2: no LV2 bundle at $bundle" >&2; exit 2; }

fetch() {  # suite, packages...
  local rc=0
  bash "$here/fetch.sh" "$cache" "$1" "$arch" "${@:2}" || rc=$?
  if [[ $rc -eq 77 ]]; then
    echo "compat-lv2 ($arch): SKIPPED: Debian's package archive cannot be reached; no runtime was tested"
    exit 0
  fi
  [[ $rc -eq 0 ]] || exit "$rc"
}
fetch bullseye libc6 libc6-dev linux-libc-dev
fetch trixie libc6
fetch sid libc6
old=$cache/bullseye-$arch/root

# The LV2 headers are the machine's (lv2-dev), and only they: everything else
# comes from bullseye.
lv2inc=$out/lv2-include
mkdir -p "$lv2inc"
ln -sfn /usr/include/lv2 "$lv2inc/lv2"
host=$out/compat_lv2_host
env -u LIBRARY_PATH gcc "${flags[@]}" -std=gnu11 -O2 -Wall -Wextra -Werror --sysroot="$old" \
  -B"$old/usr/lib/$triplet" -L"$old/usr/lib/$triplet" -L"$old/lib/$triplet" -I"$here/.." -I"$lv2inc" \
  -o "$host" "$here/compat_lv2_host.c" -Wl,--no-as-needed -lpthread -ldl

fail=0 first= tested=()
for name in bullseye system trixie unstable; do
  log=$out/compat-lv2-$name.txt
  if [[ $name == system ]]; then
    want=$(getconf GNU_LIBC_VERSION | cut -d' ' -f2) cmd=()
  else
    root=$cache/$([[ $name == unstable ]] && echo sid || echo "$name")-$arch/root
    deb=$(basename "$(ls "$root"/../debs/libc6_*.deb)")
    deb=${deb#libc6_} want=${deb%%-*}
    cmd=("$(find "$root" -name "$loader" | head -1)" --library-path "$root/lib/$triplet:$root/usr/lib/$triplet")
  fi
  if ! timeout 120 "${cmd[@]}" "$host" "$bundle" >"$log" 2>&1; then
    echo "compat-lv2 ($arch): $name: the host failed:"; sed 's/^/  /' "$log"; fail=1; continue
  fi
  if ! grep -qx "glibc: $want" "$log"; then
    echo "compat-lv2 ($arch): $name: expected glibc $want, the host reports: $(grep '^glibc:' "$log")"; fail=1; continue
  fi
  if [[ -z $first ]]; then first=$log
  elif ! diff <(grep -v '^glibc:' "$first") <(grep -v '^glibc:' "$log") >"$out/compat-lv2-$name.diff"; then
    echo "compat-lv2 ($arch): $name differs from $(basename "$first"):"; cat "$out/compat-lv2-$name.diff"; fail=1; continue
  fi
  tested+=("$name $want")
done

[[ $fail -eq 0 ]] || exit 1
echo "compat-lv2 ($arch): the bridge gives the same output under ${#tested[@]} runtimes (${tested[*]}): $(grep '^digest:' "$first")"
