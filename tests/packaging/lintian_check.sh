#!/usr/bin/env bash
# lintian_check.sh <folder of .debs>
# No lintian error or warning but the ones the packages override (each with
# its reason, under /usr/share/lintian/overrides); the notes are shown.
set -euo pipefail
shopt -s nullglob
debs=("$1"/*.deb)
[ "${#debs[@]}" -gt 0 ] || { echo "lintian_check: no .deb in $1" >&2; exit 1; }
status=0
report=$(lintian --fail-on error,warning --display-info "${debs[@]}" 2>&1) || status=$?
printf '%s\n' "$report" | grep -v '^running with root privileges' || true
exit "$status"
