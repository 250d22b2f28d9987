#!/usr/bin/env bash
# The audit of the built plug-in, on the build it runs in: its demangled
# dynamic symbol table equals the checked-in list, every entry of the linker's
# export map names something on that list, every C-library reference is pinned
# and no newer than the architecture's first glibc ABI, no C++ or compiler
# runtime version is referenced, NEEDED is exactly libc and libm, and no
# instruction is past the CPU baseline. Every failure names what offends.
# The LV2 bridge takes the same audit with its own export list, entry point
# and NEEDED set (YULM_EXPORT_LIST, YULM_ENTRY, YULM_NEEDED). YULM_EMULATOR
# runs the pin lister of a cross build.
set -uo pipefail
lib=${YULM_PLUGIN:?} map=${YULM_MAP:?} pins=${YULM_GLIBC_PINS:?} src=${YULM_SOURCE_DIR:?}
entry=${YULM_ENTRY:-YULMGetDSPDescriptionEx} want_needed=${YULM_NEEDED:-libc.so.6 libm.so.6}
read -r -a emulator <<<"${YULM_EMULATOR:-}"
export LC_ALL=C
fail=0
bad() { echo "$*"; fail=1; }

machine=$(readelf -h "$lib" | grep 'Machine:')
# The binutils of the library's architecture (the cross ones for Arm), and its
# word size's list: the demangled names differ only in size_t, unsigned int
# (the i386 list) or unsigned long (the x86_64 list).
case $machine in
  *80386*) arch=i386 limit=GLIBC_2.1.3 words=i386 tools= ;;
  *X86-64*) arch=x86_64 limit=GLIBC_2.2.5 words=x86_64 tools= ;;
  *AArch64*) arch=aarch64 limit=GLIBC_2.17 words=x86_64 tools=aarch64-linux-gnu- ;;
  *ARM*) arch=armhf limit=GLIBC_2.4 words=i386 tools=arm-linux-gnueabihf- ;;
  *) echo "no baseline for this architecture: $machine"; exit 1 ;;
esac
nm=${tools}nm objdump=${tools}objdump
list=${YULM_EXPORT_LIST:-$src/cmake/yulm_lowpass.$words.exports}

# --- Exports: the library against the plain list, both ways.
exported=$("$nm" -D -C --defined-only "$lib" | cut -d' ' -f3- | sort -u)
[[ -n $exported ]] || { echo "no exported symbols in $lib"; exit 1; }
while IFS= read -r s; do bad "exported but not in the list: $s"; done < <(comm -23 <(echo "$exported") <(sort -u "$list"))
while IFS= read -r s; do bad "listed but not exported: $s"; done < <(comm -13 <(echo "$exported") <(sort -u "$list"))
grep -qE " T $entry\$" <<<"$("$nm" -D --defined-only "$lib")" || bad "entry point not exported plain"

