"""A host that never answers TCP: a network namespace of its own, joined to
the caller's by a veth pair, whose firewall drops every incoming TCP segment.
With --answer host-unreachable it answers every one with an ICMP host
unreachable instead, as a router before a host that is down does.

ready: {"host": "<address in the namespace>", "port": <any port>}.
The namespace and the veth pair are deleted when the peer stops.
"""

import subprocess
import sys

import peerlib


def add_arguments(parser):
    parser.add_argument("--answer", choices=["drop", "host-unreachable"], default="drop")


def main():
    args = peerlib.parse_args(add_arguments)
    verdict = ["DROP"] if args.answer == "drop" else ["REJECT", "--reject-with", "icmp-host-unreachable"]
    veth = peerlib.VethNamespace("drop", 200)
    try:
        veth.create()
        veth.run("ip", "netns", "exec", veth.ns, "iptables", "-A", "INPUT", "-p", "tcp", "-j", *verdict)
    except subprocess.CalledProcessError as error:
        veth.delete()
        sys.exit("drop_netns: %s: %s" % (" ".join(error.cmd), error.stderr.decode(errors="replace")))

    peerlib.watch(args, on_stop=veth.delete)
    peerlib.ready(args, host=veth.there, port=22)
    while True:
        import time
        time.sleep(3600)


if __name__ == "__main__":
    main()
