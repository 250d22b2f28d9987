#!/usr/bin/env bash
# One table of description rules feeds `yulm info`'s lint notes and `yulm
# validate`'s description checks: on a plug-in whose record and table break
# some rules, info notes exactly the sentences that the two checks report,
# the faults fail those checks alone and the notes stay notes.
set -uo pipefail
tool=${YULM_TOOL:?} bin=${YULM_BINARY_DIR:?}
lib=$bin/test-plugins/yulm_test_badtable.so
fail=0

info=$("$tool" info "$lib" 2>&1) || { echo "FAIL: info exited $?"; echo "$info"; fail=1; }
checks='^(description|parameters)-well-formed$'
report=$("$tool" validate "$lib" --seed 1 --include "$checks" 2>&1)
rc=$?
[[ $rc -eq 1 ]] || { echo "FAIL: validate exited $rc, expected 1"; fail=1; }

notes=$(sed -n 's/^    note: //p' <<<"$info" | sort)
found=$(sed -n 's/^           //p' <<<"$report" | sed 's/^note: //' | sort)
if [[ -z $notes || $notes != "$found" ]]; then
  echo "FAIL: info's notes and validate's findings differ"
  diff <(echo "$notes") <(echo "$found") | sed 's/^/    /'; fail=1
fi

# Faults fail the check; notes do not. (Rows are prefixes: the byte offset of
# a reserved word differs between the builds.)
while IFS='|' read -r kind text; do
  if [[ $kind == fault ]]; then
    grep -qF "           $text" <<<"$report" || { echo "FAIL: not a failure: $text"; fail=1; }
  else
    grep -qF "           note: $text" <<<"$report" || { echo "FAIL: not a note: $text"; fail=1; }
  fi
done <<'EOF_RULES'
fault|the reserved word after create is not zero (byte
fault|parameter 0 ("Gain"): the default 3 is outside 0 to 2
note|no reset callback
note|parameter 0 ("Gain"): the help text states the range 0.0 to 4.0, the descriptor 0 to 2
note|parameter 0 ("Gain"): the help text states the default 1.0, the descriptor 3
EOF_RULES

# The rest of the validator does not mistake the table's faults for others.
all=$("$tool" validate "$lib" --seed 1 --exclude denormal-speed 2>&1)
[[ $(sed -n 's/^failed checks: //p' <<<"$all") == "description-well-formed, parameters-well-formed" ]] ||
  { echo "FAIL: other checks failed too"; echo "$all" | sed 's/^/    /'; fail=1; }

[[ $fail -eq 0 ]] && echo "tool_rules: all cases as expected"
exit $fail
