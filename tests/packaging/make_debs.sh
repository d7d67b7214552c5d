#!/usr/bin/env bash
# make_debs.sh <build dir> <out dir>
# Makes the Debian packages of an already built tree into an empty folder.
set -euo pipefail
build=$1 out=$2
rm -rf "$out"
cpack --config "$build/CPackConfig.cmake" -B "$out" >"$out.log" 2>&1 || { cat "$out.log" >&2; exit 1; }
rm -rf "$out/_CPack_Packages"
ls -l "$out"/*.deb
