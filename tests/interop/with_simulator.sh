#!/usr/bin/env bash
# Runs a client program against a fresh tessadon-sim on a free loopback port:
#
#   with_simulator.sh SIM -- PROGRAM [ARGS...]
#
# The program finds the device at $TESSADON_TARGET, its state folder in
# $TESSADON_STATE, the simulator in $TESSADON_SIM, and the user in
# $TESSADON_USER with the password in the file $TESSADON_PASSWORD_FILE. The
# simulator posts a plate report every second once a management server is
# set. The exit code is the program's (77 is a skip); the simulator must
# also stop cleanly on SIGTERM.
set -uo pipefail

if [ $# -lt 3 ] || [ "$2" != "--" ]; then
  echo "usage: with_simulator.sh SIM -- PROGRAM [ARGS...]" >&2
  exit 2
fi
sim=$1
shift 2

work=$(mktemp -d "${TMPDIR:-/tmp}/tessadon-interop-XXXXXX") || exit 1
sim_pid=
cleanup() {
  if [ -n "$sim_pid" ]; then kill -KILL "$sim_pid" 2>/dev/null; wait "$sim_pid" 2>/dev/null; fi
  rm -rf "$work"
}
trap cleanup EXIT
umask 077

fail() {
  echo "with_simulator: $*" >&2
  [ -s "$work/sim.log" ] && { echo "--- simulator log (last lines):" >&2; tail -n 30 "$work/sim.log" >&2; }
  exit 1
}

od -An -N12 -tx1 /dev/urandom | tr -d ' \n' >"$work/password"
echo >>"$work/password"
"$sim" init --state "$work/state" --user interop --password-stdin --iterations 1000 \
  <"$work/password" >/dev/null 2>"$work/sim.log" || fail "tessadon-sim init failed"

"$sim" serve --state "$work/state" --listen 127.0.0.1:0 --ready-file "$work/ready" \
  --report-every 1 --log-level warn 2>>"$work/sim.log" &
sim_pid=$!
# Sanitizer builds start slowly on two cores.
for _ in $(seq 600); do
  [ -s "$work/ready" ] && break
  kill -0 "$sim_pid" 2>/dev/null || { sim_pid=; fail "tessadon-sim serve ended before it was ready"; }
  sleep 0.1
done
[ -s "$work/ready" ] || fail "tessadon-sim serve announced no address within a minute"

TESSADON_TARGET=$(cat "$work/ready") TESSADON_STATE="$work/state" TESSADON_SIM="$sim" \
  TESSADON_USER=interop TESSADON_PASSWORD_FILE="$work/password" "$@"
code=$?

kill -TERM "$sim_pid"
wait "$sim_pid"
sim_code=$?
sim_pid=
if [ "$code" -ne 0 ] && [ "$code" -ne 77 ]; then fail "the client failed (exit $code)"; fi
[ "$sim_code" -eq 0 ] || fail "tessadon-sim did not stop cleanly (exit $sim_code)"
exit "$code"
