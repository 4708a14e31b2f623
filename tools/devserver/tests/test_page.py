"""The devserver's live page, in a real headless Chromium, fed a recorded agent session.

session.jsonl is what an agent sent in the demo's sandbox (its inventory cut
to a few applications and services): a hello, two rounds of results, an
inventory report and a sweep. Each test starts its own devserver on free
loopback ports.
"""

import asyncio
import http.client
import json
import os
import socket
import subprocess
import sys
import tempfile
import unittest

import websockets

HERE = os.path.dirname(os.path.abspath(__file__))
DEVSERVER = os.path.join(HERE, "..", "devserver.py")
CONFIG = os.path.join(HERE, "..", "demo-config.json")
SESSION = os.path.join(HERE, "session.jsonl")
TOKEN = "page-test-token"
# An upper bound for a page to show what it was sent, so that a broken page
# fails rather than hangs; a working one shows it at once.
WAIT = float(os.environ.get("PAGE_TEST_WAIT", "30"))

sys.path.insert(0, HERE)
from browser import Browser  # noqa: E402


def recorded():
    with open(SESSION) as f:
        return [json.loads(line) for line in f if line.strip()]


def last_per_assignment(messages):
    last, counts = {}, {}
    for m in messages:
        for r in m.get("results") or []:
            last[r["assignmentId"]] = r
            counts[r["assignmentId"]] = counts.get(r["assignmentId"], 0) + 1
    return last, counts


class Devserver:
    """One devserver on free loopback ports, ended with the context."""

    def __init__(self, *extra, pass_fds=()):
        self.extra = extra
        self.pass_fds = pass_fds
        self.dir = tempfile.mkdtemp(prefix="kestrune-page-test-")
        self.ready = os.path.join(self.dir, "ready.json")
        self.proc = None

    async def __aenter__(self):
        self.proc = await asyncio.create_subprocess_exec(
            "/usr/bin/python3", DEVSERVER, "--port", "0", "--ip-echo-port", "-1", "--page-port", "0",
            "--token", TOKEN, "--config", CONFIG, "--sysinfo", "--ready-file", self.ready, *self.extra,
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, pass_fds=self.pass_fds)
        while not os.path.exists(self.ready):
            if self.proc.returncode is not None:
                raise RuntimeError("the devserver ended at start: " + (await self.proc.stdout.read()).decode())
            await asyncio.sleep(0.05)
        with open(self.ready) as f:
            ports = json.load(f)
        self.ws_url = f"ws://127.0.0.1:{ports['port']}/agent/ws?token={TOKEN}"
        self.page_port = ports["page_port"]
        self.page_url = f"http://127.0.0.1:{self.page_port}/"
        return self

    async def __aexit__(self, *exc):
        if self.proc.returncode is None:
            self.proc.terminate()
            await self.proc.wait()
        for name in os.listdir(self.dir):
            os.unlink(os.path.join(self.dir, name))
        os.rmdir(self.dir)


class Agent:
    """Plays an agent's side of the session from recorded messages."""

    def __init__(self, url):
        self.url = url

    async def __aenter__(self):
        self.ws = await websockets.connect(self.url, max_size=None, ping_interval=None)
        self.received = []
        return self

    async def __aexit__(self, *exc):
        await self.ws.close()

    async def send(self, msg):
        await self.ws.send(json.dumps(msg))

    async def expect(self, kind):
        while True:
            msg = json.loads(await asyncio.wait_for(self.ws.recv(), WAIT))
            self.received.append(msg)
            if msg.get("type") == kind:
                return msg


def row(assignment):
    return f'document.querySelector(`#checks tr[data-assignment="{assignment}"]`)'


