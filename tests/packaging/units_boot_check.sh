#!/bin/sh
# units_boot_check.sh: run inside the booted root by units_boot_test.sh.
# Drives both units as an administrator would: the simulator's user set with
# systemd-run (tessadon-sim(1)), each unit started and ready, called, sent a
# report, restarted with its state kept, and stopped well within its
# TimeoutStopSec. Says what failed and exits non-zero.
set -eu
fail() { echo "FAIL: $*"; exit 1; }
step() { echo "== $*"; }
echo secret-pw >/root/password
sim=127.0.0.1:50051
listener_port=50052
client() { tessadon --target "$sim" --user admin --password-file /root/password "$@"; }
# Type=notify: start returns once the program said READY=1.
start() {
  systemctl "$1" "$2" && [ "$(systemctl is-active "$2")" = active ] ||
    { systemctl status --no-pager "$2" || true; fail "$2 is not active after $1"; }
}
# Stopping ends within the 5 s the programs give calls in flight, and ends
# cleanly: not by the SIGKILL after TimeoutStopSec.
stop_within_grace() {
  t0=$(date +%s)
  systemctl stop "$1" || fail "systemctl stop $1 failed"
  took=$(( $(date +%s) - t0 ))
  [ "$took" -le 7 ] || fail "$1 took $took s to stop"
  result=$(systemctl show -P Result "$1")
  [ "$result" = success ] || fail "$1 stopped with result $result"
}

step "tessadon-sim: user set with systemd-run, as tessadon-sim(1) shows"
systemd-run --pipe --wait --collect -p DynamicUser=yes -p User=tessadon-sim \
  -p StateDirectory=tessadon-sim -p StateDirectoryMode=0700 \
  /usr/bin/tessadon-sim init --state /var/lib/private/tessadon-sim --user admin \
  --password-stdin </root/password || fail "init through systemd-run failed"

step "tessadon-sim: started, ready, called"
start start tessadon-sim
client get_device_info || fail "get_device_info on the simulator failed"

step "tessadon-listen: started, ready; the simulator posts a report to it"
start start tessadon-listen
client set_managment_server --ip 127.0.0.1 --port "$listener_port" || fail "set_managment_server failed"
client take_snapshot || fail "take_snapshot failed"
store=sqlite:/var/lib/tessadon-listen/reports.db
found=
for _ in $(seq 50); do
  rows=$(tessadon reports --json --store "$store" 2>/dev/null | grep -c . || true)
  [ "${rows:-0}" -gt 0 ] && { found=$rows; break; }
  sleep 0.2
done
[ -n "$found" ] || { journalctl --no-pager -u tessadon-listen -u tessadon-sim | tail -n 20; fail "no report reached the listener"; }

step "restarts keep the state"
start restart tessadon-sim
# The user and the management server are still those set before.
client get_device_info >/dev/null || fail "after a restart the simulator's user is gone"
tessadon-sim status --state /var/lib/private/tessadon-sim | grep -q "$listener_port" ||
  fail "after a restart the simulator forgot its management server"
start restart tessadon-listen
rows=$(tessadon reports --json --store "$store" | grep -c . || true)
[ "${rows:-0}" -ge "$found" ] || fail "after a restart the listener has $rows reports, not $found"

step "stopped within the grace time"
stop_within_grace tessadon-listen
stop_within_grace tessadon-sim
echo "units_boot_check: ok"
