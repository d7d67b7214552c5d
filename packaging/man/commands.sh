#!/usr/bin/env bash
# commands.sh <tool>
# Prints a help2man include file with a COMMANDS section: every subcommand
# the tool lists, nested ones too, each with its own --help (description,
# usage, options by group) as roff.
set -euo pipefail
tool=$1
name=$(basename "$tool")

# The names under "Subcommands:" in a --help text.
subcommands() {
  awk '/^Subcommands:$/ { in_list = 1; next }
       in_list && /^  [^ -]/ { print $1; next }
       in_list && !/^ / { in_list = 0 }'
}

# One --help text as roff: options and subcommands as tagged paragraphs,
# group captions in italics, other lines as text; --help itself is left
# out. The exit codes are the
# same in every subcommand and stand on the page once.
to_roff() {
  awk '
    function esc(s) {
      gsub(/\\/, "\\e", s); gsub(/-/, "\\-", s)
      # A leading "[" would start a section of the include file.
      if (s ~ /^[.'\''[]/) s = "\\&" s
      return s
    }
    function flush() { if (text != "") { print ".PP"; print esc(text); text = "" } }
    function caption(s) { flush(); print ".PP"; print "\\fI" esc(s) "\\fR" }
    function item(line,    head, rest, desc) {
      flush()
      sub(/^ +/, "", line); desc = ""
      if (match(line, /  +/)) { desc = substr(line, RSTART + RLENGTH); line = substr(line, 1, RSTART - 1) }
      if (line == "-h,--help") { skipping = 1; return }
      skipping = 0
      head = line; rest = ""
      if (match(line, / /)) { head = substr(line, 1, RSTART - 1); rest = substr(line, RSTART) }
      print ".TP"; print "\\fB" esc(head) "\\fR" esc(rest)
      if (desc != "") print esc(desc)
    }
    /^Exit codes:/ { next }
    /^ *$/ { flush(); next }
    /^Usage: / { flush(); sub(/^Usage: /, ""); print ".PP"; print "Usage: " esc($0); next }
    /^\[Option Group: .*\]$/ { sub(/^\[Option Group: /, ""); sub(/\]$/, ""); caption($0 ":"); listing = 0; next }
    /^ *[^ -].*:$/ { sub(/^ +/, ""); caption($0); listing = ($0 == "Subcommands:" || $0 == "Positionals:"); next }
    /^ +-/ { item($0); next }
    listing && /^  [^ ]/ { item($0); next }
    /^                    / { if (!skipping) { sub(/^ +/, ""); print esc($0) } next }
    { sub(/^ +/, ""); text = (text == "" ? $0 : text " " $0) }
    END { flush() }'
}

# Depth-first, bounded: the tools nest two levels at most.
walk() {
  local depth=$1; shift
  local help
  help=$("$tool" "$@" --help)
  printf '.SS "%s"\n' "$(printf '%s' "$name $*" | sed 's/-/\\-/g')"
  printf '%s\n' "$help" | to_roff
  [ "$depth" -lt 3 ] || return 0
  local sub
  for sub in $(printf '%s\n' "$help" | subcommands); do
    walk $((depth + 1)) "$@" "$sub"
  done
}

echo "[COMMANDS]"
for sub in $("$tool" --help | subcommands); do
  walk 1 "$sub"
done
