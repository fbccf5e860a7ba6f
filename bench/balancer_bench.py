#!/usr/bin/python3
"""The load balancer's figures in the lab: a master (a four-modem model)
and four slaves, each an emulated appliance with its own modem simulator on
the lab network (tests/system/balancer_lab.py, as emulator/lab sets them
up). Needs root (the lab's network namespaces).

  throughput   messages per minute that the group sends of a backlog queued
               on the master while its balancer runs (jobs of 50 recipients;
               the master keeps what its own driver takes and hands the rest
               to the slaves), counted at the five simulated networks, from
               the first request queued to the last message taken; beside it
               the same backlog per appliance (a fifth of it) on one
               appliance alone, five times that rate being the baseline. The
               ratio is the figure (goal: near 1.0). Rates are per minute of
               program time (wall-clock rate x the time scale), so they read
               as at time scale 1; the share each appliance sent is printed.
  hand-over    seconds from a job becoming eligible (queued on an overloaded
               master whose balancer runs) to its request reaching a slave,
               at time scale 1: the slave is a stand-in in a slave's network
               namespace that notes the arrival time of each request and
               answers as a slave does; baseline: the balancer's own wait of
               5 s between two looks at an empty queue, which bounds the wait
               for a job that comes while it sleeps.

Prints the figures; asserts nothing. Not part of the test command;
bench/run.py runs it with the other benchmarks.

  /usr/bin/python3 bench/balancer_bench.py [--build build/bench] [--messages 300] [--rounds 10]
"""

import argparse
import collections
import json
import os
import random
import select
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(TOP, "tests", "system"))
import conftest  # noqa: E402  the system tests' boards
import balancer_lab  # noqa: E402  the lab's balancing group
from balancer_lab import Group, configure, lab, sent  # noqa: E402

PYTHON = "/usr/bin/python3"
SCALE = 0.05                    # time scale of the throughput runs
JOB = 50                        # recipients per queued job
SLAVES = 4
IDLE_WAIT = 5.0                 # the balancer's wait after "NOJOBS" (program seconds)
FIRST_PASS = 30.0               # its wait in the first pass while the master is idle
STANDIN_PORT = 2041

# The stand-in slave, run in a slave's network namespace: answers each
# request as a slave does ("OK <id> <load>") and prints its arrival time.
STANDIN = r"""
import socket, sys, time
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind((sys.argv[1], int(sys.argv[2])))
s.listen(16)
print("listening", flush=True)
n = 0
while True:
    c, _ = s.accept()
    data = c.recv(8192)
    t = time.time()
    n += 1
    c.sendall(b"OK %d 2" % n)
    c.close()
    print("%.6f %d" % (t, len(data)), flush=True)
"""


def say(text):
    print("bench: %s" % text, flush=True)


def backlog(prefix, messages):
    """Requests (count, first, text) of messages recipients in jobs of JOB."""
    out, k = [], 0
    while k < messages:
        count = min(JOB, messages - k)
        out.append((count, "+%s%06d" % (prefix, k), "bench backlog"))
        k += count
    return out


def queue_on(a, requests):
    text = "".join(json.dumps(list(r)) + "\n" for r in requests)
    r = a.run([PYTHON, "-c", balancer_lab.QUEUE], input=text, timeout=300)
    replies = [json.loads(line) for line in r.stdout.splitlines() if line.strip()]
    if len(replies) != len(requests) or any(x not in ("", "OK") for x in replies):
        raise SystemExit("bench: gatewayd refused the backlog: %s %s" % (replies[:3], r.stderr[-300:]))
    return replies


def wait_all_sent(boards, prefix, total, timeout):
    """The journal entries of prefix... per board once total were sent."""
    deadline = time.monotonic() + timeout
    while True:
        per = [[e for e in b.modem("journal")["entries"]
                if e.get("status") == "sent" and str(e.get("destination", "")).startswith(prefix)]
               for b in boards]
        if sum(len(p) for p in per) >= total:
            return per
        if time.monotonic() > deadline:
            raise SystemExit("bench: %d of %d messages sent within %d s" % (sum(len(p) for p in per), total, timeout))
        time.sleep(0.2)


