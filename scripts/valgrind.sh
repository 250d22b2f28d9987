#!/usr/bin/env bash
# Runs every test program of a plain build under valgrind memcheck: no invalid
# reads or writes, no uninitialised use, no definite leaks. Test programs see
# YULM_SANITIZED=1 and may scale their loops down.
set -uo pipefail
build=${1:-build/i386}
cd "$(dirname "$0")/.."
plugin=$build/libyulm_lowpass.so
pass=0 failed=()
for t in "$build"/tests/so_* "$build"/tests/unit_* "$build"/tests/host_*; do
  [[ -x $t && -f $t ]] || continue
  name=$(basename "$t")
  log=$build/valgrind-$name.log
  if YULM_PLUGIN=$plugin YULM_SANITIZED=1 YULM_SOURCE_DIR=$PWD YULM_BINARY_DIR=$build \
     timeout 900 valgrind -q --error-exitcode=99 --leak-check=full --errors-for-leak-kinds=definite \
       --show-leak-kinds=definite --trace-children=no "$t" >"$log" 2>&1; then
    pass=$((pass + 1))
  else
    failed+=("$name"); echo "valgrind: $name failed, see $log"; tail -40 "$log"
  fi
done
echo "valgrind: $pass programs clean, ${#failed[@]} with errors ${failed[*]}"
[[ ${#failed[@]} -eq 0 ]]
