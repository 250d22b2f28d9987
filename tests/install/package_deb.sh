#!/usr/bin/env bash
# make package's Debian packages, for i386 and amd64: together they hold the
# installed list under /usr (plus each one's copyright and compressed
# changelog, and the man page compressed); each has its Multi-Arch, its own
# files and Depends computed; packages that install side by side share only
# identical files; lintian reports no error or warning. As root in CI (or with
# YULM_SYSTEM_INSTALL=1) the i386 and amd64 plug-ins and SDKs and the amd64 tool
# and LV2 bundle are installed together with apt-get, the tool and the SDK used
# from outside the clone, then all purged; a trap purges on any failure, and
# packages of ours already on the system are left alone.
set -uo pipefail
src=${YULM_SOURCE_DIR:?}
. "$src/tests/install/expected.sh"
. "$src/tests/install/sdk.sh"
work=$(mktemp -d)
fail=0
bad() { echo "FAIL: $*"; fail=1; }
cleanup() { rm -rf "$work"; }
trap cleanup EXIT

bash "$src/scripts/package.sh" i386 amd64 >"$work/package.log" 2>&1 || { cat "$work/package.log"; exit 1; }
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$src/build/i386/CMakeCache.txt")
pkgdir=$src/build/packages
declare -A multiarch=([i386]=i386-linux-gnu [amd64]=x86_64-linux-gnu)
declare -A build=([i386]=i386 [amd64]=x86_64)

