"""Runs Debian's snmpd on 127.0.0.1 and a free high port, with its own
configuration and state directory, until the test stops the peer.

Ready info: {"port": PORT, "community": COMMUNITY, "sysDescr": TEXT}.
"""

import os
import socket
import subprocess
import sys
import tempfile
import time

import peerlib
import snmp_ber

SYS_DESCR = "Kestrune test agent on loopback"
SYS_DESCR_OID = ".1.3.6.1.2.1.1.1.0"


def add_arguments(parser):
    parser.add_argument("--community", default="public")


def free_udp_port():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def answers(port, community, within):
    """True once snmpd answers a GET for sysDescr.0."""
    deadline = time.monotonic() + within
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as client:
        client.connect(("127.0.0.1", port))
        client.settimeout(0.2)
        request_id = 1
        while time.monotonic() < deadline:
            try:
                client.send(snmp_ber.get_request(community.encode(), request_id, [SYS_DESCR_OID]))
                # A late answer to an earlier probe counts as well.
                if 1 <= snmp_ber.parse_message(client.recv(65536))["requestId"] <= request_id:
                    return True
            except (socket.timeout, ConnectionRefusedError):
                pass
            request_id += 1
    return False


def start(work, community):
    config = os.path.join(work, "snmpd.conf")
    with open(config, "w") as f:
        f.write(f"rocommunity {community} 127.0.0.1\n")
        f.write(f"sysDescr {SYS_DESCR}\n")
        f.write("sysName kestrune-test\n")
        f.write("sysLocation loopback\n")
    state = os.path.join(work, "state")
    os.makedirs(state, exist_ok=True)
    env = dict(os.environ, SNMP_PERSISTENT_DIR=state, SNMPCONFPATH=work, MIBS="")
    for _ in range(5):
        port = free_udp_port()
        log = open(os.path.join(work, "snmpd.log"), "ab")
        process = subprocess.Popen(
            ["/usr/sbin/snmpd", "-f", "-Lo", "-C", "-m", "", "-c", config,
             "-p", os.path.join(work, "snmpd.pid"), f"udp:127.0.0.1:{port}"],
            stdout=log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL, env=env)
        log.close()
        if answers(port, community, 10.0):
            return process, port
        process.kill()
        process.wait()
    sys.exit("snmpd did not answer")


def main():
    args = peerlib.parse_args(add_arguments)
    work = tempfile.mkdtemp(prefix="kestrune-snmpd-", dir=os.path.dirname(args.ready_file))
    process, port = start(work, args.community)

    def stop():
        process.kill()
        process.wait()

    peerlib.watch(args, on_stop=stop)
    peerlib.ready(args, port=port, community=args.community, sysDescr=SYS_DESCR)
    process.wait()


if __name__ == "__main__":
    main()
