"""A headless Chromium driven over its DevTools protocol, for the page's tests.

Only what the tests need: open a page, evaluate an expression (waiting for a
promise), wait until a condition holds in the page, take a screenshot. The
browser is found on PATH (chromium, chromium-browser, google-chrome) or in
$CHROMIUM, runs with a fresh profile in a temporary folder and is ended with
the context manager.
"""

import asyncio
import base64
import itertools
import json
import os
import shutil
import subprocess
import tempfile

import websockets

FLAGS = [
    "--headless", "--disable-gpu", "--disable-quic", "--no-first-run", "--no-default-browser-check",
    "--disable-background-networking", "--disable-component-update", "--disable-sync",
    "--disable-extensions", "--mute-audio", "--remote-debugging-port=0",
]


def find_chromium():
    for name in (os.environ.get("CHROMIUM", ""), "chromium", "chromium-browser", "google-chrome"):
        if name and shutil.which(name):
            return shutil.which(name)
    return None


def read_lines(path):
    try:
        with open(path) as f:
            return [line for line in f.read().split("\n") if line]
    except FileNotFoundError:
        return []


class PageError(AssertionError):
    pass


class Browser:
    def __init__(self, start_timeout=30.0):
        self.start_timeout = start_timeout
        self.proc = None
        self.profile = None
        self.ws = None
        self.ids = itertools.count(1)
        self.pending = {}
        self.reader = None

    async def __aenter__(self):
        exe = find_chromium()
        if not exe:
            raise RuntimeError("no chromium on PATH (scripts/setup installs it); set CHROMIUM to another")
        self.profile = tempfile.mkdtemp(prefix="kestrune-chromium-")
        flags = list(FLAGS)
        # Chromium's own sandbox refuses to start as root; a user's run keeps it.
        if hasattr(os, "geteuid") and os.geteuid() == 0:
            flags.append("--no-sandbox")
        self.proc = subprocess.Popen([exe, *flags, f"--user-data-dir={self.profile}", "about:blank"],
                                     stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
        # Chromium writes the port it picked and the browser's path here.
        port_file = os.path.join(self.profile, "DevToolsActivePort")
        loop = asyncio.get_running_loop()
        deadline = loop.time() + self.start_timeout
        while True:
            lines = read_lines(port_file)
            if len(lines) >= 2:
                break
            if self.proc.poll() is not None:
                raise RuntimeError(f"chromium ended at start with status {self.proc.returncode}")
            if loop.time() > deadline:
                raise RuntimeError("chromium did not open its DevTools port")
            await asyncio.sleep(0.05)
        port, path = lines[:2]
        self.ws = await websockets.connect(f"ws://127.0.0.1:{port}{path}", max_size=None, ping_interval=None)
        self.reader = asyncio.ensure_future(self.read())
        return self

    async def __aexit__(self, *exc):
        if self.reader:
            self.reader.cancel()
        if self.ws:
            await self.ws.close()
        if self.proc:
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        shutil.rmtree(self.profile, ignore_errors=True)

    async def read(self):
        try:
            async for text in self.ws:
                msg = json.loads(text)
                future = self.pending.pop(msg.get("id"), None)
                if future and not future.done():
                    future.set_result(msg)
        except websockets.ConnectionClosed:
            pass
        for future in self.pending.values():
            if not future.done():
                future.set_exception(RuntimeError("chromium closed its DevTools connection"))

    async def call(self, method, session=None, **params):
        mid = next(self.ids)
        future = asyncio.get_running_loop().create_future()
        self.pending[mid] = future
        msg = {"id": mid, "method": method, "params": params}
        if session:
            msg["sessionId"] = session
        await self.ws.send(json.dumps(msg))
        reply = await future
        if "error" in reply:
            raise RuntimeError(f"{method}: {reply['error'].get('message')}")
        return reply.get("result", {})

    async def open(self, url, width=1280, height=900):
        target = await self.call("Target.createTarget", url="about:blank")
        session = (await self.call("Target.attachToTarget", targetId=target["targetId"], flatten=True))["sessionId"]
        page = Page(self, session)
        await self.call("Emulation.setDeviceMetricsOverride", session, width=width, height=height,
                        deviceScaleFactor=1, mobile=False)
        await self.call("Page.navigate", session, url=url)
        return page


class Page:
    def __init__(self, browser, session):
        self.browser = browser
        self.session = session

    async def evaluate(self, expression):
        reply = await self.browser.call("Runtime.evaluate", self.session, expression=expression,
                                        awaitPromise=True, returnByValue=True)
        if "exceptionDetails" in reply:
            details = reply["exceptionDetails"]
            text = (details.get("exception") or {}).get("description") or details.get("text")
            raise PageError(text)
        return reply["result"].get("value")

    async def wait_for(self, condition, what, timeout):
        """Resolves once `condition` (a JS expression) is true in the page, checked on
        every change to the document; fails with `what` after `timeout` seconds."""
        script = f"""new Promise((resolve, reject) => {{
            const test = () => {{ try {{ return !!({condition}); }} catch (e) {{ return false; }} }};
            if (test()) return resolve(true);
            const seen = new MutationObserver(() => {{ if (test()) {{ seen.disconnect(); clearTimeout(timer); resolve(true); }} }});
            seen.observe(document, {{ subtree: true, childList: true, attributes: true, characterData: true }});
            const timer = setTimeout(() => {{ seen.disconnect(); reject(new Error({json.dumps("page never showed: " + what)})); }},
                                     {int(timeout * 1000)});
        }})"""
        return await self.evaluate(script)

    async def screenshot(self, path):
        height = await self.evaluate("document.documentElement.scrollHeight")
        width = await self.evaluate("document.documentElement.scrollWidth")
        await self.browser.call("Emulation.setDeviceMetricsOverride", self.session, width=width,
                                height=height, deviceScaleFactor=1, mobile=False)
        shot = await self.browser.call("Page.captureScreenshot", self.session, format="png")
        with open(path, "wb") as f:
            f.write(base64.b64decode(shot["data"]))
