"""Both servers' --metrics endpoints under known traffic: logins of which
some fail, reports of which some are over --max-plates, a repeat, a plate
report delivered after failed posts, an upload. Each scrape is read with
prometheus_client's parser and its counts checked against the traffic and
against `tessadon-sim status`.

    metrics_scrape_test.py TESSADON TESSADON_SIM
"""
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.error
import urllib.request

SKIPPED = 77  # SKIP_RETURN_CODE in CMakeLists.txt
TESSADON = TESSADON_SIM = None
PASSWORD = "metrics-Pass 1"


class Server:
    """A server started with --metrics 127.0.0.1:0; its addresses from the
    "metrics on" and "listening on" lines of its stderr."""

    def __init__(self, argv):
        self.process = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                        stderr=subprocess.PIPE, text=True)
        self.lines = []
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        self.metrics = self.address = None
        deadline = time.monotonic() + 60
        while self.address is None and time.monotonic() < deadline:
            for line in list(self.lines):
                if line.startswith("metrics on "):
                    self.metrics = line.split()[2]
                if line.startswith("listening on "):
                    self.address = line.split()[2].rstrip(",")
            if self.process.poll() is not None:
                break
            time.sleep(0.02)
        if self.address is None or self.metrics is None:
            self.stop()
            raise RuntimeError("%s did not start: %s" % (argv[0], "\n".join(self.lines)))

    def _read(self):
        for line in self.process.stderr:
            self.lines.append(line.rstrip("\n"))

    def scrape(self):
        with urllib.request.urlopen("http://%s/metrics" % self.metrics, timeout=10) as reply:
            return reply.headers.get("Content-Type"), reply.read().decode()

    def samples(self):
        """{(name, ((label, value), ...)): value} of one scrape."""
        from prometheus_client.parser import text_string_to_metric_families
        found = {}
        for family in text_string_to_metric_families(self.scrape()[1]):
            for s in family.samples:
                found[(s.name, tuple(sorted(s.labels.items())))] = s.value
        return found

    def value(self, name, **labels):
        return self.samples().get((name, tuple(sorted(labels.items()))))

    def wait_for(self, name, want, **labels):
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            if self.value(name, **labels) == want:
                return
            time.sleep(0.05)
        raise AssertionError("%s%s never became %s (last %s)" %
                             (name, labels, want, self.value(name, **labels)))

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.reader.join(timeout=10)
        self.process.stderr.close()


def free_closed_port():
    """A loopback port nothing listens on (bound, then let go)."""
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def report(plates):
    return json.dumps({"imagebuffer": "", "plateinfos": [
        {"plateno": p, "platenobytes": "", "platecolorname": "blue", "xmin": 1, "ymin": 2,
         "xmax": 3, "ymax": 4, "confidence": 0.5} for p in plates]})


