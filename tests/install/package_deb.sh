#!/usr/bin/env bash
# make package's Debian packages: built for i386 and amd64, lintian with no
# error or warning, each package's files the installed list under /usr (plus
# the copyright and the compressed changelog and man page), Depends computed.
# As root in CI (or with YULM_SYSTEM_INSTALL=1), the i386 package is installed
# with apt-get, its yulm run from outside the clone, then purged; a trap purges
# on any failure, and a yulm package already on the system is left alone.
set -uo pipefail
src=${YULM_SOURCE_DIR:?}
. "$src/tests/install/expected.sh"
work=$(mktemp -d)
fail=0
bad() { echo "FAIL: $*"; fail=1; }
cleanup() { rm -rf "$work"; }
trap cleanup EXIT

bash "$src/scripts/package.sh" i386 amd64 >"$work/package.log" 2>&1 || { cat "$work/package.log"; exit 1; }
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$src/build/i386/CMakeCache.txt")
declare -A multiarch=([i386]=i386-linux-gnu [amd64]=x86_64-linux-gnu)
declare -A build=([i386]=i386 [amd64]=x86_64)
for arch in i386 amd64; do
  deb=$src/build/packages/yulm_${version}_$arch.deb
  [[ -f $deb ]] || { bad "no $deb"; continue; }
  [[ $(dpkg-deb -f "$deb" Version) == "$version" && $(dpkg-deb -f "$deb" Architecture) == "$arch" ]] ||
    bad "$deb: control has Version $(dpkg-deb -f "$deb" Version), Architecture $(dpkg-deb -f "$deb" Architecture)"
  depends=$(dpkg-deb -f "$deb" Depends)
  for lib in libc6 libsndfile1 libstdc++6; do
    [[ $depends == *"$lib ("* ]] || bad "$deb: Depends '$depends' lacks a versioned $lib"
  done
  dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { sub(/^\.\/usr\//, "", $6); print $6 }' | LC_ALL=C sort >"$work/got"
  { expected_files "${build[$arch]}" "${multiarch[$arch]}" | sed 's|^share/man/man1/yulm.1$|&.gz|'
    printf '%s\n' share/doc/yulm/changelog.gz share/doc/yulm/copyright; } | LC_ALL=C sort >"$work/want"
  diff -u "$work/want" "$work/got" >"$work/diff" || { bad "$deb: files differ from the list (- expected, + packaged):"; sed 's/^/    /' "$work/diff"; }
  owners=$(dpkg-deb -c "$deb" | awk '$2 != "root/root"' | head -3)
  [[ -z $owners ]] || bad "$deb: entries not owned by root: $owners"
done

# Errors and warnings fail; the info tags kept are listed in the README.
lintian --fail-on error,warning "$src"/build/packages/yulm_"${version}"_{i386,amd64}.deb >"$work/lintian.log" 2>&1 ||
  { bad "lintian:"; grep -v 'root privileges' "$work/lintian.log" | sed 's/^/    /'; }

system_install() {
  local deb=$src/build/packages/yulm_${version}_i386.deb out
  export DEBIAN_FRONTEND=noninteractive
  local apt=(apt-get -y -q -o DPkg::Lock::Timeout=120)
  trap '"${apt[@]}" purge yulm >/dev/null 2>&1; cleanup' EXIT
  "${apt[@]}" install --no-install-recommends "$deb" >"$work/apt.log" 2>&1 ||
    { bad "apt-get install $deb:"; tail -20 "$work/apt.log" | sed 's/^/    /'; return; }
  mkdir -p "$work/outside" && cd "$work/outside" || return
  out=$(env -u YULM_PLUGIN_PATH PATH=/usr/bin:/bin yulm info 2>&1)
  [[ $out == *"file:       /usr/lib/i386-linux-gnu/yulm/libyulm_lowpass.so"* ]] || { bad "installed yulm info:"; echo "$out" | head -3 | sed 's/^/    /'; }
  /usr/bin/yulm demo audio --seconds 0.5 >/dev/null 2>&1 || bad "installed yulm demo failed"
  /usr/bin/yulm apply audio/demo-input.wav out.wav -p "Cutoff freq=800" -q >/dev/null || bad "installed yulm apply IN OUT failed"
  [[ -f /usr/share/man/man1/yulm.1.gz ]] || bad "no man page after install"
  if command -v man >/dev/null; then [[ $(man -w yulm 2>/dev/null) == /usr/share/man/man1/yulm.1.gz ]] || bad "man -w yulm does not find the page"; fi
  cd / || return
  dpkg-query -L yulm | LC_ALL=C sort >"$work/owned"
  "${apt[@]}" purge yulm >"$work/purge.log" 2>&1 || { bad "apt-get purge yulm:"; tail -5 "$work/purge.log"; }
  trap cleanup EXIT
  local status
  status=$(dpkg-query -W -f='${db:Status-Abbrev}' yulm 2>/dev/null || true)
  [[ -z $status || $status == "un "* || $status == "pn "* ]] || bad "yulm still known to dpkg after purge: '$status'"
  while read -r path; do
    case $path in /. | /usr | /usr/bin | /usr/include | /usr/lib | /usr/lib/i386-linux-gnu | /usr/lib/i386-linux-gnu/pkgconfig | /usr/share | /usr/share/doc | /usr/share/man | /usr/share/man/man1 | /usr/lib/i386-linux-gnu/lv2) continue ;; esac
    [[ -e $path || -L $path ]] && bad "left after purge: $path"
  done <"$work/owned"
}
if [[ $(id -u) -eq 0 && ( ${CI:-} == true || ${YULM_SYSTEM_INSTALL:-} == 1 ) ]]; then
  if dpkg-query -W -f='${db:Status-Abbrev}' yulm 2>/dev/null | grep -q '^ii'; then
    echo "note: a yulm package is installed on this system; the install test leaves it alone"
  else
    system_install
  fi
else
  echo "note: system install of the package skipped (runs as root with CI=true or YULM_SYSTEM_INSTALL=1)"
fi

[[ $fail -eq 0 ]] && echo "packages yulm_${version}_i386.deb and _amd64.deb: files as listed, lintian clean"
exit $fail
