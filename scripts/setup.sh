#!/usr/bin/env bash
# Installs what the build, tests and demo need on Debian 12, once: the i386
# architecture, the multilib compiler and the 32-bit and 64-bit -dev packages.
# Idempotent: does nothing when everything is present. As a non-root user it
# prints the one command to run and stops. It never removes a package: when apt
# would, it names them and stops with nothing changed. It waits for another apt.
set -euo pipefail

# Exactly what the build uses: the versioned multilib packages of the
# compiler itself (g++-12-multilib). The unversioned ones conflict with
# Debian's cross compilers for Arm, which apt would remove to install them.
need_pkgs=(
  g++ g++-12-multilib cmake ninja-build make pkg-config
  libgtest-dev libgtest-dev:i386
  libbenchmark-dev libbenchmark-dev:i386
  libsndfile1-dev libsndfile1-dev:i386
  liblua5.4-dev:i386
  gnuplot-nox binutils file debian-archive-keyring
  dpkg-dev lintian man-db
  valgrind libc6-dbg:i386 clang libclang-rt-14-dev
  lv2-dev liblilv-dev liblilv-dev:i386 lilv-utils sordi
  gstreamer1.0-tools gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-plugins-bad
)

# How long to wait for another apt or dpkg before giving up, and how often to
# look again, in seconds.
lock_wait=${YULM_APT_LOCK_WAIT:-900} lock_poll=${YULM_APT_LOCK_POLL:-5}

# apt_retry CMD...: runs CMD (its output shown), again every few seconds while
# it fails on a lock another apt or dpkg holds. DPkg::Lock::Timeout covers
# dpkg's own lock; the package lists and the download cache have locks of
# their own that apt does not wait for.
apt_retry() {
  local log waited=0 rc
  log=$(mktemp)
  while :; do
    set +e
    "$@" 2>&1 | tee "$log"
    rc=${PIPESTATUS[0]}
    set -e
    if [[ $rc -eq 0 ]] || ! grep -qE 'Could not get lock|Unable to (acquire|lock)|lock was locked|is locked by another' "$log"; then
      rm -f "$log"
      return "$rc"
    fi
    if [[ $waited -ge $lock_wait ]]; then
      echo "setup: another apt or dpkg still holds its lock after ${lock_wait} s; run the set-up again when it is done" >&2
      rm -f "$log"
      return "$rc"
    fi
    [[ $waited -gt 0 ]] || echo "setup: waiting for another apt or dpkg to finish (up to ${lock_wait} s)" >&2
    sleep "$lock_poll"
    waited=$((waited + lock_poll))
  done
}

# apt_check PKG...: apt can install the packages and what they depend on
# without removing an installed package; otherwise it names what it would
# remove (apt's simulation shows the removals) and fails.
apt_check() {
  local sim removals
  sim=$(apt-get -s -o Debug::NoLocking=true install --no-install-recommends "$@" 2>&1) || {
    echo "$sim" >&2
    echo "setup: apt cannot install: $*" >&2
    return 1
  }
  removals=$(sed -n 's/^Remv \([^ ]*\).*/\1/p' <<<"$sim" | tr '\n' ' ')
  if [[ -n $removals ]]; then
    echo "setup: installing these would remove installed packages: ${removals% }" >&2
    echo "setup: nothing was changed; the packages wanted: $*" >&2
    return 1
  fi
}

# apt_install PKG...: installs the packages and what they depend on or, when
# apt would remove an installed package to do so, names what it would remove
# and fails with nothing changed (apt_check); --no-remove makes apt itself
# refuse removals too, should the real run differ from the simulation.
apt_install() {
  apt_check "$@" || return 1
  apt_retry apt-get install -y -q --no-install-recommends --no-remove -o DPkg::Lock::Timeout="$lock_wait" "$@"
}

# install_packages PKG...: installs those of the packages that are missing,
# first adding the foreign architectures their names ask for (PKG:ARCH) and
# updating the package lists. Does nothing when every one is installed; as a
# non-root user it prints the one command to run and fails. Every set-up
# script installs through here.
install_packages() {
  local missing=() arches=() p st a known cmd=
  for p; do
    st=$(dpkg-query -W -f='${db:Status-Abbrev}' "$p" 2>/dev/null || true)
    [[ "$st" == ii* ]] || missing+=("$p")
  done
  [[ ${#missing[@]} -gt 0 ]] || return 0
  known=" $(dpkg --print-architecture) $(dpkg --print-foreign-architectures | tr '\n' ' ') "
  for p in "${missing[@]}"; do
    [[ $p == *:* ]] || continue
    a=${p##*:}
    [[ $known == *" $a "* ]] && continue
    arches+=("$a") known+="$a "
  done

  if [[ $(id -u) -ne 0 ]]; then
    for a in "${arches[@]}"; do cmd+="dpkg --add-architecture $a && "; done
    echo "missing packages: ${missing[*]}" >&2
    echo "run as root: ${cmd}apt-get update && apt-get install -y --no-remove --no-install-recommends ${missing[*]}" >&2
    return 1
  fi

  export DEBIAN_FRONTEND=noninteractive
  for a in "${arches[@]}"; do apt_retry dpkg --add-architecture "$a"; done
  apt_retry apt-get update -qq
  apt_install "${missing[@]}"
}

main() {
  install_packages "${need_pkgs[@]}"
}

# Sourced (by the other set-up scripts and the set-up test), it only defines
# the list and the functions.
if [[ ${BASH_SOURCE[0]} == "$0" ]]; then
  main "$@"
fi
