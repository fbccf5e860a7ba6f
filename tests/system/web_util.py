"""The web server's test client: HTTP requests from inside an appliance (any
loopback source address, plain or TLS) through webprobe.py, the parse of an
answer (chunked or not), and the login steps the tests share."""

import base64
import json
import os
import re
import subprocess
import urllib.parse

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
PYTHON = "/usr/bin/python3"


class Response:
    def __init__(self, raw):
        self.raw = raw
        head, _, rest = raw.partition(b"\r\n\r\n")
        lines = head.decode("latin-1").split("\r\n")
        m = re.match(r"HTTP/1\.[01] (\d{3})", lines[0]) if lines else None
        self.status = int(m.group(1)) if m else 0
        self.headers = []
        for line in lines[1:]:
            name, _, value = line.partition(":")
            self.headers.append((name.strip().lower(), value.strip()))
        if self.header("transfer-encoding").lower() == "chunked":
            self.body = dechunk(rest)
        else:
            self.body = rest

    def header(self, name):
        for n, v in self.headers:
            if n == name.lower():
                return v
        return ""

    def all(self, name):
        return [v for n, v in self.headers if n == name.lower()]

    @property
    def text(self):
        return self.body.decode("utf-8", "replace")


def dechunk(data):
    out = b""
    while data:
        size_line, _, data = data.partition(b"\r\n")
        try:
            size = int(size_line.split(b";")[0], 16)
        except ValueError:
            break
        if size == 0:
            break
        out += data[:size]
        data = data[size + 2:]
    return out


