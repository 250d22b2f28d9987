#!/usr/bin/env bash
# Holds the tool's three descriptions of itself together: each command's
# --help, its section of the man page (man/yulm.1) and its row in the README's
# table name the same options (a short form beside its long one is one
# option; the README may give either), and every range "A to B" an option's
# help states is in its man entry and README row. Also every command and exit
# code of --help is in the page, and the page's version is the tool's. The
# page's source is compared after roff's escapes for '-' and fonts are taken
# out.
set -uo pipefail
tool=${YULM_TOOL:?} page=${YULM_SOURCE_DIR:?}/man/yulm.1 readme=${YULM_SOURCE_DIR:?}/README.md
fail=0
bad() { echo "FAIL: $*"; fail=1; }
text=$(sed -e 's/\\-/-/g' -e 's/\\f[BIRP]//g' -e 's/\\(dq/"/g' "$page")

# section NAME: the page's lines from ".SS NAME" (or ".SH NAME") to the next heading.
section() { awk -v h="$1" '/^\.S[SH] / {on = ($2 == h || substr($0, 5) == h); next} on' <<<"$text"; }
# man_entries: from a section on stdin, one line per .TP entry: its head, a
# tab, its body joined into one line.
man_entries() {
  awk '/^\.TP/ {if (head != "") print head "\t" body; head = ""; body = ""; want = 1; next}
       /^\.(S[SH]|PP)/ {if (head != "") print head "\t" body; head = ""; want = 0; next}
       want == 1 {head = $0; want = 2; next}
       want == 2 {body = body " " $0}
       END {if (head != "") print head "\t" body}'
}
# help_entries: from a --help text on stdin, one line per option entry: its
# head (the options and their arguments), a tab, its text joined into one
# line. Entries are the lines that start "  -"; deeper lines continue them.
help_entries() {
  sed '/^plug-in lookup:/,$d; /^exit status:/,$d' | awk '
    /^  -/ {if (head != "") print head "\t" body; split(substr($0, 3), p, /   +/); head = p[1]; body = substr($0, 3 + length(p[1])); next}
    /^   +[^ -]/ && head != "" {body = body " " $0; next}
    {if (head != "") print head "\t" body; head = ""}
    END {if (head != "") print head "\t" body}'
}
# words: the option words (-x, --name) in the text on stdin, one a line.
words() { grep -oE -- '(^|[^a-zA-Z0-9-])--?[a-z][a-z-]*' | grep -oE -- '--?[a-z][a-z-]*' | sort -u; }
ranges() { grep -oE '[0-9][0-9.]* to [0-9][0-9.]*'; }

help=$("$tool" --help)
commands=(info apply demo response validate)
for c in "${commands[@]}" help; do
  grep -q "^  $c " <<<"$help" || bad "--help no longer lists '$c': update this test"
done
[[ $(section "GLOBAL OPTIONS" | man_entries | cut -f1 | words | tr '\n' ' ') == "$(help_entries <<<"$help" | cut -f1 | words | tr '\n' ' ')" ]] ||
  bad "the man page's global options are not those of yulm --help"
section "GLOBAL OPTIONS" | man_entries | cut -f1 | grep -q '^\.BI help " COMMAND"' || bad "the man page does not describe 'yulm help COMMAND'"
for row in '`yulm --version' '`yulm help COMMAND`'; do
  grep -qF "| $row" "$readme" || bad "the README's table has no row $row"
done

count=0
for c in "${commands[@]}"; do
  entries=$("$tool" "$c" --help | help_entries)
  man=$(section "$c")
  [[ -n $man ]] || { bad "no section for command '$c' in the man page"; continue; }
  row=$(grep -E "^\| \`yulm $c " "$readme" | head -1)
  [[ -n $row ]] || { bad "README has no row for yulm $c"; continue; }
  from_help=$(cut -f1 <<<"$entries" | words | grep -vx -- '--help')
  from_man=$(man_entries <<<"$man" | cut -f1 | words)
  [[ $from_help == "$from_man" ]] || {
    bad "'yulm $c --help' and the man page name different options:"
    diff <(echo "$from_help") <(echo "$from_man") | sed -n 's/^</    help only:/p; s/^>/    man only:/p'
  }
  # The README gives one form of each option: its long one, or its short one.
  synopsis=$(grep -oE '^\| `[^`]*`' <<<"$row")
  from_readme=$(words <<<"$synopsis")
  while IFS=$'\t' read -r head body; do
    forms=$(words <<<"$head")
    [[ $forms == --help ]] && continue
    for o in $forms; do
      [[ $o == --* ]] || continue
      count=$((count + 1))
      # Options listed together (--from HZ, --to HZ) are each their own; a
      # short form goes with the long one after it.
      short=$(grep -oE -- "(^|, )-[a-z], $o( |$)" <<<"$head" | grep -oE -- '^(, )?-[a-z]' | tr -d ', ')
      grep -qx -- "$o" <<<"$from_readme" || { [[ -n $short ]] && grep -qx -- "$short" <<<"$from_readme"; } ||
        bad "option $o of 'yulm $c --help' is not in the README's row"
      # Its ranges, in the man entry that names it and in the README row.
      for r in $(ranges <<<"$body" | tr ' ' '~'); do
        r=${r//\~/ }
        man_entry=$(man_entries <<<"$man" | awk -F'\t' -v o="$o" '{n = split($1, w, /[ "]+/); for (i = 1; i <= n; i++) if (w[i] == o) print}')
        grep -qF -- "$r" <<<"$man_entry" || bad "$c $o: the range \"$r\" of --help is not in its man entry"
        grep -qF -- "$r" <<<"$row" || grep -qF -- "${r/ to /..}" <<<"$row" ||
          bad "$c $o: the range \"$r\" of --help is not in the README's row"
      done
    done
  done <<<"$entries"
  for o in $from_readme; do
    grep -qx -- "$o" <<<"$from_help" || bad "option $o of the README's row for $c is not in 'yulm $c --help'"
  done
done
((count >= 30)) || bad "found only $count options in the commands' --help: the scan is broken"

for code in $(grep -oE '^  [0-9]+  ' <<<"$help" | sort -u); do
  grep -qx "\.B $code" <<<"$text" || bad "exit code $code is not in the man page"
done
grep -q 'YULM_PLUGIN_PATH' <<<"$text" || bad "YULM_PLUGIN_PATH is not in the man page"

version=$("$tool" --version | awk 'NR == 1 {print $2}')
grep -q "^\.TH YULM 1 .*\"yulm $version\"" "$page" || bad "the man page's .TH line does not carry version $version"

[[ $fail -eq 0 ]] && echo "man_options: $count options of ${#commands[@]} commands agree in --help, the man page and the README"
exit $fail
