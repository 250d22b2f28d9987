#!/usr/bin/env bash
# Fetches Debian's own glibc packages of one suite for one architecture into
# a private apt state under the build tree and unpacks them there:
#   fetch.sh DIR SUITE ARCH PACKAGE...   (unpacks into DIR/SUITE-ARCH/root)
# The archive's address comes from the machine's apt sources, read by apt at
# run time; signatures are checked with the machine's Debian keyring. The
# machine's own apt state and sources are never touched. Idempotent: an
# unpacked root is reused as it is. Exit 77: the archive cannot be reached.
set -euo pipefail
dir=$(realpath -m "$1") suite=$2 arch=$3
shift 3
top=$dir/$suite-$arch
root=$top/root
[[ -f $top/unpacked ]] && exit 0

keyring=/usr/share/keyrings/debian-archive-keyring.gpg
[[ -r $keyring ]] || { echo "compat: no Debian keyring at $keyring (package debian-archive-keyring)" >&2; exit 1; }
# The machine's main archive: the source that carries its own release.
codename=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
uri=$(apt-get indextargets --no-release-info --format '$(RELEASE) $(REPO_URI)' 2>/dev/null |
      awk -v c="$codename" '$1 == c { print $2; exit }')
[[ -n $uri ]] || { echo "compat: no apt source of this machine carries $codename" >&2; exit 1; }
# It goes into a sources line: a plain http(s) address, nothing that could add options.
[[ $uri =~ ^https?://[A-Za-z0-9._~:/@%+-]+$ ]] || { echo "compat: unexpected archive address: $uri" >&2; exit 1; }

apt=$top/apt
mkdir -p "$apt"/state/lists/partial "$apt"/cache/archives/partial "$apt"/sources.list.d "$apt"/preferences.d "$top/debs"
: >"$apt/status"
echo "deb [arch=$arch signed-by=$keyring] $uri $suite main" >"$apt/sources.list"
opts=(-o Dir::State="$apt/state" -o Dir::State::status="$apt/status" -o Dir::Cache="$apt/cache"
      -o Dir::Etc::SourceList="$apt/sources.list" -o Dir::Etc::SourceParts="$apt/sources.list.d"
      -o Dir::Etc::Preferences="$apt/preferences" -o Dir::Etc::PreferencesParts="$apt/preferences.d"
      -o APT::Architecture="$arch" -o APT::Architectures="$arch" -o Acquire::Languages=none
      -o Acquire::Retries=1 -o Acquire::http::Timeout=15)
rc=0
out=$(apt-get "${opts[@]}" update 2>&1) || rc=$?
echo "$out" >"$top/update.log"
if [[ $rc -ne 0 ]] || grep -qE '^(W|E): (Failed to fetch|Some index files failed)' <<<"$out"; then
  if grep -qE 'Could not resolve|Could not connect|Connection failed|Temporary failure|timed out|Network is unreachable' <<<"$out"; then
    echo "compat: the package archive $uri cannot be reached" >&2
    exit 77
  fi
  echo "$out" >&2
  if grep -qE 'does not have a Release file|404 +Not Found' <<<"$out"; then
    echo "compat: the archive $uri does not carry $suite" >&2
  fi
  exit 1
fi
rm -f "$top"/debs/*.deb
(cd "$top/debs" && apt-get "${opts[@]}" download "$@" >"$top/download.log" 2>&1) ||
  { cat "$top/download.log" >&2; exit 1; }
rm -rf "$root"
mkdir -p "$root"
for deb in "$top"/debs/*.deb; do dpkg-deb -x "$deb" "$root"; done
# Absolute links (libpthread.so -> /lib/...) would lead out to the machine's
# own glibc; they are made to point inside the tree.
find "$root" -type l -lname '/*' -print0 | while IFS= read -r -d '' link; do
  ln -sfn "$root$(readlink "$link")" "$link"
done
(cd "$top/debs" && ls) >"$top/unpacked"
# The indexes served only this download; the packages and the tree stay.
rm -rf "$apt/state/lists" "$apt/cache"
