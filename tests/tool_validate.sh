#!/usr/bin/env bash
# yulm validate against our plug-in, the working test plug-in and the broken
# ones: the right checks fail under their ids, crashes and hangs are reported
# and the run goes on, and the summary is worded as documented. The timing
# check (denormal-speed) is left out: it measures speed, which is the
# benchmarks' business, and a loaded test machine would make it flaky.
set -uo pipefail
tool=${YULM_TOOL:?} plugin=${YULM_PLUGIN:?} bin=${YULM_BINARY_DIR:?}
plugins=$bin/test-plugins
seed=${YULM_SEED:-20240611}
echo "seed: $seed (set YULM_SEED to repeat)"
fail=0

# run EXPECTED_STATUS PLUGIN [ARGS...]: leaves the report in $out.
run() {
  local want=$1 lib=$2
  shift 2
  out=$("$tool" validate "$lib" --seed "$seed" --exclude denormal-speed "$@" 2>&1)
  local rc=$?
  if [[ $rc -ne $want ]]; then
    echo "FAIL: validate $(basename "$lib") $* -> exit $rc, expected $want"; echo "$out" | sed 's/^/    /'; fail=1
    return 1
  fi
}
# has PATTERN WHAT: the last report has a line matching PATTERN (extended regex).
has() {
  grep -qE "$1" <<<"$out" || { echo "FAIL: $2"; echo "$out" | sed 's/^/    /'; fail=1; }
}
failed_ids() { sed -n 's/^failed checks: //p' <<<"$out" | tr -d ' ' | tr ',' '\n'; }

# Our plug-in and the working test plug-in pass every check.
for lib in "$plugin" "$plugins/yulm_test_gain.so"; do
  if run 0 "$lib"; then
    has '^validate: 24 checks, 24 ok, 0 failed \(seed [0-9]+\)$' "summary for $(basename "$lib")"
    ! grep -qE '^[0-9]+ passed, [0-9]+ failed$' <<<"$out" || { echo "FAIL: a bare 'N passed, N failed' line"; fail=1; }
    has "seed $seed \\(repeat with --seed $seed\\)" "the seed is printed with how to repeat it"
  fi
done

# Each broken plug-in fails the check named for its fault (others may fail
# too); a file that does not load as a plug-in exits 3, as for every command.
while read -r lib want expected; do
  run "$want" "$plugins/$lib" || continue
  for id in ${expected//,/ }; do
    failed_ids | grep -qx "$id" || { echo "FAIL: $lib: '$id' not among the failed checks"; echo "$out" | sed 's/^/    /'; fail=1; }
  done
done <<'EOF'
yulm_test_overrun.so  1  buffer-guards,process-lengths
yulm_test_alloc.so    1  no-allocation-in-read
yulm_test_nan.so      1  output-finite,parameter-extremes
yulm_test_crash.so    1  process-lengths,buffer-guards
yulm_test_noentry.so  3  entry-point-exported
not_a_plugin.so       3  library-loads-now
EOF

# The allocating plug-in fails that one check alone: nothing else is disturbed.
run 1 "$plugins/yulm_test_alloc.so" && [[ $(failed_ids) == no-allocation-in-read ]] ||
  { echo "FAIL: the allocating plug-in should fail only no-allocation-in-read"; fail=1; }

# A crash is reported with the signal, and the checks after it still run.
if run 1 "$plugins/yulm_test_crash.so"; then
  has '^  CRASHED +process-lengths' "the crash is reported under its id"
  has 'crashed: SIGSEGV' "the signal is named"
  has '^  ok +parameters-well-formed' "checks that do not process still pass"
  has '^validate: 24 checks, [0-9]+ ok, [0-9]+ failed' "the run reaches its summary"
fi

# A hang is stopped at the timeout and reported; so is a library that does not load.
if run 1 "$plugins/yulm_test_hang.so" --include '^(process-lengths|create-defaults)$' --timeout 2; then
  has '^  TIMEOUT +process-lengths' "the hang is reported under its id"
  has '^  ok +create-defaults' "the check that does not process passes"
  has '^validate: 2 checks, 1 ok, 1 failed' "summary after a hang"
fi
if run 3 "$plugins/not_a_plugin.so"; then
  has 'not a shared library' "the reason the file does not load"
  has '^validate: 24 checks, 0 ok, 2 failed, 22 skipped' "checks that need the plug-in are skipped"
fi

# The JSON report names each check's result.
if run 1 "$plugins/yulm_test_overrun.so" --include 'buffer-guards|parameter-text' --json; then
  has '"id": "buffer-guards", "asserts": "[^"]+", "result": "failed"' "JSON: the failing check"
  has '"id": "parameter-text", "asserts": "[^"]+", "result": "ok"' "JSON: the passing check"
  has '"summary": \{"checks": 2, "ok": 1, "failed": 1, "skipped": 0\}' "JSON: the summary"
fi

[[ $fail -eq 0 ]] && echo "tool_validate: all cases as expected"
exit $fail
