#!/usr/bin/env bash
# Builds the Debian packages PACKAGE_<version>_<arch>.deb into build/packages,
# for each architecture named (default: every one in the table below) and each
# package that packaging/deb/packages makes for it: the build's install rules
# under /usr (stripped) split among the packages, every file into exactly one;
# in each, the copyright, the compressed changelog and man page, its stanza of
# packaging/deb/control.in, Depends from dpkg-shlibdeps, md5sums, root owner.
# The version is the one project() states (read from the build's cache).
set -euo pipefail
cd "$(dirname "$0")/.."
out=build/packages
deb=packaging/deb
umask 022

# The architectures: Debian's name, the build tree, the multiarch folder, and
# the strip program that reads its objects.
arch_table='
i386   build/i386    i386-linux-gnu    strip
amd64  build/x86_64  x86_64-linux-gnu  strip
arm64  build/aarch64 aarch64-linux-gnu aarch64-linux-gnu-strip
armhf  build/armhf   arm-linux-gnueabihf arm-linux-gnueabihf-strip
'

die() { echo "package.sh: $*" >&2; exit 1; }

# stanza PACKAGE: the package's stanza of control.in.
stanza() {
  awk -v RS= -v p="$1" '$0 ~ "^Package: " p "\n" { print; found = 1 } END { exit !found }' "$deb/control.in" ||
    die "no stanza for $1 in $deb/control.in"
}

# Each package's architectures and file patterns, from the package table.
declare -A pkg_arches pkg_files
pkgs=()
while read -r name arches files; do
  [[ -z $name || $name == \#* ]] && continue
  pkgs+=("$name") pkg_arches[$name]=$arches pkg_files[$name]=$files
done <"$deb/packages"

[[ $# -gt 0 ]] || set -- $(awk 'NF { print $1 }' <<<"$arch_table")
mkdir -p "$out"
for arch in "$@"; do
  read -r _ build multiarch strip < <(awk -v a="$arch" '$1 == a' <<<"$arch_table") ||
    die "unknown architecture '$arch' ($(awk 'NF { printf "%s ", $1 }' <<<"$arch_table"| sed 's/ $//'))"
  version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt" 2>/dev/null) ||
    die "no build in $build"
  [[ -n $version ]] || die "no version in $build/CMakeCache.txt"
  work=build/pkg-$arch
  rm -rf "$work" "$out"/*_"$arch".deb
  mkdir -p "$work/installed" "$work/src/debian"
  printf 'Source: yulm\n\n' >"$work/src/debian/control"  # for dpkg-shlibdeps
  DESTDIR="$PWD/$work/installed" cmake --install "$build" --prefix /usr --strip >"$work/install.log"

  # The split: each package's files move from the install tree into its own
  # tree under debian/, where dpkg-shlibdeps expects them.
  mine=()
  for p in "${pkgs[@]}"; do
    [[ ,${pkg_arches[$p]}, == *,$arch,* ]] || continue
    mine+=("$p")
    printf 'Package: %s\nArchitecture: %s\n\n' "$p" "$arch" >>"$work/src/debian/control"
    root=$work/src/debian/$p
    mkdir -p "$root/usr/share/doc/$p"
    for pattern in ${pkg_files[$p]//@MULTIARCH@/$multiarch}; do
      for f in "$work/installed/usr/"$pattern; do
        [[ -f $f ]] || continue
        rel=${f#"$work/installed/usr/"}
        rel=${rel/#share\/doc\/yulm\//share/doc/$p/}
        mkdir -p "$root/usr/$(dirname "$rel")"
        mv "$f" "$root/usr/$rel"
      done
    done
    [[ -n $(find "$root/usr" -type f) ]] || die "$p ($arch) takes no installed file: ${pkg_files[$p]}"
  done
  left=$(find "$work/installed" -type f | sed "s|^$work/installed/||")
  [[ -z $left ]] || die "installed files that no package in $deb/packages takes ($arch): $(echo $left)"

  for p in "${mine[@]}"; do
    root=$work/src/debian/$p
    doc=$root/usr/share/doc/$p
    install -m 0644 "$deb/copyright" "$doc/copyright"
    gzip -9n <"$deb/changelog" >"$doc/changelog.gz"
    find "$root/usr/share/man" -type f ! -name '*.gz' -exec gzip -9n {} + 2>/dev/null || true
    # ELF objects: shared objects installed as plain files (the LV2 bundle's
    # copy of the plug-in) escape install --strip; the static library loses
    # its debug data only, keeping the symbols a link needs.
    objs=()
    while IFS= read -r -d '' f; do
      readelf -h "$f" >/dev/null 2>&1 || continue
      if [[ $f == *.so ]]; then
        "$strip" --strip-unneeded --remove-section=.comment --remove-section=.note "$f"
      else
        "$strip" --remove-section=.comment "$f"
      fi
      objs+=("-e${f#"$work/src/"}")
    done < <(find "$root/usr" -type f ! -name '*.a' -print0)
    find "$root" -name '*.a' -type f -exec "$strip" --strip-debug --remove-section=.comment {} +
    find "$root" -type d -exec chmod 0755 {} +
    find "$root" -type f -exec chmod 0644 {} +
    [[ ! -f $root/usr/bin/yulm ]] || chmod 0755 "$root/usr/bin/yulm"

    depends=
    if [[ ${#objs[@]} -gt 0 ]]; then
      depends=$(cd "$work/src" && DEB_HOST_ARCH=$arch DEB_HOST_MULTIARCH=$multiarch \
        dpkg-shlibdeps -O -x"$p" "${objs[@]}" 2>"../shlibdeps-$p.log" | sed -n 's/^shlibs:Depends=//p')
      [[ -n $depends ]] || { cat "$work/shlibdeps-$p.log" >&2; die "dpkg-shlibdeps found no dependencies of $p"; }
    fi

    mkdir -p "$root/DEBIAN"
    size=$(du -sk --exclude=DEBIAN "$root" | cut -f1)
    {
      stanza "$p" | sed -n '1p'
      printf 'Version: %s\nArchitecture: %s\nMaintainer: YULM developers <yulm-dev@example.org>\nInstalled-Size: %s\nPriority: optional\n' \
        "$version" "$arch" "$size"
      stanza "$p" | sed -e '1d' -e "s/@VERSION@/$version/g" -e "s/@DEPENDS@/$depends/" | sed '/^Depends: *$/d'
    } >"$root/DEBIAN/control"
    (cd "$root" && find usr -type f -print0 | sort -z | xargs -0 md5sum) >"$root/DEBIAN/md5sums"
    chmod 0644 "$root/DEBIAN/control" "$root/DEBIAN/md5sums"
    dpkg-deb --root-owner-group -Zxz --build "$root" "$out/${p}_${version}_${arch}.deb" >/dev/null
    echo "$out/${p}_${version}_${arch}.deb${depends:+: Depends: $depends}"
  done
done
