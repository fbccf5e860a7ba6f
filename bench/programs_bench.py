#!/usr/bin/python3
"""The service watchdog and the dial-out bridge on an emulated appliance.

The board is the system tests' own (tests/system/conftest.py) at time scale
1, with the real daemons, driver and modem simulator.

  watchdog     one run with every watched program up (the forwarder started
               with forwarding on), p50/p90 over the runs, timed inside the
               board; goal 50 ms; baseline: one check pipeline
               ("ps | grep -v grep | grep PATH") alone, of which a run makes
               five with the balancer's master role off (run at once)
  dial-out     a session through the super-server and the bridge: the client
               and the simulator (in data mode) each send the same number of
               random bytes at 115,200 bit/s (11,520 bytes a second) at the
               same time; bytes delivered each way, unchanged or not, and the
               rate at which they arrived, beside the line rate

Imported by bench/run.py, which prints the figures; asserts nothing.
  /usr/bin/python3 bench/programs_bench.py [--build build/bench]
"""

import argparse
import base64
import json
import os
import statistics
import subprocess
import sys
import time

TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(TOP, "tests", "system"))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import conftest  # noqa: E402  the system tests' board

LINE_RATE = 11520          # bytes a second at 115,200 bit/s, 8N1
WATCHDOG_GOAL_MS = 50.0

TIMER = r'''
for i in $(seq %d); do s=$EPOCHREALTIME; %s >/dev/null 2>&1; e=$EPOCHREALTIME; echo "$s $e"; done
'''

# Inside the board: one connection to the dial-out port; a paced sender and
# a receiver in two threads; prints a JSON summary when both are done.
CLIENT = r'''
import hashlib, json, socket, sys, threading, time
port, count, rate, seed = int(sys.argv[1]), int(sys.argv[2]), float(sys.argv[3]), sys.argv[4]
data = b""
h = hashlib.sha256(seed.encode())
while len(data) < count:
    h = hashlib.sha256(h.digest())
    data += h.digest()
data = data[:count]
s = socket.create_connection(("127.0.0.1", port), timeout=30)
# The bridge announces the serial port once the driver is stopped and the
# port set up; from then on nothing is flushed.
ready = b""
while b"Initalising /dev/ttyS0 \n" not in ready:
    chunk = s.recv(4096)
    if not chunk:
        sys.exit("the bridge closed the connection: %r" % ready)
    ready += chunk
print(json.dumps({"connected": time.time()}), flush=True)
sys.stdin.readline()                     # go
got, times = bytearray(), []
def receive():
    s.settimeout(30)
    while len(got) < count:
        try:
            chunk = s.recv(65536)
        except socket.timeout:
            break
        if not chunk:
            break
        got.extend(chunk)
        times.append(time.time())
t = threading.Thread(target=receive)
t.start()
start, sent, step = time.time(), 0, max(1, int(rate / 100))
first = time.time()
while sent < count:
    due = min(count, int((time.time() - start) * rate) + step)
    if due > sent:
        s.sendall(data[sent:due])
        sent = due
    time.sleep(0.005)
last = time.time()
t.join()
print(json.dumps({"sent_first": first, "sent_last": last, "received": len(got),
                  "recv_first": times[0] if times else None, "recv_last": times[-1] if times else None,
                  "recv_digest": hashlib.sha256(bytes(got)).hexdigest()}), flush=True)
s.close()
'''


def pattern(seed, count):
    import hashlib
    data, h = b"", hashlib.sha256(seed.encode())
    while len(data) < count:
        h = hashlib.sha256(h.digest())
        data += h.digest()
    return data[:count]


def watchdog_figures(a, runs):
    a.write("/var/config/http_server_conf", a.read("/var/config/http_server_conf").replace(
        "status=disable", "status=enable"))
    a.run("(/bin/forwarder >/dev/null 2>&1 &)")
    time.sleep(1)
    forwarder_up = a.run("ps | grep -v grep | grep -q /bin/forwarder").returncode == 0
    a.run("/bin/watchdog")             # whatever is missing now is started here
    time.sleep(1)

    def timed(cmd):
        out = a.run(["/bin/bash", "-c", TIMER % (runs, cmd)], timeout=600).stdout.split("\n")
        return [(float(e) - float(s)) * 1000 for s, e in (l.split() for l in out if l.strip())]

    board_before = len(a.board_log())
    wd = timed("/bin/watchdog")
    check = timed("ps | grep -v grep | grep \"/bin/gatewayd\"")
    started = [l for l in a.board_log()[board_before:] if l[0] in ("flash", "syslogd")]
    return {"watchdog": wd, "check": check, "forwarder_up": forwarder_up, "started_during": started}


