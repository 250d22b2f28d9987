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
build=$(realpath "$1") arch=$2
plugin=$build/libyulm_lowpass.so
cache=$(realpath -m "$here/../../build/compat")
out=$build/compat
mkdir -p "$out"

# Per architecture: the host's compiler and CPU flags, the loader's name, and
# what runs the target's programs here (nothing on x86). clang takes the old
# root's headers alone: its Debian build would add the cross libc's first.
emulator=()
case $arch in
  i386) triplet=i386-linux-gnu loader=ld-linux.so.2 cc=(gcc -m32 -march=i686 -msse2 -mfpmath=sse) ;;
  amd64) triplet=x86_64-linux-gnu loader=ld-linux-x86-64.so.2 cc=(gcc -m64 -march=x86-64) ;;
  arm64) triplet=aarch64-linux-gnu loader=ld-linux-aarch64.so.1 emulator=(qemu-aarch64-static)
         cc=(clang --target=$triplet -march=armv8-a -mno-outline-atomics) ;;
  armhf) triplet=arm-linux-gnueabihf loader=ld-linux-armhf.so.3 emulator=(qemu-arm-static)
         cc=(clang --target=$triplet -march=armv7-a -mfpu=vfpv3-d16 -mfloat-abi=hard -mthumb) ;;
  *) echo "compat: unknown architecture $arch" >&2; exit 2 ;;
esac
[[ -f $plugin ]] || { echo "compat: no plug-in at $plugin" >&2; exit 2; }

fetch() {  # suite, packages...
  local rc=0
  bash "$here/fetch.sh" "$cache" "$1" "$arch" "${@:2}" || rc=$?
  if [[ $rc -eq 77 ]]; then
    echo "compat ($arch): SKIPPED: Debian's package archive cannot be reached; no runtime was tested"
    exit 0
  fi
  [[ $rc -eq 0 ]] || exit "$rc"
}
fetch bullseye libc6 libc6-dev linux-libc-dev
fetch trixie libc6
fetch sid libc6
old=$cache/bullseye-$arch/root trixie=$cache/trixie-$arch/root sid=$cache/sid-$arch/root
if [[ ${cc[0]} == clang ]]; then
  cc+=(-nostdinc -isystem "$(clang -print-resource-dir)/include" -isystem "$old/usr/include/$triplet" -isystem "$old/usr/include")
fi

# The host, as built on bullseye: its headers, its crt files, its libc, and
# libpthread and libdl linked whether used or not, as such hosts have them.
host=$out/compat_host
# The compiler's own library folders come first in its search otherwise.
env -u LIBRARY_PATH "${cc[@]}" -std=gnu11 -O2 -Wall -Wextra -Werror --sysroot="$old" \
  -B"$old/usr/lib/$triplet" -L"$old/usr/lib/$triplet" -L"$old/lib/$triplet" -I"$here/.." -I"$here/../../include/yulm" \
  -o "$host" "$here/compat_host.c" -Wl,--no-as-needed -lpthread -ldl

glibc_of() {  # the glibc version of an unpacked root, from its libc6 package name
  local deb
  deb=$(basename "$(ls "$1"/../debs/libc6_*.deb)")
  deb=${deb#libc6_}
  echo "${deb%%-*}"
}

fail=0
first=
tested=()
run() {  # name, expected glibc version, command...
  local name=$1 want=$2 log=$out/compat-$1.txt
  shift 2
  if ! timeout 120 "$@" "$host" "$plugin" >"$log" 2>&1; then
    echo "compat ($arch): $name: the host failed:"; sed 's/^/  /' "$log"; fail=1; return
  fi
  if ! grep -qx "glibc: $want" "$log"; then
    echo "compat ($arch): $name: expected glibc $want, the host reports: $(grep '^glibc:' "$log")"; fail=1; return
  fi
  if [[ -z $first ]]; then first=$log
  elif ! diff <(grep -v '^glibc:' "$first") <(grep -v '^glibc:' "$log") >"$out/compat-$name.diff"; then
    echo "compat ($arch): $name differs from $(basename "$first"):"; cat "$out/compat-$name.diff"; fail=1; return
  fi
  tested+=("$name $want")
}
under() {  # the runtime's own loader, with its library folders only
  local root=$1
  run "$2" "$(glibc_of "$root")" "${emulator[@]}" "$(find "$root" -name "$loader" | head -1)" \
    --library-path "$root/lib/$triplet:$root/usr/lib/$triplet"
}
under "$old" bullseye
if [[ ${#emulator[@]} -eq 0 ]]; then
  run system "$(getconf GNU_LIBC_VERSION | cut -d' ' -f2)"
else
  cross=/usr/$triplet/lib
  run system "$(dpkg-query -W -f='${Version}' "libc6-$arch-cross" | cut -d- -f1)" "${emulator[@]}" "$cross/$loader" \
    --library-path "$cross"
fi
under "$trixie" trixie
under "$sid" unstable

[[ $fail -eq 0 ]] || exit 1
echo "compat ($arch): the same output under ${#tested[@]} runtimes (${tested[*]}): $(grep '^digest:' "$first")"
# The LV2 bridge of the same build, under the same runtimes.
bash "$here/run_lv2.sh" "$build" "$arch"
