#!/usr/bin/env bash
# yulm apply at sizes past 32-bit offsets and sizes, through the real
# processing: a sparse input of 2.25 GiB (past 2 GiB) whose last second is a
# step the filter must shape, and a 4.3 GB output (past 4 GiB) that must be
# RF64 with its true sizes and read back whole. Files live in a scratch folder
# under the build, removed afterwards; without the room the cases are skipped.
set -uo pipefail
tool=${YULM_TOOL:?} plugin=${YULM_PLUGIN:?} bin=${YULM_BINARY_DIR:?}
source "$(dirname "${BASH_SOURCE[0]}")/tool_audio.bash"
scratch=$bin/scratch-tool-large.$$
need=$((6 << 30))
mkdir -p "$scratch" || exit 1
trap 'rm -rf "$scratch"' EXIT
free=$(df --output=avail -B1 "$scratch" | tail -1)
if ((free < need)); then
  echo "tool_large: skipped: the scratch file system has $((free >> 20)) MiB free, the large-file cases need $((need >> 20)) MiB"
  exit 0
fi
fail=0
bad() { echo "FAIL: $*"; fail=1; }

# 8 channels of 64-bit float at 48 kHz: 64 bytes a frame, the most bytes per
# sample libsndfile reads, so the fewest samples to process per byte.
channels=8 frame=64 second=48000
# One second of 0.3 on every channel (0x3fd3333333333333, little-endian).
printf '\x33\x33\x33\x33\x33\x33\xd3\x3f' >"$scratch/dc"
for ((i = 0; i < 19; i++)); do cat "$scratch/dc" "$scratch/dc" >"$scratch/dc2" && mv "$scratch/dc2" "$scratch/dc"; done
head -c $((second * frame)) "$scratch/dc" >"$scratch/dc1" && mv "$scratch/dc1" "$scratch/dc"
# at FILE OFFSET: the step written into FILE at OFFSET.
at() { dd if="$scratch/dc" of="$1" bs=1M seek="$2" oflag=seek_bytes conv=notrunc status=none; }

# Past 2 GiB in: zeros (sparse) but for the first and the last second.
frames=37748736
bytes=$((frames * frame))
wav_header 3 $channels 64 $bytes >"$scratch/big.wav"
truncate -s $((44 + bytes)) "$scratch/big.wav"
at "$scratch/big.wav" 44
at "$scratch/big.wav" $((44 + bytes - second * frame))
# The same last second after a tenth of a second of silence: what the filter
# must make of the step, whatever came long before.
wav_header 3 $channels 64 $((second * frame * 11 / 10)) >"$scratch/small.wav"
head -c $((second * frame / 10)) /dev/zero >>"$scratch/small.wav"
cat "$scratch/dc" >>"$scratch/small.wav"
# 8-bit output keeps the written file small; the step's shape survives it.
got=$("$tool" apply "$plugin" "$scratch/big.wav" "$scratch/big-out.wav" --format pcm8 2>&1)
rc=$?
[[ $rc -eq 0 && $got == *"apply: $frames frames (0 of tail), 8 channels"* ]] ||
  bad "a 2.25 GiB input: exit $rc: $got"
"$tool" apply "$plugin" "$scratch/small.wav" "$scratch/small-out.wav" --format pcm8 -q || bad "the small reference failed"
cmp -s <(tail -c $((second * channels)) "$scratch/big-out.wav") <(tail -c $((second * channels)) "$scratch/small-out.wav") ||
  bad "the last second of the 2.25 GiB input is not filtered as the same second of a small file"
rm -f "$scratch/big.wav" "$scratch/big-out.wav"

# Past 4 GiB out: the small input with 1400 s of tail gives 4.3 GB of samples.
# The header is RF64 with the true data size and frame count, not a RIFF with
# a wrapped size, and the file reads back whole.
tail_s=1400
out_frames=$((second * 11 / 10 + tail_s * second))
out_bytes=$((out_frames * frame))
got=$("$tool" apply "$plugin" "$scratch/small.wav" "$scratch/huge.wav" --tail $tail_s 2>&1)
rc=$?
[[ $rc -eq 0 && $got == *"apply: $out_frames frames"* ]] || bad "a 4.3 GB output: exit $rc: $got"
u64() { od -An -tu8 -j"$2" -N8 "$1" | tr -d ' '; }
magic=$(head -c 4 "$scratch/huge.wav")
[[ $magic == RF64 ]] || bad "a WAV output past 4 GiB starts with '$magic', not RF64"
[[ $(head -c 16 "$scratch/huge.wav" | tail -c 4) == ds64 ]] || bad "no ds64 chunk after the RF64 header"
[[ $(u64 "$scratch/huge.wav" 28) == "$out_bytes" ]] || bad "ds64 data size $(u64 "$scratch/huge.wav" 28), expected $out_bytes"
[[ $(u64 "$scratch/huge.wav" 36) == "$out_frames" ]] || bad "ds64 frame count $(u64 "$scratch/huge.wav" 36), expected $out_frames"
size=$(stat -c %s "$scratch/huge.wav")
((size > out_bytes && size < out_bytes + 4096)) || bad "the RF64 file is $size bytes for $out_bytes bytes of samples"
got=$("$tool" apply "$plugin" "$scratch/huge.wav" - -t au --format pcm8 2>&1 >/dev/null)
[[ $got == *"apply: $out_frames frames (0 of tail)"* ]] || bad "the RF64 output does not read back whole: $got"

[[ $fail -eq 0 ]] && echo "tool_large: a 2.25 GiB input and a 4.3 GB RF64 output as expected"
exit $fail
