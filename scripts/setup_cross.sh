#!/usr/bin/env bash
# The Arm cross builds' set-up, for one target triple or both: Debian's cross
# libc, libstdc++ and binutils and qemu-user (never a cross GCC: on Debian 12
# gcc-*-aarch64-linux-gnu conflicts with the unversioned multilib package, and
# a machine may have that beside the i386 build's g++-12-multilib; clang
# compiles instead), the tool's libsndfile of the target through
# multiarch, then GoogleTest from Debian's source package, cross-built once
# into build/cross/<triple>/usr, which the toolchain files search. Idempotent;
# as a non-root user it prints the install command.
set -euo pipefail
cd "$(dirname "$0")/.."
# The install step all set-up scripts share: nothing removed, another apt waited for.
. scripts/setup.sh
triples=("$@")
[[ ${#triples[@]} -gt 0 ]] || triples=(aarch64-linux-gnu arm-linux-gnueabihf)

cross_pkgs=(clang cmake ninja-build googletest qemu-user-static)
for t in "${triples[@]}"; do
  case $t in
    aarch64-linux-gnu) d=arm64 ;;
    arm-linux-gnueabihf) d=armhf ;;
    *) echo "setup_cross: unknown target $t" >&2; exit 2 ;;
  esac
  cross_pkgs+=("binutils-$t" "libc6-dev-$d-cross" "libstdc++-12-dev-$d-cross" "libgcc-12-dev-$d-cross")
done
install_packages "${cross_pkgs[@]}"

# The tool's libsndfile (and the C++ runtime its package depends on) of each
# target, through multiarch: only where apt, asked first, installs them
# without removing anything. Otherwise the cross build leaves the tool out.
target_pkgs=()
for t in "${triples[@]}"; do
  case $t in aarch64-linux-gnu) d=arm64 ;; arm-linux-gnueabihf) d=armhf ;; esac
  for p in "libsndfile1-dev:$d" "libstdc++6:$d"; do
    st=$(dpkg-query -W -f='${db:Status-Abbrev}' "$p" 2>/dev/null || true)
    [[ $st == ii* ]] || target_pkgs+=("$p")
  done
done
if [[ ${#target_pkgs[@]} -gt 0 && $(id -u) -eq 0 && ${YULM_CROSS_TOOL:-1} == 1 ]]; then
  export DEBIAN_FRONTEND=noninteractive
  added=0
  for p in "${target_pkgs[@]}"; do
    d=${p##*:}
    if ! dpkg --print-foreign-architectures | grep -qx "$d"; then apt_retry dpkg --add-architecture "$d"; added=1; fi
  done
  [[ $added -eq 0 ]] || apt_retry apt-get update -qq
  if apt_check "${target_pkgs[@]}"; then
    apt_install "${target_pkgs[@]}"
  else
    echo "setup_cross: ${target_pkgs[*]} would not install beside the rest; the Arm builds leave the tool out" >&2
  fi
fi

# GoogleTest for each target, rebuilt only when the source package or the
# toolchain file changes (the stamp holds both).
for t in "${triples[@]}"; do
  case $t in aarch64-linux-gnu) preset=aarch64 ;; arm-linux-gnueabihf) preset=armhf ;; esac
  root=build/cross/$t
  stamp="$(dpkg-query -W -f='${Version}' googletest) $(sha256sum "cmake/$preset.cmake" cmake/cross.cmake | cut -c1-16 | paste -sd' ')"
  [[ -f $root/gtest.stamp && $(cat "$root/gtest.stamp") == "$stamp" ]] && continue
  echo "setup_cross: GoogleTest for $t"
  rm -rf "$root/gtest-build" "$root/usr"
  mkdir -p "$root"
  cmake -S /usr/src/googletest -B "$root/gtest-build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/$preset.cmake" -DCMAKE_INSTALL_PREFIX="$PWD/$root/usr" \
    -DCMAKE_INSTALL_LIBDIR=lib >"$root.gtest.log" 2>&1 &&
    cmake --build "$root/gtest-build" -j "${JOBS:-4}" >>"$root.gtest.log" 2>&1 &&
    cmake --install "$root/gtest-build" >>"$root.gtest.log" 2>&1 ||
    { cat "$root.gtest.log" >&2; exit 1; }
  echo "$stamp" >"$root/gtest.stamp"
done
