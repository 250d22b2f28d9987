# What both compatibility runs share (sourced by run.sh and run_lv2.sh): the
# target's compiler, loader and emulator; the Debian runtimes fetched by
# package name into build/compat (fetch.sh); building a host against
# bullseye's headers and libraries; and running it under every runtime, each
# of which must report its own glibc and print the same lines.
# The caller sets `label` (its name in messages), `arch`, `here` (this
# folder), `cache` and `out` (where the logs go) first.

# Per architecture: the host's compiler and CPU flags, the loader's name, and
# what runs the target's programs here (nothing on x86).
emulator=()
case $arch in
  i386) triplet=i386-linux-gnu loader=ld-linux.so.2 cc=(gcc -m32 -march=i686 -msse2 -mfpmath=sse) ;;
  amd64) triplet=x86_64-linux-gnu loader=ld-linux-x86-64.so.2 cc=(gcc -m64 -march=x86-64) ;;
  arm64) triplet=aarch64-linux-gnu loader=ld-linux-aarch64.so.1 emulator=(qemu-aarch64-static)
         cc=(clang --target=$triplet -march=armv8-a -mno-outline-atomics) ;;
  armhf) triplet=arm-linux-gnueabihf loader=ld-linux-armhf.so.3 emulator=(qemu-arm-static)
         cc=(clang --target=$triplet -march=armv7-a -mfpu=vfpv3-d16 -mfloat-abi=hard -mthumb) ;;
  *) echo "$label: unknown architecture $arch" >&2; exit 2 ;;
esac

fetch() {  # suite, packages...
  local rc=0
  bash "$here/fetch.sh" "$cache" "$1" "$arch" "${@:2}" || rc=$?
  if [[ $rc -eq 77 ]]; then
    echo "$label ($arch): SKIPPED: Debian's package archive cannot be reached; no runtime was tested"
    exit 0
  fi
  [[ $rc -eq 0 ]] || exit "$rc"
}
fetch_runtimes() {
  fetch bullseye libc6 libc6-dev linux-libc-dev
  fetch trixie libc6
  fetch sid libc6
  old=$cache/bullseye-$arch/root
  # clang takes the old root's headers alone: its Debian build would add the
  # cross libc's first.
  if [[ ${cc[0]} == clang ]]; then
    cc+=(-nostdinc -isystem "$(clang -print-resource-dir)/include" -isystem "$old/usr/include/$triplet" -isystem "$old/usr/include")
  fi
}

# build_host OUT SOURCE FLAGS...: a host as built on bullseye: its headers, its
# crt files, its libc, and libpthread and libdl linked whether used or not, as
# such hosts have them. The compiler's own library folders would otherwise
# come first in its search.
build_host() {
  local out=$1 src=$2
  shift 2
  env -u LIBRARY_PATH "${cc[@]}" -std=gnu11 -O2 -Wall -Wextra -Werror --sysroot="$old" \
    -B"$old/usr/lib/$triplet" -L"$old/usr/lib/$triplet" -L"$old/lib/$triplet" -I"$here/.." "$@" \
    -o "$out" "$src" -Wl,--no-as-needed -lpthread -ldl
}

glibc_of() {  # the glibc version of an unpacked root, from its libc6 package name
  local deb
  deb=$(basename "$(ls "$1"/../debs/libc6_*.deb)")
  deb=${deb#libc6_}
  echo "${deb%%-*}"
}

# run_everywhere LOGPREFIX HOST ARGUMENT: HOST ARGUMENT under bullseye's, the
# system's (on Arm: Debian's cross libc), trixie's and unstable's runtime, each
# with its own loader and library folders only. Sets `first` (the first log)
# and `tested`; exits 1 after naming every runtime that failed or differed.
run_everywhere() {
  local prefix=$1 host=$2 arg=$3 fail=0 name want log root cross
  local -a cmd
  first= tested=()
  for name in bullseye system trixie unstable; do
    log=$out/$prefix-$name.txt
    if [[ $name == system && ${#emulator[@]} -eq 0 ]]; then
      want=$(getconf GNU_LIBC_VERSION | cut -d' ' -f2) cmd=()
    elif [[ $name == system ]]; then
      cross=/usr/$triplet/lib
      want=$(dpkg-query -W -f='${Version}' "libc6-$arch-cross" | cut -d- -f1)
      cmd=("${emulator[@]}" "$cross/$loader" --library-path "$cross")
    else
      root=$cache/$([[ $name == unstable ]] && echo sid || echo "$name")-$arch/root
      want=$(glibc_of "$root")
      cmd=("${emulator[@]}" "$(find "$root" -name "$loader" | head -1)" --library-path "$root/lib/$triplet:$root/usr/lib/$triplet")
    fi
    if ! timeout 120 "${cmd[@]}" "$host" "$arg" >"$log" 2>&1; then
      echo "$label ($arch): $name: the host failed:"; sed 's/^/  /' "$log"; fail=1; continue
    fi
    if ! grep -qx "glibc: $want" "$log"; then
      echo "$label ($arch): $name: expected glibc $want, the host reports: $(grep '^glibc:' "$log")"; fail=1; continue
    fi
    if [[ -z $first ]]; then first=$log
    elif ! diff <(grep -v '^glibc:' "$first") <(grep -v '^glibc:' "$log") >"$out/$prefix-$name.diff"; then
      echo "$label ($arch): $name differs from $(basename "$first"):"; cat "$out/$prefix-$name.diff"; fail=1; continue
    fi
    tested+=("$name $want")
  done
  [[ $fail -eq 0 ]] || exit 1
}
