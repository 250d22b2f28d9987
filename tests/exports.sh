#!/usr/bin/env bash
# Holds the built plug-in to its export list: every exported symbol (demangled)
# matches an entry of the list, every entry matches an exported symbol, and the
# library needs nothing beyond the C and C++ runtime.
set -uo pipefail
lib=${YULM_PLUGIN:?} map=${YULM_MAP:?}
fail=0

mapfile -t patterns < <(sed -e ':a' -e '/\/\*/{/\*\//!{N;ba' -e '}' -e 's#/\*.*\*/##' -e '}' "$map" | tr ';' '\n' | sed -e 's/^[[:space:]]*//' -e 's/[[:space:]]*$//' |
  grep -vE '^$|^\{|^\}|^global:|^local:|^extern "C\+\+" \{' | sed -e 's/^global:[[:space:]]*//')
mapfile -t symbols < <(nm -D -C --defined-only "$lib" | sed -E 's/^[0-9a-f]+ [A-Za-z] //' | sort -u)

[[ ${#symbols[@]} -gt 0 ]] || { echo "no exported symbols in $lib"; exit 1; }
for s in "${symbols[@]}"; do
  ok=0
  for p in "${patterns[@]}"; do
    # shellcheck disable=SC2053
    if [[ $s == $p ]]; then ok=1; break; fi
  done
  [[ $ok -eq 1 ]] || { echo "exported but not in the list: $s"; fail=1; }
done
for p in "${patterns[@]}"; do
  ok=0
  for s in "${symbols[@]}"; do
    # shellcheck disable=SC2053
    if [[ $s == $p ]]; then ok=1; break; fi
  done
  [[ $ok -eq 1 ]] || { echo "listed but not exported: $p"; fail=1; }
done

# The entry point is exported under its plain name.
plain=$(nm -D --defined-only "$lib")
grep -qE ' T YULMGetDSPDescriptionEx$' <<<"$plain" || { echo "entry point not exported plain"; fail=1; }

while read -r needed; do
  case "$needed" in
    libc.so.6|libm.so.6|libstdc++.so.6|libgcc_s.so.1|ld-linux.so.2|ld-linux-x86-64.so.2) ;;
    *) echo "needs a library beyond the C/C++ runtime: $needed"; fail=1 ;;
  esac
done < <(readelf -d "$lib" | sed -nE 's/.*\(NEEDED\).*\[(.*)\]/\1/p')

echo "exports: ${#symbols[@]} symbols, ${#patterns[@]} list entries"
exit $fail
