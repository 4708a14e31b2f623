#!/usr/bin/python3
"""A counting backend for the load benchmark (Python stdlib + websockets).

  count_backend.py --count N --port-base 20000 --warmup 30 --seconds 120 --out FILE

Serves the agent's session at ws://127.0.0.1:PORT/agent/ws and a plain-text
IP echo at http://127.0.0.1:ECHO_PORT/. After the agent's hello it sends N TCP
assignments (127.0.0.1, ports PORT_BASE.., 10 s) and stamps every result on
arrival. Once the window has passed it writes one JSON object to --out:
delivered vs expected results per second, the mean interval between
consecutive results of one assignment, and the schedule drift of arrivals.

With --check-url the N live assignments are HTTP checks of that URL instead
(the HTTPS scenario: a local TLS server), and the figures add the latency the
agent reported for them (p50, p90, p99).

Drift is measured from outside, so it covers the whole road of a result
(start of the run, the check, encoding, the session). Runs after the first
fall on a grid of 10 s steps per assignment; the grid's origin is taken as
the earliest arrival minus its whole steps, and each arrival's drift is its
distance past its grid point. That origin holds whatever lateness the
assignment has at every run (its place in a beat's burst, say), so this drift
is the variation of arrivals, not the lateness of run starts against their
ticks: that one is measured in-process (run-bench.sh SCHEDULER=1).
The first, immediate run of each assignment is left out: it is not driven by
a tick.
"""

import argparse
import asyncio
import http.server
import json
import os
import sys
import threading
import time

import websockets

INTERVAL_S = 10


def parse_args():
    p = argparse.ArgumentParser()
    p.add_argument("--host", default="127.0.0.1")
    p.add_argument("--port", type=int, default=8080)
    p.add_argument("--echo-port", type=int, default=8081)
    p.add_argument("--count", type=int, required=True)
    p.add_argument("--port-base", type=int, default=20000)
    p.add_argument("--target", default="127.0.0.1")
    p.add_argument("--warmup", type=float, default=30)
    p.add_argument("--seconds", type=float, default=120)
    p.add_argument("--out", required=True)
    # Silent targets beside the live ones: TCP checks to --dead-host:22 and
    # SNMP checks to --dead-host:161, whose packets the namespace drops.
    p.add_argument("--dead-tcp", type=int, default=0)
    p.add_argument("--dead-snmp", type=int, default=0)
    p.add_argument("--dead-host", default="127.0.0.2")
    # HTTP checks of this URL (on a loopback host) instead of TCP checks.
    p.add_argument("--check-url", default="")
    a = p.parse_args()
    if not all(h.startswith("127.") for h in (a.host, a.target, a.dead_host)):
        sys.exit("loopback only")
    if a.check_url and not a.check_url.split("//", 1)[-1].split("/", 1)[0].split(":", 1)[0] in (
            "localhost", "127.0.0.1"):
        sys.exit("loopback only")
    return a


args = parse_args()
# Per assignment index: arrival times (time.monotonic()), and the arrival
# times of results whose status was not "ok".
arrivals = [[] for _ in range(args.count)]
failures = [[] for _ in range(args.count)]
# Reported latencies (ms) of live results, with their arrival times.
latencies = []
state = {"configured_at": None, "hellos": 0, "bad": 0, "errors": {}}
# Per silent kind: arrival times and statuses inside the window.
dead = {"tcp": [], "snmp": []}


def live_check(i):
    if args.check_url:
        return {"targetType": "http", "config": {"url": args.check_url}}
    return {"targetType": "tcp", "config": {"host": args.target, "port": args.port_base + i}}


def assignments():
    live = [dict({"assignmentId": str(i), "targetId": "target-%d" % i, "intervalSec": INTERVAL_S}, **live_check(i))
            for i in range(args.count)]
    silent_tcp = [{"assignmentId": "dead-tcp-%d" % i, "targetId": "dead-tcp-%d" % i, "intervalSec": INTERVAL_S,
                   "targetType": "tcp", "config": {"host": args.dead_host, "port": 22}}
                  for i in range(args.dead_tcp)]
    silent_snmp = [{"assignmentId": "dead-snmp-%d" % i, "targetId": "dead-snmp-%d" % i, "intervalSec": INTERVAL_S,
                    "targetType": "snmp", "config": {"host": args.dead_host, "oids": ["1.3.6.1.2.1.1.3.0"]}}
                   for i in range(args.dead_snmp)]
    return live + silent_tcp + silent_snmp


