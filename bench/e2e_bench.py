#!/usr/bin/python3
"""Whole-appliance figures of one emulated appliance at time scale 1.

Boots a board from a build (release by default), makes the modem simulator
instant (no quiet time, ready delay or loop-back delay of its own) and
measures, each figure with a baseline taken in the same run:

  send latency     "send-sms" on the command port to the first "AT+CMGS" on
                   the line; baseline: one command round trip on the same
                   port ("get-sms total-entries phone_book^|^")
  receive latency  "+CMT:" written on the line to the row in the inbox (its
                   count file changes after the insert); baseline: the
                   driver's fixed 1-s sleep before it reads the line
  throughput       messages per minute of one job, from the submissions the
                   network saw; baseline: the limit of the fixed waits of
                   the AT+CMGS dialogue (four 1-s sleeps: 15 per minute)
  memory, CPU      resident memory of every process of the board, and its
                   CPU use while idle; baseline: a sleep(1) started inside

Prints the figures; asserts nothing. Not part of the test command.

  /usr/bin/python3 bench/e2e_bench.py [--build build/release] [--rounds 5]
                                      [--messages 13] [--idle 30]
"""

import argparse
import json
import os
import signal
import socket
import statistics
import struct
import subprocess
import sys
import time

TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
LAUNCHER = os.path.join(TOP, "emulator", "appliance")
INSTALL = os.path.join(TOP, "emulator", "install.py")
PYTHON = "/usr/bin/python3"
FIXED_WAITS_PER_MESSAGE = 4.0       # seconds of sleeps in one AT+CMGS dialogue
RECEIVE_SLEEP = 1.0                 # the driver's sleep before reading the line

# Run inside the board: writes a request file, then sends "send-sms" framed
# as the command client frames it; prints the wall-clock time of the send.
TIMED_SEND = r"""
import os, socket, sys, time
path = "/tmp/bench%d-0-0-2" % os.getpid()
text = b"bench message"
number = sys.argv[1].encode()
with open(path, "wb") as f:
    f.write(b"admin)|(0)|(%d)|(%s)|(NUMBER:%d:%s^|^)|(NAME:0:)|(GROUP:0:)|(" % (
        len(text), text, len(number) + 3, number))
req = b"send-sms " + path.encode()
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.settimeout(10)
t0 = time.time()
s.sendto(str(len(req)).encode(), ("127.0.0.1", 20205))
s.sendto(req, ("127.0.0.1", 20205))
reply = s.recvfrom(600)[0]
print(t0, "handed" if reply == b"" else "queued")
"""

# Round trips of a plain command on the same port, each timed inside.
TIMED_COMMAND = r"""
import socket, sys, time
req = b"get-sms total-entries phone_book^|^"
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.settimeout(10)
out = []
for _ in range(int(sys.argv[1])):
    t0 = time.time()
    s.sendto(str(len(req)).encode(), ("127.0.0.1", 20205))
    s.sendto(req, ("127.0.0.1", 20205))
    s.recvfrom(600)
    out.append(time.time() - t0)
print(" ".join("%.6f" % v for v in out))
"""


class Board:
    def __init__(self, board, rootfs):
        self.board = board
        os.makedirs(os.path.dirname(board), exist_ok=True)
        self.console = open(board + ".console", "ab")
        self.proc = subprocess.Popen([PYTHON, LAUNCHER, "--board", board, "--rootfs", rootfs,
                                      "--web-port", "0", "--time-scale", "1"],
                                     stdin=subprocess.DEVNULL, stdout=self.console,
                                     stderr=subprocess.STDOUT, start_new_session=True)
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            pid = self.state().get("sandbox")
            if pid and os.path.exists("/proc/%d/root/var/run/board-ready" % pid):
                return
            if self.proc.poll() is not None:
                raise SystemExit("bench: the appliance did not start (see %s.console)" % board)
            time.sleep(0.1)
        raise SystemExit("bench: the appliance did not boot within 60 s")

    def state(self):
        try:
            with open(os.path.join(self.board, "run", "state.json")) as f:
                return json.load(f)
        except (OSError, ValueError):
            return {}

    @property
    def pid(self):
        return self.state()["sandbox"]

    def enter(self, argv):
        st = self.state()
        with open("/proc/%d/environ" % st["sandbox"], "rb") as f:
            env = [e.decode() for e in f.read().split(b"\0") if e]
        ns = ["-m", "-u", "-i", "-n", "-p"] + (["-U", "--preserve-credentials"] if st.get("userns") else [])
        return ["/usr/bin/nsenter", "-t", str(st["sandbox"])] + ns + ["-r", "-w", "/usr/bin/env", "-i"] + \
            env + list(argv)

    def run(self, argv, timeout=300):
        r = subprocess.run(self.enter(argv), capture_output=True, text=True, timeout=timeout)
        if r.returncode != 0:
            raise SystemExit("bench: %s failed inside: %s" % (argv[:3], r.stderr.strip()))
        return r.stdout

    def path(self, inside):
        return "/proc/%d/root%s" % (self.pid, inside)

    def modem(self, cmd, **fields):
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
            s.settimeout(30)
            s.connect(os.path.join(self.board, "modem0.ctl"))
            s.sendall((json.dumps(dict(fields, cmd=cmd)) + "\n").encode())
            buf = b""
            while not buf.endswith(b"\n"):
                chunk = s.recv(1 << 20)
                if not chunk:
                    break
                buf += chunk
        reply = json.loads(buf)
        if not reply.get("ok"):
            raise SystemExit("bench: simulator refused %s: %s" % (cmd, reply.get("error")))
        return reply

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(30)
            except subprocess.TimeoutExpired:
                os.killpg(self.proc.pid, signal.SIGKILL)
                self.proc.wait()
        self.console.close()


