"""A simulated fleet for the fleet tests: started with scripts/fleet in a
temporary folder, with a credentials file (mode 0600) for its admin user,
and removed again."""
import os
import shutil
import subprocess
import sys
import tempfile

# What ctest counts as a skip (SKIP_RETURN_CODE in CMakeLists.txt).
SKIPPED = 77


def namespaces_missing():
    """Why the cameras cannot run in network namespaces here ("" when they
    can): scripts/fleet needs root and iproute2, and `ip netns exec` needs a
    mount namespace in which / can be made a slave, which a chroot or an
    unprivileged container does not give. A namespace is made, entered and
    removed to find out."""
    if os.geteuid() != 0:
        return "not root"
    if shutil.which("ip") is None:
        return "no ip command (iproute2)"
    name = "tsdf-probe-%d" % os.getpid()

    def run(*args):
        done = subprocess.run(["ip", "netns"] + list(args), capture_output=True, text=True,
                              timeout=30)
        lines = (done.stderr or done.stdout).strip().splitlines()
        return "" if done.returncode == 0 else "ip netns %s: %s" % (
            args[0], lines[0] if lines else "exit code %d" % done.returncode)

    why = run("add", name)
    if why:
        return why
    try:
        return run("exec", name, "true")
    finally:
        run("del", name)


def skip_without_namespaces(mode):
    """Ends the test program as skipped when it is to run the cameras in
    network namespaces (no --loopback in MODE) and they cannot be made."""
    if "--loopback" in mode:
        return
    why = namespaces_missing()
    if why:
        print("skipped: network namespaces cannot be made here (%s); the --loopback "
              "variant covers the rest" % why, file=sys.stderr)
        sys.exit(SKIPPED)


class Fleet:
    def __init__(self, fleet_script, sim, count, extra_args=()):
        self.script = fleet_script
        self.work = tempfile.mkdtemp(prefix="fleet-test-")
        # PostgreSQL, run as nobody by some tests, keeps its folder in here.
        os.chmod(self.work, 0o755)
        self.dir = os.path.join(self.work, "fleet")
        try:
            subprocess.run([fleet_script, "up", "--dir", self.dir, "--count", str(count),
                            "--sim", sim] + list(extra_args), check=True, timeout=300)
        except BaseException:
            # An `up` stopped by the timeout (or by ^C) cannot clean up after
            # itself: its namespaces and cameras would outlive the test.
            self.remove()
            raise
        self.targets = os.path.join(self.dir, "targets")
        with open(os.path.join(self.dir, "mode")) as f:
            self.in_namespaces = f.read().strip() == "netns"
        with open(os.path.join(self.dir, "password")) as f:
            password = f.read().strip()
        self.credentials = os.path.join(self.work, "credentials")
        fd = os.open(self.credentials, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
        with os.fdopen(fd, "w") as f:
            f.write("default admin %s\n" % password)

    def command(self, *args):
        """ARGS run where the cameras can be reached."""
        return [self.script, "exec", "--dir", self.dir, "--"] + list(args)

    def remove(self):
        subprocess.run([self.script, "down", "--dir", self.dir], timeout=120)
        shutil.rmtree(self.work, ignore_errors=True)
