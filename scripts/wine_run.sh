#!/usr/bin/env bash
# Runs a Windows program of the win32 or win64 build under wine, headless:
# the build's own prefix (build/wine, made once by scripts/setup_windows.sh)
# unless WINEPREFIX names another, and no wine diagnostics on standard error.
# The program's exit status is this script's. CMake's emulator for the
# Windows presets, so ctest and test discovery come through here.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
export WINEPREFIX=${WINEPREFIX:-$here/build/wine}
export WINEDEBUG=${WINEDEBUG:--all}
exec wine "$@"
