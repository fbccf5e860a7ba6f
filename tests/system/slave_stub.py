"""A stand-in slave's TCP send interface inside an appliance's network
namespace, for the balancer's system tests.

    slave_stub.py HOST PORT RECORD_FILE ACTIONS_JSON FIRST_ID

Listens on HOST:PORT and serves one connection at a time: reads the request
line (up to its "\\n", at most 64 KiB), appends {"n": connection number,
"request": the line without its line end, "action": what was done} as one JSON
line to RECORD_FILE, and answers by the action of that connection in
ACTIONS_JSON (a list; past its end "ok"):
    "ok"              "OK <id> 0\\r\\n", ids counted up from FIRST_ID
    {"reply": TEXT}   TEXT as it is ("{id}" replaced by the next id)
    "silent"          no answer; the connection is held until the client closes it
    "reset"           the connection is reset (RST) after the request was read
    "close"           closed without an answer
It prints "ready" once listening and ends when its standard input closes."""

import json
import socket
import struct
import sys
import threading

host, port, record_file, actions, next_id = sys.argv[1], int(sys.argv[2]), sys.argv[3], \
    json.loads(sys.argv[4]), int(sys.argv[5])

srv = socket.socket()
srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
srv.bind((host, port))
srv.listen(16)
print("ready", flush=True)


def watch_stdin():
    sys.stdin.read()
    srv.close()
    import os
    os._exit(0)


threading.Thread(target=watch_stdin, daemon=True).start()

n = 0
while True:
    try:
        conn, _ = srv.accept()
    except OSError:
        break
    n += 1
    action = actions[n - 1] if n - 1 < len(actions) else "ok"
    data = b""
    conn.settimeout(60)
    try:
        while b"\n" not in data and len(data) < 65536:
            chunk = conn.recv(65536)
            if not chunk:
                break
            data += chunk
    except OSError:
        pass
    line = data.split(b"\n", 1)[0].rstrip(b"\r").decode("latin-1")
    with open(record_file, "a") as f:
        f.write(json.dumps({"n": n, "request": line, "action": action}) + "\n")
    try:
        if action == "ok" or isinstance(action, dict):
            text = "OK {id} 0\r\n" if action == "ok" else action["reply"]
            if "{id}" in text:
                text = text.replace("{id}", str(next_id))
                next_id += 1
            conn.sendall(text.encode("latin-1"))
        elif action == "silent":
            while conn.recv(4096):
                pass
        elif action == "reset":
            conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    except OSError:
        pass
    conn.close()