# What each package must be: its Multi-Arch, a file it holds (a pattern,
# under /usr) and what it depends on. The plug-in and the SDK install for
# several architectures at once; the plug-in and the LV2 bundle need nothing
# but the C library.
#          package          multi-arch  holds                                           depends
packages='
           libyulm-lowpass  same        lib/@MULTIARCH@/yulm/libyulm_lowpass.so         libc6
           yulm             no          bin/yulm                                        libc6,libsndfile1,libstdc++6,*
           libyulm-dev      same        lib/@MULTIARCH@/pkgconfig/yulm-host.pc          -
           yulm-lv2         no          lib/*lv2/yulm-lowpass.lv2/manifest.ttl          libc6
'
# contents DEB: its files under /usr, sorted.
contents() { dpkg-deb -c "$1" | awk '$1 !~ /^d/ { sub(/^\.\/usr\//, "", $6); print $6 }' | LC_ALL=C sort; }

for arch in i386 amd64; do
  : >"$work/got"
  while read -r p ma holds depends; do
    [[ -n $p ]] || continue
    deb=$pkgdir/${p}_${version}_$arch.deb
    [[ -f $deb ]] || { bad "no $deb"; continue; }
    for field in "Package=$p" "Version=$version" "Architecture=$arch" "Multi-Arch=$ma"; do
      [[ $(dpkg-deb -f "$deb" "${field%%=*}") == "${field#*=}" ]] ||
        bad "$deb: ${field%%=*} is '$(dpkg-deb -f "$deb" "${field%%=*}")', expected '${field#*=}'"
    done
    contents "$deb" >"$work/files"
    pattern=${holds//@MULTIARCH@/${multiarch[$arch]}} found=
    while read -r f; do [[ $f == $pattern ]] && found=1; done <"$work/files"
    [[ -n $found ]] || bad "$deb holds no $pattern"
    for f in copyright changelog.gz; do grep -qxF "share/doc/$p/$f" "$work/files" || bad "$deb lacks share/doc/$p/$f"; done
    # Depends: each named one with a version; nothing else unless a '*' says so.
    raw=$(dpkg-deb -f "$deb" Depends)
    got=$(tr ',' '\n' <<<"$raw" | sed -n 's/^ *\([^ ]\{1,\}\).*/\1/p' | LC_ALL=C sort | paste -sd, -)
    IFS=, read -ra libs <<<"$depends"
    for lib in "${libs[@]}"; do
      [[ $lib == '*' || $lib == - || $raw == *"$lib (>= "* ]] || bad "$deb: Depends '$raw' lacks a versioned $lib"
    done
    [[ $depends == *'*' || $got == "$(tr ',' '\n' <<<"${depends/#-/}" | LC_ALL=C sort | paste -sd, -)" ]] ||
      bad "$deb: Depends '$raw', expected $depends only"
    owners=$(dpkg-deb -c "$deb" | awk '$2 != "root/root"' | head -3)
    [[ -z $owners ]] || bad "$deb: entries not owned by root: $owners"
    # Back to the installed names, for the union below.
    grep -vxE "share/doc/$p/(copyright|changelog.gz)" "$work/files" | sed -e "s|^share/doc/$p/|share/doc/yulm/|" >>"$work/got"
  done <<<"$packages"
  expected_files "${build[$arch]}" "${multiarch[$arch]}" | sed 's|^share/man/man1/yulm.1$|&.gz|' >"$work/want"
  LC_ALL=C sort "$work/got" -o "$work/got"
  diff -u "$work/want" "$work/got" >"$work/diff" ||
    { bad "$arch: the packages' files differ from the installed list (- expected, + packaged; a file twice is in two packages):"; sed 's/^/    /' "$work/diff"; }
done

# Packages of both architectures install side by side only if every path
# they share has the same bytes in both.
for p in $(awk 'NF && $2 == "same" { print $1 }' <<<"$packages"); do
  join <(dpkg-deb -I "$pkgdir/${p}_${version}_i386.deb" md5sums | awk '{ print $2, $1 }' | LC_ALL=C sort) \
       <(dpkg-deb -I "$pkgdir/${p}_${version}_amd64.deb" md5sums | awk '{ print $2, $1 }' | LC_ALL=C sort) |
    awk '$2 != $3 { print "    " $1 }' >"$work/differ"
  [[ ! -s $work/differ ]] || { bad "$p: i386 and amd64 differ in files they share:"; cat "$work/differ"; }
done

# Errors and warnings fail; the info tags kept are listed in the README.
lintian --fail-on error,warning "$pkgdir"/*_"${version}"_{i386,amd64}.deb >"$work/lintian.log" 2>&1 ||
  { bad "lintian:"; grep -v 'root privileges' "$work/lintian.log" | sed 's/^/    /'; }

# The integrator's set: both plug-ins and SDKs, the amd64 tool and bundle.
install_set=(libyulm-lowpass:i386 libyulm-lowpass:amd64 libyulm-dev:i386 libyulm-dev:amd64 yulm:amd64 yulm-lv2:amd64)
system_install() {
  local debs=() p out
  for p in "${install_set[@]}"; do debs+=("$pkgdir/${p%%:*}_${version}_${p#*:}.deb"); done
  export DEBIAN_FRONTEND=noninteractive
  local apt=(apt-get -y -q -o DPkg::Lock::Timeout=300)
  trap '"${apt[@]}" purge "${install_set[@]}" >/dev/null 2>&1; cleanup' EXIT
  "${apt[@]}" install --no-install-recommends --no-remove "${debs[@]}" >"$work/apt.log" 2>&1 ||
    { bad "apt-get install ${install_set[*]}:"; tail -20 "$work/apt.log" | sed 's/^/    /'; return; }
  mkdir -p "$work/outside" && cd "$work/outside" || return
  local i386_plugin=/usr/lib/i386-linux-gnu/yulm/libyulm_lowpass.so amd64_plugin=/usr/lib/x86_64-linux-gnu/yulm/libyulm_lowpass.so
  out=$(env -u YULM_PLUGIN_PATH PATH=/usr/bin:/bin yulm info "$i386_plugin" 2>&1)
  [[ $out == *"a library for i386"*"a yulm built for i386 loads it"* ]] || { bad "amd64 yulm info on the i386 plug-in:"; echo "$out" | sed 's/^/    /'; }
  out=$(env -u YULM_PLUGIN_PATH PATH=/usr/bin:/bin yulm info 2>&1)
  [[ $out == *"file:       $amd64_plugin"* ]] || { bad "installed yulm info:"; echo "$out" | head -3 | sed 's/^/    /'; }
  /usr/bin/yulm demo audio --seconds 0.5 >/dev/null 2>&1 || bad "installed yulm demo failed"
  /usr/bin/yulm apply audio/demo-input.wav out.wav -p "Cutoff freq=800" -q >/dev/null || bad "installed yulm apply IN OUT failed"
  if command -v man >/dev/null; then [[ $(man -w yulm 2>/dev/null) == /usr/share/man/man1/yulm.1.gz ]] || bad "man -w yulm does not find the page"; fi
  # The SDK as the README gives it: the system's pkg-config for amd64; for
  # i386 the multiarch pkg-config folder and -m32.
  sdk_check /usr/share/doc/libyulm-dev/examples "$work/sdk-amd64" gcc g++ "$amd64_plugin"
  PKG_CONFIG_LIBDIR=/usr/lib/i386-linux-gnu/pkgconfig sdk_check /usr/share/doc/libyulm-dev/examples "$work/sdk-i386" "gcc -m32" "g++ -m32" "$i386_plugin"
  cd / || return
  for p in "${install_set[@]}"; do dpkg-query -L "$p"; done | LC_ALL=C sort -u >"$work/owned"
  "${apt[@]}" purge "${install_set[@]}" >"$work/purge.log" 2>&1 || { bad "apt-get purge:"; tail -5 "$work/purge.log"; }
  trap cleanup EXIT
  local status path
  for p in "${install_set[@]}"; do
    status=$(dpkg-query -W -f='${db:Status-Abbrev}' "$p" 2>/dev/null || true)
    [[ -z $status || $status == "un "* || $status == "pn "* ]] || bad "$p still known to dpkg after purge: '$status'"
  done
  while read -r path; do
    [[ $path == /. ]] && continue
    [[ -d $path && ! -L $path ]] && [[ -n $(dpkg-query -S "$path" 2>/dev/null) ]] && continue  # another package's folder
    [[ -e $path || -L $path ]] && bad "left after purge: $path"
  done <"$work/owned"
  installed="; ${install_set[*]} installed side by side, used and purged"
}
installed=
ours=$(dpkg-query -W -f='${db:Status-Abbrev} ${binary:Package}\n' libyulm-lowpass libyulm-dev yulm yulm-lv2 2>/dev/null | awk '/^ii/ { print $2 }')
if [[ $(id -u) -eq 0 && ( ${CI:-} == true || ${YULM_SYSTEM_INSTALL:-} == 1 ) ]]; then
  if [[ -n $ours ]]; then
    echo "note: packages of ours are installed on this system ($(echo $ours)); the install test leaves them alone"
  else
    system_install
  fi
else
  echo "note: system install of the packages skipped (runs as root with CI=true or YULM_SYSTEM_INSTALL=1)"
fi

[[ $fail -eq 0 ]] && echo "packages for i386 and amd64: $(awk 'NF { printf "%s ", $1 }' <<<"$packages")files as listed, lintian clean$installed"
exit $fail
