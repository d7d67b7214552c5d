#!/usr/bin/env bash
# fresh_root.sh <cache dir>
# Makes, once, a minimal Debian 12 root (debootstrap --variant=minbase) in
# <cache dir>/base with only what a user adds to build against the packages
# and to boot their units: a compiler, cmake, pkgconf, and systemd as init
# with the D-Bus daemon it recommends (systemd-run --wait needs it).
# The armhf architecture is added and its package lists fetched, for the
# co-installation. Later runs reuse the root; the downloaded packages are kept
# in <cache dir>/archives. Exits 77 (skipped) when this machine cannot make
# the root, saying why.
set -euo pipefail
cache=$(realpath -m "$1")
base=$cache/base
skip() { echo "fresh_root: skipped: $*"; exit 77; }

[ -e "$base/.ready" ] && { echo "fresh_root: reusing $base"; exit 0; }
[ "$(id -u)" -eq 0 ] || skip "not root: debootstrap and chroot need root"
command -v debootstrap >/dev/null || skip "no debootstrap (scripts/install-deps installs it)"
command -v chroot >/dev/null || skip "no chroot"
mkdir -p "$cache/archives"
exec 9>"$cache/lock"
flock 9
[ -e "$base/.ready" ] && { echo "fresh_root: reusing $base"; exit 0; }

started=$SECONDS
partial=$base.partial
rm -rf "$partial"
log=$cache/debootstrap.log
# Debian's own mirror, debootstrap's default.
timeout 900 debootstrap --variant=minbase bookworm "$partial" >"$log" 2>&1 ||
  { tail -n 5 "$log"; rm -rf "$partial"; skip "debootstrap failed (no network to Debian's mirror?)"; }

in_root() { chroot "$partial" env DEBIAN_FRONTEND=noninteractive LC_ALL=C "$@"; }
install_log=$cache/install.log
{
  in_root dpkg --add-architecture armhf &&
  in_root apt-get update -q &&
  in_root apt-get install -y -q --no-install-recommends \
    build-essential cmake pkgconf systemd systemd-sysv dbus &&
  in_root apt-get clean
} >"$install_log" 2>&1 ||
  { tail -n 20 "$install_log" >&2; echo "fresh_root: installing the build tools failed" >&2; exit 1; }
mv "$partial" "$base"
touch "$base/.ready"
echo "fresh_root: made $base in $((SECONDS - started)) s ($(du -sh "$base" | cut -f1))"
