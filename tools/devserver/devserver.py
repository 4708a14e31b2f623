#!/usr/bin/python3
"""A local backend for the agent: the demo and the end-to-end tests run it.

  /usr/bin/python3 tools/devserver/devserver.py [--token T] [--config FILE] [--sysinfo]

Listens for the agent's session at ws://127.0.0.1:8080/agent/ws by default
(the agent's built-in URL), refuses a connection whose token (query "token"
or header X-Agent-Token) differs from --token / $AGENT_TOKEN when one is set,
and prints every message it receives as one line, check results as rows of
an aligned table (assignment, kind, status, latency, error). After each hello it sends
the assignment list from --config (a JSON file holding either a list of
assignments or a whole "config" message) and, with --sysinfo, a
"system_info_request". Lines typed on standard input act on the newest
connection: "config [FILE]", "sysinfo", "close [CODE]", "quit".

A live page of the same (http://127.0.0.1:8082/ by default, --page-port; or a
listening socket handed over as --page-fd) shows one row per assignment with
its latest results, the last sweep, the hello's host facts, the inventory and
the connection events, and follows them as they arrive (server-sent events).

A plain-text IP-echo endpoint (HTTP GET on --ip-echo-port, default 8081)
answers with the caller's address or --echo-ip; point the agent's
AGENT_IP_ECHO_URLS at it. Pings, when --ping-interval is set, carry no
payload. --record FILE keeps every message received, one per line (a session
to replay). --ready-file writes {"port": ..., "ip_echo_port": ..., "page_port": ...}
once serving.
"""

import argparse
import asyncio
import hmac
import http
import http.server
import json
import os
import socket
import stat
import sys
import threading
import time
import urllib.parse

import websockets

from board import Board
from pageserver import PageServer


def parse_args():
    p = argparse.ArgumentParser(description="local backend for the agent")
    p.add_argument("--host", default="127.0.0.1")
    p.add_argument("--port", type=int, default=8080)
    p.add_argument("--path", default="/agent/ws")
    p.add_argument("--token", default=os.environ.get("AGENT_TOKEN", ""))
    p.add_argument("--config", help="JSON file: a list of assignments or a whole config message")
    p.add_argument("--sysinfo", action="store_true", help="send a system_info_request after each hello")
    p.add_argument("--ip-echo-port", type=int, default=8081, help="0 picks a free port, -1 disables")
    p.add_argument("--echo-ip", default="", help="address the IP echo answers (default: the caller's)")
    p.add_argument("--page-port", type=int, default=8082, help="the live page's port; 0 picks a free one, -1 disables")
    p.add_argument("--page-fd", type=int, default=-1,
                   help="also serve the page on this inherited listening socket (another network namespace's, say)")
    p.add_argument("--page-keepalive", type=float, default=15.0, help="seconds between keep-alive lines on a quiet event stream")
    p.add_argument("--ping-interval", type=float, default=0, help="seconds between empty pings (0: none)")
    p.add_argument("--ready-file", default="")
    p.add_argument("--full", action="store_true", help="print whole messages instead of summaries")
    p.add_argument("--record", default="", help="append every message received to this file, one per line")
    return p.parse_args()


args = parse_args()
conns = []
board = Board()
recording = open(args.record, "a", encoding="utf-8") if args.record else None
STAMP_WIDTH = len(time.strftime("%Y/%m/%d %H:%M:%S "))


def say(text, table_row=False):
    # Any other line breaks the table, so the next row brings its header back.
    results.open = results.open and table_row
    sys.stdout.write(time.strftime("%Y/%m/%d %H:%M:%S ") + text + "\n")
    sys.stdout.flush()


def printable(text):
    """One line of plain text: an agent's error may hold newlines or terminal escapes."""
    return "".join(c if c.isprintable() else repr(c)[1:-1] for c in str(text))


