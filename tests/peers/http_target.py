"""HTTP target server for the HTTP client and check tests.

Serves plain HTTP and HTTPS (certificate for `localhost` from a fresh test
CA) on 127.0.0.1 and, where the port is free there too, on ::1. Ready info:
{"port", "tls_port", "ca"}.

Paths (any method; a HEAD gets the head only; absolute-form request targets,
as a proxy sends them, are served by their path):
  /status/<code>            answers <code>
  /redirect/<code>?to=<url> answers <code> with Location <url> (none without to)
  /chain/<n>                302 to /chain/<n-1>; /chain/0 answers 200
  /loop                     302 to itself, forever
  /echo                     200 with a JSON body: method, target, headers
  /silent                   accepts the request and never answers
  /big                      200 with a 100 MiB body, written in 64 KiB pieces
  /stats                    JSON: bytes of /big written before the client left;
                            connections accepted, plain and TLS
  /log                      JSON list of [method, target] of every request
"""

import json
import os
import socket
import ssl
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

sys.path.insert(0, os.path.dirname(__file__))
import peerlib  # noqa: E402
import tlsutil  # noqa: E402

BIG_SIZE = 100 * 1024 * 1024
CHUNK = 64 * 1024

stopping = threading.Event()
lock = threading.Lock()
requests = []
stats = {"bigSent": 0, "bigDone": False, "connections": 0, "tlsConnections": 0}


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    tls_context = None
    # A head and a short body leave in one write, as servers send them (the
    # long answers flush as they go).
    wbufsize = -1

    def log_message(self, *args):
        pass

    def setup(self):
        with lock:
            stats["tlsConnections" if self.tls_context is not None else "connections"] += 1
        if self.tls_context is not None:
            # Handshake here, on the connection's own thread, so a client
            # that stalls or rejects the certificate holds up nobody else.
            self.request.settimeout(30)
            self.request = self.tls_context.wrap_socket(self.request, server_side=True)
            self.request.settimeout(None)
        super().setup()

    def __getattr__(self, name):
        # Every method, spelled as the client wrote it ("get" too).
        if name.startswith("do_"):
            return self.serve
        raise AttributeError(name)

    def answer(self, code, body=b"", headers=()):
        self.send_response(code)
        for key, value in headers:
            self.send_header(key, value)
        no_body = code < 200 or code in (204, 304)
        if not no_body:
            self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD" and not no_body:
            self.wfile.write(body)

    def serve(self):
        parts = urllib.parse.urlsplit(self.path)
        path = parts.path
        query = urllib.parse.parse_qs(parts.query)
        with lock:
            requests.append([self.command, self.path])
        segments = path.strip("/").split("/")
        head = segments[0]
        if head == "status" and len(segments) == 2:
            code = int(segments[1])
            self.answer(code, ("status %d\n" % code).encode())
        elif head == "redirect" and len(segments) == 2:
            to = query.get("to", [None])[0]
            self.answer(int(segments[1]), b"moved\n", [("Location", to)] if to else [])
        elif head == "chain" and len(segments) == 2:
            left = int(segments[1])
            if left > 0:
                self.answer(302, b"next\n", [("Location", "/chain/%d" % (left - 1))])
            else:
                self.answer(200, b"end of chain\n")
        elif head == "loop":
            self.answer(302, b"again\n", [("Location", "/loop")])
        elif head == "echo":
            body = json.dumps({"method": self.command, "target": self.path,
                               "headers": {k.lower(): v for k, v in self.headers.items()}})
            self.answer(200, body.encode(), [("Content-Type", "application/json")])
        elif head == "silent":
            while not stopping.wait(1):
                pass
        elif head == "big":
            self.serve_big()
        elif head == "stats":
            with lock:
                body = json.dumps(stats)
            self.answer(200, body.encode(), [("Content-Type", "application/json")])
        elif head == "log":
            with lock:
                body = json.dumps(requests)
            self.answer(200, body.encode(), [("Content-Type", "application/json")])
        else:
            self.answer(404, b"not found\n")

    def serve_big(self):
        with lock:
            stats["bigSent"] = 0
            stats["bigDone"] = False
        self.send_response(200)
        self.send_header("Content-Length", str(BIG_SIZE))
        self.send_header("Content-Type", "application/octet-stream")
        self.end_headers()
        self.wfile.flush()
        sent = 0
        piece = b"x" * CHUNK
        try:
            if self.command != "HEAD":
                while sent < BIG_SIZE:
                    self.wfile.write(piece)
                    self.wfile.flush()
                    sent += len(piece)
                    with lock:
                        stats["bigSent"] = sent
        except (OSError, ssl.SSLError):
            self.close_connection = True
        finally:
            with lock:
                stats["bigDone"] = True


class Server(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = False

    def handle_error(self, request, client_address):
        pass  # clients that reject the certificate or leave early are expected


class Server6(Server):
    address_family = socket.AF_INET6


def handler_for(context):
    return type("BoundHandler", (Handler,), {"tls_context": context})


def serve(context):
    """One listener on 127.0.0.1 and, when that port is free there, on ::1."""
    server = Server(("127.0.0.1", 0), handler_for(context))
    port = server.server_address[1]
    servers = [server]
    try:
        servers.append(Server6(("::1", port), handler_for(context)))
    except OSError:
        pass
    for s in servers:
        threading.Thread(target=s.serve_forever, daemon=True).start()
    return port


def main():
    args = peerlib.parse_args()
    pki = tlsutil.make_pki(os.path.join(os.path.dirname(args.ready_file), "pki"))
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(pki["cert"], pki["key"])
    context.set_alpn_protocols(["http/1.1"])
    peerlib.watch(args, on_stop=stopping.set)
    port = serve(None)
    tls_port = serve(context)
    peerlib.ready(args, port=port, tls_port=tls_port, ca=pki["ca"])
    while True:
        time.sleep(3600)


if __name__ == "__main__":
    main()
