#!/usr/bin/env python3
"""Opens every page of the built site in headless Chromium and fails on a
page that does not render, a broken internal link, a missing image, a script
error or console error, or anything loaded from another host; writes
screenshots of the home page and of NeighbourIndex's reference page.

Usage: site-check.py SITE_DIR SCREENSHOT_DIR

The site is served over HTTP from this process; Chromium is driven through
its DevTools protocol (python3-websocket), so that script errors and failed
loads are seen as the browser reports them.
"""

import base64
import functools
import http.server
import json
import os
import queue
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse
import urllib.request

import websocket

SCREENSHOTS = {"index.html": "home.png", "reference/NeighbourIndex.html": "NeighbourIndex.png"}
PAGE_TIMEOUT = 30
# A rendered page has a main part with some text in it.
MIN_TEXT = 40

# What each page reports once loaded: enough to judge it and its links.
PAGE_FACTS = """
(() => {
  const main = document.querySelector("main");
  return {
    ready: document.readyState,
    title: document.title,
    text: main ? main.innerText.trim().length : 0,
    height: document.body ? document.body.scrollHeight : 0,
    links: Array.from(document.querySelectorAll("a[href]"), a => a.href),
    images: Array.from(document.images, i => [i.currentSrc || i.src, i.complete, i.naturalWidth]),
    ids: Array.from(document.querySelectorAll("[id]"), e => e.id),
  };
})()
"""


