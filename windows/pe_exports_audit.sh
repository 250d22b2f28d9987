#!/usr/bin/env bash
# The PE audit itself, on a DLL made with one of each fault it exists to
# catch (pe_fault.c): it must fail and name every offender.
set -uo pipefail
out=$(YULM_PLUGIN=${YULM_PE_FAULT:?} YULM_DEF=${YULM_PE_FAULT_DEF:?} bash "$(dirname "$0")/pe_exports.sh" 2>&1)
rc=$?
fail=0
[[ $rc -ne 0 ]] || { echo "the PE audit passed a faulty DLL"; fail=1; }
expected=(
  'exported but not in the list: yulm_fault_export'
  'listed but not exported: YULMGetDSPDescriptionEx'
  'entry point not exported plain'
  'data exported without DATA in the \.def: yulm_fault_data'
  'code marked DATA in the \.def: yulm_fault_code'
  'imports a DLL beyond KERNEL32 and the C runtime: USER32\.dll'
  'instruction past the CPU baseline: popcnt in <yulm_fault_export>'
)
for e in "${expected[@]}"; do
  grep -qE "^$e" <<<"$out" || { echo "not reported: $e"; fail=1; }
done
[[ $fail -eq 0 ]] || { echo "--- the PE audit said:"; echo "$out"; }
exit $fail
