#!/usr/bin/env bash
# yulm response measures the real unit. At 48 kHz the measurement must match
# the analytic response of the unit's coefficients within 0.1 dB from 20 Hz to
# 20 kHz: once against the tool's own overlay (coefficients from the tool's
# own copy of the effect's formula) for several resonances, and once against coefficients written down
# here for cutoff 5000 Hz and resonance 1 (0.137320, 1.18325, -0.320566), so
# the overlay itself is held to something outside the tool.
set -uo pipefail
tool=${YULM_TOOL:?} plugin=${YULM_PLUGIN:?}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail=0

# worst FILE AWK-EXPR-FOR-THE-REFERENCE-DB: the largest |measured - reference|
# in dB over 20 Hz..20 kHz, and the number of rows compared.
worst() {
  awk -F, -v g="${3:-0}" -v a1="${4:-0}" -v a2="${5:-0}" -v mode="$2" '
    NR > 1 && $3 >= 20 && $3 <= 20000 {
      if (mode == "overlay") ref = $6
      else {
        w = 2 * 3.141592653589793 * $3 / 48000
        re = 1 - a1 * cos(w) - a2 * cos(2 * w); im = a1 * sin(w) + a2 * sin(2 * w)
        ref = 20 * log(g / sqrt(re * re + im * im)) / log(10)
      }
      d = $4 - ref; if (d < 0) d = -d
      if (d > m) m = d
      n++
    }
    END { printf "%.6f %d\n", m, n }' "$1"
}

check() {  # check WHAT WORST ROWS
  local what=$1 m=$2 n=$3
  if [[ $n -lt 100 ]] || ! awk -v m="$m" 'BEGIN { exit !(m <= 0.1) }'; then
    echo "FAIL: $what: measured vs analytic differ by up to $m dB over $n frequencies"; fail=1
  fi
}

# The tool's overlay, four resonances.
if "$tool" response "$plugin" --rate 48000 --resonance-set 1,40,80,127 --out "$work/res.csv" >"$work/res.txt"; then
  for label in "Resonance 1" "Resonance 40" "Resonance 80" "Resonance 127"; do
    grep "^[0-9]*,$label," "$work/res.csv" | sed '1i header' >"$work/one.csv"
    read -r m n < <(worst "$work/one.csv" overlay)
    check "$label (overlay)" "$m" "$n"
  done
  grep -q 'measured within' "$work/res.txt" || { echo "FAIL: no agreement line per curve"; fail=1; }
else
  echo "FAIL: response --out res.csv exited $?"; fail=1
fi

# Coefficients written down outside the tool.
if "$tool" response "$plugin" --rate 48000 --out "$work/default.csv" >/dev/null; then
  read -r m n < <(worst "$work/default.csv" fixed 0.137320 1.18325 -0.320566)
  check "cutoff 5000 Hz, resonance 1 (fixed coefficients)" "$m" "$n"
else
  echo "FAIL: response --out default.csv exited $?"; fail=1
fi

# JSON carries the coefficients it used; the terminal plot needs no file.
"$tool" response "$plugin" --out "$work/r.json" >/dev/null &&
  grep -q '"coefficients": {"gain": 0.13732' "$work/r.json" || { echo "FAIL: JSON lacks the unit's coefficients"; fail=1; }
"$tool" response "$plugin" --cutoff-set 200,2000 | grep -q ' dB |' || { echo "FAIL: no terminal plot"; fail=1; }

# Pictures come from gnuplot when it is there.
if command -v gnuplot >/dev/null; then
  "$tool" response "$plugin" --resonance-set 1,127 --out "$work/r.svg" >/dev/null && grep -q '<svg' "$work/r.svg" ||
    { echo "FAIL: no SVG written"; fail=1; }
else
  echo "gnuplot not installed: SVG output not tried"
fi

[[ $fail -eq 0 ]] && echo "tool_response: all cases as expected"
exit $fail
