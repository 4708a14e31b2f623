"""TCP targets on the loopback addresses.

ready: {"port": P, "port6": Q, "closed": R}: P accepts on 127.0.0.1 and Q on
[::1] (each connection is closed at once); R is a 127.0.0.1 port held bound
but not listening, so connecting to it is refused.
"""

import select
import socket

import peerlib


def listener(family, host):
    sock = socket.socket(family, socket.SOCK_STREAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    sock.bind((host, 0))
    sock.listen(128)
    return sock


def main():
    args = peerlib.parse_args()
    v4 = listener(socket.AF_INET, "127.0.0.1")
    v6 = listener(socket.AF_INET6, "::1")
    closed = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    closed.bind(("127.0.0.1", 0))
    peerlib.watch(args)
    peerlib.ready(args, port=v4.getsockname()[1], port6=v6.getsockname()[1], closed=closed.getsockname()[1])
    while True:
        readable, _, _ = select.select([v4, v6], [], [], 1.0)
        for sock in readable:
            conn, _ = sock.accept()
            conn.close()


if __name__ == "__main__":
    main()
