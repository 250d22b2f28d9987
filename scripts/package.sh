#!/usr/bin/env bash
# Builds the Debian packages yulm_<version>_<arch>.deb from the plain builds,
# i386 (build/i386) and amd64 (build/x86_64), into build/packages: the install
# rules under /usr (stripped), the man page and changelog compressed, the
# copyright file, Depends computed by dpkg-shlibdeps, md5sums, root ownership.
# The version is the one project() states (read from the build's cache).
set -euo pipefail
cd "$(dirname "$0")/.."
out=build/packages
mkdir -p "$out"
umask 022

[[ $# -gt 0 ]] || set -- i386 amd64
for arch in "$@"; do
  case $arch in
    i386) build=build/i386 multiarch=i386-linux-gnu strip=strip ;;
    amd64) build=build/x86_64 multiarch=x86_64-linux-gnu strip=strip ;;
    arm64) build=build/aarch64 multiarch=aarch64-linux-gnu strip=aarch64-linux-gnu-strip ;;
    armhf) build=build/armhf multiarch=arm-linux-gnueabihf strip=arm-linux-gnueabihf-strip ;;
    *) echo "package.sh: unknown architecture '$arch' (i386, amd64, arm64 or armhf)" >&2; exit 2 ;;
  esac
  version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
  [[ -n $version ]] || { echo "package.sh: no version in $build/CMakeCache.txt" >&2; exit 1; }
  work=build/pkg-$arch
  root=$work/src/debian/yulm  # where dpkg-shlibdeps expects the files
  rm -rf "$work"
  mkdir -p "$root"
  DESTDIR="$PWD/$root" cmake --install "$build" --prefix /usr --strip >"$work/install.log"

  doc=$root/usr/share/doc/yulm
  install -m 0644 packaging/deb/copyright "$doc/copyright"
  gzip -9n <packaging/deb/changelog >"$doc/changelog.gz"
  gzip -9n "$root/usr/share/man/man1/yulm.1"
  # Shared objects installed as plain files (the LV2 bundle's copy of the
  # plug-in) escape install --strip; the static library loses its debug data
  # only, keeping the symbols a link needs.
  find "$root" -name '*.so' -type f -exec "$strip" --strip-unneeded --remove-section=.comment --remove-section=.note {} +
  "$strip" --remove-section=.comment "$root/usr/bin/yulm"
  find "$root" -name '*.a' -type f -exec "$strip" --strip-debug --remove-section=.comment {} +
  find "$root" -type d -exec chmod 0755 {} +
  find "$root" -type f -exec chmod 0644 {} +
  chmod 0755 "$root/usr/bin/yulm"

  # dpkg-shlibdeps works in a source tree: a throw-away control file.
  printf 'Source: yulm\n\nPackage: yulm\nArchitecture: %s\n' "$arch" >"$work/src/debian/control"
  objs=(debian/yulm/usr/bin/yulm debian/yulm/usr/lib/$multiarch/yulm/libyulm_lowpass.so)
  depends=$(cd "$work/src" && DEB_HOST_ARCH=$arch DEB_HOST_MULTIARCH=$multiarch dpkg-shlibdeps -O -xyulm "${objs[@]/#/-e}" 2>../shlibdeps.log |
    sed -n 's/^shlibs:Depends=//p')
  [[ -n $depends ]] || { echo "package.sh: dpkg-shlibdeps found no dependencies:" >&2; cat "$work/shlibdeps.log" >&2; exit 1; }

  mkdir -p "$root/DEBIAN"
  size=$(du -sk --exclude=DEBIAN "$root" | cut -f1)
  sed -e "s/@VERSION@/$version/" -e "s/@ARCH@/$arch/" -e "s/@SIZE@/$size/" -e "s/@DEPENDS@/$depends/" \
    packaging/deb/control.in >"$root/DEBIAN/control"
  (cd "$root" && find usr -type f -print0 | sort -z | xargs -0 md5sum) >"$root/DEBIAN/md5sums"
  chmod 0644 "$root/DEBIAN/control" "$root/DEBIAN/md5sums"
  dpkg-deb --root-owner-group -Zxz --build "$root" "$out/yulm_${version}_${arch}.deb" >/dev/null
  echo "$out/yulm_${version}_${arch}.deb: Depends: $depends"
done
