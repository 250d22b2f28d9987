#!/usr/bin/env bash
# Installs what the build, tests and demo need on Debian 12, once: the i386
# architecture, the multilib compiler and the 32-bit and 64-bit -dev packages.
# Idempotent: does nothing when everything is present. As a non-root user it
# prints the one command to run and stops.
set -euo pipefail

need_pkgs=(
  g++ g++-multilib cmake ninja-build make pkg-config
  libgtest-dev libgtest-dev:i386
  libbenchmark-dev libbenchmark-dev:i386
  libsndfile1-dev libsndfile1-dev:i386
  liblua5.4-dev:i386
  gnuplot-nox binutils file debian-archive-keyring
  dpkg-dev lintian man-db
  valgrind libc6-dbg:i386 clang libclang-rt-14-dev
  lv2-dev liblilv-dev liblilv-dev:i386 lilv-utils
)

have_i386=0
dpkg --print-foreign-architectures 2>/dev/null | grep -qx i386 && have_i386=1

missing=()
for p in "${need_pkgs[@]}"; do
  st=$(dpkg-query -W -f='${db:Status-Abbrev}' "$p" 2>/dev/null || true)
  [[ "$st" == ii* ]] || missing+=("$p")
done

if [[ $have_i386 -eq 1 && ${#missing[@]} -eq 0 ]]; then
  exit 0
fi

if [[ $(id -u) -ne 0 ]]; then
  echo "missing packages: ${missing[*]}" >&2
  echo "run as root: dpkg --add-architecture i386 && apt-get update && apt-get install -y ${missing[*]}" >&2
  exit 1
fi

export DEBIAN_FRONTEND=noninteractive
if [[ $have_i386 -eq 0 ]]; then
  dpkg --add-architecture i386
fi
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}"
