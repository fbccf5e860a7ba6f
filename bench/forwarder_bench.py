#!/usr/bin/python3
"""The receive forwarder's figures on one emulated appliance at time scale 1.

Boots a board from a build (release by default), runs a fast customer's
server inside it (HTTP on 127.0.0.1:8089: it reads each request, notes when
it arrived and the senders in its XMLDATA, and answers 200 at once), switches
forwarding on in immediate mode and measures, each figure with its baseline
taken in the same run against the same server:

  latency     a received message handed to the inbox store as gatewayd hands
              it over (the store writes its row within this span) to its
              request's arrival at the server; baseline: one HTTP round trip
              to the same server from inside the board (connect, a POST of
              the same size, the answer)
  sustained   messages per second forwarded from a burst handed to the store
              at once, from the first hand-over to the arrival of the last
              message; baseline: the same server's rate for a plain client
              posting requests of two messages one after the other

The clocks are the same (the board shares the host's kernel). Prints the
figures; asserts nothing. Not part of the test command; bench/run.py runs it
with the other benchmarks.

  /usr/bin/python3 bench/forwarder_bench.py [--build build/bench] [--rounds 20] [--burst 1000]
"""

import argparse
import json
import os
import statistics
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.dirname(HERE)
sys.path.insert(0, HERE)
import e2e_bench  # noqa: E402  the board, its build and its helpers

PYTHON = "/usr/bin/python3"
PORT = 8089
SERVER_LOG = "/var/tmp/benchserver.log"

# The customer's server: one thread per connection; per request one line of
# JSON (arrival time after the whole body, the senders of its messages).
SERVER = r"""
import json, re, socket, sys, threading, time, urllib.parse
LOG = sys.argv[2]
lock = threading.Lock()
SENDER = re.compile(rb"<SenderNumber>([^<]*)</SenderNumber>")
def serve(c):
    try:
        data = b""
        while b"\r\n\r\n" not in data:
            d = c.recv(65536)
            if not d:
                return
            data += d
        head, body = data.split(b"\r\n\r\n", 1)
        length = 0
        for line in head.split(b"\r\n")[1:]:
            k, _, v = line.partition(b":")
            if k.strip().lower() == b"content-length":
                length = int(v)
        while len(body) < length:
            d = c.recv(65536)
            if not d:
                break
            body += d
        t = time.time()
        c.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n")
        xml = urllib.parse.unquote_to_bytes(body.split(b"XMLDATA=", 1)[-1])
        senders = [s.decode() for s in SENDER.findall(xml)]
        with lock:
            with open(LOG, "a") as f:
                f.write(json.dumps({"t": t, "senders": senders}) + "\n")
    finally:
        c.close()
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", int(sys.argv[1])))
s.listen(128)
open(LOG + ".ready", "w").close()
while True:
    c, _ = s.accept()
    threading.Thread(target=serve, args=(c,), daemon=True).start()
"""

# Hands messages to the inbox store as gatewayd does ({1, length with the
# zero}, then the text); prints the time of each hand-over. argv: first
# sender number, count, pause between messages in seconds.
HAND_OVER = r"""
import socket, struct, sys, time
first, count, pause = int(sys.argv[1]), int(sys.argv[2]), float(sys.argv[3])
s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
s.bind("/var/run/FWDBENCH_SMSTEMP")
out = []
try:
    for k in range(count):
        sender = "+49%d" % (first + k)
        text = b"SMSG^|^" + b"".join(f + b"^|^" for f in (sender.encode(), b"11/01/09", b"10:00:00",
                                                           b"forwarder bench %d" % k, b"0"))
        t = time.time()
        s.sendto(struct.pack(">ii", 1, len(text) + 1), "/var/run/INBOXSQL_SMS")
        s.sendto(text + b"\0", "/var/run/INBOXSQL_SMS")
        out.append("%s %.6f" % (sender, t))
        if pause:
            time.sleep(pause)
finally:
    s.close()
    import os
    os.unlink("/var/run/FWDBENCH_SMSTEMP")
print("\n".join(out))
"""

# Plain HTTP clients of the same server: argv: rounds, messages per request.
# Prints the seconds of each round trip.
CLIENT = r"""
import socket, sys, time, urllib.parse
rounds, per = int(sys.argv[1]), int(sys.argv[2])
one = ("<MessageNotification>\r\n<ModemNumber>1:+4917</ModemNumber>\r\n<SenderNumber>+4900</SenderNumber>\r\n"
       "<Date>11/01/09</Date>\r\n<Time>10:00:00</Time>\r\n<Message>forwarder bench 0</Message>\r\n"
       "</MessageNotification>\r\n")
doc = '<?xml version="1.0" encoding="ISO-8859-1"?>\r\n<Response>\r\n' + one * per + "</Response>\r\n"
body = ("XMLDATA=" + urllib.parse.quote(doc) + "\r\n").encode()
req = (b"POST /recv HTTP/1.1\r\nHOST: 127.0.0.1:8089\r\nContent-Type: application/x-www-form-urlencoded\r\n"
       b"Content-Length: %d\r\n\r\n" % len(body)) + body
out = []
for _ in range(rounds):
    t0 = time.time()
    c = socket.create_connection(("127.0.0.1", 8089))
    c.sendall(req)
    got = b""
    while b"\r\n\r\n" not in got:
        d = c.recv(4096)
        if not d:
            break
        got += d
    c.close()
    out.append(time.time() - t0)
print(" ".join("%.6f" % v for v in out))
"""


