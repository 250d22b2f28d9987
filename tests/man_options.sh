#!/usr/bin/env bash
# Holds the man page to the tool's help: every option any --help text lists
# (overall and per command), every command and every exit code appears in
# man/yulm.1, and the page's version is the tool's. The page's source is
# compared after roff's escapes for '-' and fonts are taken out.
set -uo pipefail
tool=${YULM_TOOL:?} page=${YULM_SOURCE_DIR:?}/man/yulm.1
fail=0
text=$(sed -e 's/\\-/-/g' -e 's/\\f[BIRP]//g' -e 's/\\(dq/"/g' "$page")

commands=(info apply demo response validate)
help=$("$tool" --help)
for c in "${commands[@]}"; do
  grep -q "^  $c " <<<"$help" || { echo "--help no longer lists '$c': update this test"; fail=1; }
  grep -q "^\.SS $c\$" <<<"$text" || { echo "no section for command '$c' in the man page"; fail=1; }
  help+=$'\n'$("$tool" "$c" --help)
done

# Options are the words starting with - at the head of a help line (or after
# a comma there) and in the usage lines' brackets.
mapfile -t options < <(grep -oE '(^ {2}|, |\[)--?[a-z][a-z-]*' <<<"$help" | sed -E 's/^( +|, |\[)//' | sort -u)
[[ ${#options[@]} -ge 20 ]] || { echo "found only ${#options[@]} options in --help: the scan is broken"; fail=1; }
for o in "${options[@]}"; do
  grep -qE -- "(^|[^a-z-])$o([^a-z-]|\$)" <<<"$text" || { echo "option $o of --help is not in the man page"; fail=1; }
done

for code in $(grep -oE '^  [0-9]+  ' <<<"$help" | sort -u); do
  grep -qx "\.B $code" <<<"$text" || { echo "exit code $code is not in the man page"; fail=1; }
done
grep -q 'YULM_PLUGIN_PATH' <<<"$text" || { echo "YULM_PLUGIN_PATH is not in the man page"; fail=1; }

version=$("$tool" --version | awk 'NR == 1 {print $2}')
grep -q "^\.TH YULM 1 .*\"yulm $version\"" "$page" || { echo "the man page's .TH line does not carry version $version"; fail=1; }

[[ $fail -eq 0 ]] && echo "man page: ${#options[@]} options, ${#commands[@]} commands agree with --help"
exit $fail
