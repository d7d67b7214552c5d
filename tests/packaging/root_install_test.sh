#!/usr/bin/env bash
# root_install_test.sh <folder of .debs> <source dir> <cache dir> [armhf build dir]
# Installs the packages with apt into a copy of the minimal Debian 12 root
# (fresh_root.sh), so that nothing but their Depends stands behind them,
# then builds and runs the consumer there with CMake and with pkg-config and
# runs the tools. With an armhf build at hand, its library and -dev packages
# are installed beside the amd64 ones, which must all stay installed.
# Exits 77 (skipped) when there is no such root.
set -euo pipefail
debs=$(realpath "$1") source=$(realpath "$2") cache=$(realpath -m "$3") armhf=${4:-}
here=$(dirname "$(realpath "$0")")
# shellcheck source=root_lib.sh
. "$here/root_lib.sh"
skip_unless_root_ready "$cache"
version=$(dpkg-deb -f "$(ls "$debs"/libtessadon-api1_*.deb)" Version)
arch=$(dpkg-deb -f "$(ls "$debs"/libtessadon-api1_*.deb)" Architecture)
work=$(mktemp -d "${TMPDIR:-/tmp}/tessadon-root-XXXXXX")
trap 'rm -rf "$work"' EXIT
fail() { echo "root_install_test: $*" >&2; exit 1; }
started=$SECONDS
root=$work/root
log=$work/apt.log
copy_root "$cache" "$root"

mkdir "$root/debs"
cp "$debs"/*.deb "$root/debs/"
inside() { local f; for f in "$@"; do echo "${f#"$root"}"; done; }
# shellcheck disable=SC2046
apt_install "$root" "$log" $(inside "$root"/debs/*.deb) || { tail -n 30 "$log" >&2; fail "apt-get install failed"; }
keep_downloads "$cache" "$root"
# Nothing of gRPC's or Protocol Buffers' beyond what the Depends brought.
for package in libtessadon-api1 libtessadon-api-dev tessadon-tools; do
  status=$(in_root "$root" dpkg-query -W -f='${Status}' "$package:$arch" 2>&1) || true
  [ "$status" = "install ok installed" ] || fail "$package: $status"
done

# The consumer, through find_package() and through pkg-config, with the
# root's own compiler, cmake and pkg-config.
cp -a "$source/tests/consumer" "$root/consumer"
in_root "$root" cmake -S /consumer/project -B /consumer/build -DCMAKE_BUILD_TYPE=Release \
  >"$work/consumer.log" 2>&1 || { cat "$work/consumer.log" >&2; fail "the consumer does not configure"; }
found=$(sed -n 's/^tessadon_api_DIR:PATH=//p' "$root/consumer/build/CMakeCache.txt")
[[ $found == /usr/lib/*/cmake/tessadon_api ]] || fail "the consumer found tessadon_api in $found"
in_root "$root" cmake --build /consumer/build >>"$work/consumer.log" 2>&1 ||
  { cat "$work/consumer.log" >&2; fail "the consumer does not build"; }
in_root "$root" /consumer/build/consumer || fail "the consumer built with CMake fails"
in_root "$root" sh /consumer/build_with_pkg_config.sh /usr /consumer/project/consumer.cpp \
  /consumer/pkg_config || fail "the consumer built with pkg-config fails"

for tool in tessadon tessadon-sim; do
  said=$(in_root "$root" "$tool" --version) || fail "$tool --version failed"
  [ "$said" = "$tool $version" ] || fail "$tool --version says '$said'"
  echo "$said"
done
echo "root_install_test: $arch packages installed and used in $((SECONDS - started)) s"

if [ -z "$armhf" ] || [ ! -e "$armhf/CPackConfig.cmake" ] || [ ! -e "$armhf/libtessadon_api_lib.so" ]; then
  echo "root_install_test: no armhf build at hand (scripts/test-armhf makes one): no co-installation"
  exit 0
fi
bash "$here/make_debs.sh" "$armhf" "$work/armhf" >/dev/null
in_root "$root" dpkg --print-foreign-architectures | grep -qx armhf || fail "armhf is not added in the root"
mkdir "$root/debs-armhf"
cp "$work/armhf"/libtessadon-api1_*_armhf.deb "$work/armhf"/libtessadon-api-dev_*_armhf.deb \
  "$root/debs-armhf/"
# shellcheck disable=SC2046
apt_install "$root" "$log" $(inside "$root"/debs-armhf/*.deb) ||
  { tail -n 30 "$log" >&2; fail "the armhf packages do not install beside the $arch ones"; }
keep_downloads "$cache" "$root"
for package in libtessadon-api1:$arch libtessadon-api-dev:$arch tessadon-tools:$arch \
               libtessadon-api1:armhf libtessadon-api-dev:armhf; do
  status=$(in_root "$root" dpkg-query -W -f='${Status}' "$package" 2>&1) || true
  [ "$status" = "install ok installed" ] || fail "after the armhf install, $package: $status"
done
echo "root_install_test: armhf library and -dev installed beside $arch; $((SECONDS - started)) s in all"
