#!/usr/bin/env bash
# Prints the pattern of x86 mnemonics past the CPU baseline, as the Linux
# export test (tests/exports.sh) states it: its own lines, read from there,
# so the two audits hold one baseline.
set -euo pipefail
beyond=
eval "$(grep -E '^beyond\+?=' "$(dirname "$0")/../tests/exports.sh")"
[[ -n $beyond ]] || { echo "no baseline pattern in tests/exports.sh" >&2; exit 1; }
printf '%s\n' "$beyond"