def percentile(sorted_values, p):
    if not sorted_values:
        return float("nan")
    rank = max(1, int(-(-p * len(sorted_values) // 1)))
    return sorted_values[min(rank, len(sorted_values)) - 1]


def summarise(start, end):
    results = ok = late = 0
    steps = []
    interval_sum = 0.0
    interval_n = 0
    drifts = []
    for i, times in enumerate(arrivals):
        ticked = times[1:]
        if ticked:
            steps = [round((t - ticked[0]) / INTERVAL_S) for t in ticked]
            origin = min(t - k * INTERVAL_S for t, k in zip(ticked, steps))
        for j, t in enumerate(times):
            if not start <= t < end:
                continue
            results += 1
            ok += t not in failures[i]
            if j > 0:
                gap = t - times[j - 1]
                interval_sum += gap
                interval_n += 1
                late += gap > 15
                drifts.append(t - steps[j - 1] * INTERVAL_S - origin)
    window = end - start
    gaps = sorted(t - times[j - 1] for times in arrivals for j, t in enumerate(times) if j > 0 and start <= t < end)
    silent = {}
    for kind, seen in dead.items():
        inside = [(t, st) for t, st in seen if start <= t < end]
        if kind == "tcp" and args.dead_tcp or kind == "snmp" and args.dead_snmp:
            silent[kind] = {"results": len(inside), "expected": round(window / INTERVAL_S *
                                                                       (args.dead_tcp if kind == "tcp" else args.dead_snmp)),
                            "down_share": round(sum(st != "ok" for _, st in inside) / len(inside), 4) if inside else 0}
    mean_iv = interval_sum / interval_n if interval_n else float("nan")
    drifts.sort()
    reported = sorted(ms for t, ms in latencies if start <= t < end)
    # The HTTPS scenario's figures only: the other runs report as before.
    latency = {"latency_p50_ms": percentile(reported, 0.50), "latency_p90_ms": percentile(reported, 0.90),
               "latency_p99_ms": percentile(reported, 0.99)} if args.check_url else {}
    return dict(latency, **{
        "count": args.count,
        "window_s": round(window, 3),
        "expected_per_s": args.count / INTERVAL_S,
        "results_per_s": round(results / window, 2),
        "effective_per_s": round(args.count / mean_iv, 2) if interval_n else float("nan"),
        "mean_interval_s": round(mean_iv, 4),
        "intervals_over_15s": late,
        "ok_share": round(ok / results, 4) if results else 0.0,
        "drift_n": len(drifts),
        "drift_p50_ms": round(percentile(drifts, 0.50) * 1000, 2),
        "drift_p99_ms": round(percentile(drifts, 0.99) * 1000, 2),
        "drift_max_ms": round(drifts[-1] * 1000, 2) if drifts else float("nan"),
        "gap_min_s": round(gaps[0], 3) if gaps else float("nan"),
        "gap_max_s": round(gaps[-1], 3) if gaps else float("nan"),
        "silent": silent,
        "hellos": state["hellos"],
        "undecodable": state["bad"],
        "errors": dict(sorted(state["errors"].items(), key=lambda kv: -kv[1])[:5]),
    })


async def handler(ws, path=None):
    async for frame in ws:
        now = time.monotonic()
        try:
            msg = json.loads(frame)
        except ValueError:
            state["bad"] += 1
            continue
        kind = msg.get("type") if isinstance(msg, dict) else None
        if kind == "results":
            for r in msg.get("results") or []:
                ident = str(r.get("assignmentId", ""))
                if ident.startswith("dead-"):
                    dead["tcp" if ident.startswith("dead-tcp-") else "snmp"].append((now, r.get("status")))
                    if r.get("error"):
                        state["errors"][r["error"]] = state["errors"].get(r["error"], 0) + 1
                    continue
                try:
                    index = int(r["assignmentId"])
                    arrivals[index].append(now)
                except (KeyError, ValueError, IndexError, TypeError):
                    state["bad"] += 1
                    continue
                if r.get("status") != "ok":
                    failures[index].append(now)
                # A completed check always has a latency; the key is left out
                # when it is 0 ms.
                if r.get("status") in ("ok", "degraded"):
                    latencies.append((now, r.get("latencyMs", 0)))
                if r.get("error"):
                    state["errors"][r["error"]] = state["errors"].get(r["error"], 0) + 1
        elif kind == "hello":
            state["hellos"] += 1
            if state["configured_at"] is None:
                state["configured_at"] = time.monotonic()
                await ws.send(json.dumps({"type": "config", "assignments": assignments()}))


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
    print("count_backend: listening on %s:%d" % (args.host, args.port), file=sys.stderr, flush=True)
    while state["configured_at"] is None:
        await asyncio.sleep(0.1)
    start = state["configured_at"] + args.warmup
    await asyncio.sleep(max(0.0, start - time.monotonic()))
    print("count_backend: measuring", file=sys.stderr, flush=True)
    await asyncio.sleep(args.seconds)
    summary = summarise(start, time.monotonic())
    tmp = args.out + ".tmp"
    with open(tmp, "w") as f:
        json.dump(summary, f)
    os.replace(tmp, args.out)
    print(json.dumps(summary), flush=True)
    await asyncio.Future()


if __name__ == "__main__":
    try:
        asyncio.run(main())
    except KeyboardInterrupt:
        pass