class WebClient:
    def __init__(self, appliance):
        with open(os.path.join(HERE, "webprobe.py")) as f:
            source = f.read()
        self.proc = subprocess.Popen(appliance.enter_command([PYTHON, "-c", source]), stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        first = self.proc.stdout.readline()
        if not first:
            pytest.fail("web probe did not start: %s" % self.proc.stderr.read())

    def ask(self, **req):
        self.proc.stdin.write(json.dumps(req) + "\n")
        self.proc.stdin.flush()
        line = self.proc.stdout.readline()
        if not line:
            pytest.fail("web probe ended: %s" % self.proc.stderr.read())
        return json.loads(line)

    def raw(self, data, port=80, src="127.0.0.1", tls=False, timeout=20, chunks=None):
        """Sends bytes on a new connection; (received bytes, closed by server)."""
        req = {"op": "send", "port": port, "src": src, "tls": tls, "timeout": timeout}
        if chunks is not None:
            req["chunks"] = [[base64.b64encode(c).decode(), pause] for c, pause in chunks]
        else:
            req["data"] = base64.b64encode(data).decode()
        ans = self.ask(**req)
        if "error" in ans:
            pytest.fail("web probe: %s" % ans["error"])
        return base64.b64decode(ans["data"]), ans["closed"]

    def request(self, method, target, body=None, headers=None, cookie=None, src="127.0.0.1", port=80,
                tls=False, timeout=20):
        head = ["%s %s HTTP/1.1" % (method, target), "Host: gateway", "Connection: close"]
        for name, value in (headers or {}).items():
            head.append("%s: %s" % (name, value))
        if cookie:
            head.append("Cookie: %s" % cookie)
        if body is not None:
            if isinstance(body, str):
                body = body.encode()
            head.append("Content-Length: %d" % len(body))
        data = ("\r\n".join(head) + "\r\n\r\n").encode() + (body or b"")
        raw, _ = self.raw(data, port=port, src=src, tls=tls, timeout=timeout)
        return Response(raw)

    def get(self, target, **kw):
        return self.request("GET", target, **kw)

    def post_form(self, fields, target="/goform/formpost", **kw):
        """Posts fields (a list of (name, value) pairs, in order) URL-encoded."""
        body = "&".join("%s=%s" % (urllib.parse.quote_plus(n), urllib.parse.quote_plus(v)) for n, v in fields)
        headers = dict(kw.pop("headers", {}))
        headers.setdefault("Content-Type", "application/x-www-form-urlencoded")
        return self.request("POST", target, body=body, headers=headers, **kw)

    def close(self):
        if self.proc.poll() is None:
            self.proc.stdin.close()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        for s in (self.proc.stdout, self.proc.stderr):
            s.close()


def session_cookie(response):
    for value in response.all("set-cookie"):
        name, _, rest = value.partition("=")
        if name == "gw_session":
            return "gw_session=" + rest.split(";")[0]
    return None


def login(web, appliance, user, password, src="127.0.0.1"):
    """Logs in through the form post; (session number, cookie, response)."""
    r = web.post_form([("fileName", "index.html"), ("userName", user), ("password", password)], src=src)
    cookie = session_cookie(r)
    text = appliance.read("/var/run/user_id") if appliance.exists("/var/run/user_id") else ""
    m = re.match(r"id=(\d+)\n", text)
    return (int(m.group(1)) if m and cookie else None), cookie, r


def multipart(fields, file_field, filename, content, boundary="----gwtestboundary7d3"):
    """A multipart/form-data body: fields (name, value) in order, then the
    file; (body bytes, content type)."""
    out = b""
    for name, value in fields:
        out += ("--%s\r\nContent-Disposition: form-data; name=\"%s\"\r\n\r\n%s\r\n"
                % (boundary, name, value)).encode()
    out += ("--%s\r\nContent-Disposition: form-data; name=\"%s\"; filename=\"%s\"\r\n"
            "Content-Type: text/csv\r\n\r\n" % (boundary, file_field, filename)).encode()
    out += content + ("\r\n--%s--\r\n" % boundary).encode()
    return out, "multipart/form-data; boundary=%s" % boundary


# ---------------------------------------------------------------- the browser harness
# Headless Chromium driven by selenium against one booted appliance per test
# module: the fixtures site (the appliance), browser (the driver) and web (a
# browser logged in as the administrator), and Web, the waits and steps the
# browser tests share. A module imports the fixtures it uses by name.

from conftest import boot_appliance, free_port, install_rootfs  # noqa: E402

try:
    from selenium import webdriver
    from selenium.common.exceptions import NoAlertPresentException, NoSuchElementException, TimeoutException
    from selenium.webdriver.chrome.options import Options
    from selenium.webdriver.chrome.service import Service
    from selenium.webdriver.common.by import By
    from selenium.webdriver.support.ui import Select, WebDriverWait
except ImportError:  # the set-up installs python3-selenium
    webdriver = None

CHROMIUM = "/usr/bin/chromium"
CHROMEDRIVER = "/usr/bin/chromedriver"
NEEDED = ("boa", "pagegen", "formpost", "gatewayd", "modemd", "confd", "inboxstore", "outboxstore")
PASSWORD = "Secret-42"
WAIT = 60


# ---------------------------------------------------------------- fixtures

@pytest.fixture(scope="module")
def site(tmp_path_factory):
    if webdriver is None or not os.path.exists(CHROMEDRIVER) or not os.path.exists(CHROMIUM):
        pytest.skip("chromium, chromium-driver or python3-selenium missing (scripts/setup.sh installs them)")
    rootfs = install_rootfs()
    missing = [p for p in NEEDED if not os.path.exists(os.path.join(rootfs, "bin", p))]
    if missing:
        pytest.skip("not built: %s" % " ".join(missing))
    port = free_port()
    board = str(tmp_path_factory.mktemp("web") / "web")
    a = boot_appliance(board, rootfs, "web", web_port=port)
    try:
        r = a.run(["/usr/bin/python3", "/emulator/gwctl", "wait-ready", "--timeout", "60"], timeout=90)
        assert r.returncode == 0, "modem not ready: %s %s" % (r.stdout, r.stderr)
        a.write("/var/config/password", "admin:%s:\n" % PASSWORD)
        # Sessions idle for 600 s of program time end; at the tests' time
        # scale that is a few seconds, less than a test may wait for the
        # simulator. Ten hours of program time are minutes here.
        a.write("/var/config/httptimeout", "36000\n")
        a.run("killall -USR2 boa", check=True)
        a.wait_log("system.log", "session time-out 36000 s", timeout=30)
        a.base = "http://127.0.0.1:%d" % port
        yield a
    finally:
        a.stop()
    reports = a.crash_reports()
    assert not reports, "sanitizer reports: %s" % [name for name, _ in reports]


@pytest.fixture(scope="module")
def browser(site):
    o = Options()
    o.binary_location = CHROMIUM
    for arg in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                "--window-size=1280,1000", "--disable-extensions", "--no-first-run"):
        o.add_argument(arg)
    o.set_capability("unhandledPromptBehavior", "ignore")
    # The requests, for failure reports; the console, for the pages' script errors.
    o.set_capability("goog:loggingPrefs", {"performance": "ALL", "browser": "ALL"})
    d = webdriver.Chrome(service=Service(CHROMEDRIVER), options=o)
    d.set_page_load_timeout(WAIT)
    try:
        yield d
    finally:
        d.quit()