def wait(fn, timeout, what, step=0.002):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = fn()
        if value:
            return value
        time.sleep(step)
    raise SystemExit("bench: no %s within %g s" % (what, timeout))


def gwctl(b, *args, timeout=300):
    return b.run([PYTHON, "/emulator/gwctl"] + list(args), timeout=timeout)


# ---------------------------------------------------------------- figures

def driver_idle(b):
    """No job in the driver: its unfinished-jobs file is empty (the line of a
    job goes when the job has ended and the next one was asked for)."""
    try:
        with open(b.path("/var/run/unfinished_jobs")) as f:
            return not f.read().strip()
    except FileNotFoundError:
        return True


def send_latency(b, rounds):
    """Seconds from "send-sms" to the first "AT+CMGS" on the line, per round;
    every round starts with the driver idle, so the request goes to it at
    once rather than into the queue."""
    out = []
    for k in range(rounds):
        wait(lambda: driver_idle(b), 120, "an idle driver", step=0.05)
        time.sleep(0.5)
        last = b.modem("line_log")["last"]
        sent_before = len(b.modem("journal")["entries"])
        t0, how = b.run([PYTHON, "-c", TIMED_SEND, "+49170900%04d" % k]).split()
        if how != "handed":
            raise SystemExit("bench: the driver was busy; the request was queued")

        def first_cmgs():
            for e in b.modem("line_log", since=last)["entries"]:
                if e["dir"] == "in" and e["kind"] == "command" and e["text"].startswith("AT+CMGS"):
                    return e["t"]
            return None
        out.append(wait(first_cmgs, 60, "AT+CMGS", step=0.005) - float(t0))
        wait(lambda: len(b.modem("journal")["entries"]) > sent_before, 120, "the message sent", step=0.05)
    wait(lambda: driver_idle(b), 120, "an idle driver", step=0.05)
    return out


def command_round_trip(b, rounds):
    return [float(v) for v in b.run([PYTHON, "-c", TIMED_COMMAND, str(rounds)]).split()]


def receive_latency(b, rounds):
    """Seconds from the "+CMT:" block on the line to the inbox row (the count
    file is rewritten right after the insert)."""
    out = []
    count_path = b.path("/var/run/inbox_count")
    for k in range(rounds):
        before = open(count_path, "rb").read()[:4]
        last = b.modem("line_log")["last"]
        b.modem("deliver", sender="+4930900%04d" % k, text="bench incoming %d" % k, route="line")
        wait(lambda: open(count_path, "rb").read()[:4] != before, 60, "the inbox row")
        t1 = time.time()
        written = [e["t"] for e in b.modem("line_log", since=last)["entries"]
                   if e["dir"] == "out" and "+CMT:" in e["text"]]
        out.append(t1 - written[0])
        time.sleep(1.5)
    return out


def throughput(b, messages):
    """Messages per minute of one job, from the network's submission times."""
    wait(lambda: driver_idle(b), 120, "an idle driver", step=0.05)
    b.modem("journal_clear")
    args = []
    for k in range(messages):
        args += ["-n", "+49170800%04d" % k]
    gwctl(b, "send", *args, "throughput")
    entries = wait(lambda: (lambda e: len(e) >= messages and e)(b.modem("journal")["entries"]),
                   messages * 30, "the whole job", step=0.2)
    times = sorted(e["time"] for e in entries)
    return (len(times) - 1) * 60.0 / (times[-1] - times[0])


def board_processes(b):
    """(host pid, name) of every process of the board, the boot process
    (its first) included."""
    root = b.pid
    children = {}
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % pid) as f:
                ppid = int(f.read().rsplit(") ", 1)[1].split()[1])
        except (OSError, IndexError, ValueError):
            continue
        children.setdefault(ppid, []).append(int(pid))
    out, todo = [], [root]
    while todo:
        pid = todo.pop()
        todo += children.get(pid, [])
        try:
            with open("/proc/%d/cmdline" % pid, "rb") as f:
                argv = [a.decode() for a in f.read().split(b"\0") if a]
        except OSError:
            continue
        if not argv:
            continue
        name = os.path.basename(argv[1] if os.path.basename(argv[0]).startswith("python") and len(argv) > 1
                                else argv[0])
        if name not in ("nsenter", "env", "sh", "sleep", "grep"):   # the bench's own visits
            out.append((pid, name))
    return sorted(out, key=lambda p: p[1])