def dialout_figures(a, seconds):
    count = int(LINE_RATE * seconds)
    a.write("/var/config/allowed_networks", "127.0.0.0 255.0.0.0\n")
    a.write("/var/config/admin_dialout_auth", "auth0=enable\n")
    client = subprocess.Popen(a.enter_command(["/usr/bin/python3", "-c", CLIENT, "2001", str(count),
                                               str(LINE_RATE), "up"]),
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    first = client.stdout.readline()
    if not first:
        raise SystemExit("bench: dial-out client: %s" % client.stderr.read())
    a.modem("data_mode", on=True)
    down = pattern("down", count)
    client.stdin.write("go\n")
    client.stdin.flush()
    a.modem("data_send", data=base64.b64encode(down).decode(), rate=LINE_RATE)
    summary = json.loads(client.stdout.readline() or "{}")
    deadline = time.monotonic() + 30
    while a.modem("data_read")["count"] < count and time.monotonic() < deadline:
        time.sleep(0.1)
    at_modem = a.modem("data_read")
    up_bytes = base64.b64decode(at_modem["data"])
    if os.environ.get("PROGRAMS_BENCH_DEBUG") and up_bytes != pattern("up", count):
        want = pattern("up", count)
        at = next((i for i in range(min(len(want), len(up_bytes))) if want[i] != up_bytes[i]), None)
        print("bench: up differs at %s: %r" % (at, up_bytes[at - 5:at + 20] if at is not None else up_bytes[-20:]),
              file=sys.stderr)
    a.modem("data_mode", on=False)
    client.stdin.close()
    client.wait(30)
    import hashlib
    return {
        "count": count,
        "up_received": len(up_bytes), "up_same": up_bytes == pattern("up", count),
        "up_rate": len(up_bytes) / (at_modem["last"] - summary["sent_first"]) if at_modem["last"] else 0,
        "down_received": summary.get("received", 0),
        "down_same": summary.get("recv_digest") == hashlib.sha256(down).hexdigest(),
        "down_rate": summary["received"] / (summary["recv_last"] - summary["sent_first"])
        if summary.get("recv_last") else 0,
    }


def measure(rootfs, board, runs=30, seconds=10):
    os.makedirs(os.path.dirname(board), exist_ok=True)
    a = conftest.boot_appliance(board, rootfs, os.path.basename(board), time_scale=1)
    try:
        # The driver has finished setting the modem up (its sweep of stored
        # messages is the last step), so that it is idle when it is stopped.
        deadline = time.monotonic() + 120
        while time.monotonic() < deadline and not any(
                e["dir"] == "in" and e["text"].startswith("AT+CMGL=")
                for e in a.modem("line_log").get("entries", [])):
            time.sleep(0.2)
        time.sleep(1)
        return {"watchdog": watchdog_figures(a, runs), "dialout": dialout_figures(a, seconds)}
    finally:
        try:
            a.stop()
        except BaseException as e:
            print("bench: stopping the board: %s" % e, file=sys.stderr)


def report(fig):
    w, d = fig["watchdog"], fig["dialout"]
    p50, p90 = statistics.median(w["watchdog"]), sorted(w["watchdog"])[int(len(w["watchdog"]) * 0.9) - 1]
    c50 = statistics.median(w["check"])
    lines = ["service watchdog, one run with everything up (milliseconds, %d runs)" % len(w["watchdog"]),
             "  run p50 %.1f / p90 %.1f   goal %.0f: %s   baseline: one check pipeline p50 %.1f (five one after "
             "the other: %.1f)" % (p50, p90, WATCHDOG_GOAL_MS, "met" if p90 < WATCHDOG_GOAL_MS else "NOT met", c50,
                                   5 * c50),
             "  forwarder up: %s; programs started during the runs: %d" % (w["forwarder_up"],
                                                                         len(w["started_during"])),
             "dial-out bridge at 115,200 bit/s both ways at once (%d bytes each way, line rate %d bytes/s)"
             % (d["count"], LINE_RATE),
             "  client to modem: %d bytes arrived, %s, %.0f bytes/s (%.2f of the line rate)"
             % (d["up_received"], "unchanged" if d["up_same"] else "CHANGED", d["up_rate"], d["up_rate"] / LINE_RATE),
             "  modem to client: %d bytes arrived, %s, %.0f bytes/s (%.2f of the line rate)"
             % (d["down_received"], "unchanged" if d["down_same"] else "CHANGED", d["down_rate"],
                d["down_rate"] / LINE_RATE)]
    return lines


def main():
    p = argparse.ArgumentParser(description="watchdog and dial-out bridge figures")
    p.add_argument("--build", default=os.path.join(TOP, "build", "bench"))
    p.add_argument("--board", default=os.path.join(TOP, "build", "boards", "benchprograms"))
    args = p.parse_args()
    import e2e_bench
    rootfs = e2e_bench.prepare(os.path.abspath(args.build))
    for line in report(measure(rootfs, os.path.abspath(args.board))):
        print(line)
    return 0


if __name__ == "__main__":
    sys.exit(main())
