#!/usr/bin/python3
"""One command across a simulated fleet: the summary table and JSON, the
exit code, the stop after failures, and a rolling upgrade's brake.

  fleet_command_test.py FLEET_SCRIPT TESSADON TESSADON_SIM [--loopback]
"""
import hashlib
import json
import os
import shutil
import subprocess
import sys
import time
import unittest

from fleet_support import Fleet, skip_without_namespaces

FLEET, TESSADON, SIM = sys.argv[1:4]
MODE = sys.argv[4:5]
UNAVAILABLE = 64 + 14
PERMISSION_DENIED = 64 + 7
COUNT = 20


class FleetCommandTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.fleet = Fleet(FLEET, SIM, COUNT, MODE + [
            "--fault", "3=get_device_info=UNAVAILABLE",
            "--fault", "11=get_device_info=PERMISSION_DENIED",
            "--fault", "2=upgrade=UNAVAILABLE",
            "--fault", "4=upgrade=UNAVAILABLE"])
        cls.work = cls.fleet.work
        cls.credentials = cls.fleet.credentials

    @classmethod
    def tearDownClass(cls):
        cls.fleet.remove()

    def run_fleet(self, *args):
        return subprocess.run(
            self.fleet.command(TESSADON, "--targets", self.fleet.targets, *args),
            capture_output=True, text=True, timeout=120)

    def rows(self, stdout):
        return [json.loads(line) for line in stdout.splitlines()]

    def test_every_target_is_reported_and_the_first_failure_sets_the_exit_code(self):
        run = self.run_fleet("--keep-going", "--json", "get_device_info")
        self.assertEqual(run.returncode, UNAVAILABLE, run.stderr)
        rows = self.rows(run.stdout)
        self.assertEqual([r["name"] for r in rows], ["cam-%03d" % i for i in range(1, COUNT + 1)])
        failed = {r["name"]: r["exit_code"] for r in rows if r["outcome"] == "failed"}
        self.assertEqual(failed, {"cam-003": UNAVAILABLE, "cam-011": PERMISSION_DENIED})
        for row in rows:
            if row["outcome"] == "ok":
                # Each row holds the reply of its own camera.
                self.assertEqual(row["output"]["devicename"], row["name"])
        self.assertIn("injected fault", rows[2]["message"])

        table = self.run_fleet("--keep-going", "get_device_info")
        self.assertEqual(table.returncode, UNAVAILABLE)
        lines = table.stdout.splitlines()
        self.assertEqual(lines[0].split()[:4], ["NAME", "ADDRESS", "OUTCOME", "TIME"])
        self.assertRegex(lines[3], r"^cam-003 .* failed .*UNAVAILABLE: injected fault")
        self.assertRegex(lines[11], r"^cam-011 .* failed .*PERMISSION_DENIED")
        self.assertEqual(lines[-1], "20 targets: 18 ok, 2 failed, 0 not run")

    def test_without_keep_going_no_target_starts_after_the_first_failure(self):
        run = self.run_fleet("--parallel", "1", "--json", "get_device_info")
        self.assertEqual(run.returncode, UNAVAILABLE, run.stderr)
        outcomes = [r["outcome"] for r in self.rows(run.stdout)]
        self.assertEqual(outcomes, ["ok", "ok", "failed"] + ["not run"] * (COUNT - 3))

    def test_a_rolling_upgrade_stops_once_max_failures_targets_failed(self):
        firmware = os.path.join(self.work, "firmware.bin")
        with open(firmware, "wb") as f:
            f.write(os.urandom(300 * 1024))
        with open(firmware, "rb") as f:
            digest = hashlib.sha256(f.read()).hexdigest()
        run = self.run_fleet("--credentials", self.credentials, "--parallel", "1",
                             "--max-failures", "2", "--json",
                             "upgrade", "--chunk-size", "128KiB", firmware)
        self.assertEqual(run.returncode, UNAVAILABLE, run.stderr)
        rows = self.rows(run.stdout)
        self.assertEqual([r["outcome"] for r in rows],
                         ["ok", "failed", "ok", "failed"] + ["not run"] * (COUNT - 4))
        for row in (rows[0], rows[2]):
            self.assertEqual(row["output"]["sha256"], digest)
            self.assertEqual(row["output"]["bytes"], 300 * 1024)
            self.assertEqual(row["output"]["chunks"], 3)

    def test_a_large_upload_ends_when_it_is_done(self):
        # When its last connection goes after a large transfer over a real
        # link (not loopback), gRPC's own shutdown can wait 10 s for it. The
        # tool must not: two uploads of 2 MiB together stay well below that.
        firmware = os.path.join(self.work, "large.bin")
        with open(firmware, "wb") as f:
            f.write(os.urandom(2 << 20))
        address = open(self.fleet.targets).readline().split()[0]
        for attempt in range(2):
            start = time.monotonic()
            run = subprocess.run(
                self.fleet.command(TESSADON, "--target", address, "--user", "admin",
                                   "--password-file", os.path.join(self.fleet.dir, "password"),
                                   "upgrade", firmware, "--name", "large-%d.bin" % attempt),
                capture_output=True, text=True, timeout=120)
            elapsed = time.monotonic() - start
            self.assertEqual(run.returncode, 0, run.stderr)
            self.assertLess(elapsed, 8, "upload %d took %.1f s" % (attempt, elapsed))

    def test_a_credentials_file_others_may_read_is_refused(self):
        loose = os.path.join(self.work, "loose")
        shutil.copy(self.credentials, loose)
        os.chmod(loose, 0o644)
        run = self.run_fleet("--credentials", loose, "get_device_info")
        self.assertEqual(run.returncode, 1)
        self.assertIn("chmod 600", run.stderr)
        self.assertEqual(run.stdout, "")


if __name__ == "__main__":
    skip_without_namespaces(MODE)
    unittest.main(argv=sys.argv[:1], verbosity=2)
