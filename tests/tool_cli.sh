#!/usr/bin/env bash
# The yulm tool's answers to good and bad input: each row runs one command and
# expects an exit status and a phrase of what it prints. The input audio is a
# small 16-bit WAV written here; the broken plug-ins come from the build's
# test-plugins directory.
set -uo pipefail
tool=${YULM_TOOL:?} plugin=${YULM_PLUGIN:?} bin=${YULM_BINARY_DIR:?}
plugins=$bin/test-plugins
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail=0

source "$(dirname "${BASH_SOURCE[0]}")/tool_audio.bash"
wav16 "$work/in.wav" 4800
echo "not audio" >"$work/text.wav"

# expect STATUS PHRASE -- ARGS...: PHRASE must appear in stdout or stderr.
expect() {
  local want=$1 phrase=$2
  shift 3
  local out rc
  out=$("$tool" "$@" 2>&1)
  rc=$?
  if [[ $rc -ne $want ]]; then
    echo "FAIL: yulm $* -> exit $rc, expected $want"; echo "$out" | sed 's/^/    /'; fail=1
  elif [[ -n $phrase && $out != *"$phrase"* ]]; then
    echo "FAIL: yulm $* -> output lacks \"$phrase\""; echo "$out" | sed 's/^/    /'; fail=1
  fi
}

out=$work/out.wav
# Plug-ins that cannot be used.
expect 3 "no such file"                       -- info "$work/missing.so"
expect 3 "not a shared library"               -- info "$plugins/not_a_plugin.so"
expect 3 "no entry point YULMGetDSPDescriptionEx" -- info "$plugins/yulm_test_noentry.so"
expect 3 "no such file"                       -- apply "$work/missing.so" "$work/in.wav" "$out"
# ELF headers of a shared library for i386 and for x86_64: one of them is for
# the other architecture than the tool's, and says so.
printf '\x7fELF\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x03\x00\x03\x00' >"$work/i386.so"
printf '\x7fELF\x02\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x03\x00\x3e\x00' >"$work/x86_64.so"
head -c 64 /dev/zero | tee -a "$work/i386.so" >>"$work/x86_64.so"
arch=$("$tool" info "$work/i386.so" 2>&1; "$tool" info "$work/x86_64.so" 2>&1)
# info names the build of the tool that does load it.
[[ $arch == *"a library for i386; this host loads x86_64 plug-ins"*"a yulm built for i386 loads it (on Debian: the package yulm:i386)"* ||
   $arch == *"a library for x86_64; this host loads i386 plug-ins"*"a yulm built for amd64 loads it (on Debian: the package yulm:amd64)"* ]] ||
  { echo "FAIL: a library for the other architecture is not named as such:"; echo "$arch" | sed 's/^/    /'; fail=1; }