def arrivals(b):
    """{sender: arrival time} of every message the server received."""
    out = {}
    try:
        with open(b.path(SERVER_LOG)) as f:
            for line in f:
                r = json.loads(line)
                for s in r["senders"]:
                    out.setdefault(s, r["t"])
    except FileNotFoundError:
        pass
    return out


def hand_over(b, first, count, pause):
    out = b.run([PYTHON, "-c", HAND_OVER, str(first), str(count), str(pause)])
    return [(s, float(t)) for s, t in (line.split() for line in out.splitlines())]


def setup(b):
    """The server running, forwarding on in immediate mode, the forwarder
    past its start-up wait and asking for messages."""
    with open(b.path("/var/tmp/benchserver.py"), "w") as f:
        f.write(SERVER)
    b.run(["/bin/sh", "-c", "rm -f %s %s.ready; nohup %s /var/tmp/benchserver.py %d %s >/dev/null 2>&1 &"
           % (SERVER_LOG, SERVER_LOG, PYTHON, PORT, SERVER_LOG)])
    e2e_bench.wait(lambda: os.path.exists(b.path(SERVER_LOG + ".ready")), 30, "the customer's server", step=0.05)
    with open(b.path("/var/config/http_server_conf"), "w") as f:
        f.write("status=disable\nprotocol=1\ntimeout=0\n")
    with open(b.path("/var/config/http_server_conf_1"), "w") as f:
        f.write("hostname=127.0.0.1\nport=%d\ndefault-page=recv\nauthentication=0\nusername=\npassword=\n" % PORT)
    e2e_bench.wait(lambda: "SUCCESS" in b.run([PYTHON, "/emulator/gwctl", "command",
                                              "set-sms-http set-sms-status enable "]),
                   60, "forwarding switched on", step=0.5)
    # The forwarder waits 5 s before it first asks the store; the first
    # message through shows it is past that.
    first = hand_over(b, 1000000, 1, 0)
    e2e_bench.wait(lambda: first[0][0] in arrivals(b), 60, "the first forwarded message", step=0.05)


def measure(rootfs, board, rounds=20, burst=1000):
    print("bench: booting %s at time scale 1 for the forwarder" % board, flush=True)
    b = e2e_bench.Board(board, rootfs)
    try:
        e2e_bench.wait(lambda: os.path.exists(b.path("/var/run/INBOXSQL_SMS")), 120, "the inbox store", step=0.1)
        setup(b)
        print("bench: forwarding on; latency rounds", flush=True)
        fig = {"latency": [], "burst": burst}
        for k in range(rounds):
            (sender, t0), = hand_over(b, 2000000 + k, 1, 0)
            t1 = e2e_bench.wait(lambda: arrivals(b).get(sender), 60, "message %s at the server" % sender, step=0.01)
            fig["latency"].append(t1 - t0)
            time.sleep(0.3)      # the forwarder has asked the store again
        fig["round_trip"] = [float(v) for v in b.run([PYTHON, "-c", CLIENT, str(max(rounds, 50)), "1"]).split()]
        print("bench: burst of %d" % burst, flush=True)
        sent = hand_over(b, 3000000, burst, 0)
        senders = [s for s, _ in sent]
        got = e2e_bench.wait(lambda: (lambda a: all(s in a for s in senders) and a)(arrivals(b)), 600,
                             "the whole burst at the server", step=0.2)
        fig["burst_seconds"] = max(got[s] for s in senders) - sent[0][1]
        fig["handover_seconds"] = sent[-1][1] - sent[0][1]
        plain = [float(v) for v in b.run([PYTHON, "-c", CLIENT, str(burst // 2), "2"], timeout=600).split()]
        fig["plain_rate"] = 2 * len(plain) / sum(plain)
        return fig
    finally:
        b.stop()


def report(fig):
    lat, rt = fig["latency"], fig["round_trip"]
    out = ["receive forwarder, immediate mode, HTTP to a fast server inside the board (seconds; median, p90, max):"]
    out.append("  hand-over to the inbox store -> request at the server: %.4f / %.4f / %.4f (%d messages)"
               % (statistics.median(lat), sorted(lat)[int(0.9 * (len(lat) - 1))], max(lat), len(lat)))
    out.append("    baseline: one HTTP round trip to the same server from inside: %.4f / %.4f / %.4f; ratio %.1f"
               % (statistics.median(rt), sorted(rt)[int(0.9 * (len(rt) - 1))], max(rt),
                  statistics.median(lat) / statistics.median(rt)))
    rate = fig["burst"] / fig["burst_seconds"]
    out.append("  sustained: %d messages handed over at once (in %.2f s) all at the server after %.2f s: "
               "%.0f messages/s" % (fig["burst"], fig["handover_seconds"], fig["burst_seconds"], rate))
    out.append("    baseline: a plain client posting two messages per request to the same server: %.0f messages/s; "
               "ratio %.2f" % (fig["plain_rate"], rate / fig["plain_rate"]))
    return out


def main():
    p = argparse.ArgumentParser(description="The receive forwarder's latency and rate at time scale 1.")
    p.add_argument("--build", default=os.path.join(TOP, "build", "bench"))
    p.add_argument("--board", default=os.path.join(TOP, "build", "boards", "benchfwd"))
    p.add_argument("--rounds", type=int, default=20)
    p.add_argument("--burst", type=int, default=1000)
    args = p.parse_args()
    rootfs = e2e_bench.prepare(os.path.abspath(args.build))
    fig = measure(rootfs, os.path.abspath(args.board), args.rounds, args.burst)
    print()
    print("\n".join(report(fig)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