class ResultTable:
    """Check results as rows of one aligned table.

    Results arrive one at a time, so the columns cannot be measured over the
    rows; they are sized from the assignments sent instead, and a row that
    does not fit widens them (the header then comes again). A result does not
    carry its kind: it is looked up from the assignments sent.
    """

    HEADER = ("ASSIGNMENT", "KIND", "STATUS", "LATENCY", "ERROR")
    MAX_WIDTH = 40  # a longer id overflows its own row rather than every row

    def __init__(self):
        self.kinds = {}
        self.widths = [len(h) for h in self.HEADER[:4]]
        self.widths[2] = max(self.widths[2], len("degraded"))
        self.open = False

    def learn(self, assignments):
        for a in assignments:
            if isinstance(a, dict) and a.get("assignmentId") is not None:
                self.kinds[str(a["assignmentId"])] = str(a.get("targetType", "?"))
                self.fit(printable(a["assignmentId"]), printable(a.get("targetType", "?")))

    def fit(self, *cells):
        for i, cell in enumerate(cells):
            if self.widths[i] < len(cell) <= self.MAX_WIDTH:
                self.widths[i] = len(cell)
                self.open = False

    def line(self, cells):
        w = self.widths
        text = (f"{cells[0]:<{w[0]}}  {cells[1]:<{w[1]}}  {cells[2]:<{w[2]}}  {cells[3]:>{w[3]}}  {cells[4]}")
        return text.rstrip()

    def row(self, r):
        assignment = printable(r.get("assignmentId", "?"))
        kind = printable(self.kinds.get(str(r.get("assignmentId")), "?"))
        status = printable(r.get("status", "?"))
        latency = r.get("latencyMs", 0)
        latency = f"{latency}ms" if isinstance(latency, int) else printable(latency)
        cells = (assignment, kind, status, latency, printable(r.get("error", "")))
        self.fit(*cells[:4])
        if not self.open:
            sys.stdout.write(" " * STAMP_WIDTH + "   " + self.line(self.HEADER) + "\n")
        say("<- " + self.line(cells), table_row=True)
        self.open = True


results = ResultTable()


def redact(path):
    parts = urllib.parse.urlsplit(path)
    query = [(k, "REDACTED" if k == "token" else v) for k, v in urllib.parse.parse_qsl(parts.query, True)]
    return urllib.parse.urlunsplit(("", "", parts.path, urllib.parse.urlencode(query), ""))


def summary(msg):
    kind = msg.get("type", "?")
    if args.full:
        return kind + " " + json.dumps(msg, separators=(",", ":"))
    if kind == "hello":
        rt = msg.get("runtime") or {}
        rep = msg.get("systemReport") or {}
        return (f"hello version={msg.get('version')} hostname={msg.get('hostname')} ipv4={msg.get('ipv4', '')} "
                f"platform={rt.get('platform')} arch={rt.get('arch')} mem={rt.get('memTotalMib')}MiB "
                f"externalIp={rep.get('externalIp', '')} apps={len(rep.get('applications') or [])} "
                f"services={len(rep.get('services') or [])}")
    if kind == "heartbeat":
        return f"heartbeat ts={msg.get('ts')}"
    if kind == "network_scan":
        entries = msg.get("entries") or []
        up = [e["ip"] for e in entries if e.get("latencyMs") is not None]
        return f"network_scan at={msg.get('at')} probed={len(entries)} answered={','.join(up) or '-'}"
    if kind == "system_info_report":
        rep = msg.get("systemReport") or {}
        return (f"system_info_report computer={rep.get('computerName')} os={(rep.get('os') or {}).get('name')} "
                f"apps={len(rep.get('applications') or [])} services={len(rep.get('services') or [])} "
                f"adapters={len(rep.get('adapters') or [])}")
    return kind + " " + json.dumps(msg, separators=(",", ":"))


def config_message(path):
    with open(path) as f:
        data = json.load(f)
    if isinstance(data, list):
        return {"type": "config", "assignments": data}
    return data


async def send(ws, msg):
    text = json.dumps(msg, separators=(",", ":"))
    await ws.send(text)
    if isinstance(msg.get("assignments"), list):
        results.learn(msg["assignments"])
        board.config_sent(msg["assignments"])
    line = (f"-> {msg.get('type')} " + (f"{len(msg.get('assignments') or [])} assignments" if "assignments" in msg else "")).rstrip()
    say(line)
    board.event("sent " + line[3:])


async def process_request(path, headers):
    parts = urllib.parse.urlsplit(path)
    if parts.path != args.path:
        return http.HTTPStatus.NOT_FOUND, [("Content-Type", "text/plain")], b"not found\n"
    if args.token:
        given = dict(urllib.parse.parse_qsl(parts.query)).get("token", "")
        header = headers.get("X-Agent-Token", "")
        if not (hmac.compare_digest(given, args.token) or hmac.compare_digest(header, args.token)):
            say(f"refused {redact(path)}: bad token")
            board.event(f"refused {redact(path)}: bad token")
            return http.HTTPStatus.UNAUTHORIZED, [("Content-Type", "text/plain")], b"bad token\n"
    return None


async def pinger(ws):
    while True:
        await asyncio.sleep(args.ping_interval)
        try:
            await ws.ping(b"")
        except websockets.ConnectionClosed:
            return


def show(msg):
    """Hands a message to the live page's board."""
    kind = msg.get("type")
    if kind == "results" and isinstance(msg.get("results"), list):
        for r in msg["results"]:
            if isinstance(r, dict):
                board.result(r)
    elif kind == "network_scan":
        board.network_scan(msg)
    elif kind == "hello":
        board.hello_received(msg)
    elif kind == "system_info_report":
        board.inventory_received(msg.get("systemReport"), "system_info_report")