# Parameters, mask and block size.
expect 2 "unknown parameter 'Q'"              -- apply "$plugin" "$work/in.wav" "$out" -p Q=3
expect 2 "unknown parameter '7'"              -- apply "$plugin" "$work/in.wav" "$out" -p 7=3
expect 2 "outside its range 1 to 22000"       -- apply "$plugin" "$work/in.wav" "$out" -p "Cutoff freq=30000"
expect 2 "outside its range 1 to 127"         -- apply "$plugin" "$work/in.wav" "$out" -p 1=0.5
expect 2 "outside its range"                  -- apply "$plugin" "$work/in.wav" "$out" --automate "Cutoff freq=100:30000"
expect 2 "bad number 'fast'"                  -- apply "$plugin" "$work/in.wav" "$out" -p "Cutoff freq=fast"
expect 2 "bad number"                         -- apply "$plugin" "$work/in.wav" "$out" -p "Resonance=1e999"
expect 2 "bad mask '1FFFF'"                   -- apply "$plugin" "$work/in.wav" "$out" --mask 1FFFF
expect 2 "bad mask 'zz'"                      -- apply "$plugin" "$work/in.wav" "$out" --mask zz
expect 2 "at least 1 frame"                   -- apply "$plugin" "$work/in.wav" "$out" --block 0
expect 2 "bad block size"                     -- apply "$plugin" "$work/in.wav" "$out" --block 12x
expect 2 "needs a value"                      -- apply "$plugin" "$work/in.wav" "$out" --block
expect 2 "unknown option '--speed'"           -- apply "$plugin" "$work/in.wav" "$out" --speed 2
expect 2 "needs [PLUGIN] IN OUT"              -- apply "$work/in.wav"
expect 2 "cannot tell the output format"      -- apply "$plugin" "$work/in.wav" "$work/out.xyz"
expect 2 "FLAC files cannot hold float"       -- apply "$plugin" "$work/in.wav" "$work/out.flac" --float
# A sample format the container cannot hold falls back, and the note names both.
{ wav_header 7 1 8 4800; head -c 4800 /dev/urandom; } >"$work/ulaw.wav"
expect 0 "note: FLAC cannot hold the input's U-Law samples; writing pcm24" -- apply "$plugin" "$work/ulaw.wav" "$work/out.flac"
expect 2 "same file as IN"                    -- apply "$plugin" "$work/in.wav" "$work/./in.wav"
# Files that cannot be read or written, and output that is not finite.
expect 4 "no such file"                       -- apply "$plugin" "$work/missing.wav" "$out"
expect 4 "cannot read"                        -- apply "$plugin" "$work/text.wav" "$out"
expect 5 "cannot write"                       -- apply "$plugin" "$work/in.wav" "$work/no/such/dir/out.wav"
expect 6 "non-finite"                         -- apply "$plugins/yulm_test_nan.so" "$work/in.wav" "$out"
# A system error has one text, the C library's in lower case, whichever part
# of the tool (or libsndfile, or our host) met it.
expect 4 "cannot read '$work/missing.wav': no such file or directory" -- apply "$plugin" "$work/missing.wav" "$out"
expect 4 "cannot read '$work': is a directory" -- apply "$plugin" "$work" "$out"
expect 3 "cannot load plug-in '$work': is a directory" -- info "$work"
expect 5 "cannot write '$work/no/such/dir/out.wav': no such file or directory" -- apply "$plugin" "$work/in.wav" "$work/no/such/dir/out.wav"
expect 5 "cannot write '/dev/full': no space left on device" -- apply "$plugin" "$work/in.wav" /dev/full -t wav
expect 5 "cannot write '$work/no/plot.csv': no such file or directory" -- response "$plugin" --out "$work/no/plot.csv" --points 20
expect 5 "cannot make the folder '$work/in.wav/demo': not a directory" -- demo "$work/in.wav/demo" --plugin "$plugin" --seconds 1
# What works: names ignoring case, indices, block 1, forced values, a tail.
expect 0 "4800 frames (0 of tail), 1 channels, 48000 Hz, WAV pcm16" -- apply "$plugin" "$work/in.wav" "$out" -p "cutoff freq=800" -p 1=100
expect 0 "0 clipped, 0 non-finite"            -- apply "$plugin" "$work/in.wav" "$out" --block 1 --mask 0x1
expect 0 "4800 frames"                        -- apply "$plugin" "$work/in.wav" "$out" --force -p "Cutoff freq=30000"
expect 0 "9600 frames (4800 of tail)"         -- apply "$plugin" "$work/in.wav" "$work/out.flac" --tail 0.1
# Numbers: decimal, with fraction and exponent; no hex, no dangling exponent.
expect 2 "bad number '0x10'"                  -- apply "$plugin" "$work/in.wav" "$out" -p "Cutoff freq=0x10"
expect 2 "bad number '0x1p4'"                 -- apply "$plugin" "$work/in.wav" "$out" -p "Cutoff freq=0x1p4"
expect 2 "bad number '5e'"                    -- apply "$plugin" "$work/in.wav" "$out" -p "Cutoff freq=5e"
expect 2 "bad tail '1e'"                      -- apply "$plugin" "$work/in.wav" "$out" --tail 1e
expect 0 "4800 frames"                        -- apply "$plugin" "$work/in.wav" "$out" -p "Cutoff freq=2.5e3" -p 1=.5e1
expect 0 "Numbers are decimal"                -- apply --help
# Output naming: - needs --type, which must be a container we know.
expect 2 "OUT - (standard output) needs --type" -- apply "$plugin" "$work/in.wav" -
expect 2 "unknown type 'mp3'"                 -- apply "$plugin" "$work/in.wav" - --type mp3
expect 0 "4800 frames"                        -- apply "$plugin" "$work/in.wav" "$work/named.xyz" -t au
# 32-bit containers are refused up front past 4 GiB (20 channels for an hour).
wav16 "$work/c20.wav" 96 20
expect 2 "AIFF files hold at most 4 GiB"      -- apply "$plugin" "$work/c20.wav" "$work/long.aiff" --tail 3600
expect 2 "AU files hold at most 4 GiB"        -- apply "$plugin" "$work/c20.wav" "$work/long.au" --tail 3600
# Warnings: the run goes on, exit 0, but what was asked is not all done.
expect 0 "warning: channels 17 to 20 of '$work/c20.wav' are copied unfiltered" -- apply "$plugin" "$work/c20.wav" "$out"
expect 0 "warning: mask 0x0030 selects none of the 1 channels" -- apply "$plugin" "$work/in.wav" "$out" --mask 30
expect 0 'warning: "Cutoff freq" is automated and also set with -p' -- apply "$plugin" "$work/in.wav" "$out" -p "Cutoff freq=800" --automate "Cutoff freq=100:200"
# A file shorter than its header: frames read and declared; --strict refuses.
head -c $((44 + 1000 * 2)) "$work/in.wav" >"$work/cut.wav"
expect 0 "warning: '$work/cut.wav' ends early: 1000 of 4800 declared frames read" -- apply "$plugin" "$work/cut.wav" "$out"
expect 4 "ends early: 1000 of 4800 declared frames read (--strict)" -- apply "$plugin" "$work/cut.wav" "$work/strict.wav" --strict
[[ ! -e $work/strict.wav ]] || { echo "FAIL: apply --strict wrote OUT for a truncated input"; fail=1; }
# The same through standard input, as a pipe and as a file.
expect 4 "standard input ends early: 1000 of 4800 declared frames read (--strict)" -- apply "$plugin" - "$out" --strict < <(cat "$work/cut.wav")
expect 4 "standard input ends early: 1000 of 4800 declared frames read (--strict)" -- apply "$plugin" - "$out" --strict <"$work/cut.wav"
expect 0 "warning: standard input ends early: 1000 of 4800" -- apply "$plugin" - "$out" < <(cat "$work/cut.wav")
# A streamed header's sizes say "not known": a whole file of it is not short,
# and on a pipe its length is unknown, which a ramp cannot span.
cp "$work/in.wav" "$work/streamed.wav" && streamed "$work/streamed.wav"
expect 0 "4800 frames (0 of tail)"            -- apply "$plugin" "$work/streamed.wav" "$out" --strict
expect 0 "4800 frames (0 of tail)"            -- apply "$plugin" - "$out" --strict < <(cat "$work/streamed.wav")
expect 2 "--automate needs an input of known length; standard input does not declare one" -- apply "$plugin" - "$out" --automate "Cutoff freq=100:200" < <(cat "$work/streamed.wav")
expect 0 "4800 frames (0 of tail)"            -- apply "$plugin" - "$out" --automate "Cutoff freq=100:200" --strict < <(cat "$work/in.wav")
# -q: nothing at all on success; warnings still show.
quiet=$("$tool" apply "$plugin" "$work/in.wav" "$out" -q 2>&1)
[[ -z $quiet ]] || { echo "FAIL: apply -q printed:"; echo "$quiet" | sed 's/^/    /'; fail=1; }
expect 0 "warning: mask 0x0030"               -- apply "$plugin" "$work/in.wav" "$out" --mask 30 -q
# Texts of the other commands.
expect 3 "cannot load plug-in"                -- validate "$work/missing.so"
expect 0 "plug-in: YULM IT Lowpass, version 0x00010100" -- --version
expect 0 "plug-in: YULM IT Lowpass, version 0x00010100" -- --version "$plugin"
expect 3 "cannot load plug-in"                -- --version "$work/missing.so"
demo=$("$tool" demo "$work/demo" --plugin "$plugin" --resonance 200 2>&1)
[[ $? -eq 2 && $demo == *"outside its range 1 to 127"* && $demo != *--force* ]] ||
  { echo "FAIL: demo --resonance 200 should be refused without a hint to --force, which demo lacks:"; echo "$demo" | sed 's/^/    /'; fail=1; }

