#!/usr/bin/python3
"""HTTP targets of the long soak, on loopback (Python stdlib only).

  soak_targets.py --silent-port 18080 --live-port 18081 --stats FILE

The silent server accepts every connection, reads whatever comes and never
answers; a connection ends only when the client closes it. The live server
answers every GET with 200 and a short body, keeping connections alive.
Every 10 s --stats is rewritten with the connections the silent server holds
open and has accepted in all, and the requests the live one has answered:
a client that abandons requests without closing their sockets shows there
as a rising count of open connections.
"""

import argparse
import asyncio
import json
import os
import sys

counts = {"silent_open": 0, "silent_accepted": 0, "silent_open_max": 0, "live_requests": 0,
          "live_connections": 0}


async def silent(reader, writer):
    counts["silent_open"] += 1
    counts["silent_accepted"] += 1
    counts["silent_open_max"] = max(counts["silent_open_max"], counts["silent_open"])
    try:
        while await reader.read(65536):
            pass
    except (ConnectionError, OSError):
        pass
    finally:
        counts["silent_open"] -= 1
        writer.close()


async def live(reader, writer):
    counts["live_connections"] += 1
    body = b"ok\n"
    try:
        while True:
            head = await reader.readuntil(b"\r\n\r\n")
            if not head:
                break
            counts["live_requests"] += 1
            writer.write(b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: %d\r\n\r\n" % len(body)
                         + body)
            await writer.drain()
    except (asyncio.IncompleteReadError, asyncio.LimitOverrunError, ConnectionError, OSError):
        pass
    finally:
        writer.close()


async def write_stats(path):
    while True:
        tmp = path + ".tmp"
        with open(tmp, "w") as f:
            json.dump(counts, f)
        os.replace(tmp, path)
        await asyncio.sleep(10)


async def main():
    p = argparse.ArgumentParser()
    p.add_argument("--host", default="127.0.0.1")
    p.add_argument("--silent-port", type=int, default=18080)
    p.add_argument("--live-port", type=int, default=18081)
    p.add_argument("--stats", required=True)
    a = p.parse_args()
    if not a.host.startswith("127."):
        sys.exit("loopback only")
    await asyncio.start_server(silent, a.host, a.silent_port, backlog=1024)
    await asyncio.start_server(live, a.host, a.live_port, backlog=1024)
    print("soak_targets: listening", file=sys.stderr, flush=True)
    await write_stats(a.stats)


if __name__ == "__main__":
    try:
        asyncio.run(main())
    except KeyboardInterrupt:
        pass