class Quiet(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass


def serve(site):
    handler = functools.partial(Quiet, directory=site)
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def start_chromium(profile):
    binary = shutil.which("chromium") or shutil.which("chromium-browser")
    if binary is None:
        sys.exit("site-check: no chromium on the PATH (Debian package chromium)")
    proc = subprocess.Popen(
        [binary, "--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
         "--no-first-run", "--no-default-browser-check", "--disable-extensions",
         "--disable-background-networking", "--disable-component-update", "--mute-audio",
         "--hide-scrollbars", "--remote-debugging-port=0", "--remote-allow-origins=*",
         "--user-data-dir=" + profile, "about:blank"],
        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    # Chromium prints its DevTools address on stderr; read it in a thread so
    # that a silent browser cannot hang the check.
    lines = queue.Queue()
    threading.Thread(target=lambda: [lines.put(l) for l in proc.stderr], daemon=True).start()
    deadline = time.time() + 60
    seen = []
    while time.time() < deadline:
        try:
            line = lines.get(timeout=1)
        except queue.Empty:
            if proc.poll() is not None:
                break
            continue
        seen.append(line)
        if line.startswith("DevTools listening on "):
            address = line.split()[-1]
            port = urllib.parse.urlparse(address).port
            return proc, port
    proc.kill()
    sys.exit("site-check: chromium did not start:\n" + "".join(seen[-20:]))


class DevTools:
    """One page target, driven by request and response; events are kept in
    order until the caller takes them."""

    def __init__(self, port):
        deadline = time.time() + 30
        while True:
            with urllib.request.urlopen("http://127.0.0.1:%d/json/list" % port) as reply:
                pages = [t for t in json.load(reply) if t.get("type") == "page"]
            if pages or time.time() > deadline:
                break
            time.sleep(0.2)
        if not pages:
            sys.exit("site-check: chromium opened no page")
        self.ws = websocket.create_connection(pages[0]["webSocketDebuggerUrl"], timeout=PAGE_TIMEOUT,
                                              suppress_origin=True)
        self.next_id = 0
        self.events = []

    def call(self, method, **params):
        self.next_id += 1
        self.ws.send(json.dumps({"id": self.next_id, "method": method, "params": params}))
        while True:
            message = json.loads(self.ws.recv())
            if message.get("id") == self.next_id:
                if "error" in message:
                    raise RuntimeError("%s: %s" % (method, message["error"]))
                return message["result"]
            if "method" in message:
                self.events.append(message)

    def wait_for(self, event, timeout):
        """Reads events until `event` comes (True) or the time is up (False)."""
        deadline = time.time() + timeout
        while True:
            for message in self.events:
                if message["method"] == event:
                    return True
            left = deadline - time.time()
            if left <= 0:
                return False
            self.ws.settimeout(left)
            try:
                message = json.loads(self.ws.recv())
            except websocket.WebSocketTimeoutException:
                return False
            finally:
                self.ws.settimeout(PAGE_TIMEOUT)
            if "method" in message:
                self.events.append(message)

    def settle(self, quiet=0.5, timeout=5):
        """Reads events until none has come for `quiet` seconds."""
        deadline = time.time() + timeout
        while time.time() < deadline:
            self.ws.settimeout(quiet)
            try:
                message = json.loads(self.ws.recv())
            except websocket.WebSocketTimeoutException:
                break
            finally:
                self.ws.settimeout(PAGE_TIMEOUT)
            if "method" in message:
                self.events.append(message)

    def take_events(self):
        events, self.events = self.events, []
        return events


def site_pages(site):
    pages = []
    for folder, _, files in os.walk(site):
        for name in files:
            if name.endswith(".html"):
                pages.append(os.path.relpath(os.path.join(folder, name), site).replace(os.sep, "/"))
    return sorted(pages)


def local_path(url, origin):
    """The site file a same-origin URL names, or None for another host."""
    if not url.startswith(origin + "/"):
        return None
    path = urllib.parse.unquote(urllib.parse.urlparse(url).path).lstrip("/")
    if path == "" or path.endswith("/"):
        path += "index.html"
    return path


def problems_in_events(events, origin):
    found = []
    for event in events:
        method, params = event["method"], event.get("params", {})
        if method == "Runtime.exceptionThrown":
            details = params["exceptionDetails"]
            text = details.get("exception", {}).get("description") or details.get("text")
            found.append("script error: %s" % text.splitlines()[0])
        elif method == "Runtime.consoleAPICalled" and params["type"] in ("error", "assert"):
            args = " ".join(str(a.get("value", a.get("description", ""))) for a in params["args"])
            found.append("console error: %s" % args)
        elif method == "Log.entryAdded" and params["entry"]["level"] == "error":
            entry = params["entry"]
            found.append("console error: %s %s" % (entry["text"], entry.get("url", "")))
        elif method == "Network.requestWillBeSent":
            url = params["request"]["url"]
            if not url.startswith((origin + "/", "data:", "blob:", "about:")):
                found.append("loads from another host: %s" % url)
        elif method == "Network.responseReceived" and params["response"]["status"] >= 400:
            response = params["response"]
            found.append("%s %d: %s" % (params.get("type", "resource"), response["status"],
                                        response["url"]))
        elif method == "Network.loadingFailed" and not params.get("canceled"):
            found.append("%s failed (%s)" % (params.get("type", "resource"), params["errorText"]))
    return found


def check_page(tools, origin, page):
    tools.take_events()
    navigation = tools.call("Page.navigate", url="%s/%s" % (origin, page))
    if "errorText" in navigation:
        return [page + ": does not open: " + navigation["errorText"]], None
    if not tools.wait_for("Page.loadEventFired", PAGE_TIMEOUT):
        return [page + ": did not finish loading in %d s" % PAGE_TIMEOUT], None
    tools.settle()
    facts = tools.call("Runtime.evaluate", expression=PAGE_FACTS, returnByValue=True)
    facts = facts["result"]["value"]
    problems = problems_in_events(tools.take_events(), origin)
    if facts["ready"] != "complete" or facts["text"] < MIN_TEXT or facts["height"] < 100:
        problems.append("does not render: %d characters in <main>, %d pixels high" %
                        (facts["text"], facts["height"]))
    for src, complete, width in facts["images"]:
        if not complete or width == 0:
            problems.append("image not shown: %s" % src[:120])
    return [page + ": " + p for p in problems], facts


def screenshot(tools, file):
    shot = tools.call("Page.captureScreenshot", format="png")
    with open(file, "wb") as out:
        out.write(base64.b64decode(shot["data"]))


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    site, shots = sys.argv[1], sys.argv[2]
    if not os.path.isfile(os.path.join(site, "index.html")):
        sys.exit("site-check: %s holds no site (run make site)" % site)
    os.makedirs(shots, exist_ok=True)
    server = serve(site)
    origin = "http://127.0.0.1:%d" % server.server_address[1]
    profile = tempfile.mkdtemp(prefix="site-check-")
    browser, port = start_chromium(profile)
    failures, facts_of, link_count = [], {}, 0
    try:
        tools = DevTools(port)
        for domain in ("Page", "Runtime", "Log", "Network"):
            tools.call(domain + ".enable")
        tools.call("Network.setCacheDisabled", cacheDisabled=True)
        tools.call("Emulation.setDeviceMetricsOverride", width=1280, height=1000,
                   deviceScaleFactor=1, mobile=False)
        pages = site_pages(site)
        for page in pages:
            problems, facts = check_page(tools, origin, page)
            failures += problems
            print("%-45s %s" % (page, "ok" if not problems else "FAILED"))
            if facts is not None:
                facts_of[page] = facts
            if page in SCREENSHOTS and facts is not None:
                screenshot(tools, os.path.join(shots, SCREENSHOTS[page]))
        for page in SCREENSHOTS:
            if page not in facts_of:
                failures.append("%s: missing, so no screenshot of it" % page)
    finally:
        browser.terminate()
        try:
            browser.wait(timeout=10)
        except subprocess.TimeoutExpired:
            browser.kill()
        server.shutdown()
        shutil.rmtree(profile, ignore_errors=True)

    # Internal links: the file must be in the site, and an anchor on a page
    # must be an id on that page once its scripts have run.
    for page, facts in facts_of.items():
        for url in sorted(set(facts["links"])):
            target = local_path(url, origin)
            if target is None:
                continue
            link_count += 1
            if not os.path.isfile(os.path.join(site, target)):
                failures.append("%s: broken link to %s" % (page, target))
                continue
            fragment = urllib.parse.unquote(urllib.parse.urlparse(url).fragment)
            if fragment and target in facts_of and fragment not in facts_of[target]["ids"]:
                failures.append("%s: link to %s#%s, which has no such anchor" %
                                (page, target, fragment))

    bad_pages = {f.split(":")[0] for f in failures}
    for failure in failures:
        print("  " + failure)
    print("site-check: %d pages, %d internal links, screenshots in %s" %
          (len(facts_of), link_count, os.path.abspath(shots)))
    print("site-check: %d passed, %d failed" % (len(pages) - len(bad_pages & set(pages)),
                                                 len(bad_pages & set(pages))))
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
