#!/usr/bin/env bash
# The portable code reaches each OS only through interfaces of its own. The
# core (src/) and the code both OS layers share (os/src/) name no path of an
# OS layer, no OS or C-library type or header, nor the glibc pin header; in
# each, one interface header alone includes its per-OS header (src/
# yulm_os_prim.h the lock's, os/src/yulm_os_layer.h the layer's steps).
# Every failure names the file and line.
set -uo pipefail
root=${YULM_SOURCE_DIR:?}
fail=0
bad() { echo "$*"; fail=1; }

rules=(
  'an OS layer path|(^|[^a-z_])(linux|windows|darwin)/'
  'a pthread, semaphore or loader name|pthread|\bsem_[a-z]+|\bdl(open|sym|close|error)\b|<semaphore\.h>|<dlfcn\.h>'
  'a POSIX or glibc header|<(unistd|fcntl|sched|features|gnu/[a-z_]+|sys/[a-z_]+)\.h>'
  'a Win32 header or type|<(windows|winbase|process|io)\.h>|\b(HANDLE|DWORD|HMODULE|CRITICAL_SECTION|SRWLOCK)\b'
  'a glibc internal|__GLIBC|__data\.|gnu_get_libc|\b__libc_|syscall\('
  'the glibc pin header|yulm_glibc_pins'
)

# check DIR INTERFACE PER-OS-HEADER
check() {
  local dir=$1 interface=$2 native=$3
  cd "$root/$dir" || { bad "no folder $dir"; return; }
  # Code only: line comments are dropped (a comment may name what a call does).
  local code rule what re hit f
  code=$(awk '{ line = $0; sub(/\/\/.*/, "", line); print FILENAME ":" FNR ":" line }' *.h *.cpp)
  for rule in "${rules[@]}"; do
    what=${rule%%|*} re=${rule#*|}
    while IFS= read -r hit; do bad "$dir/ names $what: $hit"; done < <(grep -E "^[^:]+:[0-9]+:.*($re)" <<<"$code")
  done
  while IFS= read -r f; do
    [[ $f == "$interface" ]] || bad "$dir/$f includes the per-OS header $native; only $interface may"
  done < <(grep -lE "#[[:space:]]*include[[:space:]]*\"${native//./\\.}\"" -- *.h *.cpp)
  grep -qE "#include \"${native//./\\.}\"" "$interface" || bad "$dir/$interface does not include $native"
  [[ $fail -eq 0 ]] && echo "$dir/: $(ls -- *.h *.cpp | wc -l) files, OS-neutral"
}
check src yulm_os_prim.h yulm_os_critical.h
check os/src yulm_os_layer.h yulm_os_native.h
exit $fail
