# The one rule that maps a name of the Linux builds' export lists to the same
# export of the Windows DLL: on win64 size_t is unsigned long long (LLP64),
# where x86_64 Linux has unsigned long; nothing else differs. Sourced.
windows_name() {  # arch, demangled Linux name
  if [[ $1 == win64 ]]; then
    sed -E 's/unsigned long([^ ]|$)/unsigned long long\1/g' <<<"$2"
  else
    printf '%s\n' "$2"
  fi
}
