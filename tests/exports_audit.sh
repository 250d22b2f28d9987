#!/usr/bin/env bash
# The export test itself, on a library made with one of each fault it exists to
# catch (exports_fault.c): it must fail and name every offender.
set -uo pipefail
fault=${YULM_EXPORT_FAULT:?}
out=$(YULM_PLUGIN=$fault bash "$(dirname "$0")/exports.sh" 2>&1)
rc=$?
fail=0
[[ $rc -ne 0 ]] || { echo "the export test passed a faulty library"; fail=1; }
expected=(
  'exported but not in the list: yulm_fault_export'
  'listed but not exported: YULMGetDSPDescriptionEx'
  'binds a glibc version past GLIBC_2\.(1\.3|2\.5|17|4): sem_clockwait@GLIBC_2\.34'
  'C-library reference not pinned \(add it to the pin header\): sem_clockwait@GLIBC_2\.34'
  'references a version outside glibc: _ZdlPv@GLIBCXX_3\.4'
  'NEEDED is not exactly libc\.so\.6 libm\.so\.6: .*libstdc\+\+\.so\.6'
  'instruction past the CPU baseline: (popcnt|ldadd .*|udiv .*) in <yulm_fault_export>'
)
for e in "${expected[@]}"; do
  grep -qE "^$e" <<<"$out" || { echo "not reported: $e"; fail=1; }
done
[[ $fail -eq 0 ]] || { echo "--- the export test said:"; echo "$out"; }
exit $fail
