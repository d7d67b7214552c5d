#!/usr/bin/env bash
# install_test.sh <build dir> <folder of .debs> <source dir> <lib dir, e.g. lib/x86_64-linux-gnu>
# Installs the packages with dpkg into a fresh root that has a dpkg database
# of its own (the host's is never touched), then checks that each file is in
# the package it belongs to and that nothing `cmake --install` installs is
# missing, builds the consumer project against the root with CMake and with
# pkg-config, and runs the tools from it.
set -euo pipefail
build=$(realpath "$1") debs=$(realpath "$2") source=$(realpath "$3") libdir_name=$4
version=$(sed -n 's/^set(CPACK_PACKAGE_VERSION "\(.*\)")$/\1/p' "$build/CPackConfig.cmake")
work=$(mktemp -d "${TMPDIR:-/tmp}/tessadon-debs-XXXXXX")
trap 'rm -rf "$work"' EXIT
fail() { echo "install_test: $*" >&2; exit 1; }

root=$work/root
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates" "$root/var/log"
touch "$root/var/lib/dpkg/status" "$root/var/lib/dpkg/available"
# The root holds only these packages: their dependencies are the host's.
dpkg --root="$root" --log="$work/dpkg.log" --force-depends --force-script-chrootless \
  --install "$debs"/*.deb >"$work/dpkg.out" 2>&1 || { cat "$work/dpkg.out" >&2; fail "dpkg failed"; }

# Where each file belongs.
owner_of() {
  case $1 in
    ./usr/share/doc/*) local rest=${1#./usr/share/doc/}; echo "${rest%%/*}" ;;
    ./usr/share/lintian/overrides/*) echo "${1##*/}" ;;
    ./usr/lib/*/libtessadon_api_lib.so.*) echo libtessadon-api1 ;;
    ./usr/bin/* | ./usr/share/man/* | ./usr/lib/systemd/* | ./usr/share/bash-completion/*)
      echo tessadon-tools ;;
    *) echo libtessadon-api-dev ;;
  esac
}
for deb in "$debs"/*.deb; do
  package=$(dpkg-deb -f "$deb" Package)
  status=$(dpkg-query --root="$root" -W -f='${Status}' "$package")
  [ "$status" = "install ok installed" ] || fail "$package: $status"
  while read -r path; do
    [ "$(owner_of "$path")" = "$package" ] || fail "$path is in $package, not $(owner_of "$path")"
  done < <(dpkg-deb --fsys-tarfile "$deb" | tar t | grep -v '/$')
done

# Everything a plain install puts under the prefix is in some package.
DESTDIR=$work/plain cmake --install "$build" --prefix /usr >/dev/null
(cd "$work/plain" && find . ! -type d | sort) >"$work/plain.txt"
(cd "$root" && find ./usr ! -type d | sort) >"$work/packaged.txt"
missing=$(comm -23 "$work/plain.txt" "$work/packaged.txt")
[ -z "$missing" ] || fail "installed by cmake --install but in no package: $missing"

for package in libtessadon-api-dev tessadon-tools; do
  [ ! -e "$debs/${package}_${version}_"*.deb ] && continue
  depends=$(dpkg-query --root="$root" -W -f='${Depends}' "$package")
  [[ $depends == *"libtessadon-api1 (= $version)"* ]] || fail "$package depends on: $depends"
done
depends=$(dpkg-query --root="$root" -W -f='${Depends}' libtessadon-api1)
[[ $depends == *libgrpc++* && $depends == *libprotobuf-lite* ]] ||
  fail "libtessadon-api1's Depends lack what dpkg-shlibdeps finds: $depends"
libdir=$root/usr/$libdir_name
soname=$(objdump -p "$libdir/libtessadon_api_lib.so.$version" | awk '$1 == "SONAME" {print $2}')
[ "$soname" = libtessadon_api_lib.so.1 ] || fail "SONAME is '$soname'"

# The consumer, through find_package() and through pkg-config.
cmake -S "$source/tests/consumer/project" -B "$work/consumer" -G Ninja \
  -DCMAKE_BUILD_TYPE=Release -DCMAKE_PREFIX_PATH="$root/usr" \
  -DCMAKE_FIND_PACKAGE_NO_PACKAGE_REGISTRY=ON >"$work/consumer.log" 2>&1 ||
  { cat "$work/consumer.log" >&2; fail "the consumer does not configure"; }
found=$(sed -n 's/^tessadon_api_DIR:PATH=//p' "$work/consumer/CMakeCache.txt")
[[ $found == "$root/"* ]] || fail "the consumer found tessadon_api in $found"
cmake --build "$work/consumer" >>"$work/consumer.log" 2>&1 ||
  { cat "$work/consumer.log" >&2; fail "the consumer does not build"; }
LD_LIBRARY_PATH=$libdir "$work/consumer/consumer"
sh "$source/tests/consumer/build_with_pkg_config.sh" "$root/usr" \
  "$source/tests/consumer/project/consumer.cpp" "$work/pkg_config"

if [ -e "$root/usr/bin/tessadon" ]; then
  for tool in tessadon tessadon-sim; do
    said=$(LD_LIBRARY_PATH=$libdir "$root/usr/bin/$tool" --version)
    [ "$said" = "$tool $version" ] || fail "$tool --version says '$said'"
    echo "$said"
  done
fi
echo "install_test: ok"
