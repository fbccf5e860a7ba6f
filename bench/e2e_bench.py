#!/usr/bin/python3
"""Whole-appliance figures of one emulated appliance at time scale 1.

Boots a board from a build (release by default), makes the modem simulator
instant (no quiet time, ready delay or loop-back delay of its own) and
measures, each figure with a baseline taken in the same run:

  send latency     "send-sms" on the command port to the first "AT+CMGS" on
                   the line; baseline: a bare UDP round trip inside the board
                   (an echo socket in another process)
  receive latency  "+CMT:" written on the line to the row in the inbox (its
                   count file changes after the insert); baseline: the
                   driver's fixed 1-s sleep before it reads the line
  throughput       messages per minute of one job, from the submissions the
                   network saw, and the driver's time per message; baseline:
                   the fixed waits of the AT+CMGS dialogue (four 1-s sleeps:
                   4 s, 15 per minute)
  memory, CPU      resident and private memory (private: the process's own
                   pages, with and without those of shared libraries, from
                   /proc/PID/smaps) of every process of the board, and its
                   CPU time while idle in nanoseconds (/proc/PID/schedstat);
                   baseline: a sleep started inside

The board is the system tests' own (tests/system/conftest.py). Prints the
figures; asserts nothing. Not part of the test command; bench/run.py runs it
with the other benchmarks.

  /usr/bin/python3 bench/e2e_bench.py [--build build/bench] [--rounds 5]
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
INSTALL = os.path.join(TOP, "emulator", "install.py")
sys.path.insert(0, os.path.join(TOP, "tests", "system"))
import board_util  # noqa: E402
import conftest  # noqa: E402  the system tests' board

PYTHON = "/usr/bin/python3"
FIXED_WAITS_PER_MESSAGE = 4.0       # seconds of sleeps in one AT+CMGS dialogue
RECEIVE_SLEEP = 1.0                 # the driver's sleep before reading the line

# Run inside the board: writes a request file, then sends "send-sms" framed
# as the command client frames it; prints the wall-clock time of the send.
TIMED_SEND = r"""
import os, sys, time
sys.path.insert(0, "/emulator")
import gwwire
path = "/tmp/" + gwwire.request_file_name("bench%d" % os.getpid(), 0, 0, 2)
with open(path, "wb") as f:
    f.write(gwwire.request_text("admin", 0, "bench message", numbers=[sys.argv[1]]))
with gwwire.UdpClient() as c:
    t0 = time.time()
    reply = gwwire.ask(c, b"send-sms " + path.encode())
print(t0, "handed" if reply == b"" else "queued")
"""

# Bare UDP round trips inside the board: to an echo socket in a child process.
BARE_ROUND_TRIP = board_util.BARE_ROUND_TRIPS + r"""
import sys
print(" ".join("%.6f" % v for v in bare_round_trips(int(sys.argv[1]))))
"""


class Board:
    """The system tests' appliance at time scale 1, with the calls this bench
    makes of it."""

    def __init__(self, board, rootfs):
        os.makedirs(os.path.dirname(board), exist_ok=True)
        self.a = conftest.boot_appliance(board, rootfs, os.path.basename(board), time_scale=1)

    @property
    def pid(self):
        return self.a.pid

    def run(self, argv, timeout=300):
        r = self.a.run(argv, timeout=timeout)
        if r.returncode != 0:
            raise SystemExit("bench: %s failed inside: %s" % (argv[:3], r.stderr.strip()))
        return r.stdout

    def path(self, inside):
        return self.a.path(inside)

    def modem(self, cmd, **fields):
        reply = self.a.modem(cmd, **fields)
        if not reply or not reply.get("ok"):
            raise SystemExit("bench: simulator refused %s: %s" % (cmd, (reply or {}).get("error")))
        return reply

    def stop(self):
        board_util.stop_board(self.a)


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


def bare_round_trip(b, rounds):
    return [float(v) for v in b.run([PYTHON, "-c", BARE_ROUND_TRIP, str(rounds)]).split()]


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
    (its first) included, without the bench's own visits."""
    return board_util.board_processes(b.pid, ("nsenter", "env", "sh", "sleep", "grep"))


def rss_kb(pid):
    return board_util.status_kb(pid, "VmRSS")


def private_kb(pid):
    """(private kB of the whole process, private kB without the mappings of
    shared libraries) from /proc/PID/smaps_rollup and /proc/PID/smaps."""
    total = 0
    with open("/proc/%d/smaps_rollup" % pid) as f:
        for line in f:
            if line.startswith(("Private_Clean:", "Private_Dirty:")):
                total += int(line.split()[1])
    own, lib = 0, False
    with open("/proc/%d/smaps" % pid) as f:
        for line in f:
            head = line.split()
            if head and "-" in head[0] and len(head) >= 5 and ":" not in head[0]:
                path = head[5] if len(head) > 5 else ""
                lib = ".so" in os.path.basename(path)
            elif head and head[0] in ("Private_Clean:", "Private_Dirty:") and not lib:
                own += int(head[1])
    return total, own


def cpu_ns(pid):
    """Nanoseconds on a CPU (the first field of /proc/PID/schedstat)."""
    with open("/proc/%d/schedstat" % pid) as f:
        return int(f.read().split()[0])