async def handler(ws, path=None):
    peer = ws.remote_address[0] if ws.remote_address else "?"
    say(f"connected {peer} {redact(ws.path)}")
    conns.append(ws)
    board.connected(peer)
    board.event(f"connected {peer} {redact(ws.path)}")
    ping_task = asyncio.ensure_future(pinger(ws)) if args.ping_interval > 0 else None
    greeted = False
    try:
        async for frame in ws:
            if recording:
                recording.write((frame if isinstance(frame, str) else frame.decode("utf-8", "replace")) + "\n")
                recording.flush()
            try:
                msg = json.loads(frame)
            except ValueError:
                say(f"<- undecodable frame of {len(frame)} bytes")
                continue
            if not isinstance(msg, dict):
                say("<- not a message object: " + printable(json.dumps(msg)[:200]))
                continue
            show(msg)
            rows = msg.get("results") if msg.get("type") == "results" and not args.full else None
            if isinstance(rows, list) and rows and all(isinstance(r, dict) for r in rows):
                for r in rows:
                    results.row(r)
            else:
                say("<- " + summary(msg))
            if msg.get("type") == "hello" and not greeted:
                greeted = True
                if args.config:
                    await send(ws, config_message(args.config))
                if args.sysinfo:
                    await send(ws, {"type": "system_info_request", "requestId": "devserver"})
    except websockets.ConnectionClosed:
        pass
    finally:
        if ping_task:
            ping_task.cancel()
        conns.remove(ws)
        say(f"disconnected {peer} code={ws.close_code}")
        board.disconnected(conns[-1].remote_address[0] if conns and conns[-1].remote_address else "")
        board.event(f"disconnected {peer} code={ws.close_code}")


async def console(loop):
    reader = asyncio.StreamReader()
    await loop.connect_read_pipe(lambda: asyncio.StreamReaderProtocol(reader), sys.stdin)
    while True:
        line = await reader.readline()
        if not line:
            return
        words = line.decode().split()
        if not words:
            continue
        if words[0] == "quit":
            os._exit(0)
        if not conns:
            say("no agent connected")
            continue
        ws = conns[-1]
        try:
            if words[0] == "config":
                await send(ws, config_message(words[1] if len(words) > 1 else args.config))
            elif words[0] == "sysinfo":
                await send(ws, {"type": "system_info_request", "requestId": "console"})
            elif words[0] == "close":
                await ws.close(int(words[1]) if len(words) > 1 else 1000)
            else:
                say("commands: config [FILE] | sysinfo | close [CODE] | quit")
        except (OSError, ValueError, websockets.ConnectionClosed) as e:
            say(f"command failed: {e}")


class EchoHandler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):  # noqa: N802
        body = ((args.echo_ip or self.client_address[0]) + "\n").encode()
        self.send_response(200)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, fmt, *a):
        say("ip-echo " + (fmt % a))


def start_ip_echo():
    if args.ip_echo_port < 0:
        return 0
    server = http.server.ThreadingHTTPServer((args.host, args.ip_echo_port), EchoHandler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server.server_address[1]


def page_url(port):
    host = f"[{args.host}]" if ":" in args.host else args.host
    return f"http://{host}:{port}/"


async def main():
    echo_port = start_ip_echo()
    server = await websockets.serve(handler, args.host, args.port, process_request=process_request,
                                    ping_interval=None, max_size=None, compression=None)
    port = server.sockets[0].getsockname()[1]
    pages = PageServer(board, keepalive=args.page_keepalive)
    page_port = await pages.listen(args.host, args.page_port) if args.page_port >= 0 else 0
    if args.page_fd >= 0:
        await pages.listen_on(socket.socket(fileno=args.page_fd))
    say(f"listening on ws://{args.host}:{port}{args.path}"
        + (f", ip echo on http://{args.host}:{echo_port}/" if echo_port else "")
        + (f", page on {page_url(page_port)}" if page_port else "")
        + (", token required" if args.token else ", any token"))
    if args.ready_file:
        tmp = args.ready_file + ".tmp"
        with open(tmp, "w") as f:
            json.dump({"port": port, "ip_echo_port": echo_port, "page_port": page_port}, f)
        os.replace(tmp, args.ready_file)
    loop = asyncio.get_running_loop()
    try:
        mode = os.fstat(sys.stdin.fileno()).st_mode
        if sys.stdin.isatty() or stat.S_ISFIFO(mode) or stat.S_ISSOCK(mode):
            await console(loop)
    except (OSError, ValueError):
        pass
    await asyncio.Future()


if __name__ == "__main__":
    try:
        asyncio.run(main())
    except KeyboardInterrupt:
        pass
