"""Common plumbing for the test peers.

Every peer is started by a test (tests/testing/peer.h) with --ready-file and
--stop-file. It writes a JSON object describing where it listens to the ready
file once it serves, and exits when the stop file appears, when its parent
process goes away (a test that crashed), or on SIGTERM.
"""

import argparse
import json
import os
import signal
import threading
import time


def parse_args(add_arguments=None):
    parser = argparse.ArgumentParser()
    parser.add_argument("--ready-file", required=True)
    parser.add_argument("--stop-file", required=True)
    if add_arguments:
        add_arguments(parser)
    return parser.parse_args()


def ready(args, **info):
    tmp = args.ready_file + ".tmp"
    with open(tmp, "w") as f:
        json.dump(info, f)
    os.replace(tmp, args.ready_file)


def watch(args, on_stop=None):
    """Ends the process when asked to, or when the test that started it is gone."""
    parent = os.getppid()

    def stop():
        if on_stop:
            try:
                on_stop()
            except Exception:
                pass
        os._exit(0)

    signal.signal(signal.SIGTERM, lambda *_: stop())

    def poll():
        while True:
            if os.path.exists(args.stop_file) or os.getppid() != parent:
                stop()
            time.sleep(0.05)

    threading.Thread(target=poll, daemon=True).start()


class VethNamespace:
    """A network namespace of its own, joined to the caller's by a veth pair
    on a /30: `here` is the caller's end, `there` the namespace's. `tag`
    keeps the names and subnets of different peers apart; `first_octet`
    picks the second octet's range (a peer's own 10.x block)."""

    def __init__(self, tag, first_octet):
        import subprocess  # only the peers that make namespaces need it
        self._subprocess = subprocess
        pid = os.getpid()
        self.ns = "kt-%s-%d" % (tag, pid)
        self.outer, self.inner = "kt%s%da" % (tag[0], pid), "kt%s%db" % (tag[0], pid)
        net = "10.%d.%d" % (first_octet + (pid >> 16) % 50, (pid >> 8) & 255)
        base = (pid & 63) * 4
        self.here, self.there = "%s.%d" % (net, base + 1), "%s.%d" % (net, base + 2)

    def run(self, *command):
        self._subprocess.run(command, check=True, stdout=self._subprocess.DEVNULL, stderr=self._subprocess.PIPE)

    def create(self):
        """Raises subprocess.CalledProcessError after undoing what it made."""
        try:
            self.run("ip", "netns", "add", self.ns)
            self.run("ip", "link", "add", self.outer, "type", "veth", "peer", "name", self.inner)
            self.run("ip", "link", "set", self.inner, "netns", self.ns)
            self.run("ip", "addr", "add", self.here + "/30", "dev", self.outer)
            self.run("ip", "link", "set", self.outer, "up")
            self.run("ip", "-n", self.ns, "link", "set", "lo", "up")
            self.run("ip", "-n", self.ns, "addr", "add", self.there + "/30", "dev", self.inner)
            self.run("ip", "-n", self.ns, "link", "set", self.inner, "up")
        except self._subprocess.CalledProcessError:
            self.delete()
            raise

    def delete(self):
        self._subprocess.run(["ip", "link", "del", self.outer], stderr=self._subprocess.DEVNULL)
        self._subprocess.run(["ip", "netns", "del", self.ns], stderr=self._subprocess.DEVNULL)
