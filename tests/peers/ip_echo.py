"""An IP-echo service for the public-address probe tests.

Serves HTTPS (a test CA and a certificate for "localhost") and plain HTTP on
two ports of 127.0.0.1. Every path answers as its query asks:
  /answer?status=500&body=<url-encoded text>&delay=<seconds>
status defaults to 200, body to empty, delay to 0 (the answer is held back
that long, so a client's time limit runs out first). On the plain port a
held answer ends early when the client closes the connection, and the
request's query is then appended as a line to <dir>/abandoned.log: a test
reads there that a client gave up on it rather than leaving it open.
The ready file holds {"port": <https port>, "plain_port": ..., "ca": <CA file>}.
"""

import http.server
import os
import select
import socket
import socketserver
import ssl
import sys
import threading
import time
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import peerlib  # noqa: E402
import tlsutil  # noqa: E402


ABANDONED = ""


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_GET(self):
        query = urllib.parse.parse_qs(urllib.parse.urlsplit(self.path).query, keep_blank_values=True)
        status = int(query.get("status", ["200"])[0])
        body = query.get("body", [""])[0].encode("utf-8")
        delay = float(query.get("delay", ["0"])[0])
        if delay > 0 and not self.hold(delay):
            return
        try:
            self.send_response(status)
            self.send_header("Content-Type", "text/plain; charset=utf-8")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
        except OSError:
            pass

    def log_message(self, *_):
        pass

    def hold(self, delay):
        """Waits `delay` seconds; False when the client closed the connection first."""
        if isinstance(self.connection, ssl.SSLSocket):
            time.sleep(delay)
            return True
        deadline = time.monotonic() + delay
        while (left := deadline - time.monotonic()) > 0:
            readable, _, _ = select.select([self.connection], [], [], min(left, 0.5))
            if readable and self.connection.recv(1, socket.MSG_PEEK) == b"":
                with open(ABANDONED, "a") as f:
                    f.write(urllib.parse.urlsplit(self.path).query + "\n")
                return False
        return True


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    global ABANDONED
    args = peerlib.parse_args()
    peerlib.watch(args)
    ABANDONED = os.path.join(os.path.dirname(args.ready_file), "abandoned.log")
    pki = tlsutil.make_pki(os.path.join(os.path.dirname(args.ready_file), "pki"))

    tls_server = Server(("127.0.0.1", 0), Handler)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(pki["cert"], pki["key"])
    tls_server.socket = context.wrap_socket(tls_server.socket, server_side=True)
    plain_server = Server(("127.0.0.1", 0), Handler)

    for server in (tls_server, plain_server):
        threading.Thread(target=server.serve_forever, daemon=True).start()
    peerlib.ready(args, port=tls_server.server_address[1], plain_port=plain_server.server_address[1], ca=pki["ca"])
    threading.Event().wait()


if __name__ == "__main__":
    main()
