#!/usr/bin/env bash
# units_test.sh <build dir> <highest exposure allowed>
# Installs the tools component (programs, man pages, units) into a temporary
# root and checks both units there: `systemd-analyze verify` on copies whose
# programs point into the root, and the offline security review, whose
# exposure (0-100, ten times the score shown) must stay at or below the
# given number.
set -euo pipefail
build=$(realpath "$1") threshold=$2
work=$(mktemp -d "${TMPDIR:-/tmp}/tessadon-units-XXXXXX")
trap 'rm -rf "$work"' EXIT
root=$work/root
DESTDIR=$root cmake --install "$build" --prefix /usr --component tools >/dev/null
mkdir "$work/units"
units=(tessadon-listen.service tessadon-sim.service)
for unit in "${units[@]}"; do
  [ -f "$root/usr/lib/systemd/system/$unit" ] || { echo "units_test: no $unit" >&2; exit 1; }
  sed "s|/usr/bin/|$root/usr/bin/|g" "$root/usr/lib/systemd/system/$unit" >"$work/units/$unit"
done
# A usage error (exit 2) is not restarted, and the state folder is the
# user's alone from its creation on.
for unit in "${units[@]}"; do
  for line in RestartPreventExitStatus=2 StateDirectoryMode=0700; do
    grep -qx "$line" "$work/units/$unit" || { echo "units_test: $unit lacks $line" >&2; exit 1; }
  done
done
# verify only warns about a setting it cannot parse: any word from it fails.
complaints=$(cd "$work/units" && MANPATH=$root/usr/share/man systemd-analyze verify "${units[@]}" 2>&1) ||
  { printf '%s\n' "$complaints" >&2; echo "units_test: verify failed" >&2; exit 1; }
[ -z "$complaints" ] || { printf '%s\n' "$complaints" >&2; echo "units_test: verify complains" >&2; exit 1; }
for unit in "${units[@]}"; do
  status=0
  review=$(systemd-analyze security --offline=yes --root="$root" --threshold="$threshold" \
           "$unit" 2>&1) || status=$?
  printf '%s\n' "$review" | grep -E '✗|Overall exposure|Failed' || true
  [ "$status" -eq 0 ] || { echo "units_test: $unit: exposure above $threshold/10" >&2; exit 1; }
done
echo "units_test: ok"
