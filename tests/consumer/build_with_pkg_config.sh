#!/bin/sh
# build_with_pkg_config.sh <prefix> <consumer.cpp> <work dir>
# Compiles the consumer with nothing but what pkg-config says, then runs it;
# checks the schema files pkg-config names.
set -eu
prefix=$1 source=$2 work=$3
pcdir=$(dirname "$(find "$prefix" -name tessadon_api.pc | head -n 1)")
[ -n "$pcdir" ] || { echo "no tessadon_api.pc under $prefix" >&2; exit 1; }
rm -rf "$work" && mkdir -p "$work"
export PKG_CONFIG_PATH="$pcdir"
# shellcheck disable=SC2046,SC2086
c++ -std=c++17 -Wall -Wextra ${CXXFLAGS:-} -o "$work/consumer" "$source" $(pkg-config --cflags --libs tessadon_api)
proto=$(pkg-config --variable=proto tessadon_api)
[ "$(dirname "$proto")" = "$(pkg-config --variable=protodir tessadon_api)" ] ||
  { echo "proto $proto is not in protodir" >&2; exit 1; }
"${CMAKE:-cmake}" -DPROTOC="${PROTOC:-$(command -v protoc)}" -DPROTO="$proto" \
  -DPROTOSET="$(pkg-config --variable=protoset tessadon_api)" \
  -P "$(dirname "$0")/check_schema_files.cmake"
LD_LIBRARY_PATH="$(pkg-config --variable=libdir tessadon_api)" "$work/consumer"
