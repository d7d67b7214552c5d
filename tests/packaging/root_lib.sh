# Sourced by the tests that work in a copy of the root fresh_root.sh made.
# Each test copies the cached root, so tests never change it or each other.

# skip_unless_root_ready <cache dir>: exits 77 when there is no root to copy,
# or no mount namespace to use it in.
skip_unless_root_ready() {
  [ "$(id -u)" -eq 0 ] || { echo "$0: skipped: not root: chroot needs root"; exit 77; }
  [ -e "$1/base/.ready" ] ||
    { echo "$0: skipped: no fresh root in $1 (packaging.fresh_root says why)"; exit 77; }
  # in_root needs a mount namespace of its own; a chroot whose / is no mount
  # point, or an unprivileged container, cannot make one.
  local why
  why=$(unshare --mount --fork true 2>&1) ||
    { echo "$0: skipped: cannot make a mount namespace here: ${why:-unshare failed}"; exit 77; }
}

# copy_root <cache dir> <new root>: the cached root, with the packages
# downloaded before.
copy_root() {
  cp -a "$1/base" "$2"
  (flock 9; cp -a "$1/archives/." "$2/var/cache/apt/archives/") 9>"$1/lock"
}

# keep_downloads <cache dir> <root>: keeps what apt downloaded for next time.
keep_downloads() {
  (flock 9; cp -an "$2/var/cache/apt/archives/"*.deb "$1/archives/" 2>/dev/null || true) 9>"$1/lock"
}

# in_root <root> <command...>: with /proc of its own mount namespace, which
# ends with the command (protoc finds its include folder through it).
in_root() {
  local root=$1; shift
  unshare --mount --fork sh -c 'mount -t proc proc "$0/proc" && exec chroot "$0" "$@"' "$root" \
    env DEBIAN_FRONTEND=noninteractive LC_ALL=C PATH=/usr/sbin:/usr/bin:/sbin:/bin "$@"
}

# apt_install <root> <log> <.deb paths inside the root...>: the packages and
# their Depends, no Recommends. A failure may be package lists gone stale on
# the mirror: they are fetched again once.
apt_install() {
  local root=$1 log=$2; shift 2
  in_root "$root" apt-get install -y -q --no-install-recommends "$@" >>"$log" 2>&1 && return 0
  in_root "$root" apt-get update -q >>"$log" 2>&1 &&
    in_root "$root" apt-get install -y -q --no-install-recommends "$@" >>"$log" 2>&1
}
