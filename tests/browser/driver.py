"""A small driver of a headless Chromium over its remote-debugging protocol,
for tests of the administration pages in a real browser.

    with Browser() as browser:              # raises BrowserUnavailable
        browser.basic_auth("anne", "pw-a")   # sent with every request
        browser.navigate("https://127.0.0.1:7443/certificates")
        title = browser.evaluate("document.title")
        browser.submit("document.forms['assemble_form'].Apply_button.click()")

The browser runs with a profile of its own in a temporary directory, ignores
certificate errors (the daemons present self-signed certificates) and
listens for the protocol on a port the system chooses, read from the
profile's DevToolsActivePort file. Every wait is bounded; a wait that runs
out raises TimeoutError. A test that cannot start the browser should skip:
exit with SKIP (CTest's SKIP_RETURN_CODE) and the reason.

Needs the Debian packages chromium and python3-websocket.
"""

import base64
import json
import os
import shutil
import subprocess
import tempfile
import time
import urllib.request

SKIP = 77

_BROWSERS = ("chromium", "chromium-browser", "google-chrome")


class BrowserUnavailable(Exception):
    """The browser or the protocol library is missing or does not start."""


class PageError(Exception):
    """A script in the page threw, or the protocol refused a command."""


def _websocket():
    try:
        import websocket  # python3-websocket
    except ImportError as missing:
        raise BrowserUnavailable(
            "the python3-websocket package is not installed") from missing
    return websocket


