"""A WebSocket backend for the session tests.

Records what the agent does as JSON lines in <dir>/events.jsonl:
  {"event": "connect", "n": 1, "t": ..., "path": "/agent/ws?token=...", "header_token": "..."}
  {"event": "message", "n": 1, "t": ..., "kind": "text"|"binary", "data": "...", "frames": k}
  {"event": "pong", "n": 1, "data": "..."}           a pong with the ping's payload came back
  {"event": "closed", "n": 1, "t": ..., "code": 1000}  the close code the agent sent (1006: none)
and takes commands from files <dir>/cmd/*.json (run in name order, each
against the newest connection):
  {"send": "text"}  {"send_binary": "text"}  {"close": 1000}  {"ping": "payload"}  {"drop": true}
  {"close_empty": true}   a close frame without a status; "closed" then shows
                          1005 if the agent answered with one without a status
  {"refuse": true|false}  answer new upgrades with 503 (or again with 101)
  {"send": "text", "times": N}  the same text N times, back to back
  {"send_big": N}         one text message of N bytes
  {"drop_after_hello": true|false}  from the next message on, drop each
                          connection once its first message came
  {"send_text_bytes": "hex", "fragments": k}  one text message of exactly
                          these bytes (valid UTF-8 or not), in k frames
  {"blackhole": true}     (with --netns) from now on the namespace drops
                          every packet, in and out: a link that died
  {"blackhole": false}    the link is back
The ready file names "host", "port" and "pid" (the process that serves).

Modes: default (websockets server), --tls (wss with a test CA; the ready
file names the CA; --expired: its certificate expired long ago), --reject STATUS (answers the upgrade with STATUS),
--silent (listens, never answers), --stall (completes the handshake, then
never reads again), --tally (records no message, only now and then
{"event": "tally", "messages": N, "results": distinct assignment IDs of
"results" messages, "in_order": whether each sender's IDs rose}),
--drop-after-hello [--greet TEXT] (drops each connection
as soon as the hello came, after sending TEXT if given), --netns (serves
from a network namespace of its own, joined to the caller's by a veth pair,
so that its link can be cut; the namespace goes when the peer stops).
"""

import asyncio
import base64
import hashlib
import http
import json
import os
import socket
import ssl
import subprocess
import sys
import threading
import time

import websockets
from websockets.frames import Close

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import peerlib  # noqa: E402
import tlsutil  # noqa: E402

GUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11"


def add_arguments(parser):
    parser.add_argument("--tls", action="store_true")
    parser.add_argument("--names", default="localhost")
    parser.add_argument("--expired", action="store_true", help="with --tls: a certificate that expired in 2020")
    parser.add_argument("--reject", type=int, default=0)
    parser.add_argument("--silent", action="store_true")
    parser.add_argument("--stall", action="store_true")
    parser.add_argument("--drop-after-hello", action="store_true",
                        help="drop every connection (no close frame) once its first message arrived")
    parser.add_argument("--greet", default="", help="with --drop-after-hello: send this text first")
    parser.add_argument("--ip-echo", default="", help="also answer HTTP GETs on another port with this text")
    parser.add_argument("--netns", action="store_true", help="serve from a namespace of its own behind a veth")
    parser.add_argument("--tally", action="store_true", help="count messages rather than record each")
    parser.add_argument("--listen", default="127.0.0.1", help="the address to listen on")


def run_in_namespace():
    """Makes the namespace and the veth, and serves from there in a child."""
    veth = peerlib.VethNamespace("ws", 150)
    ns, there = veth.ns, veth.there
    child = []

    def cleanup():
        for process in child:
            process.kill()
        veth.delete()

    try:
        veth.create()
    except subprocess.CalledProcessError as error:
        sys.exit("ws_server --netns: %s: %s" % (" ".join(error.cmd), error.stderr.decode(errors="replace")))
    argv = [a for a in sys.argv[1:] if a != "--netns"]
    child.append(subprocess.Popen(["ip", "netns", "exec", ns, sys.executable, os.path.abspath(__file__),
                                   "--listen", there] + argv))
    peerlib.watch(args, on_stop=cleanup)
    child[0].wait()
    cleanup()


