# expected_files ARCH MULTIARCH: the checked-in list for one build, sorted.
expected_files() {
  local arch=$1 multiarch=$2
  sed -e '/^#/d' -e '/^$/d' -e "s/@MULTIARCH@/$multiarch/" "${YULM_SOURCE_DIR:?}/tests/install/expected_files.txt" |
    awk -v a="$arch" '/^[a-z0-9_]+: / { if ($1 != a ":") next; sub(/^[^ ]+ /, "") } { print }' | LC_ALL=C sort
}
