#!/usr/bin/env bash
# man_test.sh <tool> <its man page (.1.gz)>
# Every subcommand the tool lists (nested ones too) and every long flag in
# its --help is on the man page, as man shows it.
set -euo pipefail
tool=$1 page=$2
name=$(basename "$tool")
# No hyphenation or justification, so that no flag is broken over lines.
text=$(man --nh --nj -l "$page" 2>/dev/null | col -b)
missing=()
check() {
  local help sub flag
  help=$("$tool" "$@" --help)
  [ $# -eq 0 ] || grep -qxF "   $name $*" <<<"$text" || missing+=("heading '$name $*'")
  for flag in $(grep -oE -- '--[a-z0-9][a-z0-9-]*' <<<"$help" | sort -u); do
    grep -qF -- "$flag" <<<"$text" || missing+=("$name $* $flag")
  done
  [ $# -lt 3 ] || return 0
  for sub in $(awk '/^Subcommands:$/ { on = 1; next } on && /^  [^ -]/ { print $1; next }
                    on && !/^ / { on = 0 }' <<<"$help"); do
    check "$@" "$sub"
  done
}
check
if [ "${#missing[@]}" -gt 0 ]; then
  echo "man_test: not on $page:" >&2
  printf '  %s\n' "${missing[@]}" >&2
  exit 1
fi
echo "man_test: $name: ok"
