#!/usr/bin/env bash
# Runs every test program of a plain build under valgrind memcheck, as many at
# once as there are cores: no invalid reads or writes, no uninitialised use, no
# definite leaks. Threads are scheduled fairly: spinning workers would
# otherwise starve the thread that ends a test. Test programs see
# YULM_SANITIZED=1 and may scale their loops down.
set -uo pipefail
build=${1:-build/i386}
cd "$(dirname "$0")/.."
export YULM_PLUGIN=$build/libyulm_lowpass.so YULM_SANITIZED=1 YULM_SOURCE_DIR=$PWD YULM_BINARY_DIR=$build
export LV2_PATH=$(realpath -m "$build/lv2")  # the build's LV2 bundle, for lv2_host

run_one() {
  local t=$1 log
  log=$YULM_BINARY_DIR/valgrind-$(basename "$t").log
  if timeout 900 valgrind -q --fair-sched=yes --error-exitcode=99 --leak-check=full --errors-for-leak-kinds=definite \
       --show-leak-kinds=definite --trace-children=no "$t" >"$log" 2>&1; then
    echo "ok $(basename "$t")"
  else
    echo "FAILED $(basename "$t")"; tail -40 "$log"
  fi
}
export -f run_one

programs=()
for t in "$build"/tests/so_* "$build"/tests/unit_* "$build"/tests/host_* "$build"/lv2-build/tests/lv2_host; do
  [[ -x $t && -f $t ]] && programs+=("$t")
done
out=$(printf '%s\n' "${programs[@]}" | xargs -P "$(nproc)" -I{} bash -c 'run_one "$1"' _ {})
echo "$out" | grep -v '^ok ' || true
clean=$(grep -c '^ok ' <<<"$out")
bad=$(grep '^FAILED ' <<<"$out" | cut -d' ' -f2 | tr '\n' ' ')
echo "valgrind: $clean programs clean, $(grep -c '^FAILED ' <<<"$out") with errors $bad"
[[ -z $bad ]]