def rss_kb(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def cpu_ticks(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(") ", 1)[1].split()
    return int(fields[11]) + int(fields[12])


def memory_and_idle_cpu(b, idle):
    procs = board_processes(b)
    hz = os.sysconf("SC_CLK_TCK")
    start = {pid: cpu_ticks(pid) for pid, _ in procs}
    time.sleep(idle)
    out = []
    for pid, name in procs:
        try:
            out.append((name, pid, rss_kb(pid), (cpu_ticks(pid) - start[pid]) * 100.0 / (hz * idle)))
        except OSError:
            pass
    return out


def baseline_rss(b):
    """Resident memory of a sleep(1) started inside, for scale."""
    out = b.run(["/bin/sh", "-c", "sleep 30 & pid=$!; sleep 0.3; grep VmRSS /proc/$pid/status; kill $pid"])
    return int(out.split()[1])


# ---------------------------------------------------------------- main

def summary(values):
    return "median %.3f s, min %.3f s, max %.3f s (rounds: %s)" % (
        statistics.median(values), min(values), max(values), " ".join("%.3f" % v for v in values))


def main():
    p = argparse.ArgumentParser(description="Whole-appliance figures at time scale 1.")
    p.add_argument("--build", default=os.path.join(TOP, "build", "release"))
    p.add_argument("--board", default=os.path.join(TOP, "build", "boards", "bench"))
    p.add_argument("--rounds", type=int, default=5)
    p.add_argument("--messages", type=int, default=13, help="recipients of the throughput job")
    p.add_argument("--idle", type=float, default=30, help="seconds of the idle CPU sample")
    args = p.parse_args()
    build = os.path.abspath(args.build)
    if not os.path.isfile(os.path.join(build, "build.ninja")):
        raise SystemExit("bench: no build in %s (bash scripts/run.sh configures and builds build/release)" % build)
    r = subprocess.run(["cmake", "--build", build], capture_output=True, text=True)
    if r.returncode != 0:
        raise SystemExit("bench: the build in %s failed:\n%s" % (build, r.stdout[-2000:]))
    r = subprocess.run([PYTHON, INSTALL, "--build", build, "--quiet"], capture_output=True, text=True)
    if r.returncode != 0:
        raise SystemExit("bench: %s" % r.stderr.strip())
    rootfs = os.path.join(build, "rootfs")
    with open(os.path.join(rootfs, "programs")) as f:
        programs = f.read().split()
    missing = [n for n in ("gatewayd", "modemd", "inboxstore", "outboxstore") if n not in programs]
    if missing:
        raise SystemExit("bench: %s lacks %s (build it first: bash scripts/run.sh builds build/release)"
                         % (build, " ".join(missing)))

    print("bench: booting %s at time scale 1 from %s" % (args.board, build), flush=True)
    b = Board(os.path.abspath(args.board), rootfs)
    try:
        gwctl(b, "wait-ready", "--timeout", "240")
        b.modem("timing", quiet=0, ready=0, loopback=0)
        b.modem("journal_clear")
        time.sleep(3)       # the driver's start-up signal-strength query follows its set-up
        print("bench: ready; the simulator answers without delays of its own", flush=True)

        rtt = command_round_trip(b, 20)
        send = send_latency(b, args.rounds)
        recv = receive_latency(b, args.rounds)
        rate = throughput(b, args.messages)
        limit = 60.0 / FIXED_WAITS_PER_MESSAGE
        # Quiet again before the idle sample.
        time.sleep(3)
        base_rss = baseline_rss(b)
        usage = memory_and_idle_cpu(b, args.idle)

        print()
        print("send-sms to first AT+CMGS:   %s" % summary(send))
        print("  baseline: command round trip on UDP 20205, median %.4f s; ratio %.1f"
              % (statistics.median(rtt), statistics.median(send) / statistics.median(rtt)))
        print("+CMT: on the line to inbox row: %s" % summary(recv))
        print("  baseline: the driver's fixed %.0f-s sleep before reading; ratio %.2f"
              % (RECEIVE_SLEEP, statistics.median(recv) / RECEIVE_SLEEP))
        print("sustained sending, one modem: %.2f messages per minute (%d recipients)" % (rate, args.messages))
        print("  baseline: %.1f per minute allowed by the fixed waits of the dialogue; ratio %.2f"
              % (limit, rate / limit))
        print("resident memory and idle CPU over %.0f s (baseline: a sleep inside, %d kB):" % (args.idle, base_rss))
        for name, pid, kb, cpu in usage:
            print("  %-14s pid %-7d %7d kB  (%.1f x baseline)  CPU %.3f %%" % (name, pid, kb, kb / base_rss, cpu))
        return 0
    finally:
        b.stop()


if __name__ == "__main__":
    sys.exit(main())
