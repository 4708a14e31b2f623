"""A CONNECT proxy on loopback: Debian's tinyproxy with a config of its own.

--hosts name,name...: names the proxy resolves to 127.0.0.1 (through a hosts
file bind-mounted in a mount namespace of its own), so a test can reach a
loopback backend under a name that is not the local host, which the agent
would never send through a proxy. The ready file gives the port and the log.
"""

import os
import socket
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import peerlib  # noqa: E402


def add_arguments(parser):
    parser.add_argument("--hosts", default="")


args = peerlib.parse_args(add_arguments)
workdir = os.path.dirname(args.ready_file)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


port = free_port()
log = os.path.join(workdir, "tinyproxy.log")
conf = os.path.join(workdir, "tinyproxy.conf")
hosts = os.path.join(workdir, "hosts")
with open(conf, "w") as f:
    f.write(f"Port {port}\nListen 127.0.0.1\nTimeout 60\nAllow 127.0.0.1\nMaxClients 20\n"
            f"LogFile \"{log}\"\nLogLevel Info\nPidFile \"{os.path.join(workdir, 'tinyproxy.pid')}\"\n")
with open(hosts, "w") as f:
    f.write("127.0.0.1 localhost " + " ".join(n for n in args.hosts.split(",") if n) + "\n::1 localhost\n")

command = ["tinyproxy", "-d", "-c", conf]
if os.geteuid() == 0:
    command = ["unshare", "--mount", "--propagation", "private", "sh", "-c",
               f"mount --bind '{hosts}' /etc/hosts && exec tinyproxy -d -c '{conf}'"]
proxy = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
peerlib.watch(args, on_stop=proxy.kill)

deadline = time.monotonic() + 10
while time.monotonic() < deadline:
    with socket.socket() as s:
        if s.connect_ex(("127.0.0.1", port)) == 0:
            break
    time.sleep(0.05)
peerlib.ready(args, port=port, log=log)
proxy.wait()
