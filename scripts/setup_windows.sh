#!/usr/bin/env bash
# What the Windows builds need on Debian 12, once: the mingw-w64 cross
# compilers of the posix thread model (i686 and x86_64), wine for both word
# sizes, and a wine prefix of the build's own, build/wine, made headless
# (no Mono or Gecko prompts). Idempotent. As a non-root user it prints the
# one command to run and stops. Installs through setup.sh's step, which adds
# Debian's i386 architecture for wine32 where it is missing.
set -euo pipefail
cd "$(dirname "$0")/.."
# The install step all set-up scripts share: nothing removed, another apt waited for.
. scripts/setup.sh

install_packages g++-mingw-w64-i686-posix g++-mingw-w64-x86-64-posix wine wine32:i386 wine64 googletest zip

prefix=build/wine
if [[ ! -f $prefix/.made ]]; then
  mkdir -p "$prefix"
  WINEPREFIX=$PWD/$prefix WINEDEBUG=-all WINEDLLOVERRIDES='mscoree,mshtml=' wineboot -i >/dev/null 2>&1
  WINEPREFIX=$PWD/$prefix wineserver -w
  touch "$prefix/.made"
fi
