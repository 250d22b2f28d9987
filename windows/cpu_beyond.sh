#!/usr/bin/env bash
# Prints the pattern of x86 mnemonics past the CPU baseline, as the Linux
# export test (tests/exports.sh) states it: its own lines, read from there,
# so the two audits hold one baseline. The pattern is the x86 one, named
# x86 (beside other architectures') or beyond (x86 alone).
set -euo pipefail
beyond= x86=
eval "$(grep -E '^(beyond|x86)\+?=' "$(dirname "$0")/../tests/exports.sh")"
pattern=${x86:-$beyond}
[[ -n $pattern ]] || { echo "no x86 baseline pattern in tests/exports.sh" >&2; exit 1; }
printf '%s\n' "$pattern"
