#!/bin/sh
# build_with_pkg_config.sh <prefix> <consumer.cpp> <work dir>
# Compiles the consumer with nothing but what pkg-config says, then runs it.
set -eu
prefix=$1 source=$2 work=$3
pcdir=$(dirname "$(find "$prefix" -name tessadon_api.pc | head -n 1)")
[ -n "$pcdir" ] || { echo "no tessadon_api.pc under $prefix" >&2; exit 1; }
rm -rf "$work" && mkdir -p "$work"
export PKG_CONFIG_PATH="$pcdir"
# shellcheck disable=SC2046,SC2086
c++ -std=c++17 -Wall -Wextra ${CXXFLAGS:-} -o "$work/consumer" "$source" $(pkg-config --cflags --libs tessadon_api)
LD_LIBRARY_PATH="$(pkg-config --variable=libdir tessadon_api)" "$work/consumer"