# Other commands.
expect 2 "unknown command 'frobnicate'"       -- frobnicate
expect 2 "use a .png, .svg, .csv or .json"    -- response "$plugin" --out "$work/plot.gif"
expect 2 "bad level '11'"                     -- validate "$plugin" --level 11
expect 2 "bad --include expression"           -- validate "$plugin" --include "("
expect 2 "no check matches"                   -- validate "$plugin" --include nothing-is-called-this
expect 0 "6  processing produced non-finite output" -- apply --help
expect 0 "no-allocation-in-read"              -- validate --list
expect 0 "latency:    0 samples"              -- info "$plugin"
expect 0 "the help text states the range 0.0 to 127.0, the descriptor 1 to 127" -- info "$plugin"
expect 0 '"latency_samples": 0'               -- info "$plugin" --json

# A unit that crashes while its latency is measured still gets described.
expect 0 "the unit crashed while processing: SIGSEGV" -- info "$plugins/yulm_test_crash.so"

# The demo writes its two files and prints a row for each octave band.
expect 0 "levels per octave band"             -- demo "$work/demo" --plugin "$plugin" --seconds 1
for f in demo-input.wav demo-output.wav; do
  [[ -s $work/demo/$f ]] || { echo "FAIL: demo did not write $f"; fail=1; }
done
rows=$("$tool" demo "$work/demo" --plugin "$plugin" --seconds 1 | grep -cE '^ +[0-9.]+k? +-?[0-9.]+ +-?[0-9.]+ +[-+][0-9.]+$')
[[ $rows -eq 10 ]] || { echo "FAIL: demo printed $rows octave-band rows, expected 10"; fail=1; }

[[ $fail -eq 0 ]] && echo "tool_cli: all cases as expected"
exit $fail
