#!/usr/bin/env bash
# The audit of the built plug-in, on the build it runs in: its demangled
# dynamic symbol table equals the checked-in list, every entry of the linker's
# export map names something on that list, every C-library reference is pinned
# and no newer than the architecture's first glibc ABI, no C++ or compiler
# runtime version is referenced, NEEDED is exactly libc and libm, and no
# instruction is past the CPU baseline. Every failure names what offends.
# The LV2 bridge takes the same audit with its own export list, entry point
# and NEEDED set (YULM_EXPORT_LIST, YULM_ENTRY, YULM_NEEDED).
set -uo pipefail
lib=${YULM_PLUGIN:?} map=${YULM_MAP:?} pins=${YULM_GLIBC_PINS:?} src=${YULM_SOURCE_DIR:?}
entry=${YULM_ENTRY:-YULMGetDSPDescriptionEx} want_needed=${YULM_NEEDED:-libc.so.6 libm.so.6}
export LC_ALL=C
fail=0
bad() { echo "$*"; fail=1; }

machine=$(readelf -h "$lib" | grep 'Machine:')
case $machine in
  *80386*) arch=i386 limit=GLIBC_2.1.3 ;;
  *X86-64*) arch=x86_64 limit=GLIBC_2.2.5 ;;
  *) echo "no baseline for this architecture: $machine"; exit 1 ;;
esac
list=${YULM_EXPORT_LIST:-$src/cmake/yulm_lowpass.$arch.exports}

# --- Exports: the library against the plain list, both ways.
exported=$(nm -D -C --defined-only "$lib" | cut -d' ' -f3- | sort -u)
[[ -n $exported ]] || { echo "no exported symbols in $lib"; exit 1; }
while IFS= read -r s; do bad "exported but not in the list: $s"; done < <(comm -23 <(echo "$exported") <(sort -u "$list"))
while IFS= read -r s; do bad "listed but not exported: $s"; done < <(comm -13 <(echo "$exported") <(sort -u "$list"))
grep -qE " T $entry\$" <<<"$(nm -D --defined-only "$lib")" || bad "entry point not exported plain"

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
while IFS= read -r p; do pinned[$p]=1; done < <("$pins")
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
done < <(nm -D --undefined-only "$lib")
# The loader checks these names; each must exist on the oldest runtime.
while read -r _ version; do check_version "$version" "version needed: $version"; done < <(readelf -V "$lib" | grep -o 'Name: [^ ]*')

# --- CPU baseline (i686 with SSE2; x86-64): no SSE3 or later, no AVX
# (v-prefixed) or AVX-512 mask ops, no bit-manipulation, count, crypto or
# 16-byte compare-exchange extensions. tzcnt is allowed: GCC emits it only for
# __builtin_ctz, whose operand is never zero, and older CPUs run the same bytes
# as bsf with the same result there. endbr32/endbr64 are hint NOPs before CET.
beyond='^(v[a-z0-9]+|k[a-z]+[bwdq]|addsubp[sd]|h(add|sub)p[sd]|movddup|movs[hl]dup|lddqu|fisttp[sl]*|monitor|mwait'
beyond+='|pshufb|palignr|ph(add|sub)(w|d|sw)|pmaddubsw|pmulhrsw|psign[bwd]|pabs[bwd]'
beyond+='|blendv?p[sd]|pblendvb|pblendw|dpp[sd]|insertps|extractps|mpsadbw|phminposuw|pmuldq|pmulld|packusdw'
beyond+='|pcmpeqq|ptest|round[ps][sd]|pmin[su][bwd]|pmax[su][bwd]|pmov[sz]x[bwd][wdq]|pinsr[bdq]|pextr[bdq]|movntdqa'
beyond+='|pcmp[ei]str[im]|pcmpgtq|crc32[bwlq]?|popcnt[wlq]?|lzcnt[wlq]?|andn|bextr|blsi|blsmsk|blsr|bzhi|mulx|pdep|pext'
beyond+='|rorx|sarx|shlx|shrx|adcx|adox|movbe|aes[a-z]+|pclmul[a-z]*|sha[0-9a-z]+|rdrand|rdseed|xgetbv|xsave[a-z]*'
beyond+='|cmpxchg16b|prefetchw)$'
while IFS= read -r hit; do bad "instruction past the CPU baseline: $hit"; done < <(
  objdump -d --no-show-raw-insn "$lib" | awk -F'\t' -v re="$beyond" '
    /^[0-9a-f]+ <.*>:$/ { fn = $0; sub(/^[0-9a-f]+ /, "", fn); sub(/:$/, "", fn); next }
    NF >= 2 {
      n = split($2, w, " "); m = w[1]
      for (i = 1; i < n && m ~ /^(rep[a-z]*|lock|data16|addr32|cs|ds|notrack|bnd)$/; i++) m = w[i + 1]
      if (m ~ re) { at = $1; gsub(/[ :]/, "", at); print m " in " fn " at 0x" at }
    }')

echo "exports: $(wc -l <<<"$exported") symbols, $entries map entries; imports: $imports, ${#pinned[@]} pins; $arch, limit $limit"
exit $fail
