#!/usr/bin/env bash
# units_boot_test.sh <folder of .debs> <cache dir>
# Installs the packages into a copy of the minimal Debian 12 root
# (fresh_root.sh), boots it with systemd-nspawn on a network of its own, and
# has units_boot_check.sh drive both units there as a service at the end of
# the boot; the root powers off after it. Exits 77 (skipped) when there is no
# root or the root does not boot here, saying why.
set -euo pipefail
debs=$(realpath "$1") cache=$(realpath -m "$2")
here=$(dirname "$(realpath "$0")")
# shellcheck source=root_lib.sh
. "$here/root_lib.sh"
skip_unless_root_ready "$cache"
command -v systemd-nspawn >/dev/null ||
  { echo "units_boot_test: skipped: no systemd-nspawn (package systemd-container)"; exit 77; }
work=$(mktemp -d "${TMPDIR:-/tmp}/tessadon-boot-XXXXXX")
trap 'rm -rf "$work"' EXIT
fail() { echo "units_boot_test: $*" >&2; exit 1; }
started=$SECONDS
root=$work/root
copy_root "$cache" "$root"
mkdir "$root/debs"
cp "$debs"/*.deb "$root/debs/"
debs_inside=()
for deb in "$root"/debs/*.deb; do debs_inside+=("${deb#"$root"}"); done
apt_install "$root" "$work/apt.log" "${debs_inside[@]}" ||
  { tail -n 30 "$work/apt.log" >&2; fail "apt-get install failed"; }
keep_downloads "$cache" "$root"

# The check runs once the boot is done; "started" tells a root that did not
# boot from a check that hung.
cp "$here/units_boot_check.sh" "$root/root/check.sh"
mkdir "$root/results"
cat >"$root/etc/systemd/system/tessadon-check.service" <<'EOF'
[Unit]
After=multi-user.target
[Service]
Type=oneshot
ExecStartPre=/bin/touch /results/started
ExecStart=/bin/sh -c '/bin/sh /root/check.sh >/results/log 2>&1'
ExecStopPost=/bin/sh -c 'echo $EXIT_STATUS >/results/status; systemctl --no-block poweroff'
[Install]
WantedBy=multi-user.target
EOF
ln -s /etc/systemd/system/tessadon-check.service \
  "$root/etc/systemd/system/multi-user.target.wants/tessadon-check.service"

# Without systemd as this machine's init there is no manager to register the
# container with or to make it a unit of its own.
nspawn_flags=()
[ -d /run/systemd/system ] || nspawn_flags=(--register=no --keep-unit)
status=0
timeout 240 systemd-nspawn --quiet --boot --directory="$root" --private-network \
  "${nspawn_flags[@]}" </dev/null >"$work/boot.log" 2>&1 || status=$?
if [ ! -e "$root/results/started" ]; then
  tail -n 15 "$work/boot.log"
  echo "units_boot_test: skipped: the root did not boot under systemd-nspawn here (exit $status)"
  exit 77
fi
cat "$root/results/log" 2>/dev/null || true
[ -e "$root/results/status" ] || { tail -n 30 "$work/boot.log" >&2; fail "the check did not end within 240 s"; }
[ "$(cat "$root/results/status")" = 0 ] || fail "the check failed (exit status $(cat "$root/results/status"))"
echo "units_boot_test: ok in $((SECONDS - started)) s"
