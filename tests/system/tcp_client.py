"""A TCP client inside an appliance's network namespace, driven by JSON
lines on standard input, one answer line each on standard output:
  {"op": "connect", "port": P}              -> {"ok": true} or {"error": ...}
  {"op": "send", "data": B64, "rate": R}    -> {"ok": true} (rate: bytes a second, paced; 0 at once)
  {"op": "recv", "count": N, "until": B64, "timeout": T}
        -> {"data": B64, "eof": bool}: what came until N bytes, the text
           "until", the end of the stream or T seconds
  {"op": "close"}                           -> {"ok": true}
It ends when its standard input is closed."""

import base64
import json
import socket
import sys
import time

sock = None
buf = b""
eof = False


def answer(obj):
    sys.stdout.write(json.dumps(obj) + "\n")
    sys.stdout.flush()


for line in sys.stdin:
    req = json.loads(line)
    op = req["op"]
    if op == "connect":
        try:
            sock = socket.create_connection(("127.0.0.1", req["port"]), timeout=10)
            buf, eof = b"", False
            answer({"ok": True})
        except OSError as e:
            answer({"error": str(e)})
    elif op == "send":
        data, rate = base64.b64decode(req["data"]), float(req.get("rate", 0))
        try:
            if rate <= 0:
                sock.sendall(data)
            else:
                start, sent, step = time.monotonic(), 0, max(1, int(rate / 100))
                while sent < len(data):
                    due = min(len(data), int((time.monotonic() - start) * rate) + step)
                    if due > sent:
                        sock.sendall(data[sent:due])
                        sent = due
                    time.sleep(0.01)
            answer({"ok": True})
        except OSError as e:
            answer({"error": str(e)})
    elif op == "recv":
        count, until = req.get("count"), base64.b64decode(req.get("until", ""))
        deadline = time.monotonic() + float(req.get("timeout", 10))
        while not eof and not (count is not None and len(buf) >= count) and not (until and until in buf):
            left = deadline - time.monotonic()
            if left <= 0:
                break
            sock.settimeout(left)
            try:
                chunk = sock.recv(65536)
            except socket.timeout:
                break
            except OSError:
                chunk = b""
            if not chunk:
                eof = True
            buf += chunk
        out, buf = buf, b""
        answer({"data": base64.b64encode(out).decode(), "eof": eof})
    elif op == "close":
        if sock:
            sock.close()
        sock = None
        answer({"ok": True})
