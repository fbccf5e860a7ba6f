#!/usr/bin/python3
"""Speed of the configuration daemon in one emulated appliance at time scale 1:
round trips of a "get" and of a "set" that runs no board tool on UDP 32000,
each beside a UDP echo served inside the same board in the same run, and the
time confd took to build its command tree at start-up (from its start line in
the system log). Asserts nothing; not part of scripts/test.sh.

Usage: confd_bench.py [--build DIR] [--board DIR] [--rounds N]
"""

import argparse
import json
import os
import re
import signal
import subprocess
import sys
import time

TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
LAUNCHER = os.path.join(TOP, "emulator", "appliance")
INSTALL = os.path.join(TOP, "emulator", "install.py")
PYTHON = "/usr/bin/python3"

# Run inside the board: an echo server in a child process, then N timed
# round trips each of the echo, the get and the set; prints JSON.
TIMED = r"""
import json, os, socket, sys, time
n = int(sys.argv[1])
echo = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
echo.bind(("127.0.0.1", 0))
port = echo.getsockname()[1]
pid = os.fork()
if pid == 0:
    while True:
        data, peer = echo.recvfrom(2048)
        echo.sendto(data.ljust(1024, b"\0"), peer)
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.settimeout(10)
def rounds(dest, text, check):
    out = []
    for _ in range(n):
        t0 = time.perf_counter()
        s.sendto(text, dest)
        reply = s.recvfrom(2048)[0]
        out.append(time.perf_counter() - t0)
        assert reply.split(b"\0", 1)[0] == check, reply[:40]
    return out
res = {"echo": rounds(("127.0.0.1", port), b"get http timeout", b"get http timeout"),
       "get": rounds(("127.0.0.1", 32000), b"get http timeout", b"600"),
       "set": rounds(("127.0.0.1", 32000), b"set http timeout 600", b"SUCCESS")}
os.kill(pid, 9)
print(json.dumps(res))
"""


def percentile(values, p):
    v = sorted(values)
    return v[min(len(v) - 1, int(round(p / 100.0 * (len(v) - 1))))]


def enter(board, argv):
    with open(os.path.join(board, "run", "state.json")) as f:
        st = json.load(f)
    with open("/proc/%d/environ" % st["sandbox"], "rb") as f:
        env = [e.decode() for e in f.read().split(b"\0") if e]
    ns = ["-m", "-u", "-i", "-n", "-p"] + (["-U", "--preserve-credentials"] if st.get("userns") else [])
    return ["/usr/bin/nsenter", "-t", str(st["sandbox"])] + ns + ["-r", "-w", "/usr/bin/env", "-i"] + env + argv


def main():
    p = argparse.ArgumentParser(description="Configuration daemon round trips and tree build time.")
    p.add_argument("--build", default=os.path.join(TOP, "build", "release"))
    p.add_argument("--board", default=os.path.join(TOP, "build", "boards", "confd-bench"))
    p.add_argument("--rounds", type=int, default=5000)
    args = p.parse_args()
    build, board = os.path.abspath(args.build), os.path.abspath(args.board)
    if not os.path.isfile(os.path.join(build, "build.ninja")):
        raise SystemExit("bench: no build in %s (bash scripts/run.sh configures and builds build/release)" % build)
    for cmd in (["cmake", "--build", build], [PYTHON, INSTALL, "--build", build, "--quiet"]):
        r = subprocess.run(cmd, capture_output=True, text=True)
        if r.returncode != 0:
            raise SystemExit("bench: %s failed:\n%s" % (cmd[0], (r.stdout + r.stderr)[-2000:]))
    os.makedirs(os.path.dirname(board), exist_ok=True)
    console = open(board + ".console", "ab")
    proc = subprocess.Popen([PYTHON, LAUNCHER, "--board", board, "--rootfs", os.path.join(build, "rootfs"),
                             "--web-port", "0", "--time-scale", "1"], stdin=subprocess.DEVNULL,
                            stdout=console, stderr=subprocess.STDOUT, start_new_session=True)
    try:
        log, deadline = "", time.monotonic() + 60
        while "command tree built in" not in log:
            if time.monotonic() > deadline or proc.poll() is not None:
                raise SystemExit("bench: no confd start line within 60 s (see %s.console)" % board)
            time.sleep(0.1)
            try:
                with open(os.path.join(board, "run", "state.json")) as f:
                    pid = json.load(f)["sandbox"]
                with open("/proc/%d/root/var/log/system.log" % pid, errors="replace") as f:
                    log = f.read()
            except (OSError, ValueError, KeyError):
                pass
        build_ms = float(re.search(r"command tree built in ([0-9.]+) ms", log).group(1))
        time.sleep(2)      # the boot's other daemons settle
        r = subprocess.run(enter(board, [PYTHON, "-c", TIMED, str(args.rounds)]), capture_output=True,
                           text=True, timeout=600)
        if r.returncode != 0:
            raise SystemExit("bench: the timed run failed inside: %s" % r.stderr.strip()[-2000:])
        res = json.loads(r.stdout)
        echo50, echo99 = percentile(res["echo"], 50) * 1e3, percentile(res["echo"], 99) * 1e3
        print("confd, %d round trips each, from inside the board (milliseconds):" % args.rounds)
        for name, what in (("get", '"get http timeout"'), ("set", '"set http timeout 600" (file and running configuration, no tool)')):
            p50, p99 = percentile(res[name], 50) * 1e3, percentile(res[name], 99) * 1e3
            print("  %-3s %s: p50 %.3f, p99 %.3f (goal: p99 under 1 ms)" % (name, what, p50, p99))
            print("      baseline UDP echo of 1024 bytes in the same run: p50 %.3f, p99 %.3f; p99 ratio %.1f"
                  % (echo50, echo99, p99 / echo99))
        print("command tree from the 81-line file at start-up: %.3f ms (goal: under 10 ms)" % build_ms)
        return 0
    finally:
        if proc.poll() is None:
            proc.send_signal(signal.SIGTERM)
            try:
                proc.wait(30)
            except subprocess.TimeoutExpired:
                os.killpg(proc.pid, signal.SIGKILL)
                proc.wait()
        console.close()


if __name__ == "__main__":
    sys.exit(main())