args = peerlib.parse_args(add_arguments)
if args.netns:
    run_in_namespace()
    sys.exit(0)
peerlib.watch(args)
workdir = os.path.dirname(args.ready_file)
events_path = os.path.join(workdir, "events.jsonl")
cmd_dir = os.path.join(workdir, "cmd")
os.makedirs(cmd_dir, exist_ok=True)
lock = threading.Lock()


def record(**event):
    event["t"] = time.monotonic()
    with lock, open(events_path, "a") as f:
        f.write(json.dumps(event) + "\n")
        f.flush()


def listener():
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    if args.stall:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    sock.bind((args.listen, 0))
    sock.listen(16)
    return sock


def run_silent():
    sock = listener()
    peerlib.ready(args, host=args.listen, port=sock.getsockname()[1], pid=os.getpid())
    while True:
        time.sleep(3600)


def run_stall():
    sock = listener()
    peerlib.ready(args, host=args.listen, port=sock.getsockname()[1], pid=os.getpid())
    held = []
    n = 0
    while True:
        conn, _ = sock.accept()
        n += 1
        request = b""
        while b"\r\n\r\n" not in request:
            chunk = conn.recv(4096)
            if not chunk:
                break
            request += chunk
        headers = {}
        lines = request.decode("latin-1").split("\r\n")
        for line in lines[1:]:
            if ":" in line:
                name, value = line.split(":", 1)
                headers[name.strip().lower()] = value.strip()
        accept = base64.b64encode(hashlib.sha1((headers.get("sec-websocket-key", "") + GUID).encode()).digest())
        conn.sendall(b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                     b"Sec-WebSocket-Accept: " + accept + b"\r\n\r\n")
        record(event="connect", n=n, path=lines[0].split(" ")[1] if lines else "",
               header_token=headers.get("x-agent-token", ""))
        held.append(conn)  # never read again


conns = []
refusing = False
dropping = False
tally = {"messages": 0, "ids": set(), "last": {}, "in_order": True}


def count(message):
    tally["messages"] += 1
    try:
        decoded = json.loads(message)
    except ValueError:
        return
    if decoded.get("type") != "results":
        return
    for result in decoded.get("results", []):
        # IDs "a<sender * 100000 + i>": each sender's rise.
        ident = result.get("assignmentId", "")
        tally["ids"].add(ident)
        try:
            n = int(ident[1:])
        except ValueError:
            continue
        sender = n // 100000
        if sender in tally["last"] and tally["last"][sender] >= n:
            tally["in_order"] = False
        tally["last"][sender] = n


def record_tally(last):
    now = (tally["messages"], len(tally["ids"]))
    if now != last:
        record(event="tally", messages=now[0], results=now[1], in_order=tally["in_order"])
    return now


async def handler(ws, path=None):
    conns.append(ws)
    n = len(conns)
    record(event="connect", n=n, path=ws.path, header_token=ws.request_headers.get("X-Agent-Token", ""))
    try:
        async for message in ws:
            if args.tally:
                count(message)
                continue
            if isinstance(message, bytes):
                record(event="message", n=n, kind="binary", data=message.decode("utf-8", "replace"))
            else:
                record(event="message", n=n, kind="text", data=message)
            if args.drop_after_hello or dropping:
                if args.greet:
                    await ws.send(args.greet)
                    await asyncio.sleep(0.05)
                ws.transport.abort()
                break
    except websockets.ConnectionClosed:
        pass
    finally:
        code = ws.close_rcvd.code if ws.close_rcvd is not None else 1006
        record(event="closed", n=n, code=code)


async def ping(ws, n, payload):
    try:
        waiter = await ws.ping(payload.encode())
        await asyncio.wait_for(waiter, 5)
        record(event="pong", n=n, data=payload)
    except Exception as e:  # noqa: BLE001
        record(event="pong_failed", n=n, error=str(e))


