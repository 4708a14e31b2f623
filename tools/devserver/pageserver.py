"""The live page's HTTP server: the page's three files, a snapshot and an event stream.

  GET /            the page (page/index.html, page.js, page.css: no build step, nothing from outside)
  GET /state       the whole board as JSON
  GET /events      server-sent events: "snapshot" first, then one event per change

It speaks just enough HTTP/1.1 for a browser on the same machine: one request
per connection, GET and HEAD only. The page shows what agents report about
their hosts, so it answers only requests addressed to a loopback name or to an
address (a page elsewhere that rebinds its own name to 127.0.0.1 is refused),
and its content policy lets the page load nothing but its own files.
"""

import asyncio
import ipaddress
import json
import os

PAGE_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "page")
FILES = {
    "/": ("index.html", "text/html; charset=utf-8"),
    "/index.html": ("index.html", "text/html; charset=utf-8"),
    "/page.js": ("page.js", "text/javascript; charset=utf-8"),
    "/page.css": ("page.css", "text/css; charset=utf-8"),
}
COMMON_HEADERS = [
    ("Cache-Control", "no-store"),
    ("X-Content-Type-Options", "nosniff"),
    ("Content-Security-Policy", "default-src 'self'; img-src 'self' data:; frame-ancestors 'none'"),
    ("Referrer-Policy", "no-referrer"),
]
MAX_HEAD = 16384


def host_allowed(host_header):
    """A loopback name or any literal address; never a name a page elsewhere controls."""
    host = host_header.strip().lower()
    if host.startswith("["):
        host = host[1:host.find("]")] if "]" in host else ""
    elif host.count(":") == 1:
        host = host.rsplit(":", 1)[0]
    if host == "localhost" or host.endswith(".localhost"):
        return True
    try:
        ipaddress.ip_address(host)
        return True
    except ValueError:
        return False


class PageServer:
    def __init__(self, board, header_timeout=10.0, keepalive=15.0):
        self.board = board
        self.header_timeout = header_timeout
        self.keepalive = keepalive
        self.servers = []

    async def listen(self, host, port):
        server = await asyncio.start_server(self.serve, host, port)
        self.servers.append(server)
        return server.sockets[0].getsockname()[1]

    async def listen_on(self, sock):
        """A socket already listening, handed over by whoever started the devserver."""
        server = await asyncio.start_server(self.serve, sock=sock)
        self.servers.append(server)
        return sock.getsockname()[1]

    async def serve(self, reader, writer):
        try:
            try:
                head = await asyncio.wait_for(reader.readuntil(b"\r\n\r\n"), self.header_timeout)
            except (asyncio.IncompleteReadError, asyncio.LimitOverrunError, asyncio.TimeoutError):
                return
            if len(head) > MAX_HEAD:
                return
            lines = head.decode("latin-1").split("\r\n")
            parts = lines[0].split(" ")
            if len(parts) != 3:
                await self.reply(writer, 400, "text/plain", b"bad request\n")
                return
            method, target, _ = parts
            headers = {}
            for line in lines[1:]:
                if ":" in line:
                    name, value = line.split(":", 1)
                    headers[name.strip().lower()] = value.strip()
            if not host_allowed(headers.get("host", "")):
                await self.reply(writer, 403, "text/plain", b"open the page by a loopback name or an address\n")
                return
            if method not in ("GET", "HEAD"):
                await self.reply(writer, 405, "text/plain", b"only GET\n", [("Allow", "GET, HEAD")])
                return
            path = target.split("?", 1)[0]
            body_wanted = method == "GET"
            if path in FILES:
                name, ctype = FILES[path]
                with open(os.path.join(PAGE_DIR, name), "rb") as f:
                    await self.reply(writer, 200, ctype, f.read(), body=body_wanted)
            elif path == "/state":
                body = json.dumps(self.board.snapshot(), separators=(",", ":")).encode()
                await self.reply(writer, 200, "application/json", body, body=body_wanted)
            elif path == "/events" and body_wanted:
                await self.stream(writer)
            else:
                await self.reply(writer, 404, "text/plain", b"not found\n", body=body_wanted)
        except (ConnectionError, OSError):
            pass
        finally:
            writer.close()

    async def reply(self, writer, code, ctype, data, extra=(), body=True):
        reason = {200: "OK", 400: "Bad Request", 403: "Forbidden", 404: "Not Found",
                  405: "Method Not Allowed"}[code]
        head = [f"HTTP/1.1 {code} {reason}", f"Content-Type: {ctype}", f"Content-Length: {len(data)}",
                "Connection: close"]
        head += [f"{k}: {v}" for k, v in list(COMMON_HEADERS) + list(extra)]
        writer.write(("\r\n".join(head) + "\r\n\r\n").encode() + (data if body else b""))
        await writer.drain()

    async def stream(self, writer):
        head = ["HTTP/1.1 200 OK", "Content-Type: text/event-stream", "Connection: close"]
        head += [f"{k}: {v}" for k, v in COMMON_HEADERS]
        # retry: how soon the browser comes back after the devserver restarts.
        writer.write(("\r\n".join(head) + "\r\n\r\nretry: 1000\n\n").encode())
        await writer.drain()
        q = self.board.subscribe()
        try:
            while True:
                try:
                    item = await asyncio.wait_for(q.get(), self.keepalive)
                except asyncio.TimeoutError:
                    # A comment line: a page that went away is noticed here.
                    writer.write(b": keepalive\n\n")
                    await writer.drain()
                    continue
                if item is None:
                    return
                kind, data = item
                text = json.dumps(data, separators=(",", ":"))
                writer.write(f"event: {kind}\ndata: {text}\n\n".encode())
                await writer.drain()
        finally:
            self.board.unsubscribe(q)
