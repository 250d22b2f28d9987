#!/usr/bin/env bash
# Writes the README's two response plots with a build's yulm and plug-in:
#   docs/response-resonance.svg  cutoff 5000 Hz, resonances 1, 40, 80, 127 at 48 kHz
#   docs/response-cutoff.svg     resonance 60, cutoffs 100 Hz to 16 kHz at 48 kHz
# Each curve is measured through the real unit, with the analytic response of
# the unit's coefficients drawn over it. Needs gnuplot.
# usage: scripts/plots.sh [TOOL [PLUGIN [OUTDIR]]]   (defaults: the i386 build, docs/)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
tool=${1:-$root/build/i386/yulm}
plugin=${2:-$root/build/i386/libyulm_lowpass.so}
out=${3:-$root/docs}
mkdir -p "$out"
"$tool" response "$plugin" --rate 48000 -p "Cutoff freq=5000" --resonance-set 1,40,80,127 \
  --out "$out/response-resonance.svg"
"$tool" response "$plugin" --rate 48000 -p Resonance=60 --cutoff-set 100,500,2000,8000,16000 \
  --out "$out/response-cutoff.svg"
echo "plots: wrote $out/response-resonance.svg and $out/response-cutoff.svg"
