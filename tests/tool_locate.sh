#!/usr/bin/env bash
# The tool's plug-in lookup: an explicit path beats YULM_PLUGIN_PATH, which
# beats the folder installed beside the tool, which beats the tool's own folder;
# empty path entries and the current folder are never searched; apply takes the
# plug-in as an operand, through --plugin or from the lookup. Copies of the
# tool in made-up layouts stand for an installed tree and a lone binary.
set -uo pipefail
tool=${YULM_TOOL:?} plugin=${YULM_PLUGIN:?} bin=${YULM_BINARY_DIR:?}
gain=$bin/test-plugins/yulm_test_gain.so
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail=0
unset YULM_PLUGIN_PATH

# A second plug-in under the same file name, told apart by `info`'s file line.
mkdir -p "$work/env" "$work/cwd" "$work/lone"
cp "$gain" "$work/env/libyulm_lowpass.so"
cp "$gain" "$work/cwd/libyulm_lowpass.so"
cp "$tool" "$work/lone/yulm"
# An installed tree: the tool and, at its relative step, the plug-in.
rel=$("$tool" --help | sed -nE 's/.*installed beside this tool \(([^ ]+) from.*/\1/p')
[[ -n $rel ]] || { echo "cannot read the installed folder from --help"; exit 1; }
mkdir -p "$work/tree/bin" "$work/tree/bin/$rel"
cp "$tool" "$work/tree/bin/yulm"
cp "$plugin" "$work/tree/bin/$rel/libyulm_lowpass.so"
"$tool" demo "$work/audio" --seconds 0.5 >/dev/null || { echo "demo could not write the test input"; exit 1; }
in=$work/audio/demo-input.wav

# used TOOL WANT ENV... -- ARGS: `info` must name WANT as the file used.
used() {
  local t=$1 want=$2 out
  shift 2
  local envs=()
  while [[ $1 != -- ]]; do envs+=("$1"); shift; done
  shift
  out=$(cd "$work/cwd" && env "${envs[@]}" "$t" info "$@" 2>&1)
  local got
  got=$(sed -nE 's/^  file: +//p' <<<"$out")
  if [[ $got != "$want" ]]; then
    echo "FAIL: ${envs[*]} $t info $* used '${got}', expected '$want'"; echo "$out" | head -5 | sed 's/^/    /'; fail=1
  fi
}
envp=$work/env/libyulm_lowpass.so
used "$tool" "$bin/libyulm_lowpass.so"              -- # the build tree
used "$tool" "$envp" YULM_PLUGIN_PATH="::$work/nothing:$work/env/" --
used "$tool" "$plugin" YULM_PLUGIN_PATH="$work/env" -- "$plugin"
used "$tool" "$plugin" YULM_PLUGIN_PATH="$work/env" -- --plugin "$plugin"
used "$work/tree/bin/yulm" "$(realpath "$work/tree/bin/$rel")/libyulm_lowpass.so" --
used "$work/tree/bin/yulm" "$envp" YULM_PLUGIN_PATH="$work/env" --

# expect STATUS PHRASE TOOL ENV... -- ARGS, run in the folder holding a plug-in.
expect() {
  local want=$1 phrase=$2 t=$3
  shift 3
  local envs=()
  while [[ $1 != -- ]]; do envs+=("$1"); shift; done
  shift
  local out rc
  out=$(cd "$work/cwd" && env "${envs[@]}" "$t" "$@" 2>&1)
  rc=$?
  if [[ $rc -ne $want || $out != *"$phrase"* ]]; then
    echo "FAIL: ${envs[*]} $t $* -> exit $rc, expected $want with '$phrase'"; echo "$out" | sed 's/^/    /'; fail=1
  fi
}
lone=$work/lone/yulm
expect 3 "no libyulm_lowpass.so found in $work/lone/" "$lone" -- info
expect 3 "YULM_PLUGIN_PATH is not set" "$lone" -- apply "$in" "$work/o.wav"
expect 3 "no libyulm_lowpass.so found" "$lone" YULM_PLUGIN_PATH=":" -- info
expect 0 "YULM IT Lowpass" "$lone" -- info "$plugin"
expect 0 "" "$lone" -- apply "$in" "$work/two.wav" --plugin "$plugin" -q
expect 0 "" "$tool" -- apply "$in" "$work/found.au" -p "Cutoff freq=800" -q
expect 0 "" "$tool" -- apply "$plugin" "$in" "$work/three.au" -p "Cutoff freq=800" -q
expect 2 "PLUGIN operand and --plugin both given" "$tool" -- apply "$plugin" "$in" "$work/x.wav" --plugin "$plugin"
expect 2 "needs [PLUGIN] IN OUT (4 given)" "$tool" -- apply "$plugin" "$in" "$work/x.wav" extra
expect 2 "needs [PLUGIN] (2 given)" "$tool" -- response "$plugin" "$plugin"
# AU rather than WAV: a float WAV carries a PEAK chunk with the time of writing.
cmp -s "$work/found.au" "$work/three.au" || { echo "FAIL: apply with the found plug-in differs from apply PLUGIN"; fail=1; }

[[ $fail -eq 0 ]] && echo "plug-in lookup: all cases pass"
exit $fail
