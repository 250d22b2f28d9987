#!/usr/bin/env bash
# scripts/setup.sh never removes a package. Its install step, run against apt
# sandboxes (own status file and cache, every action simulated), refuses a set
# whose install would remove an installed package, naming it, and passes one
# that removes nothing; it waits for a lock another apt holds; as another user
# it prints the command to run. Over the machine's own package lists, an Arm
# cross compiler installed beside the build's packages stays, which
# g++-multilib would remove. Nothing changes here.
set -uo pipefail
src=${YULM_SOURCE_DIR:?}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail=0
bad() { echo "FAIL: $*"; fail=1; }

# sandbox DIR STATUS [SOURCES]: an apt configuration in DIR over the status
# file STATUS and, when given, the sources list SOURCES with DIR/lists (else
# the machine's own sources and lists, read only).
sandbox() {
  local dir=$1 status=$2 sources=${3:-}
  mkdir -p "$dir"/{cache/archives/partial,lists/partial,state,parts,prefs,log}
  {
    echo "Dir::State::status \"$status\";"
    echo "Dir::State \"$dir/state\";"
    echo "Dir::Cache \"$dir/cache\";"
    echo "Dir::Etc::Parts \"$dir/parts\";"
    echo "Dir::Etc::PreferencesParts \"$dir/prefs\";"
    echo "Dir::Log \"$dir/log\";"
    echo "APT::Get::Simulate \"true\";"
    echo "Debug::NoLocking \"true\";"
    echo "APT::Sandbox::User \"\";"
    echo "APT::Architecture \"amd64\";"
    if [[ -n $sources ]]; then
      echo "APT::Architectures { \"amd64\"; };"
      echo "Dir::Etc::SourceList \"$sources\";"
      echo "Dir::Etc::SourceParts \"$dir/parts\";"
      echo "Dir::State::Lists \"$dir/lists\";"
    else
      echo "APT::Architectures { \"amd64\"; \"i386\"; };"
      echo "Dir::State::Lists \"/var/lib/apt/lists\";"
    fi
  } >"$dir/apt.conf"
}

# install_step CONF PKG...: setup.sh's install step under the sandbox CONF;
# its output in $work/out.
install_step() {
  local conf=$1
  shift
  APT_CONFIG=$conf bash -c '. "$1"; shift; apt_install "$@"' _ "$src/scripts/setup.sh" "$@" >"$work/out" 2>&1
}

# expect_step CONF WANT PHRASE PKG...: the step's status is WANT (0 or 1) and,
# when PHRASE is given, its output holds it.
expect_step() {
  local conf=$1 want=$2 phrase=$3 rc
  shift 3
  install_step "$conf" "$@"
  rc=$?
  [[ $rc -ne 0 ]] && rc=1
  if [[ $rc -ne $want || ( -n $phrase && $(cat "$work/out") != *"$phrase"* ) ]]; then
    bad "install step for '$*' exited $rc (expected $want${phrase:+, with \"$phrase\"}):"
    sed 's/^/    /' "$work/out"
  fi
}

# A private archive: "tool-new" conflicts with the installed "tool-old";
# "tool-plain" conflicts with nothing.
fx=$work/fixture
mkdir -p "$fx/repo"
cat >"$fx/status" <<'EOF'
Package: tool-old
Status: install ok installed
Priority: optional
Maintainer: nobody <nobody@example.org>
Architecture: amd64
Version: 1.0
Description: installed package that a new one conflicts with

EOF
cat >"$fx/repo/Packages" <<'EOF'
Package: tool-new
Architecture: amd64
Version: 1.0
Conflicts: tool-old
Filename: ./tool-new_1.0_amd64.deb
Size: 1000
Description: conflicts with tool-old

Package: tool-plain
Architecture: amd64
Version: 1.0
Filename: ./tool-plain_1.0_amd64.deb
Size: 1000
Description: conflicts with nothing

EOF
echo "deb [trusted=yes] file:$fx/repo ./" >"$fx/sources.list"
sandbox "$fx" "$fx/status" "$fx/sources.list"
APT_CONFIG=$fx/apt.conf apt-get update -qq >"$work/update.log" 2>&1 ||
  { bad "apt-get update in the sandbox:"; sed 's/^/    /' "$work/update.log"; }
cp "$fx/status" "$work/status.before"

