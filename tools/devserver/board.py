"""What the live page shows: the devserver's view of its agents, kept in memory.

The board holds the assignments sent with each one's latest results, the last
sweep, the hello's host facts, the newest inventory and the connection events.
Every change is published to the subscribers (the page's event streams) as one
small update; a new subscriber starts from a snapshot of the whole board.
Everything runs on the devserver's event loop, so nothing here takes a lock.
"""

import asyncio
import collections
import time

HISTORY = 40  # results kept per assignment: what one small chart shows
EVENTS = 100  # connection events kept for a page opened later
QUEUE = 256  # updates a slow page may fall behind by before it is dropped


def now():
    return time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime())


class Board:
    def __init__(self):
        self.assignments = collections.OrderedDict()
        self.scan = None
        self.hello = None
        self.inventory = None
        self.connection = {"connected": False, "peer": "", "since": ""}
        self.events = collections.deque(maxlen=EVENTS)
        self.subscribers = set()

    # -- what the devserver reports --------------------------------------

    def config_sent(self, assignments):
        """A new list replaces the rows; an assignment that stays keeps its history."""
        rows = collections.OrderedDict()
        for a in assignments:
            if not isinstance(a, dict) or a.get("assignmentId") is None:
                continue
            key = str(a["assignmentId"])
            old = self.assignments.get(key)
            rows[key] = {
                "id": key,
                "kind": str(a.get("targetType", "?")),
                "target": str(a.get("targetId", "")),
                "intervalSec": a.get("intervalSec"),
                "assigned": True,
                "history": old["history"] if old else collections.deque(maxlen=HISTORY),
            }
        self.assignments = rows
        self.publish("assignments", self.assignment_rows())

    def result(self, r):
        key = str(r.get("assignmentId", "?"))
        row = self.assignments.get(key)
        if row is None:
            # A result for an assignment this devserver never sent (an agent
            # still running an older list): shown, but marked as such.
            row = {"id": key, "kind": "?", "target": str(r.get("targetId", "")), "intervalSec": None,
                   "assigned": False, "history": collections.deque(maxlen=HISTORY)}
            self.assignments[key] = row
            self.publish("assignments", self.assignment_rows())
        latency = r.get("latencyMs", 0)
        point = {
            "ts": str(r.get("ts", "")),
            "received": now(),
            "status": str(r.get("status", "?")),
            # The agent leaves out a latency of 0; a non-number is shown as given.
            "latencyMs": latency if isinstance(latency, (int, float)) and not isinstance(latency, bool) else None,
            "error": str(r.get("error", "")),
        }
        row["history"].append(point)
        self.publish("result", {"id": key, "point": point})

    def network_scan(self, msg):
        entries = msg.get("entries") if isinstance(msg.get("entries"), list) else []
        hosts = []
        for e in entries:
            if not isinstance(e, dict):
                continue
            latency = e.get("latencyMs")
            hosts.append({
                "ip": str(e.get("ip", "")),
                "hostname": e.get("hostname") if isinstance(e.get("hostname"), str) else None,
                "latencyMs": latency if isinstance(latency, (int, float)) and not isinstance(latency, bool) else None,
            })
        self.scan = {"at": str(msg.get("at", "")), "received": now(), "hosts": hosts}
        self.publish("scan", self.scan)

    def hello_received(self, msg):
        facts = {k: v for k, v in msg.items() if k not in ("type", "systemReport")}
        report = msg.get("systemReport")
        if isinstance(report, dict):
            # The hello's report alone carries these two; the page shows them
            # among the host's facts.
            for key in ("externalIp", "localIpv4s", "protocolVer"):
                if key in report:
                    facts[key] = report[key]
            self.inventory_received(report, "hello")
        self.hello = {"received": now(), "facts": facts}
        self.publish("hello", self.hello)

    def inventory_received(self, report, source):
        if not isinstance(report, dict):
            return
        self.inventory = {"received": now(), "source": source, "report": report}
        self.publish("inventory", self.inventory)

    def connected(self, peer):
        self.connection = {"connected": True, "peer": peer, "since": now()}
        self.publish("connection", self.connection)

    def disconnected(self, remaining_peer):
        """remaining_peer: the newest agent still connected, "" when none is."""
        self.connection = {"connected": bool(remaining_peer), "peer": remaining_peer, "since": now()}
        self.publish("connection", self.connection)

    def event(self, text):
        e = {"time": now(), "text": text}
        self.events.append(e)
        self.publish("event", e)

    # -- what the page reads ---------------------------------------------

    def assignment_rows(self):
        return [dict(row, history=list(row["history"])) for row in self.assignments.values()]

    def snapshot(self):
        return {
            "assignments": self.assignment_rows(),
            "scan": self.scan,
            "hello": self.hello,
            "inventory": self.inventory,
            "connection": self.connection,
            "events": list(self.events),
        }

    def subscribe(self):
        q = asyncio.Queue(maxsize=QUEUE)
        q.put_nowait(("snapshot", self.snapshot()))
        self.subscribers.add(q)
        return q

    def unsubscribe(self, q):
        self.subscribers.discard(q)

    def publish(self, kind, data):
        for q in list(self.subscribers):
            try:
                q.put_nowait((kind, data))
            except asyncio.QueueFull:
                # A page that stopped reading: its stream is ended (None), and
                # the browser's reconnect starts it again from a snapshot.
                self.subscribers.discard(q)
                while not q.empty():
                    q.get_nowait()
                q.put_nowait(None)