def single_rate(rootfs, base, messages):
    """Messages per program minute of one appliance alone with messages
    recipients queued (the first job goes to its driver, the rest wait)."""
    a = conftest.boot_appliance(os.path.join(base, "single"), rootfs, "single", SCALE)
    try:
        balancer_lab.wait_modem_ready(a)
        a.modem("journal_clear")
        t0 = time.time()
        queue_on(a, backlog("4916", messages))
        per = wait_all_sent([a], "+4916", messages, 60 + messages * 2)
        last = max(e["time"] for e in per[0])
        return messages / (last - t0) * 60 * SCALE
    finally:
        a.stop()


def group_rate(g, messages):
    """Messages per program minute of the master and its slaves with
    messages recipients queued on the master while its balancer runs; the
    count each appliance sent."""
    m = g.boot_master(SCALE)
    g.enable_master()
    # Past its first pass (30 program seconds while the master is idle), the
    # balancer asks gatewayd for jobs every 5 s; the backlog comes then.
    time.sleep(FIRST_PASS * SCALE + 1)
    for a in g.everyone():
        a.modem("journal_clear")
    t0 = time.time()
    queue_on(m, backlog("4917", messages))
    per = wait_all_sent(g.everyone(), "+4917", messages, 120 + messages)
    last = max(e["time"] for p in per for e in p)
    counts = [len(p) for p in per]
    dup = sum(n - 1 for n in collections.Counter(e["destination"] for p in per for e in p).values() if n > 1)
    return messages / (last - t0) * 60 * SCALE, counts, dup


def hand_over(g, rounds):
    """Seconds from a job queued on an overloaded master (balancer running,
    time scale 1) to its request at a stand-in slave, per round."""
    m = g.boot_master(1.0)
    netns = g.paths[1]
    standin = subprocess.Popen(["/usr/bin/nsenter", "--net=" + netns, "--", PYTHON, "-c", STANDIN,
                                lab.node_address(2), str(STANDIN_PORT)],
                               stdout=subprocess.PIPE, stdin=subprocess.DEVNULL, text=True)
    try:
        if standin.stdout.readline().strip() != "listening":
            raise SystemExit("bench: the stand-in slave did not start")
        cmds = ["set lb-conf-set slave1 enable %s %s %s %d" % (g.user, g.password, lab.node_address(2), STANDIN_PORT)]
        cmds += [g.slave_line(k, "disable") for k in range(2, g.count)]
        configure(m, cmds)
        m.wait_for(lambda: not m.daemon_pids("spreader"), timeout=30, what="no balancer yet")
        configure(m, ["set lb-conf-set master enable"])
        m.wait_for(lambda: m.daemon_pids("spreader"), timeout=60, what="the balancer")
        # Past its first pass (30 s at time scale 1), the master is overloaded
        # by its own empty job database and the balancer asks every 5 s.
        time.sleep(FIRST_PASS + 5)
        out, local = [], 0
        phase = random.Random(25)
        while len(out) < rounds:
            time.sleep(1 + phase.uniform(0, IDLE_WAIT))   # meet the balancer's wait at any point
            number = "+49180%06d" % (len(out) + local)
            t0 = time.time()
            handed = queue_on(m, [(1, number, "bench hand-over")]) == [""]
            line = None
            deadline = time.monotonic() + 60
            while not handed and line is None and time.monotonic() < deadline:
                ready, _, _ = select.select([standin.stdout], [], [], 0.5)
                if ready:
                    line = standin.stdout.readline()
                    if not line:
                        raise SystemExit("bench: the stand-in slave ended")
                elif number in sent(m):
                    handed = True
            if handed:
                # gatewayd gave it to its own driver (which asked for work
                # since the balancer's last look): not a job for a slave.
                local += 1
                if local > rounds:
                    raise SystemExit("bench: the master's own driver took every job")
                continue
            if line is None:
                raise SystemExit("bench: no request at the stand-in slave within 60 s")
            out.append(float(line.split()[0]) - t0)
        return out, local
    finally:
        standin.kill()
        standin.wait()


