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
