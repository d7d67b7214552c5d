#!/usr/bin/env bash
# run_examples.sh BUILD_DIR TESSADON
# Runs the examples built outside the tree (tests/consumer/CMakeLists.txt):
# the device client against the simulator (under with_simulator.sh, which
# sets TESSADON_*), the report receiver with a report posted by tessadon.
set -uo pipefail
build=$1 tool=$2

"$build/plate_report_roundtrip" >/dev/null || { echo "run_examples: roundtrip failed" >&2; exit 1; }

out=$("$build/device_client/device_client" "$TESSADON_TARGET" "$TESSADON_USER" \
  "$TESSADON_PASSWORD_FILE" "$0") || { echo "run_examples: device_client failed" >&2; exit 1; }
grep -q "^device tessadon-sim" <<<"$out" && grep -q "(100%)$" <<<"$out" ||
  { echo "run_examples: device_client said: $out" >&2; exit 1; }

log=$(mktemp) || exit 1
trap 'rm -f "$log"; [ -n "${pid-}" ] && kill "$pid" 2>/dev/null' EXIT
"$build/report_receiver/report_receiver" 127.0.0.1:0 1 >"$log" &
pid=$!
port=
for _ in $(seq 100); do
  port=$(sed -n 's/^listening on port //p' "$log")
  [ -n "$port" ] && break
  sleep 0.1
done
[ -n "$port" ] || { echo "run_examples: the receiver did not start" >&2; exit 1; }
"$tool" --target "127.0.0.1:$port" call post_plate_info -d \
  '{"imagebuffer":"AP8=","plateinfos":[{"plateno":"AB123CD","platenobytes":"","platecolorname":"blue","xmin":1,
    "ymin":1,"xmax":2,"ymax":2,"confidence":0.9,"direction":0,"seq":1}]}' >/dev/null ||
  { echo "run_examples: post_plate_info failed" >&2; exit 1; }
for _ in $(seq 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
wait "$pid" || { echo "run_examples: the receiver failed" >&2; exit 1; }
pid=
grep -q "plate AB123CD" "$log" || { echo "run_examples: receiver said: $(cat "$log")" >&2; exit 1; }
echo "examples: ok"