#           sandbox       exit phrase                                                    packages
expect_step "$fx/apt.conf" 1 "would remove installed packages: tool-old"                tool-new
expect_step "$fx/apt.conf" 1 "would remove installed packages: tool-old"                tool-plain tool-new
expect_step "$fx/apt.conf" 0 ""                                                         tool-plain
expect_step "$fx/apt.conf" 1 "apt cannot install"                                       no-such-package
cmp -s "$fx/status" "$work/status.before" || bad "the sandbox's status file changed"

# Another apt holding the package lists' lock, which apt itself does not wait
# for: the set-up gives up after its wait, or goes on once the lock is free.
held=$work/held
perl -MFcntl -e 'open(my $f, ">>", $ARGV[0]) or die "$ARGV[0]: $!";
  fcntl($f, F_SETLK, pack("s s x4 q q i x4", F_WRLCK, SEEK_SET, 0, 0, 0)) or die "lock: $!";
  open(my $h, ">", $ARGV[1]) and close $h; sleep 3' "$fx/lists/lock" "$held" 2>"$work/perl.log" &
holder=$!
for _ in $(seq 50); do [[ -e $held ]] && break; sleep 0.1; done
if [[ ! -e $held ]]; then
  echo "note: could not hold a lock for the lock-wait case ($(cat "$work/perl.log")); skipped"
else
  retry_update() {
    APT_CONFIG=$fx/apt.conf YULM_APT_LOCK_POLL=1 YULM_APT_LOCK_WAIT=$1 \
      bash -c '. "$1"; apt_retry apt-get -o Debug::NoLocking=false -o APT::Get::Simulate=false update' _ "$src/scripts/setup.sh" >"$work/out" 2>&1
  }
  retry_update 1 && bad "apt-get update with the lists' lock held past the wait succeeded"
  grep -q "still holds its lock after 1 s" "$work/out" || { bad "giving up on the lock, the set-up said:"; sed 's/^/    /' "$work/out"; }
  retry_update 60 || bad "apt-get update did not go on once the lock was free"
  grep -q "waiting for another apt or dpkg to finish" "$work/out" || { bad "waiting for the lock, the set-up said:"; sed 's/^/    /' "$work/out"; }
fi
wait "$holder" 2>/dev/null

# As another user every set-up changes nothing and prints the one command to
# run: the architecture a missing package names added first, removals refused,
# the installed package left out.
want="run as root: dpkg --add-architecture yulmarch && apt-get update && apt-get install -y --no-remove --no-install-recommends no-such-package:yulmarch"
if out=$(bash -c '. "$1"; id() { echo 1000; }; install_packages coreutils no-such-package:yulmarch' _ "$src/scripts/setup.sh" 2>&1); then
  bad "the set-up as another user succeeded with a package missing"
elif [[ $out != *"$want"* ]]; then
  bad "the set-up as another user said:"; echo "$out" | sed 's/^/    /'
fi

# The machine's own archive: its status with an Arm cross compiler installed
# in place of the multilib meta-packages it conflicts with.
cross=gcc-12-aarch64-linux-gnu
if ! apt-cache show "$cross" g++-12-multilib g++-multilib >/dev/null 2>&1; then
  echo "note: this machine's package lists lack $cross, g++-12-multilib or g++-multilib; the archive case is skipped"
else
  mc=$work/machine
  mkdir -p "$mc"
  awk -v RS= -v ORS='\n\n' '!/^Package: (gcc|g\+\+)-multilib\n/' /var/lib/dpkg/status >"$mc/status"
  version=$(apt-cache show --no-all-versions "$cross" | sed -n 's/^Version: //p')
  printf 'Package: %s\nStatus: install ok installed\nPriority: optional\nMaintainer: nobody <nobody@example.org>\nArchitecture: amd64\nVersion: %s\nConflicts: gcc-multilib\nDescription: stands in for the cross compiler\n\n' \
    "$cross" "$version" >>"$mc/status"
  sandbox "$mc" "$mc/status"
  mapfile -t need < <(bash -c '. "$1"; printf "%s\n" "${need_pkgs[@]}"' _ "$src/scripts/setup.sh")
  expect_step "$mc/apt.conf" 0 "" "${need[@]}"
  expect_step "$mc/apt.conf" 1 "would remove installed packages: $cross" g++-multilib
fi

[[ $fail -eq 0 ]] && echo "set-up: refuses every install that would remove a package; the build's packages remove none"
exit $fail