# The map holds one entry per line; a line ending in ';' is an entry (or the
# closing of a block, or the local catch-all). An entry that matches nothing on
# the list is a stale or misspelt export.
listed=$(sort -u "$list")
entries=0
while IFS= read -r line; do
  entry=${line#"${line%%[![:space:]]*}"}
  [[ $entry == *';' ]] || continue
  entry=${entry%;}
  [[ $entry == '}' || $entry == 'local: *' ]] && continue
  entries=$((entries + 1))
  hit=0
  while IFS= read -r s; do
    # shellcheck disable=SC2053
    if [[ $s == $entry ]]; then hit=1; break; fi
  done <<<"$listed"
  [[ $hit -eq 1 ]] || bad "map entry matches nothing on the list: $entry"
done <"$map"

# --- NEEDED: exactly the C and maths libraries; the thread and loader
# functions come from the host process, the compiler runtime is linked in.
needed=$(readelf -d "$lib" | grep '(NEEDED)' | grep -o '\[.*\]' | tr -d '[]' | sort | paste -sd' ')
[[ $needed == "$want_needed" ]] || bad "NEEDED is not exactly $want_needed: $needed"

# --- Versions. newer A B: A is a later version than B.
newer() { [[ $1 != "$2" && $(printf '%s\n%s\n' "$1" "$2" | sort -V | tail -1) == "$1" ]]; }
check_version() {  # version, what references it
  if [[ ! $1 =~ ^GLIBC_[0-9] ]]; then bad "references a version outside glibc: $2"
  elif newer "$1" "$limit"; then bad "binds a glibc version past $limit: $2"; fi
}
declare -A pinned
while IFS= read -r p; do pinned[$p]=1; done < <("${emulator[@]}" "$pins")
[[ ${#pinned[@]} -gt 0 ]] || bad "the pin list is empty"
# Weak references of the compiler's start-up files, not of our sources.
startup=' __cxa_finalize _ITM_deregisterTMCloneTable _ITM_registerTMCloneTable __gmon_start__ '
imports=0
while read -r _ ref; do
  imports=$((imports + 1))
  name=${ref%%@*}
  if [[ $ref == *@* ]]; then
    check_version "${ref#*@}" "$ref"
    [[ ${ref#*@} =~ ^GLIBC_[0-9] ]] || continue  # reported; no pin would help
  fi
  [[ $startup == *" $name "* || -n ${pinned[$ref]:-} ]] || bad "C-library reference not pinned (add it to the pin header): $ref"
done < <("$nm" -D --undefined-only "$lib")
# The loader checks these names; each must exist on the oldest runtime.
while read -r _ version; do check_version "$version" "version needed: $version"; done < <(readelf -V "$lib" | grep -o 'Name: [^ ]*')

# --- CPU baseline. An offender is reported with its function and address.
. "$src/tests/cpu_baseline.bash"
# regs: operands past the baseline whatever the instruction (SVE registers;
# q registers and d16-d31); half: half-precision operands of floating-point
# arithmetic (armv8.2's FP16; conversions to and from half are armv8.0).
regs='^$' half='^$'
case $arch in
  i386 | x86_64) beyond=$x86 ;;
  aarch64) beyond=$a64 regs='(^|[^a-z0-9_])(z[0-9]+\.[bhsdq]|p[0-9]+/[zm]|p[0-9]+\.[bhsd])'
           half='(^|[^a-z0-9_])(h[0-9]+|v[0-9]+\.[48]h)([^0-9a-z]|$)' ;;
  armhf) beyond=$a32 regs='(^|[^a-z0-9_])(q[0-9]+|d(1[6-9]|2[0-9]|3[01]))([^0-9]|$)' ;;
esac
while IFS= read -r hit; do bad "instruction past the CPU baseline: $hit"; done < <(
  "$objdump" -d --no-show-raw-insn "$lib" | re=$beyond regs=$regs half=$half awk -F'\t' '
    # From the environment: awk -v would read the backslashes as escapes.
    BEGIN { re = ENVIRON["re"]; regs = ENVIRON["regs"]; half = ENVIRON["half"] }
    /^[0-9a-f]+ <.*>:$/ { fn = $0; sub(/^[0-9a-f]+ /, "", fn); sub(/:$/, "", fn); next }
    NF >= 2 && $1 ~ /^ *[0-9a-f]+:$/ {
      n = split($2, w, " "); m = w[1]
      for (i = 1; i < n && m ~ /^(rep[a-z]*|lock|data16|addr32|cs|ds|notrack|bnd)$/; i++) m = w[i + 1]
      ops = NF >= 3 ? $3 : ""
      fp16 = half != "^$" && m ~ /^f/ && m !~ /^fcvt/ && ops ~ half
      # A branch target is an address, not a register: "beq.w d21e <f+0x82>" names no d21.
      regops = ops; sub(/[0-9a-f]+ <[^>]*>$/, "", regops)
      if (m ~ re || (regs != "^$" && regops ~ regs) || fp16) { at = $1; gsub(/[ :]/, "", at); print (ops != "" ? m " " ops : m) " in " fn " at 0x" at }
    }')

# --- aarch64: the block kernels are vector code, with no scalar arithmetic
# left in them (a lost NEON back end falls back to the scalar one silently).
if [[ $arch == aarch64 && $entry == YULMGetDSPDescriptionEx ]]; then
  kernels=$("$objdump" -d --no-show-raw-insn -C "$lib" | awk -F'\t' '
    /^[0-9a-f]+ <.*>:$/ { k = ($0 ~ /filter(Run|Gathered)</); next }
    k && NF >= 3 && $2 ~ /^f(add|mul) *$/ { v = ($3 ~ /\.4s/) ? "vector" : "scalar"; print v }' | sort | uniq -c)
  grep -q ' vector$' <<<"$kernels" || bad "no vector arithmetic in the block kernels"
  grep -q ' scalar$' <<<"$kernels" && bad "scalar arithmetic in the block kernels: $(grep ' scalar$' <<<"$kernels")"
fi

echo "exports: $(wc -l <<<"$exported") symbols, $entries map entries; imports: $imports, ${#pinned[@]} pins; $arch, limit $limit"
exit $fail
