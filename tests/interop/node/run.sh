#!/usr/bin/env bash
# The Node interop client, or a skip (77) when node or its packages are not
# installed (scripts/install-node-interop).
#
#   run.sh NODE_MODULES PROTO_FILE
set -uo pipefail
modules=$1
if ! command -v node >/dev/null; then
  echo "SKIP: node is not installed" >&2
  exit 77
fi
for package in @grpc/grpc-js @grpc/proto-loader; do
  if [ ! -f "$modules/$package/package.json" ]; then
    echo "SKIP: $package is not in $modules; run scripts/install-deps --node $(dirname "$modules")" >&2
    exit 77
  fi
done
NODE_PATH=$modules exec node "$(dirname "$0")/interop_client.js" "$2"
