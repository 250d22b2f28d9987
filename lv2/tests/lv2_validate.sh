#!/usr/bin/env bash
# The bundle's Turtle files through Debian's lv2_validate (lv2-dev, with
# sord_validate from sordi), against the LV2 vocabularies installed here:
# no error and no warning. Exit 77 (skipped) where the validator cannot run.
#   lv2_validate.sh BUNDLE_DIR
set -uo pipefail
bundle=${1:?}
for tool in lv2_validate sord_validate; do
  command -v "$tool" >/dev/null || { echo "lv2_validate: skipped: no $tool here (packages lv2-dev, sordi)"; exit 77; }
done
files=("$bundle"/*.ttl)
[[ -f ${files[0]} ]] || { echo "lv2_validate: no Turtle files in $bundle"; exit 1; }
out=$(lv2_validate "${files[@]}" 2>&1)
rc=$?
echo "$out"
# Debian's script names one LV2 data file that the package does not
# ship, and says it skips it; that line is about the validator, not the bundle.
[[ $rc -eq 0 ]] || { echo "lv2_validate: exit status $rc"; exit 1; }
if grep -E '^(error|warning)' <<<"$out" >/dev/null; then echo "lv2_validate: the bundle is not clean"; exit 1; fi
grep -qE '^Found 0 errors among [0-9]+ files' <<<"$out" || { echo "lv2_validate: no clean summary"; exit 1; }