class MetricsScrape(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="metrics-test-")
        self.addCleanup(shutil.rmtree, self.work, True)
        self.good = os.path.join(self.work, "good")
        self.bad = os.path.join(self.work, "bad")
        with open(self.good, "w") as f:
            f.write(PASSWORD + "\n")
        with open(self.bad, "w") as f:
            f.write("not-the-password\n")
        self.state = os.path.join(self.work, "state")
        subprocess.run([TESSADON_SIM, "init", "--state", self.state, "--user", "op",
                        "--password-file", self.good, "--iterations", "1000"], check=True,
                       capture_output=True, timeout=60)

    def start(self, argv):
        server = Server(argv)
        self.addCleanup(server.stop)
        return server

    def cli(self, *args, password=None, want=0):
        login = ["--user", "op", "--password-file", password] if password else []
        run = subprocess.run([TESSADON] + login + list(args), capture_output=True, text=True,
                             timeout=60)
        self.assertEqual(run.returncode, want, " ".join(args) + ": " + run.stdout + run.stderr)

    def status_counts(self):
        run = subprocess.run([TESSADON_SIM, "status", "--state", self.state], check=True,
                             capture_output=True, text=True, timeout=60)
        return json.loads(run.stdout)["plate_reports"]

    def test_counts_match_the_traffic(self):
        import grpc
        listener = self.start([TESSADON, "listen", "--listen", "127.0.0.1:0", "--metrics",
                               "127.0.0.1:0", "--store", "jsonl", "--max-plates", "2",
                               "--out", os.path.join(self.work, "reports")])
        before = self.status_counts()
        sim = self.start([TESSADON_SIM, "serve", "--state", self.state, "--listen", "127.0.0.1:0",
                          "--metrics", "127.0.0.1:0", "--log-level", "warn",
                          "--login-free-failures", "1000"])
        content_type, _ = listener.scrape()
        self.assertEqual(content_type, "text/plain; version=0.0.4; charset=utf-8")

        # A connection held open shows in the gauge, and leaves it when closed.
        listener.wait_for("tessadon_listen_open_connections", 0)
        channel = grpc.insecure_channel(listener.address)
        grpc.channel_ready_future(channel).result(timeout=30)
        listener.wait_for("tessadon_listen_open_connections", 1)
        channel.close()
        listener.wait_for("tessadon_listen_open_connections", 0)

        # N = 5 logins, K = 2 of them with a wrong password.
        for password in [self.good, self.bad, self.good, self.bad, self.good]:
            self.cli("--target", sim.address, "login", password=password,
                     want=0 if password == self.good else 3)
        # M = 5 reports, R = 2 over --max-plates, then a repeat of the first.
        for plates in [["AB1"], ["AB2", "AB3"], ["C1", "C2", "C3"], ["AB4"], ["D1", "D2", "D3"]]:
            self.cli("--target", listener.address, "call", "post_plate_info", "-d",
                     report(plates), want=0 if len(plates) <= 2 else 3)
        self.cli("--target", listener.address, "call", "post_plate_info", "-d", report(["AB1"]))
        # A snapshot's report fails its posts to a closed port, then reaches
        # the listener. Each command logs in first: three more logins.
        upload = os.path.join(self.work, "firmware.bin")
        with open(upload, "wb") as f:
            f.write(b"\x01" * 3000)
        self.cli("--target", sim.address, "upgrade", upload, password=self.good)
        self.cli("--target", sim.address, "set_managment_server", "--ip", "127.0.0.1", "--port",
                 str(free_closed_port()), password=self.good)
        self.cli("--target", sim.address, "take_snapshot", password=self.good)
        deadline = time.monotonic() + 30
        while (sim.value("tessadon_sim_reports_retried_total") or 0) < 1:
            self.assertLess(time.monotonic(), deadline, "the post was never retried")
            time.sleep(0.05)
        host, port = listener.address.rsplit(":", 1)
        self.cli("--target", sim.address, "set_managment_server", "--ip", host, "--port", port,
                 password=self.good)
        sim.wait_for("tessadon_sim_reports_delivered_total", 1)
        sim.wait_for("tessadon_sim_report_queue_reports", 0)

        got = sim.samples()
        logins = 5 + 4
        self.assertEqual(got[("tessadon_sim_calls_total", (("code", "OK"), ("method", "login")))],
                         logins)
        self.assertEqual(got[("tessadon_sim_call_statuses_total",
                              (("method", "login"), ("status", "FAILURE")))], 2)
        self.assertEqual(got[("tessadon_sim_call_statuses_total",
                              (("method", "login"), ("status", "SUCCESS")))], logins - 2)
        self.assertEqual(got[("tessadon_sim_login_failures_total", ())], 2)
        self.assertEqual(got[("tessadon_sim_calls_total",
                              (("code", "OK"), ("method", "take_snapshot")))], 1)
        self.assertEqual(got[("tessadon_sim_upload_received_bytes_total", ())], 3000)
        self.assertEqual(got[("tessadon_sim_report_queue_bytes", ())], 0)
        after = self.status_counts()
        for count in ["delivered", "retried", "dropped", "refused"]:
            self.assertEqual(got[("tessadon_sim_reports_%s_total" % count, ())],
                             after[count] - before[count], count)

        # A new run starts its counters at 0, whatever status kept of the last.
        sim.stop()
        sim = self.start([TESSADON_SIM, "serve", "--state", self.state, "--listen",
                          "127.0.0.1:0", "--metrics", "127.0.0.1:0", "--log-level", "warn"])
        self.assertGreater(after["delivered"], 0)
        self.assertEqual(sim.value("tessadon_sim_reports_delivered_total"), 0)
        self.assertEqual(sim.value("tessadon_sim_reports_retried_total"), 0)

        listener.wait_for("tessadon_listen_reports_received_total", 5 + 1 + 1)
        got = listener.samples()
        self.assertEqual(got[("tessadon_listen_reports_refused_total", (("reason", "limit"),))], 2)
        self.assertEqual(got[("tessadon_listen_reports_refused_total", (("reason", "store"),))], 0)
        self.assertEqual(got[("tessadon_listen_reports_stored_total", ())], 3 + 1)
        self.assertEqual(got[("tessadon_listen_reports_repeated_total", ())], 1)
        # Every report the store saw, repeats too; each new one a batch of one.
        self.assertEqual(got[("tessadon_listen_store_duration_seconds_count", ())], 5)
        self.assertEqual(got[("tessadon_listen_store_batch_reports_count", ())], 4)
        self.assertEqual(got[("tessadon_listen_store_batch_reports_sum", ())], 4)
        self.assertEqual(got[("tessadon_listen_store_batch_reports_bucket", (("le", "1"),))], 4)

        # Neither scrape carries a plate number or the password.
        for server in (sim, listener):
            text = server.scrape()[1]
            for secret in ["AB1", "C1", "D1", PASSWORD]:
                self.assertNotIn(secret, text)

    def test_only_get_at_metrics(self):
        listener = self.start([TESSADON, "listen", "--listen", "127.0.0.1:0", "--metrics",
                               "127.0.0.1:0", "--store", "jsonl",
                               "--out", os.path.join(self.work, "reports")])
        for method, path, want in [("POST", "/metrics", 405), ("DELETE", "/metrics", 405),
                                   ("GET", "/", 404), ("GET", "/metrics/x", 404)]:
            request = urllib.request.Request("http://%s%s" % (listener.metrics, path),
                                             method=method)
            with self.assertRaises(urllib.error.HTTPError) as raised:
                urllib.request.urlopen(request, timeout=10)
            self.assertEqual(raised.exception.code, want, method + " " + path)

    def test_a_taken_port_or_a_unix_address_stops_the_start(self):
        taken = socket.socket()
        taken.bind(("127.0.0.1", 0))
        taken.listen(1)
        self.addCleanup(taken.close)
        for address in ["127.0.0.1:%d" % taken.getsockname()[1], "unix:" + self.work + "/m"]:
            run = subprocess.run([TESSADON_SIM, "serve", "--state", self.state, "--listen",
                                  "127.0.0.1:0", "--metrics", address, "--log-level", "warn"],
                                 capture_output=True, text=True, timeout=60)
            self.assertNotEqual(run.returncode, 0, run.stderr)
            self.assertIn("cannot serve metrics on " + address, run.stderr)


if __name__ == "__main__":
    TESSADON, TESSADON_SIM = sys.argv[1], sys.argv[2]
    try:
        import prometheus_client.parser  # noqa: F401
        import grpc  # noqa: F401
    except ImportError as missing:
        print("skipped: %s (install python3-prometheus-client and python3-grpcio)" % missing,
              file=sys.stderr)
        sys.exit(SKIPPED)
    result = unittest.main(argv=sys.argv[:1], exit=False).result
    sys.exit(0 if result.wasSuccessful() else 1)
