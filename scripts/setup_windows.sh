#!/usr/bin/env bash
# What the Windows builds need on Debian 12, once: the mingw-w64 cross
# compilers of the posix thread model (i686 and x86_64), wine for both word
# sizes, and a wine prefix of the build's own, build/wine, made headless
# (no Mono or Gecko prompts). Idempotent. As a non-root user it prints the
# one command to run and stops. Debian's i386 architecture comes from setup.sh.
set -euo pipefail
cd "$(dirname "$0")/.."

need_pkgs=(g++-mingw-w64-i686-posix g++-mingw-w64-x86-64-posix wine wine32:i386 wine64 googletest zip)

missing=()
for p in "${need_pkgs[@]}"; do
  st=$(dpkg-query -W -f='${db:Status-Abbrev}' "$p" 2>/dev/null || true)
  [[ "$st" == ii* ]] || missing+=("$p")
done

if [[ ${#missing[@]} -gt 0 ]]; then
  if [[ $(id -u) -ne 0 ]]; then
    echo "missing packages: ${missing[*]}" >&2
    echo "run as root: apt-get install -y --no-install-recommends ${missing[*]}" >&2
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  dpkg --print-foreign-architectures | grep -qx i386 || { dpkg --add-architecture i386; apt-get update -qq; }
  apt-get install -y -qq --no-install-recommends --no-remove -o DPkg::Lock::Timeout=900 "${missing[@]}" ||
    { apt-get update -qq && apt-get install -y -qq --no-install-recommends --no-remove -o DPkg::Lock::Timeout=900 "${missing[@]}"; }
fi

prefix=build/wine
if [[ ! -f $prefix/.made ]]; then
  mkdir -p "$prefix"
  WINEPREFIX=$PWD/$prefix WINEDEBUG=-all WINEDLLOVERRIDES='mscoree,mshtml=' wineboot -i >/dev/null 2>&1
  WINEPREFIX=$PWD/$prefix wineserver -w
  touch "$prefix/.made"
fi
