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
[[ $rc -eq 5 && $msg == *"cannot write '$work/keep.wav': file too large"* ]] || bad "a failing write: exit $rc, expected 5: $msg"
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

# A reader that goes away (SIGPIPE ignored, as in many a shell script) is a
# write error: exit 5 with a message, whether the output is spooled (WAV)
# or streams (AU). The output is larger than a pipe holds, so the failing
# write cannot be lost in the pipe's buffer whatever the timing.
for t in wav au; do
  (trap '' PIPE; apply "$float" - -t "$t" 2>"$work/epipe.log" | true; exit "${PIPESTATUS[0]}")
  rc=$?
  [[ $rc -eq 5 && $(cat "$work/epipe.log") == *"standard output: broken pipe"* ]] ||
    bad "OUT - (-t $t) to a reader that has gone: exit $rc, expected 5 and a message: $(cat "$work/epipe.log")"
done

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

# Speaker layouts and texts go from IN to OUT: a WAV channel mask or an AIFF
# layout chunk becomes OUT's mask (in WAV and RF64), the INFO texts survive a
# trip through FLAC's comments, and the software text is the tool's.
mask_of() {
  local at size
  read -r at size < <(riff_chunk "$1" "fmt ") && ((size >= 40)) && printf '0x%x' "$(u32 "$1" $((at + 20)))"
}
wav16x "$work/side51.wav" 480 6 0x60F
wav16x "$work/71.wav" 480 8 0x63F
aiff16 "$work/lrccs.aiff" 480 4 $(((115 << 16) | 4))  # L R C Cs
while read -r src out want; do
  apply "$work/$src" "$work/$out" -q || { bad "$src to $out failed"; continue; }
  [[ $out == *.wav ]] || { apply "$work/$out" "$work/$out.wav" -q; out=$out.wav; }
  [[ $(mask_of "$work/$out") == "$want" ]] || bad "$src to $out: channel mask $(mask_of "$work/$out"), expected $want"
done <<EOF
side51.wav   side51-out.wav  0x60f
side51.wav   side51.rf64     0x60f
71.wav       71-out.wav      0x63f
lrccs.aiff   lrccs.wav       0x107
EOF
got=$(apply "$work/side51.wav" "$work/side51.caf" 2>&1)
[[ $got == *"note: the input's speaker layout is not kept: libsndfile writes none to CAF files"* ]] ||
  bad "a layout that CAF output cannot keep is lost without a note: $got"
wav16 "$work/tagged.wav" 480 2
add_info "$work/tagged.wav" INAM="Night piece" IART="A. Player" ICMT="take 3, room mic" ICRD=2024-05-01 ISFT=sox
version=$("$tool" --version | awk 'NR == 1 {print $2}')
for via in wav flac; do
  apply "$work/tagged.wav" "$work/tagged-out.$via" -q
  [[ $via == wav ]] || apply "$work/tagged-out.$via" "$work/tagged-out.wav" -q
  texts=$(info_texts "$work/tagged-out.wav")
  for want in "INAM=Night piece" "IART=A. Player" "ICMT=take 3, room mic" "ICRD=2024-05-01" "ISFT=yulm $version"; do
    # libsndfile adds its own name to the software text: "yulm 1.0.0 (libsndfile-1.2.0)".
    grep -qxF -- "$want" <<<"$texts" || grep -qF -- "$want (" <<<"$texts" ||
      bad "INFO text $want lost through $via; OUT has: $(tr '\n' '|' <<<"$texts")"
  done
done
[[ $(fmt_tag "$work/tagged-out.wav") == 0100 ]] || bad "a plain stereo input does not give a plain stereo WAV"

[[ $fail -eq 0 ]] && echo "tool_files: all cases as expected"
exit $fail
