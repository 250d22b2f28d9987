#!/usr/bin/env bash
# yulm apply's files: OUT whole or absent (a write failure and SIGINT/SIGTERM
# leave an existing OUT as it was and no temporary file), devices written in
# place, pipes in and out giving the same samples as files, empty inputs
# giving readable files of every container, and the header kinds each format
# calls for. Audio is written here (tool_audio.bash) or by the tool itself.
set -uo pipefail
tool=${YULM_TOOL:?} plugin=${YULM_PLUGIN:?}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail=0
source "$(dirname "${BASH_SOURCE[0]}")/tool_audio.bash"

bad() { echo "FAIL: $*"; fail=1; }
leftovers() { compgen -G "$work/.*.yulm-*"; }
apply() { "$tool" apply "$plugin" "$@"; }

wav16 "$work/in.wav" 4800
wav16 "$work/in3.wav" 480 3
wav16 "$work/nothing.wav" 0
# 1 s of float stereo, long enough for the write limit below to bite.
"$tool" demo "$work/demo" --plugin "$plugin" --seconds 1 >/dev/null || bad "demo did not write its input file"
float=$work/demo/demo-input.wav

# A write that fails (here: the file size limit, as on a full disk) leaves the
# old OUT as it was and nothing beside it; so does one with no OUT before.
echo "the old file" >"$work/keep.wav"
msg=$( (ulimit -f 64; trap '' XFSZ; apply "$float" "$work/keep.wav") 2>&1)
rc=$?
[[ $rc -eq 5 && $msg == *"cannot write"* ]] || bad "a failing write: exit $rc, expected 5: $msg"
[[ $(cat "$work/keep.wav") == "the old file" ]] || bad "a failing write changed or removed the existing OUT"
(ulimit -f 64; trap '' XFSZ; apply "$float" "$work/new.wav" >/dev/null 2>&1)
[[ ! -e $work/new.wav ]] || bad "a failing write left a new OUT behind"
[[ -z $(leftovers) ]] || bad "a failing write left $(leftovers)"

# A stop signal while the input arrives through a named pipe: the run ends with
# 128 + the signal and a message, OUT keeps its content, no temporary file
# stays. "INT INT" is a second signal while the first waits on the pipe.
set -m  # background jobs get SIGINT like foreground ones
for signals in INT TERM "INT INT"; do
  set -- $signals
  want=$((128 + $(kill -l "$1")))
  echo "the old file" >"$work/sig.wav"
  rm -f "$work/feed"
  mkfifo "$work/feed"
  "$tool" apply "$plugin" "$work/feed" "$work/sig.wav" >"$work/sig.log" 2>&1 &
  pid=$!
  exec 3>"$work/feed"
  head -c 2000 "$work/in.wav" >&3
  for ((i = 0; i < 100 && $(leftovers | wc -l) == 0; i++)); do sleep 0.05; done
  [[ -n $(leftovers) ]] || bad "SIG$signals: no temporary file while the run is under way"
  for s in "$@"; do kill -s "$s" "$pid"; sleep 0.2; done
  exec 3>&-  # the pipe ends: a run waiting on it sees the flag
  wait "$pid"
  rc=$?
  [[ $rc -eq $want ]] || bad "SIG$signals: exit $rc, expected $want: $(cat "$work/sig.log")"
  [[ $# -gt 1 || $(cat "$work/sig.log") == *"stopped by SIG$1"*"not written"* ]] ||
    bad "SIG$signals: no message: $(cat "$work/sig.log")"
  [[ $(cat "$work/sig.wav") == "the old file" ]] || bad "SIG$signals changed or removed the existing OUT"
  [[ -z $(leftovers) ]] || bad "SIG$signals left $(leftovers)"
done
set +m

# A device is written in place, never renamed over.
apply "$work/in.wav" /dev/null -t wav -q || bad "writing to /dev/null failed"
[[ -c /dev/null ]] || bad "/dev/null is no longer a device"

# Pipes: standard input and output carry the same samples as files. AU has a
# 24-byte header here; on a pipe its length field says "unknown".
apply "$work/in.wav" "$work/file.au" -q
cat "$work/in.wav" | apply - "$work/stdin.au" -q
cmp -s "$work/file.au" "$work/stdin.au" || bad "IN - gives other bytes than IN as a file"
apply "$work/in.wav" - -t au -q | cat >"$work/stdout.au"
cmp -s <(tail -c +25 "$work/file.au") <(tail -c +25 "$work/stdout.au") || bad "OUT - (AU) gives other samples than OUT as a file"
# WAV cannot stream: it goes out whole, with its final header, and reads back.
apply "$work/in.wav" - -t wav -q | cat >"$work/stdout.wav"
got=$(apply "$work/stdout.wav" "$work/back.au" 2>&1)
[[ $got == *"4800 frames (0 of tail)"* ]] || bad "a WAV written to a pipe does not read back whole: $got"
cmp -s <(tail -c +25 "$work/back.au") <(apply "$work/in.wav" - -t au -q | apply - - -t au -q | tail -c +25) ||
  bad "yulm | yulm through WAV and AU pipes gives other samples than through files"
got=$(apply "$work/in.wav" - -t wav 2>&1 >/dev/null)
[[ $got == "apply: 4800 frames"* ]] || bad "with OUT -, the summary should go to stderr: $got"

# An empty input gives a valid empty file of every container, which reads back.
for ext in wav flac aiff au caf w64 rf64 ogg; do
  apply "$work/nothing.wav" "$work/empty.$ext" -q || { bad "empty input to .$ext failed"; continue; }
  got=$(apply "$work/empty.$ext" "$work/empty-back.wav" 2>&1)
  [[ $got == *"apply: 0 frames"* ]] || bad "an empty .$ext does not read back: $got"
done

# Header kinds: WAVE_FORMAT_EXTENSIBLE (0xfffe) for float, more than 16 bits or
# more than two channels, plain PCM (1) otherwise; 8-bit AIFF is plain AIFF
# with signed samples, not an AIFC.
fmt_tag() { od -An -tx1 -j20 -N2 "$1" | tr -d ' '; }
while read -r src opts want what; do
  [[ $opts == none ]] && opts=
  apply "$work/$src" "$work/kind.wav" -q $opts
  [[ $(fmt_tag "$work/kind.wav") == "$want" ]] || bad "$what: fmt tag $(fmt_tag "$work/kind.wav"), expected $want"
done <<EOF
in.wav   none            0100  16-bit mono
in.wav   --float         feff  float mono
in.wav   --format=pcm24  feff  24-bit mono
in3.wav  none            feff  16-bit, 3 channels
EOF
apply "$work/in.wav" "$work/u8.wav" --format pcm8 -q
apply "$work/u8.wav" "$work/u8.aiff" -q
[[ $(head -c 12 "$work/u8.aiff" | tail -c 4) == AIFF ]] || bad "8-bit input to .aiff is not a plain AIFF"
got=$(apply "$work/u8.aiff" "$work/u8-back.wav" 2>&1)
[[ $got == *"4800 frames"* ]] || bad "8-bit AIFF does not read back 4800 frames: $got"

[[ $fail -eq 0 ]] && echo "tool_files: all cases as expected"
exit $fail