@pytest.fixture
def web(site, browser):
    """A browser logged in as the administrator."""
    w = Web(site, browser)
    w.login()
    return w


class Web:
    def __init__(self, site, driver):
        self.a = site
        self.d = driver
        self.session = None
        self.alerts = []

    # ---- waiting

    def until(self, fn, what, timeout=WAIT):
        try:
            return WebDriverWait(self.d, timeout, poll_frequency=0.05).until(lambda d: fn())
        except TimeoutException:
            log = [l for l in self.a.log("system.log").splitlines() if "boa" in l][-12:]
            pytest.fail("browser: no %s within %d s at %s\nweb server's log:\n%s\nrequests:\n%s" % (
                what, timeout, self.d.current_url, "\n".join(log), "\n".join(self.requests())))

    def requests(self):
        """The browser's last requests and answers, newest last."""
        out = []
        try:
            for entry in self.d.get_log("performance"):
                m = json.loads(entry["message"])["message"]
                if m["method"] == "Network.requestWillBeSent":
                    r = m["params"]
                    out.append("%s %s%s" % (r["request"]["method"], r["request"]["url"],
                                            " (after %s)" % r["redirectResponse"]["status"] if "redirectResponse" in r else ""))
                elif m["method"] == "Network.responseReceived":
                    out.append("  %s %s" % (m["params"]["response"]["status"], m["params"]["response"]["url"]))
        except Exception as e:  # the report must not hide the failure
            out.append("(no request log: %s)" % e)
        return out[-30:]

    def alert_text(self):
        try:
            al = self.d.switch_to.alert
            text = al.text
            al.accept()
        except NoAlertPresentException:
            return None
        self.alerts.append(text)
        return text

    def loaded(self, page, fresh=False):
        """The page whose address begins with /page is shown and its scripts
        ran; with fresh, a document other than the one marked by mark()."""
        def ready():
            try:
                self.alert_text()
                url = self.d.current_url
                if not url or not url.split("?")[0].endswith("/" + page):
                    return False
                if fresh and self.d.execute_script("return window.__gwMarked === 1"):
                    return False
                return self.d.execute_script("return document.readyState") == "complete" and \
                    self.d.execute_script("return !!document.body && (document.body.getAttribute('data-public') === '1' "
                                          "|| document.body.getAttribute('data-popup') === '1' "
                                          "|| !!document.getElementById('gwMenu'))")
            except Exception:  # an alert opening or a page leaving just now: look again
                return False
        self.until(ready, "page %s" % page)

    def go(self, page, *args):
        url = "%s/%s?%s" % (self.a.base, page, self.session)
        for v in args:
            url += "&%s" % v
        self.d.get(url)
        self.loaded(page)

    def el(self, by, value):
        return self.until(lambda: self._find(by, value), "element %s" % value)

    def _find(self, by, value):
        self.alert_text()
        try:
            return self.d.find_element(by, value)
        except NoSuchElementException:
            return None

    def js(self, script, *args):
        return self.d.execute_script(script, *args)

    def text(self):
        return self.d.find_element(By.TAG_NAME, "body").text

    def field(self, name):
        """The element with this id, else the first with this name."""
        return self.until(lambda: self._find(By.ID, name) or self._find(By.NAME, name), "field %s" % name)

    def type(self, name, text):
        e = self.field(name)
        e.clear()
        e.send_keys(text)

    def post(self, click, page):
        """Clicks what posts a form (or confirms its question) and waits for
        the next page; returns the alerts formpost showed on the way."""
        before = len(self.alerts)
        self.js("window.__gwMarked = 1;")
        click()
        self.loaded(page, fresh=True)
        return self.alerts[before:]

    def confirm_next(self):
        self.js("window.confirm = function () { return true; };")

    # ---- session

    def login(self, user="admin", password=PASSWORD):
        """Logs in; a login that displaces this user's earlier session shows
        formpost's notice of it, which is taken."""
        self.alert_text()
        self.d.get(self.a.base + "/login.html")
        self.loaded("login.html")
        self.type("userName", user)
        self.type("password", password)
        self.el(By.ID, "loginButton").click()
        self.loaded("home.html")
        m = re.search(r"\?([0-9]+)", self.d.current_url)
        assert m, self.d.current_url
        self.session = m.group(1)
