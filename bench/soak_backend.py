#!/usr/bin/python3
"""The backend of the long soak (Python stdlib + websockets).

  soak_backend.py --assignments FILE --warmup 60 --seconds 3600 --out FILE
                  [--inventory-every 300] [--series FILE]

Serves the agent's session at ws://127.0.0.1:PORT/agent/ws and a plain-text
IP echo at http://127.0.0.1:ECHO_PORT/. It answers every hello with the
assignments of --assignments (a JSON list; each entry may carry "period", the
spacing of its results the window is measured against, which is longer than
the interval for a check whose run outlasts it) and asks for an inventory
("system_info_request") every --inventory-every seconds on the live session.

Counted from the end of the warm-up for --seconds: results per assignment
against the expected number, their statuses and error texts, heartbeats,
inventory reports against requests, and every hello after the first (a
reconnect). A line per minute goes to --series, one JSON object to --out.
"""

import argparse
import asyncio
import collections
import http.server
import json
import os
import re
import sys
import threading
import time

import websockets


def parse_args():
    p = argparse.ArgumentParser()
    p.add_argument("--host", default="127.0.0.1")
    p.add_argument("--port", type=int, default=8080)
    p.add_argument("--echo-port", type=int, default=8081)
    p.add_argument("--assignments", required=True)
    p.add_argument("--warmup", type=float, default=60)
    p.add_argument("--seconds", type=float, default=3600)
    p.add_argument("--inventory-every", type=float, default=300)
    p.add_argument("--out", required=True)
    p.add_argument("--series", default="")
    a = p.parse_args()
    if not a.host.startswith("127."):
        sys.exit("loopback only")
    return a


args = parse_args()
with open(args.assignments) as f:
    PLAN = json.load(f)
PERIOD = {a["assignmentId"]: float(a.get("period", a["intervalSec"])) for a in PLAN}
KIND = {a["assignmentId"]: a.get("kind", a["targetType"]) for a in PLAN}
WIRE = [{k: v for k, v in a.items() if k not in ("period", "kind")} for a in PLAN]

# Per assignment: (arrival time, status) of every result.
arrivals = collections.defaultdict(list)
state = {"hellos": [], "closes": [], "heartbeats": [], "inventory_requests": [], "inventory_reports": [],
         "unknown": 0, "undecodable": 0, "errors": collections.Counter(), "window": None}
live = {"ws": None}


def inside(t):
    w = state["window"]
    return w is not None and w[0] <= t < w[1]