class Browser:
    def __init__(self, binary=None, arguments=(), timeout=30.0):
        self.timeout = timeout
        self._events = []
        self._next_id = 0
        self._socket = None
        self._process = None
        websocket = _websocket()
        binary = binary or next(
            (path for path in map(shutil.which, _BROWSERS) if path), None)
        if binary is None:
            raise BrowserUnavailable("no chromium program on the PATH")
        self._profile = tempfile.mkdtemp(prefix="vexa-browser-")
        command = [
            binary, "--headless", "--remote-debugging-port=0",
            "--ignore-certificate-errors",
            "--user-data-dir=" + self._profile, "--no-first-run",
            "--no-default-browser-check", "--disable-gpu",
            "--disable-extensions", "--disable-sync",
            "--disable-background-networking", "--disable-dev-shm-usage",
            "--disable-component-update", "--mute-audio",
            "--password-store=basic", *arguments
        ]
        if os.geteuid() == 0:
            command.append("--no-sandbox")
        command.append("about:blank")
        try:
            self._process = subprocess.Popen(command,
                                             stdin=subprocess.DEVNULL,
                                             stdout=subprocess.DEVNULL,
                                             stderr=open(
                                                 os.path.join(
                                                     self._profile,
                                                     "browser.log"), "wb"))
        except OSError as failed:
            self.close()
            raise BrowserUnavailable("%s does not start: %s" %
                                     (binary, failed)) from failed
        try:
            port = self._wait_for_port()
            target = self._page_target(port)
            self._socket = websocket.create_connection(
                target["webSocketDebuggerUrl"],
                timeout=self.timeout,
                suppress_origin=True)
            self.send("Page.enable")
            self.send("Runtime.enable")
            self.send("Network.enable")
        except BrowserUnavailable:
            self.close()
            raise
        except Exception as failed:
            log = self.browser_log()
            self.close()
            raise BrowserUnavailable("the browser's protocol does not answer: "
                                     "%s\n%s" % (failed, log)) from failed

    # ---- Start and end -------------------------------------------------

    def _wait_for_port(self):
        active = os.path.join(self._profile, "DevToolsActivePort")
        deadline = time.monotonic() + self.timeout
        while time.monotonic() < deadline:
            if self._process.poll() is not None:
                raise BrowserUnavailable(
                    "the browser ended at start (exit code %s):\n%s" %
                    (self._process.returncode, self.browser_log()))
            try:
                with open(active) as lines:
                    first = lines.readline().strip()
                if first:
                    return int(first)
            except (OSError, ValueError):
                pass
            time.sleep(0.02)
        raise BrowserUnavailable("the browser did not open its debugging "
                                 "port:\n" + self.browser_log())

    def _page_target(self, port):
        deadline = time.monotonic() + self.timeout
        while True:
            with urllib.request.urlopen("http://127.0.0.1:%d/json/list" % port,
                                        timeout=self.timeout) as answer:
                targets = json.load(answer)
            pages = [t for t in targets if t.get("type") == "page"]
            if pages:
                return pages[0]
            if time.monotonic() > deadline:
                raise BrowserUnavailable("the browser shows no page")
            time.sleep(0.02)

    def browser_log(self):
        try:
            with open(os.path.join(self._profile, "browser.log"),
                      errors="replace") as log:
                return log.read()[-4000:]
        except OSError:
            return ""

    def close(self):
        if self._socket is not None:
            try:
                self.send("Browser.close", timeout=5)
            except Exception:
                pass
            self._socket.close()
            self._socket = None
        if self._process is not None:
            try:
                self._process.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self._process.kill()
                self._process.wait()
            self._process = None
        if self._profile:
            shutil.rmtree(self._profile, ignore_errors=True)
            self._profile = None

    def __enter__(self):
        return self

    def __exit__(self, *unused):
        self.close()

    # ---- The protocol --------------------------------------------------

    def _receive(self, deadline):
        remaining = deadline - time.monotonic()
        if remaining <= 0:
            raise TimeoutError("the browser did not answer in time")
        self._socket.settimeout(remaining)
        try:
            return json.loads(self._socket.recv())
        except _websocket().WebSocketTimeoutException as late:
            raise TimeoutError("the browser did not answer in time") from late

    def send(self, method, params=None, timeout=None):
        """Sends one command and returns its result; events that arrive
        meanwhile are kept for the waits."""
        self._next_id += 1
        ident = self._next_id
        self._socket.send(
            json.dumps({
                "id": ident,
                "method": method,
                "params": params or {}
            }))
        deadline = time.monotonic() + (timeout or self.timeout)
        while True:
            message = self._receive(deadline)
            if message.get("id") == ident:
                if "error" in message:
                    raise PageError("%s: %s" % (method, message["error"]))
                return message.get("result", {})
            if "method" in message:
                self._events.append(message)

    def wait_event(self, method, predicate=None, timeout=None):
        """The first event of that name (kept or arriving) that the
        predicate accepts; it and the events before it are dropped."""
        deadline = time.monotonic() + (timeout or self.timeout)
        while True:
            for index, event in enumerate(self._events):
                if event["method"] == method and (predicate is None or
                                                  predicate(event["params"])):
                    del self._events[:index + 1]
                    return event["params"]
            self._events.append(self._receive(deadline))
            if "method" not in self._events[-1]:
                self._events.pop()

    def forget_events(self):
        self._events.clear()

    # ---- Pages ---------------------------------------------------------

    def set_headers(self, headers):
        """Headers sent with every request from now on."""
        self.send("Network.setExtraHTTPHeaders", {"headers": headers})

    def basic_auth(self, user, password):
        token = base64.b64encode(
            ("%s:%s" % (user, password)).encode()).decode()
        self.set_headers({"Authorization": "Basic " + token})

    def navigate(self, url, timeout=None):
        """Loads the URL and waits for its load event."""
        self.forget_events()
        result = self.send("Page.navigate", {"url": url})
        if result.get("errorText"):
            raise PageError("%s: %s" % (url, result["errorText"]))
        self.wait_event("Page.loadEventFired", timeout=timeout)

    def submit(self, expression, timeout=None):
        """Runs the expression (a click or form.submit()) and waits until
        the page it leads to has loaded."""
        self.forget_events()
        self.evaluate(expression)
        self.wait_event("Page.loadEventFired", timeout=timeout)

    def evaluate(self, expression, await_promise=False):
        """The value of the expression in the page (JSON values only)."""
        result = self.send(
            "Runtime.evaluate", {
                "expression": expression,
                "returnByValue": True,
                "awaitPromise": await_promise
            })
        if "exceptionDetails" in result:
            details = result["exceptionDetails"]
            text = details.get("exception", {}).get("description") or \
                details.get("text")
            raise PageError("%s: %s" % (expression, text))
        return result.get("result", {}).get("value")

    def wait_for(self, expression, timeout=None):
        """Waits until the expression is true in the page; its value."""
        deadline = time.monotonic() + (timeout or self.timeout)
        while True:
            value = self.evaluate(expression)
            if value:
                return value
            if time.monotonic() > deadline:
                raise TimeoutError("never true: " + expression)
            time.sleep(0.02)
