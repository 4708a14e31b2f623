"""A host that never answers TCP: a network namespace of its own, joined to
the caller's by a veth pair, whose firewall drops every incoming TCP segment.
With --answer host-unreachable it answers every one with an ICMP host
unreachable instead, as a router before a host that is down does.

ready: {"host": "<address in the namespace>", "port": <any port>}.
The namespace and the veth pair are deleted when the peer stops.
"""

import os
import subprocess
import sys

import peerlib


def run(*command):
    subprocess.run(command, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


def add_arguments(parser):
    parser.add_argument("--answer", choices=["drop", "host-unreachable"], default="drop")


def main():
    args = peerlib.parse_args(add_arguments)
    verdict = ["DROP"] if args.answer == "drop" else ["REJECT", "--reject-with", "icmp-host-unreachable"]
    pid = os.getpid()
    ns = "kt-drop-%d" % pid
    outer, inner = "ktd%da" % pid, "ktd%db" % pid
    net = "10.%d.%d" % (200 + (pid >> 16) % 50, (pid >> 8) & 255)
    base = (pid & 63) * 4
    here, there = "%s.%d" % (net, base + 1), "%s.%d" % (net, base + 2)

    def cleanup():
        subprocess.run(["ip", "link", "del", outer], stderr=subprocess.DEVNULL)
        subprocess.run(["ip", "netns", "del", ns], stderr=subprocess.DEVNULL)

    try:
        run("ip", "netns", "add", ns)
        run("ip", "link", "add", outer, "type", "veth", "peer", "name", inner)
        run("ip", "link", "set", inner, "netns", ns)
        run("ip", "addr", "add", here + "/30", "dev", outer)
        run("ip", "link", "set", outer, "up")
        run("ip", "-n", ns, "link", "set", "lo", "up")
        run("ip", "-n", ns, "addr", "add", there + "/30", "dev", inner)
        run("ip", "-n", ns, "link", "set", inner, "up")
        run("ip", "netns", "exec", ns, "iptables", "-A", "INPUT", "-p", "tcp", "-j", *verdict)
    except subprocess.CalledProcessError as error:
        cleanup()
        sys.exit("drop_netns: %s: %s" % (" ".join(error.cmd), error.stderr.decode(errors="replace")))

    peerlib.watch(args, on_stop=cleanup)
    peerlib.ready(args, host=there, port=22)
    while True:
        import time
        time.sleep(3600)


if __name__ == "__main__":
    main()