def summarise(start, end):
    window = end - start
    per_kind = {}
    total_results = total_expected = 0
    short = []
    for ident, period in PERIOD.items():
        got = sum(1 for t, _ in arrivals[ident] if start <= t < end)
        expected = int(window // period)
        total_results += min(got, expected)
        total_expected += expected
        k = per_kind.setdefault(KIND[ident], {"assignments": 0, "period_s": period, "expected_each": expected,
                                              "results": 0, "min_each": None, "max_each": 0,
                                              "statuses": collections.Counter()})
        k["assignments"] += 1
        k["results"] += got
        k["min_each"] = got if k["min_each"] is None else min(k["min_each"], got)
        k["max_each"] = max(k["max_each"], got)
        for t, st in arrivals[ident]:
            if start <= t < end:
                k["statuses"][st] += 1
        if got < expected:
            short.append({"assignmentId": ident, "results": got, "expected": expected})
    for k in per_kind.values():
        k["statuses"] = dict(k["statuses"])
    count = lambda key: sum(1 for t in state[key] if start <= t < end)  # noqa: E731
    beats = sorted(t for t in state["heartbeats"] if start <= t < end)
    gaps = [b - a for a, b in zip(beats, beats[1:])]
    return {
        "window_s": round(window, 1),
        "delivered": total_results,
        "expected": total_expected,
        "delivered_share": round(total_results / total_expected, 5) if total_expected else 0.0,
        "kinds": per_kind,
        "short_assignments": short[:50],
        "short_count": len(short),
        "hellos": len(state["hellos"]),
        "reconnects": max(0, len(state["hellos"]) - 1),
        "reconnects_in_window": count("hellos"),
        "session_closes": len(state["closes"]),
        "heartbeats": len(beats),
        "heartbeat_gap_max_s": round(max(gaps), 2) if gaps else None,
        "inventory_requests": count("inventory_requests"),
        "inventory_reports": count("inventory_reports"),
        "errors": dict(state["errors"].most_common(8)),
        "unknown_messages": state["unknown"],
        "undecodable": state["undecodable"],
    }


async def handler(ws, path=None):
    state["hellos"].append(time.monotonic())
    try:
        async for frame in ws:
            now = time.monotonic()
            try:
                msg = json.loads(frame)
            except ValueError:
                state["undecodable"] += 1
                continue
            kind = msg.get("type") if isinstance(msg, dict) else None
            if kind == "results":
                for r in msg.get("results") or []:
                    ident = str(r.get("assignmentId", ""))
                    if ident not in PERIOD:
                        state["undecodable"] += 1
                        continue
                    arrivals[ident].append((now, r.get("status")))
                    if r.get("error") and inside(now):
                        # One line per kind and text: the target's number is left out.
                        state["errors"][KIND[ident] + ": " + re.sub(r"/soak/\d+", "/soak/N", r["error"])] += 1
            elif kind == "hello":
                live["ws"] = ws
                await ws.send(json.dumps({"type": "config", "assignments": WIRE}))
            elif kind == "heartbeat":
                state["heartbeats"].append(now)
            elif kind == "system_info_report":
                state["inventory_reports"].append(now)
            else:
                state["unknown"] += 1
    except websockets.ConnectionClosed:
        pass
    finally:
        state["closes"].append(time.monotonic())
        if live["ws"] is ws:
            live["ws"] = None


async def ask_for_inventory():
    while True:
        await asyncio.sleep(args.inventory_every)
        ws = live["ws"]
        if ws is None:
            continue
        try:
            await ws.send(json.dumps({"type": "system_info_request", "requestId": "soak"}))
            state["inventory_requests"].append(time.monotonic())
        except websockets.ConnectionClosed:
            pass


async def write_series(start):
    if not args.series:
        return
    with open(args.series, "w") as f:
        f.write("t_s,results,hellos,heartbeats,inventory_reports\n")
    while True:
        await asyncio.sleep(60)
        now = time.monotonic()
        n = sum(1 for seen in arrivals.values() for t, _ in seen if now - 60 <= t < now)
        with open(args.series, "a") as f:
            f.write("%.0f,%d,%d,%d,%d\n" % (now - start, n, len(state["hellos"]), len(state["heartbeats"]),
                                           len(state["inventory_reports"])))


class EchoHandler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):  # noqa: N802
        body = b"127.0.0.1\n"
        self.send_response(200)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, fmt, *a):
        pass


async def main():
    echo = http.server.ThreadingHTTPServer((args.host, args.echo_port), EchoHandler)
    threading.Thread(target=echo.serve_forever, daemon=True).start()
    await websockets.serve(handler, args.host, args.port, ping_interval=None, max_size=None, compression=None)
    print("soak_backend: listening on %s:%d" % (args.host, args.port), file=sys.stderr, flush=True)
    while not state["hellos"]:
        await asyncio.sleep(0.1)
    begun = state["hellos"][0]
    asyncio.ensure_future(ask_for_inventory())
    start = begun + args.warmup
    await asyncio.sleep(max(0.0, start - time.monotonic()))
    state["window"] = (start, start + args.seconds)
    asyncio.ensure_future(write_series(start))
    print("soak_backend: measuring", file=sys.stderr, flush=True)
    await asyncio.sleep(args.seconds)
    summary = summarise(start, time.monotonic())
    tmp = args.out + ".tmp"
    with open(tmp, "w") as f:
        json.dump(summary, f, indent=1)
    os.replace(tmp, args.out)
    print("soak_backend: done", file=sys.stderr, flush=True)
    await asyncio.Future()


if __name__ == "__main__":
    try:
        asyncio.run(main())
    except KeyboardInterrupt:
        pass
