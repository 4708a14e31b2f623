"""Fills the neighbour (ARP) table of the test's own network namespace.

Creates a veth pair whose two ends both hold permanent IPv4 neighbours
(one address on both ends), reports them, and deletes the pair when it
stops. It refuses to run in the machine's own network namespace: the
suites run inside a namespace of their own (scripts/in-netns).
"""

import os
import subprocess
import threading

import peerlib

IP = "/usr/sbin/ip" if os.path.exists("/usr/sbin/ip") else "/sbin/ip"


def own_namespace():
    """True inside a named namespace (ip netns), which the machine's own never is."""
    out = subprocess.run([IP, "netns", "identify", str(os.getpid())], capture_output=True, text=True)
    return out.returncode == 0 and out.stdout.strip() != ""


def ip(*args):
    subprocess.run([IP, *args], check=True, stdout=subprocess.DEVNULL)


def main():
    args = peerlib.parse_args()
    if not own_namespace():
        raise SystemExit("arp_neighbours: refusing to touch the machine's own network namespace")
    tag = str(os.getpid() % 100000)
    a, b = "kna" + tag, "knb" + tag
    ip("link", "add", a, "type", "veth", "peer", "name", b)
    peerlib.watch(args, on_stop=lambda: ip("link", "del", a))
    ip("addr", "add", "192.0.2.1/24", "dev", a)
    ip("addr", "add", "198.51.100.1/24", "dev", b)
    for dev in (a, b):
        ip("link", "set", dev, "up")
    neighbours = [
        ("192.0.2.20", "02:00:00:00:00:20", a),
        ("192.0.2.21", "02:00:00:00:00:21", a),
        ("198.51.100.30", "02:00:00:00:00:30", b),
        ("192.0.2.20", "02:00:00:00:01:20", b),
    ]
    for address, mac, dev in neighbours:
        ip("neigh", "replace", address, "lladdr", mac, "dev", dev, "nud", "permanent")
    peerlib.ready(args, addresses=sorted({n[0] for n in neighbours}), interfaces=[a, b])
    threading.Event().wait()


if __name__ == "__main__":
    main()