def summary(values):
    return "median %.3f s, min %.3f s, max %.3f s (%d rounds)" % (
        statistics.median(values), min(values), max(values), len(values))


def measure(rootfs, base, messages=300, rounds=10):
    """Every figure of this bench; base is a directory for the boards."""
    if os.geteuid() != 0:
        return {"skipped": "the lab needs root"}
    if not os.path.exists(os.path.join(rootfs, "bin", "spreader")):
        return {"skipped": "spreader is not built"}
    os.makedirs(base, exist_ok=True)
    base = tempfile.mkdtemp(prefix="run", dir=base)      # the boards of this run, removed after it
    try:
        say("one appliance alone, %d recipients at time scale %g" % (messages, SCALE))
        single = single_rate(rootfs, base, messages)
        say("one appliance: %.1f messages per program minute" % single)
        say("a master and %d slaves, %d recipients" % (SLAVES, messages * (SLAVES + 1)))
        g = Group(base, rootfs, slaves=SLAVES, time_scale=SCALE, name="gwbench%d" % os.getpid())
        try:
            rate, counts, dup = group_rate(g, messages * (SLAVES + 1))
            say("group: %.1f messages per program minute, sent %s, %d twice" % (rate, counts, dup))
            say("hand-over latency, %d rounds at time scale 1" % rounds)
            latency, local = hand_over(g, rounds)
        finally:
            g.stop()
    finally:
        shutil.rmtree(base, ignore_errors=True)
    return {"single": single, "group": rate, "counts": counts, "duplicates": dup, "latency": latency,
            "local": local, "messages": messages}


def report(fig):
    if "skipped" in fig:
        return ["load balancer: not measured (%s)" % fig["skipped"]]
    five = 5 * fig["single"]
    out = ["load balancer, a master and %d slaves, %d recipients in jobs of %d (rates per minute of program time)"
           % (SLAVES, fig["messages"] * (SLAVES + 1), JOB, ),
           "  group: %.1f messages per minute; sent by master, slaves 1-4: %s%s" % (
               fig["group"], " ".join(map(str, fig["counts"])),
               "" if not fig["duplicates"] else "; %d SENT TWICE" % fig["duplicates"]),
           "  baseline: five times one appliance alone (%.1f per minute each, %d recipients): %.1f per minute;"
           " ratio %.2f (goal: near 1.0)" % (fig["single"], fig["messages"], five, fig["group"] / five),
           "  hand-over, job queued on the master to its request at a slave: %s%s" % (
               summary(fig["latency"]), "; %d more taken by the master's own idle driver" % fig["local"]
               if fig["local"] else ""),
           "    baseline: the balancer's %.0f-s wait between two looks at an empty queue; median ratio %.2f"
           % (IDLE_WAIT, statistics.median(fig["latency"]) / IDLE_WAIT)]
    return out


def main():
    p = argparse.ArgumentParser(description="The load balancer's figures in the lab.")
    p.add_argument("--build", default=os.path.join(TOP, "build", "bench"))
    p.add_argument("--messages", type=int, default=300, help="recipients per appliance")
    p.add_argument("--rounds", type=int, default=10)
    args = p.parse_args()
    import e2e_bench
    rootfs = e2e_bench.prepare(os.path.abspath(args.build))
    fig = measure(rootfs, os.path.join(TOP, "build", "boards", "benchlab"), args.messages, args.rounds)
    for line in report(fig):
        print(line)
    return 0


if __name__ == "__main__":
    sys.exit(main())
