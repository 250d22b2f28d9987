#!/usr/bin/env bash
# The audit of the built Windows DLL: its export table, demangled, equals the
# Linux builds' plain list (the same architecture's word size; windows_name
# maps the one type that differs), every export in a data section is marked
# DATA in the .def and no other is, it imports system DLLs only (KERNEL32 and
# the C runtime, msvcrt or the universal CRT), and no instruction is past the
# CPU baseline (i686 with SSE2; x86-64). Every failure names what offends.
set -uo pipefail
dll=${YULM_PLUGIN:?} src=${YULM_SOURCE_DIR:?} def=${YULM_DEF:?} objdump=${YULM_OBJDUMP:?}
export LC_ALL=C
fail=0
bad() { echo "$*"; fail=1; }
source "$src/windows/pe_names.sh"
cxxfilt=${objdump%objdump}c++filt

format=$("$objdump" -f "$dll" | grep -o 'file format [^ ]*')
case $format in
  *pei-i386) arch=win32 list=$src/cmake/yulm_lowpass.i386.exports ;;
  *pei-x86-64) arch=win64 list=$src/cmake/yulm_lowpass.x86_64.exports ;;
  *) echo "not a Windows DLL of a known architecture: $dll ($format)"; exit 1 ;;
esac
headers=$("$objdump" -p "$dll")

# --- Exports, by ordinal: name and address.
declare -A rva
while read -r index address; do rva[$index]=$address; done < <(
  sed -n '/^Export Address Table -- Ordinal Base/,/^$/p' <<<"$headers" |
    sed -nE 's/^\s*\[\s*([0-9]+)\] \+base\[\s*[0-9]+\] ([0-9a-f]+) Export RVA$/\1 \2/p')
declare -A byName
while read -r index name; do byName[$name]=$index; done < <(
  sed -n '/^\[Ordinal\/Name Pointer\] Table/,/^$/p' <<<"$headers" | sed -nE 's/^\s*\[\s*([0-9]+)\] (.+)$/\1 \2/p')
[[ ${#byName[@]} -gt 0 ]] || { echo "no exported names in $dll"; exit 1; }

exported=$(for n in "${!byName[@]}"; do "$cxxfilt" -n "$n"; done | sort -u)
expected=$(while IFS= read -r n; do windows_name "$arch" "$n"; done <"$list" | sort -u)
while IFS= read -r s; do bad "exported but not in the list: $s"; done < <(comm -23 <(echo "$exported") <(echo "$expected"))
while IFS= read -r s; do bad "listed but not exported: $s"; done < <(comm -13 <(echo "$exported") <(echo "$expected"))
[[ -n ${byName[YULMGetDSPDescriptionEx]:-} ]] || bad "entry point not exported plain"

# --- Data: an export whose address lies outside the code section is data,
# which a user must reach through the import table (DATA in the .def gives
# the import library no code thunk for it). ImageBase is subtracted from
# each section's address to compare with export addresses.
base=$(sed -nE 's/^ImageBase\s+([0-9a-f]+)$/\1/p' <<<"$headers")
read -r textStart textSize < <("$objdump" -h "$dll" | awk '$2 == ".text" { print $4, $3 }')
declare -A marked
while read -r name; do marked[$name]=1; done < <(awk '$2 == "DATA" { print $1 }' "$def")
for name in "${!byName[@]}"; do
  at=$((16#${rva[${byName[$name]}]:-0}))
  start=$((16#$textStart - 16#$base))
  if ((at >= start && at < start + 16#$textSize)); then isData=0; else isData=1; fi
  if ((isData)) && [[ -z ${marked[$name]:-} ]]; then bad "data exported without DATA in the .def: $name"; fi
  if ((!isData)) && [[ -n ${marked[$name]:-} ]]; then bad "code marked DATA in the .def: $name"; fi
done

# --- Imports: system DLLs only.
imports=0
while read -r imported; do
  imports=$((imports + 1))
  case ${imported,,} in
    kernel32.dll | msvcrt.dll | ucrtbase.dll | api-ms-win-crt-*.dll) ;;
    *) bad "imports a DLL beyond KERNEL32 and the C runtime: $imported" ;;
  esac
done < <(sed -nE 's/^\s*DLL Name: (.+)$/\1/p' <<<"$headers")

# --- CPU baseline: the x86 one of the Linux export test.
. "$src/tests/cpu_baseline.bash"
beyond=$x86
while IFS= read -r hit; do bad "instruction past the CPU baseline: $hit"; done < <(
  "$objdump" -d --no-show-raw-insn "$dll" | awk -F'\t' -v re="$beyond" -v arch="$arch" '
    # x86 symbols carry a leading underscore; names are reported as exported.
    /^[0-9a-f]+ <.*>:$/ { fn = $0; sub(/^[0-9a-f]+ /, "", fn); sub(/:$/, "", fn); if (arch == "win32") sub(/^<_/, "<", fn); next }
    NF >= 2 {
      n = split($2, w, " "); m = w[1]
      for (i = 1; i < n && m ~ /^(rep[a-z]*|lock|data16|addr32|cs|ds|notrack|bnd)$/; i++) m = w[i + 1]
      if (m ~ re) { at = $1; gsub(/[ :]/, "", at); print m " in " fn " at 0x" at }
    }')

echo "exports: ${#byName[@]} symbols, ${#marked[@]} data; imports: $imports DLLs; $arch"
exit $fail