# No skip without a browser: a run that silently left the page untested would
# pass for one that tested it. Browser() names what is missing.
class LivePageTest(unittest.IsolatedAsyncioTestCase):
    async def test_a_session_appears_and_updates_as_it_arrives(self):
        messages = recorded()
        last, counts = last_per_assignment(messages)
        async with Devserver() as server, Browser() as browser:
            page = await browser.open(server.page_url)
            await page.wait_for('document.body.dataset.stream === "live"', "the event stream open", WAIT)
            await page.wait_for('document.body.dataset.agent === "disconnected"', "no agent yet", WAIT)

            async with Agent(server.ws_url) as agent:
                await agent.send(messages[0])  # the hello
                config = await agent.expect("config")
                await agent.expect("system_info_request")
                for m in messages[1:]:
                    await agent.send(m)

                # Every assignment sent is a row whose status is the last one
                # received, with one bar per result in its chart.
                self.assertEqual(len(config["assignments"]), 8)
                for a in config["assignments"]:
                    aid = a["assignmentId"]
                    await page.wait_for(
                        f'{row(aid)} && {row(aid)}.querySelector("svg.chart").dataset.points === "{counts[aid]}"',
                        f"{aid} with {counts[aid]} results", WAIT)
                    cells = await page.evaluate(
                        f'[...{row(aid)}.cells].slice(0, 4).map(c => c.textContent)')
                    self.assertEqual(cells, [aid, a["targetType"], a["targetId"], last[aid]["status"]], aid)
                shown = await page.evaluate('[...document.querySelectorAll("#checks tbody tr")].map(r => r.dataset.assignment)')
                self.assertEqual(shown, [a["assignmentId"] for a in config["assignments"]])
                self.assertEqual(await page.evaluate(f'{row("closed-tcp")}.querySelector(".error").textContent'),
                                 last["closed-tcp"]["error"])

                # The sweep: every address probed, a name or a dash, a latency or "no reply".
                scan = next(m for m in messages if m["type"] == "network_scan")
                await page.wait_for(f'document.querySelectorAll("#scan tbody tr").length === {len(scan["entries"])}',
                                    "the sweep's hosts", WAIT)
                hosts = await page.evaluate(
                    '[...document.querySelectorAll("#scan tbody tr")].map(r => [...r.cells].map(c => c.textContent))')
                expected = [[e["ip"], e["hostname"] if e["hostname"] is not None else "–",
                             f'{e["latencyMs"]} ms' if e["latencyMs"] is not None else "no reply"]
                            for e in scan["entries"]]
                self.assertEqual(hosts, expected)

                # The hello's facts, and the inventory as a tree: the report open,
                # its branches closed until opened.
                self.assertEqual(await page.evaluate('document.querySelector(\'[data-fact="Host name"]\').textContent'),
                                 messages[0]["hostname"])
                self.assertEqual(await page.evaluate('document.querySelector(\'[data-fact="External IP"]\').textContent'),
                                 messages[0]["systemReport"]["externalIp"])
                report = next(m for m in messages if m["type"] == "system_info_report")["systemReport"]
                await page.wait_for('document.getElementById("inventory-summary").textContent.includes("system_info_report")',
                                    "the inventory report", WAIT)
                tree = await page.evaluate('''(() => {
                    const root = document.querySelector('#inventory details[data-path="$"]');
                    const apps = document.querySelector('#inventory details[data-path="$/applications"]');
                    return { rootOpen: root.open, appsOpen: apps.open,
                             apps: apps.querySelectorAll(":scope > ul > li").length,
                             os: document.querySelector('#inventory details[data-path="$/os"]').innerText };
                })()''')
                self.assertTrue(tree["rootOpen"])
                self.assertFalse(tree["appsOpen"])
                self.assertEqual(tree["apps"], len(report["applications"]))
                self.assertIn(report["os"]["name"], tree["os"])

                events = await page.evaluate('[...document.querySelectorAll("#events li")].map(li => li.textContent)')
                self.assertTrue(any("connected 127.0.0.1 /agent/ws?token=REDACTED" in e for e in events), events)
                self.assertTrue(any("sent config 8 assignments" in e for e in events), events)
                self.assertFalse(any(TOKEN in e for e in events), events)

                # Live changes: a check goes down (with an error that is markup,
                # which must stay text), the next sweep loses a host.
                markup = '<img src=x onerror="document.title=1">refused'
                down = dict(last["web-http"], status="down", error=markup)
                down.pop("latencyMs", None)
                await agent.send({"type": "results", "results": [down]})
                await page.wait_for(f'{row("web-http")}.querySelector("[data-status]").dataset.status === "down"',
                                    "web-http down", WAIT)
                self.assertEqual(await page.evaluate(f'{row("web-http")}.querySelector(".error").textContent'), markup)
                self.assertEqual(await page.evaluate('document.querySelectorAll("#checks img").length'), 0)
                self.assertEqual(await page.evaluate(f'{row("web-http")}.querySelector("svg.chart").dataset.points'),
                                 str(counts["web-http"] + 1))
                self.assertEqual(await page.evaluate(f'{row("web-http")}.querySelector("rect:last-of-type").getAttribute("class")'),
                                 "down")

                later = dict(scan, entries=[dict(e, latencyMs=None) if e["ip"] == "10.77.0.11" else e
                                            for e in scan["entries"]])
                await agent.send(later)
                await page.wait_for('document.querySelector(\'#scan tr[data-ip="10.77.0.11"]\').className === "silent"',
                                    "10.77.0.11 silent in the next sweep", WAIT)

                # A page opened now starts from the snapshot: the same rows and histories.
                late = await browser.open(server.page_url)
                await late.wait_for(f'{row("web-http")} && {row("web-http")}.querySelector("svg.chart").dataset.points === "{counts["web-http"] + 1}"',
                                    "the history in a page opened later", WAIT)
                self.assertEqual(await late.evaluate('document.querySelectorAll("#checks tbody tr").length'), 8)

                if os.environ.get("PAGE_SCREENSHOT"):
                    await page.screenshot(os.environ["PAGE_SCREENSHOT"])

            await page.wait_for('document.body.dataset.agent === "disconnected"', "the agent's leaving", WAIT)
            await page.wait_for('[...document.querySelectorAll("#events li")].some(li => li.textContent.includes("disconnected 127.0.0.1"))',
                                "the disconnect event", WAIT)

    async def test_the_page_comes_back_after_the_devserver_restarts(self):
        # The browser's event stream reconnects by itself; the new devserver's
        # snapshot replaces what the old one showed.
        async with Devserver() as first, Browser() as browser:
            async with Agent(first.ws_url) as agent:
                await agent.send(recorded()[0])
                await agent.expect("config")
            page = await browser.open(first.page_url)
            await page.wait_for('document.querySelectorAll("#checks tbody tr").length === 8', "the rows", WAIT)
            first.proc.terminate()
            await first.proc.wait()
            await page.wait_for('document.body.dataset.stream === "reconnecting"', "the stream lost", WAIT)
            # The same port again, so the page's own reconnect finds it.
            proc = await asyncio.create_subprocess_exec(
                "/usr/bin/python3", DEVSERVER, "--port", "0", "--ip-echo-port", "-1",
                "--page-port", str(first.page_port), stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
            try:
                await page.wait_for('document.body.dataset.stream === "live" && '
                                    'document.querySelectorAll("#checks tbody tr").length === 0',
                                    "the new devserver's empty board", WAIT)
            finally:
                proc.terminate()
                await proc.wait()


class PageServerHttpTest(unittest.IsolatedAsyncioTestCase):
    """The page's HTTP side, without a browser."""

    async def test_requests(self):
        cases = [
            # method, path, Host header, expected status, expected content type
            ("GET", "/", "127.0.0.1:{port}", 200, "text/html; charset=utf-8"),
            ("GET", "/page.js", "localhost:{port}", 200, "text/javascript; charset=utf-8"),
            ("GET", "/page.css", "[::1]:{port}", 200, "text/css; charset=utf-8"),
            ("GET", "/state", "app.localhost:{port}", 200, "application/json"),
            ("HEAD", "/", "127.0.0.1:{port}", 200, "text/html; charset=utf-8"),
            ("GET", "/nothing", "127.0.0.1:{port}", 404, "text/plain"),
            ("GET", "/../devserver.py", "127.0.0.1:{port}", 404, "text/plain"),
            ("POST", "/state", "127.0.0.1:{port}", 405, "text/plain"),
            # A name that a page elsewhere could point at 127.0.0.1.
            ("GET", "/state", "attacker.example:{port}", 403, "text/plain"),
            ("GET", "/state", "", 403, "text/plain"),
        ]
        async with Devserver() as server:
            for method, path, host, status, ctype in cases:
                with self.subTest(method=method, path=path, host=host):
                    conn = http.client.HTTPConnection("127.0.0.1", server.page_port, timeout=WAIT)
                    conn.putrequest(method, path, skip_host=True)
                    if host:
                        conn.putheader("Host", host.format(port=server.page_port))
                    conn.endheaders()
                    resp = conn.getresponse()
                    body = resp.read()
                    conn.close()
                    self.assertEqual(resp.status, status)
                    self.assertEqual(resp.getheader("Content-Type"), ctype)
                    if status == 200:
                        self.assertIn("default-src 'self'", resp.getheader("Content-Security-Policy"))
                    if path == "/state" and status == 200:
                        self.assertEqual(json.loads(body)["assignments"], [])

    async def test_a_listening_socket_handed_over(self):
        # What the demo does to show the page on the host's loopback: the
        # socket is opened by the one who starts the devserver.
        with socket.create_server(("127.0.0.1", 0)) as sock:
            async with Devserver("--page-fd", str(sock.fileno()), pass_fds=(sock.fileno(),)) as server:
                port = sock.getsockname()[1]
                self.assertNotEqual(port, server.page_port)
                for p in (port, server.page_port):
                    conn = http.client.HTTPConnection("127.0.0.1", p, timeout=WAIT)
                    conn.request("GET", "/state")
                    resp = conn.getresponse()
                    self.assertEqual(resp.status, 200)
                    self.assertFalse(json.loads(resp.read())["connection"]["connected"])
                    conn.close()

    async def test_event_stream_starts_with_a_snapshot_and_follows(self):
        async with Devserver() as server:
            reader, writer = await asyncio.open_connection("127.0.0.1", server.page_port)
            writer.write(f"GET /events HTTP/1.1\r\nHost: 127.0.0.1:{server.page_port}\r\n\r\n".encode())
            head = await asyncio.wait_for(reader.readuntil(b"\r\n\r\n"), WAIT)
            self.assertIn(b"Content-Type: text/event-stream", head)

            async def next_event():
                while True:
                    block = (await asyncio.wait_for(reader.readuntil(b"\n\n"), WAIT)).decode()
                    fields = dict(line.split(": ", 1) for line in block.strip().split("\n") if ": " in line)
                    if "event" in fields:
                        return fields["event"], json.loads(fields["data"])

            kind, snapshot = await next_event()
            self.assertEqual(kind, "snapshot")
            self.assertFalse(snapshot["connection"]["connected"])
            async with Agent(server.ws_url) as agent:
                await agent.send(recorded()[0])
                await agent.expect("config")
                seen = [await next_event() for _ in range(4)]
            self.assertEqual([k for k, _ in seen], ["connection", "event", "inventory", "hello"])
            self.assertTrue(seen[0][1]["connected"])

            # A refused agent is an event too, without the token it tried.
            wrong = server.ws_url.replace(TOKEN, "wrong-secret")
            with self.assertRaises(websockets.InvalidStatusCode):
                await websockets.connect(wrong)
            while True:
                kind, data = await next_event()
                if kind == "event" and data["text"].startswith("refused"):
                    break
            self.assertEqual(data["text"], "refused /agent/ws?token=REDACTED: bad token")
            writer.close()


if __name__ == "__main__":
    unittest.main()
