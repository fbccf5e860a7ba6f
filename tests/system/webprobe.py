"""HTTP client inside an appliance's network namespace, for the web server's
system tests (web_util.WebClient starts it with nsenter and talks JSON lines
to it on stdin/stdout). It connects from any loopback address (127.0.0.x),
so a test can be a client of its own address, and keeps connections open
for the tests of slow and many clients.

Requests (one JSON object a line; one JSON answer a line):
  {"op": "send", "port": P, "src": A, "tls": bool, "data": b64, "timeout": s,
   "chunks": [[b64, pause_s], ...]}
        connects, sends data (or the chunks with a pause after each), reads
        until the server closes or the time-out passes:
        {"data": b64 received, "closed": bool}
  {"op": "hold", "port": P, "src": A, "count": N, "data": b64}
        opens N connections (sending data on each): {"opened": n}
  {"op": "trickle", "port": P, "src": A, "data": b64, "gap": s}
        starts sending data one byte every gap seconds in the background:
        {"id": k}
  {"op": "trickle_state", "id": k}
        {"closed": bool, "sent": n}: whether the server closed it yet
  {"op": "release"}  closes every held connection: {"released": n}
"""

import base64
import json
import resource
import socket
import ssl
import sys
import threading
import time

held = []
trickles = {}


def connect(port, src, tls, timeout):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.settimeout(timeout)
    s.bind((src, 0))
    s.connect(("127.0.0.1", port))
    if tls:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        ctx.check_hostname = False
        ctx.verify_mode = ssl.CERT_NONE
        s = ctx.wrap_socket(s)
    return s


def read_all(s, deadline):
    got = b""
    closed = False
    while time.monotonic() < deadline:
        s.settimeout(max(0.01, deadline - time.monotonic()))
        try:
            chunk = s.recv(65536)
        except socket.timeout:
            break
        except (ConnectionResetError, ssl.SSLError, OSError):
            closed = True
            break
        if not chunk:
            closed = True
            break
        got += chunk
    return got, closed


def op_send(req):
    timeout = req.get("timeout", 20)
    deadline = time.monotonic() + timeout
    try:
        s = connect(req["port"], req.get("src", "127.0.0.1"), req.get("tls", False), timeout)
    except OSError as e:
        return {"error": str(e)}
    try:
        if "chunks" in req:
            for data, pause in req["chunks"]:
                s.sendall(base64.b64decode(data))
                time.sleep(pause)
        else:
            s.sendall(base64.b64decode(req.get("data", "")))
    except OSError:
        pass
    got, closed = read_all(s, deadline)
    s.close()
    return {"data": base64.b64encode(got).decode(), "closed": closed}


def op_hold(req):
    opened = 0
    data = base64.b64decode(req.get("data", ""))
    for _ in range(req["count"]):
        try:
            s = connect(req["port"], req.get("src", "127.0.0.1"), False, 5)
            if data:
                s.sendall(data)
            held.append(s)
            opened += 1
        except OSError:
            pass
    return {"opened": opened}


def trickle(k, s, data, gap):
    state = trickles[k]
    for i in range(len(data)):
        try:
            s.sendall(data[i:i + 1])
            state["sent"] = i + 1
        except OSError:
            state["closed"] = True
            return
        # Between bytes, notice the server closing the connection.
        s.settimeout(gap)
        try:
            if s.recv(65536) == b"":
                state["closed"] = True
                return
        except socket.timeout:
            pass
        except OSError:
            state["closed"] = True
            return


def op_trickle(req):
    k = len(trickles) + 1
    s = connect(req["port"], req.get("src", "127.0.0.1"), False, 5)
    trickles[k] = {"closed": False, "sent": 0, "socket": s}
    threading.Thread(target=trickle, args=(k, s, base64.b64decode(req["data"]), req.get("gap", 1.0)),
                     daemon=True).start()
    return {"id": k}


def main():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, 8192), hard))
    print(json.dumps({"ready": True}), flush=True)
    for line in sys.stdin:
        req = json.loads(line)
        op = req["op"]
        if op == "send":
            ans = op_send(req)
        elif op == "hold":
            ans = op_hold(req)
        elif op == "trickle":
            ans = op_trickle(req)
        elif op == "trickle_state":
            st = trickles[req["id"]]
            ans = {"closed": st["closed"], "sent": st["sent"]}
        elif op == "release":
            n = len(held)
            for s in held:
                s.close()
            held.clear()
            ans = {"released": n}
        else:
            ans = {"error": "unknown op"}
        print(json.dumps(ans), flush=True)


main()
