#!/usr/bin/python3
"""Plate reports of a simulated fleet into one receiver's store: SQLite, and
a PostgreSQL server started here. Every report that the cameras made lands
once, and the store's queries find them.

  fleet_reports_test.py FLEET_SCRIPT TESSADON TESSADON_SIM [--loopback]
"""
import json
import os
import subprocess
import sys
import tempfile
import time
import unittest

from fleet_support import Fleet, skip_without_namespaces

FLEET, TESSADON, SIM = sys.argv[1:4]
MODE = sys.argv[4:5]
COUNT = 50
SNAPSHOTS = 2
PG_BIN = "/usr/lib/postgresql/15/bin"


class PostgresServer:
    """A PostgreSQL server of its own in a temporary folder, on a unix socket
    there and no TCP, run as nobody when we are root (initdb refuses root)."""

    def __init__(self, folder):
        self.folder = folder
        self.data = os.path.join(folder, "data")
        self.as_user = []
        if os.geteuid() == 0:
            os.chown(folder, 65534, 65534)
            self.as_user = ["/usr/sbin/runuser", "-u", "nobody", "--"]
        subprocess.run(self.as_user + [PG_BIN + "/initdb", "-D", self.data, "-U", "tessadon",
                                       "-A", "trust", "-E", "UTF8", "--locale=C", "--no-sync"],
                       check=True, capture_output=True, timeout=120)
        subprocess.run(self.as_user + [PG_BIN + "/pg_ctl", "-D", self.data, "-w", "-t", "60",
                                       "-l", os.path.join(folder, "server.log"), "-o",
                                       "-c listen_addresses= -k " + folder, "start"],
                       check=True, capture_output=True, timeout=120)
        subprocess.run([PG_BIN + "/createdb", "-h", folder, "-U", "tessadon", "reports"],
                       check=True, capture_output=True, timeout=60)
        self.store = "postgresql:///reports?host=%s&user=tessadon" % folder

    def stop(self):
        subprocess.run(self.as_user + [PG_BIN + "/pg_ctl", "-D", self.data, "-m", "fast", "-w",
                                       "stop"], capture_output=True, timeout=120)


class FleetReportsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.cameras = Fleet(FLEET, SIM, COUNT, MODE)
        cls.work = cls.cameras.work
        cls.receiver_ip = "10.213.0.1" if cls.cameras.in_namespaces else "127.0.0.1"

    @classmethod
    def tearDownClass(cls):
        cls.cameras.remove()

    def fleet(self, *args):
        run = subprocess.run(
            self.cameras.command(TESSADON, "--targets", self.cameras.targets, "--credentials",
                                 self.cameras.credentials, "--keep-going", "--json", *args),
            capture_output=True, text=True, timeout=300)
        self.assertEqual(run.returncode, 0, run.stdout + run.stderr)

    def receive(self, name, store):
        """Points the fleet at a new receiver storing into `store`, has every
        camera take SNAPSHOTS snapshots and returns the exported reports once
        all have arrived."""
        out = os.path.join(self.work, name)
        ready = os.path.join(self.work, name + ".ready")
        log_path = os.path.join(self.work, name + ".log")
        log = open(log_path, "w")
        receiver = subprocess.Popen(
            self.cameras.command(TESSADON, "listen", "--listen", self.receiver_ip + ":0",
                                 "--ready-file", ready, "--out", out, "--store", store),
            stdout=subprocess.DEVNULL, stderr=log)
        try:
            for _ in range(300):
                if os.path.exists(ready) and os.path.getsize(ready) > 0:
                    break
                if receiver.poll() is not None:
                    self.fail("the receiver ended: " + open(log_path).read())
                time.sleep(0.05)
            with open(ready) as f:
                port = f.read().strip().rsplit(":", 1)[1]
            self.fleet("set_managment_server", "--ip", self.receiver_ip, "--port", port)
            for _ in range(SNAPSHOTS):
                self.fleet("take_snapshot")
            expected = COUNT * SNAPSHOTS
            deadline = time.monotonic() + 120
            while True:
                export = subprocess.run([TESSADON, "reports", "export", "--store", store],
                                        capture_output=True, text=True, timeout=60)
                self.assertEqual(export.returncode, 0, export.stderr)
                lines = [json.loads(line) for line in export.stdout.splitlines()]
                if len(lines) >= expected or time.monotonic() > deadline:
                    break
                time.sleep(0.5)
            # The cameras stop posting to it before it goes.
            self.fleet("dis_connect", "--ip", self.receiver_ip, "--port", port)
            return lines
        finally:
            receiver.terminate()
            receiver.wait(timeout=60)
            log.close()

    def check_reports(self, lines, store):
        self.assertEqual(len(lines), COUNT * SNAPSHOTS)
        self.assertEqual(len({line["sha256"] for line in lines}), COUNT * SNAPSHOTS)
        if self.receiver_ip != "127.0.0.1":
            # Every camera's reports, each from its own address.
            hosts = {line["peer"].rsplit(":", 1)[0] for line in lines}
            self.assertEqual(len(hosts), COUNT, sorted(hosts)[:5])
        plate = lines[0]["plateinfos"][0]["plateno"]
        found = subprocess.run([TESSADON, "reports", "--store", store, "--plate", plate, "--json"],
                               capture_output=True, text=True, timeout=60)
        self.assertEqual(found.returncode, 0, found.stderr)
        matches = [json.loads(line) for line in found.stdout.splitlines()]
        self.assertTrue(matches)
        self.assertTrue(all(m["plateno"] == plate for m in matches), matches[:3])

    def test_the_reports_of_every_camera_land_in_sqlite(self):
        store = "sqlite:" + os.path.join(self.work, "sqlite", "reports.db")
        self.check_reports(self.receive("sqlite", store), store)

    @unittest.skipUnless(os.path.exists(PG_BIN + "/initdb"), "PostgreSQL 15 is not installed")
    def test_the_reports_of_every_camera_land_in_postgresql(self):
        folder = tempfile.mkdtemp(prefix="pg-", dir=self.work)
        server = PostgresServer(folder)
        try:
            self.check_reports(self.receive("postgres", server.store), server.store)
        finally:
            server.stop()


if __name__ == "__main__":
    skip_without_namespaces(MODE)
    unittest.main(argv=sys.argv[:1], verbosity=2)
