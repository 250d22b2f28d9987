#!/usr/bin/env bash
# Soak of a built tree: `yulm validate --level 10` when the tool is built, then
# an hour of 48 kHz 8-channel audio through one sweeping unit (tests/host_soak):
# no subnormal, NaN or infinite output, no allocation in the audio path, flat
# resident memory. YULM_SOAK_SECONDS changes the length of the audio.
set -euo pipefail
build=${1:-build/i386}
cd "$(dirname "$0")/.."
plugin=$build/libyulm_lowpass.so
seconds=${YULM_SOAK_SECONDS:-3600}
[[ -f $plugin ]] || { echo "soak: no plug-in at $plugin (build first)"; exit 2; }
[[ -x $build/tests/host_soak ]] || { echo "soak: no $build/tests/host_soak (build first)"; exit 2; }

if [[ -x $build/yulm ]]; then
  echo "== yulm validate --level 10"
  "$build/yulm" validate "$plugin" --level 10
else
  echo "== yulm tool not built in $build: validator skipped"
fi

echo "== $seconds s of 48 kHz 8-channel audio"
start=$(date +%s)
YULM_PLUGIN=$plugin YULM_SOAK_SECONDS=$seconds "$build/tests/host_soak"
echo "soak: done in $(( $(date +%s) - start )) s"