async def commands():
    global refusing, dropping
    told = (0, 0)
    ticks = 0
    while True:
        await asyncio.sleep(0.02)
        ticks += 1
        if args.tally and ticks % 10 == 0:
            told = record_tally(told)
        for name in sorted(os.listdir(cmd_dir)):
            if not name.endswith(".json"):
                continue
            path = os.path.join(cmd_dir, name)
            try:
                with open(path) as f:
                    cmd = json.load(f)
            except (OSError, ValueError):
                continue
            os.unlink(path)
            if "refuse" in cmd:
                refusing = bool(cmd["refuse"])
                continue
            if "drop_after_hello" in cmd:
                dropping = bool(cmd["drop_after_hello"])
                continue
            if "blackhole" in cmd:
                # Only where this process has a namespace of its own: the
                # caller's loopback must keep working.
                if args.listen != "127.0.0.1":
                    if cmd["blackhole"]:
                        for chain in ("INPUT", "OUTPUT"):
                            subprocess.run(["iptables", "-A", chain, "-j", "DROP"], check=False)
                        record(event="blackhole")
                    else:
                        subprocess.run(["iptables", "-F"], check=False)
                        record(event="link_back")
                continue
            if not conns:
                continue
            ws = conns[-1]
            try:
                if "send" in cmd:
                    for _ in range(int(cmd.get("times", 1))):
                        await ws.send(cmd["send"])
                elif "send_big" in cmd:
                    await ws.send("x" * int(cmd["send_big"]))
                elif "send_binary" in cmd:
                    await ws.send(cmd["send_binary"].encode())
                elif "close" in cmd:
                    await ws.close(cmd["close"])
                elif "close_empty" in cmd:
                    # The library serialises a status into every close frame
                    # it makes; an empty body is written as the frame itself.
                    await ws.write_close_frame(Close(1005, ""), b"")
                elif "ping" in cmd:
                    asyncio.ensure_future(ping(ws, len(conns), cmd["ping"]))
                elif "drop" in cmd:
                    ws.transport.abort()
                elif "send_text_bytes" in cmd:
                    ws.transport.write(raw_frames(bytes.fromhex(cmd["send_text_bytes"]), int(cmd.get("fragments", 1))))
            except websockets.ConnectionClosed:
                pass


def raw_frames(payload, fragments):
    """A text message as a server writes it (unmasked), bypassing the
    library, which would refuse bytes that are not UTF-8."""
    size = max(1, -(-len(payload) // fragments))
    pieces = [payload[i:i + size] for i in range(0, len(payload), size)] or [b""]
    out = b""
    for k, piece in enumerate(pieces):
        opcode = 0x1 if k == 0 else 0x0
        fin = 0x80 if k == len(pieces) - 1 else 0
        if len(piece) < 126:
            head = bytes([fin | opcode, len(piece)])
        elif len(piece) < 65536:
            head = bytes([fin | opcode, 126]) + len(piece).to_bytes(2, "big")
        else:
            head = bytes([fin | opcode, 127]) + len(piece).to_bytes(8, "big")
        out += head + piece
    return out


async def process_request(path, headers):
    if args.reject:
        return http.HTTPStatus(args.reject), [("Content-Type", "text/plain")], b"no upgrade here\n"
    if refusing:
        return http.HTTPStatus.SERVICE_UNAVAILABLE, [("Content-Type", "text/plain")], b"not now\n"
    return None


def start_ip_echo(info):
    import http.server

    class Echo(http.server.BaseHTTPRequestHandler):
        def do_GET(self):  # noqa: N802
            body = (args.ip_echo + "\n").encode()
            self.send_response(200)
            self.send_header("Content-Type", "text/plain")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, *a):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Echo)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    info["ip_echo_port"] = server.server_address[1]


async def main():
    context = None
    info = {}
    if args.ip_echo:
        start_ip_echo(info)
    if args.tls:
        pki = tlsutil.make_pki(os.path.join(workdir, "pki"), tuple(args.names.split(",")), expired=args.expired)
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(pki["cert"], pki["key"])
        info["ca"] = pki["ca"]
    sock = listener()
    server = await websockets.serve(handler, sock=sock, ssl=context, process_request=process_request,
                                    ping_interval=None, max_size=None, compression=None)
    info["port"] = sock.getsockname()[1]
    info["host"] = args.listen
    info["pid"] = os.getpid()
    peerlib.ready(args, **info)
    await commands()
    server.close()


if args.silent:
    run_silent()
elif args.stall:
    run_stall()
else:
    asyncio.run(main())
