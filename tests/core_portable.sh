#!/usr/bin/env bash
# The portable core (src/) reaches the OS layer only through its own
# interfaces: no file there names a path of an OS layer, an OS or C-library
# type or header, or the glibc pin header, and only yulm_os_prim.h includes the
# per-OS inline header. Every failure names the file and line.
set -uo pipefail
src=${YULM_SOURCE_DIR:?}/src
fail=0
bad() { echo "$*"; fail=1; }
cd "$src" || exit 1

rules=(
  'an OS layer path|(^|[^a-z_])(linux|windows|darwin)/'
  'a pthread, semaphore or loader name|pthread|\bsem_[a-z]+|\bdl(open|sym|close|error)\b|<semaphore\.h>|<dlfcn\.h>'
  'a POSIX or glibc header|<(unistd|fcntl|sched|features|gnu/[a-z_]+|sys/[a-z_]+)\.h>'
  'a glibc internal|__GLIBC|__data\.|gnu_get_libc|\b__libc_|syscall\('
  'the glibc pin header|yulm_glibc_pins'
)
# Code only: line comments are dropped (a comment may name what a call does).
code=$(awk '{ line = $0; sub(/\/\/.*/, "", line); print FILENAME ":" FNR ":" line }' *.h *.cpp)
for rule in "${rules[@]}"; do
  what=${rule%%|*} re=${rule#*|}
  while IFS= read -r hit; do bad "src/ names $what: $hit"; done < <(grep -E "^[^:]+:[0-9]+:.*($re)" <<<"$code")
done
while IFS= read -r f; do
  [[ $f == yulm_os_prim.h ]] || bad "src/$f includes the per-OS header; only yulm_os_prim.h may"
done < <(grep -lE '#[[:space:]]*include[[:space:]]*"yulm_os_critical\.h"' -- *.h *.cpp)
grep -qE '#include "yulm_os_critical\.h"' yulm_os_prim.h || bad "yulm_os_prim.h does not include the per-OS header"

[[ $fail -eq 0 ]] && echo "src/: $(ls -- *.h *.cpp | wc -l) files, OS-neutral"
exit $fail