def memory_and_idle_cpu(b, idle):
    procs = board_processes(b)
    start = {pid: cpu_ns(pid) for pid, _ in procs}
    t0 = time.monotonic()
    time.sleep(idle)
    elapsed = time.monotonic() - t0
    out = []
    for pid, name in procs:
        try:
            used = cpu_ns(pid) - start[pid]
            total, own = private_kb(pid)
            out.append((name, pid, rss_kb(pid), total, own, used, used * 100.0 / (elapsed * 1e9)))
        except OSError:
            pass
    return out


def baseline_memory(b):
    """Resident and private kB of a sleep started inside, for scale."""
    out = b.run(["/bin/sh", "-c", "sleep 30 & pid=$!; sleep 0.3; cat /proc/$pid/status /proc/$pid/smaps_rollup;"
                 " kill $pid"])
    rss = private = 0
    for line in out.splitlines():
        if line.startswith("VmRSS:"):
            rss = int(line.split()[1])
        elif line.startswith(("Private_Clean:", "Private_Dirty:")):
            private += int(line.split()[1])
    return rss, private


# ---------------------------------------------------------------- main

def summary(values):
    return "median %.3f s, min %.3f s, max %.3f s (rounds: %s)" % (
        statistics.median(values), min(values), max(values), " ".join("%.3f" % v for v in values))


def prepare(build):
    """Builds build and lays out its root file system; its path."""
    if not os.path.isfile(os.path.join(build, "build.ninja")):
        raise SystemExit("bench: no build in %s (bench/run.py configures build/bench)" % build)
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
        raise SystemExit("bench: %s lacks %s" % (build, " ".join(missing)))
    return rootfs


def measure(rootfs, board, rounds=5, messages=13, idle=30):
    """Every figure of this bench, from one board booted on rootfs."""
    print("bench: booting %s at time scale 1" % board, flush=True)
    b = Board(board, rootfs)
    try:
        gwctl(b, "wait-ready", "--timeout", "240")
        b.modem("timing", quiet=0, ready=0, loopback=0)
        b.modem("journal_clear")
        time.sleep(3)       # the driver's start-up signal-strength query follows its set-up
        print("bench: ready; the simulator answers without delays of its own", flush=True)
        fig = {"udp": bare_round_trip(b, 200)}
        fig["send"] = send_latency(b, rounds)
        fig["recv"] = receive_latency(b, rounds)
        fig["rate"] = throughput(b, messages)
        fig["messages"] = messages
        time.sleep(3)       # quiet again before the idle sample
        fig["base_rss"], fig["base_private"] = baseline_memory(b)
        fig["idle"] = idle
        fig["usage"] = memory_and_idle_cpu(b, idle)
        return fig
    finally:
        b.stop()


def report(fig):
    """The figures as lines, each beside its baseline."""
    out = []
    udp = statistics.median(fig["udp"])
    out.append("send-sms to first AT+CMGS:   %s" % summary(fig["send"]))
    out.append("  baseline: bare UDP round trip inside the board, median %.6f s; ratio %.1f"
               % (udp, statistics.median(fig["send"]) / udp))
    out.append("+CMT: on the line to inbox row: %s" % summary(fig["recv"]))
    out.append("  baseline: the driver's fixed %.0f-s sleep before reading; ratio %.3f"
               % (RECEIVE_SLEEP, statistics.median(fig["recv"]) / RECEIVE_SLEEP))
    rate = fig["rate"]
    limit = 60.0 / FIXED_WAITS_PER_MESSAGE
    out.append("sustained sending, one modem: %.2f messages per minute (%d recipients), %.3f s per message"
               % (rate, fig["messages"], 60.0 / rate))
    out.append("  baseline: the fixed waits of the dialogue, %.1f s per message (%.1f per minute); "
               "ratio %.3f (goal: at most 1.05)" % (FIXED_WAITS_PER_MESSAGE, limit, (60.0 / rate) / FIXED_WAITS_PER_MESSAGE))
    out.append("memory and CPU time over %.0f idle seconds (baseline: a sleep inside, %d kB resident, %d kB private):"
               % (fig["idle"], fig["base_rss"], fig["base_private"]))
    out.append("  %-14s %-7s %9s %9s %13s %14s %9s" % ("process", "pid", "RSS kB", "private", "private w/o", "CPU ns",
                                                    "CPU %"))
    out.append("  %-14s %-7s %9s %9s %13s %14s %9s" % ("", "", "", "kB", "libraries kB", "", ""))
    for name, pid, kb, private, own, ns, cpu in fig["usage"]:
        out.append("  %-14s %-7d %9d %9d %13d %14d %9.5f" % (name, pid, kb, private, own, ns, cpu))
    return out


def main():
    p = argparse.ArgumentParser(description="Whole-appliance figures at time scale 1.")
    p.add_argument("--build", default=os.path.join(TOP, "build", "bench"))
    p.add_argument("--board", default=os.path.join(TOP, "build", "boards", "bench"))
    p.add_argument("--rounds", type=int, default=5)
    p.add_argument("--messages", type=int, default=13, help="recipients of the throughput job")
    p.add_argument("--idle", type=float, default=30, help="seconds of the idle CPU sample")
    args = p.parse_args()
    rootfs = prepare(os.path.abspath(args.build))
    fig = measure(rootfs, os.path.abspath(args.board), args.rounds, args.messages, args.idle)
    print()
    print("\n".join(report(fig)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
