#!/usr/bin/env bash
# Runs the win32 and win64 suites under wine with one persistent wineserver
# for the whole run: started first, so no test pays for starting one, and
# stopped at the end, whatever the outcome. Extra arguments go to ctest.
# Both suites run; the status is non-zero if either failed.
set -uo pipefail
cd "$(dirname "$0")/.."
export WINEPREFIX=$PWD/build/wine WINEDEBUG=-all
wineserver -p
trap 'wineserver -k 2>/dev/null; wineserver -w 2>/dev/null' EXIT
# The prefix's first program starts wine's own services, which outlive it and
# would hold on to its output: a test would seem never to end. Start them
# here, with nothing of ctest's to hold.
wine cmd.exe /c exit 0 </dev/null >/dev/null 2>&1
status=0
for preset in win32 win64; do
  ctest --preset "$preset" "$@" || status=1
done
exit $status
