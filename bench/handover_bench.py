#!/usr/bin/python3
"""The job-queue and receive figures of two builds in one run: the builds take
turns (before, after, before, after, ...) on boards of the same kind, so that
both see the same machine load, and each figure is printed beside its value
for the other build with the change in per cent (goal: no more than 10 %
worse). Made for changes of the hand-overs between gatewayd, the driver and
the stores, which lie on both paths:
  job queue       requests queued per second while the driver is busy, jobs
                  handed out per second to a driver that asks at once
                  (appliance_bench.py, stand-in driver)
  receive         "+CMT:" on the line to the inbox row, with the real driver
                  at time scale 1 (e2e_bench.py); also that time less the
                  driver's fixed 1-s sleep before it reads, where the
                  hand-overs' own cost shows
    /usr/bin/python3 bench/handover_bench.py --before DIR --after DIR [--turns N]
        [--parts queue,receive]
Each figure is shown as the median of the turns and as the best turn (the
job queue varies by tens of per cent from turn to turn on a shared machine).
DIR is a configured build directory (cmake -G Ninja -DCMAKE_BUILD_TYPE=Release)
of each tree; both are built and installed with this tree's emulator. Asserts
nothing; not part of scripts/test.sh.
"""
import argparse
import os
import statistics
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import appliance_bench  # noqa: E402
import e2e_bench  # noqa: E402

TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def job_queue(build, board, count):
    b = appliance_bench.boot(build, board)
    try:
        q = appliance_bench.queue_figures(b, count, 0)
    finally:
        b.stop()
    return {"queued": count / q["insert_s"], "handed": (count - 1) / q["handout_s"]}


def receive(rootfs, board, rounds):
    b = e2e_bench.Board(board, rootfs)
    try:
        e2e_bench.gwctl(b, "wait-ready", "--timeout", "240")
        b.modem("timing", quiet=0, ready=0, loopback=0)
        time.sleep(3)       # the driver's start-up signal-strength query follows its set-up
        return e2e_bench.receive_latency(b, rounds)
    finally:
        b.stop()


def change(before, after, higher_is_better):
    """The change from before to after in per cent, worse counted positive."""
    c = (after - before) / before * 100.0
    return -c if higher_is_better else c


def main():
    p = argparse.ArgumentParser(description="Job-queue and receive figures of two builds, taking turns.")
    p.add_argument("--before", required=True, help="build directory of the earlier tree")
    p.add_argument("--after", default=os.path.join(TOP, "build", "bench"), help="build directory of this tree")
    p.add_argument("--turns", type=int, default=3, help="turns of each build")
    p.add_argument("--requests", type=int, default=300, help="requests of each job-queue turn")
    p.add_argument("--rounds", type=int, default=5, help="received messages of each receive turn")
    p.add_argument("--parts", default="queue,receive", help="which figures: queue, receive or both")
    args = p.parse_args()
    parts = set(args.parts.split(","))
    builds = {"before": os.path.abspath(args.before), "after": os.path.abspath(args.after)}
    rootfs = {k: e2e_bench.prepare(v) for k, v in builds.items()}
    boards = os.path.join(TOP, "build", "boards")
    os.makedirs(boards, exist_ok=True)
    fig = {k: {"queued": [], "handed": [], "recv": []} for k in builds}
    for turn in range(args.turns):
        for k in ("before", "after"):
            print("bench: turn %d, %s build (%s)" % (turn + 1, k, builds[k]), flush=True)
            if "queue" in parts:
                q = job_queue(builds[k], os.path.join(boards, "benchhandover"), args.requests)
                fig[k]["queued"].append(q["queued"])
                fig[k]["handed"].append(q["handed"])
            if "receive" in parts:
                fig[k]["recv"].extend(receive(rootfs[k], os.path.join(boards, "benchhandover2"), args.rounds))

    sleep = e2e_bench.RECEIVE_SLEEP
    rows = []
    if "queue" in parts:
        rows += [("job queue: queued per second (driver busy)", "queued", 1.0, 0.0, True, "%.0f"),
                 ("job queue: handed out per second", "handed", 1.0, 0.0, True, "%.0f")]
    if "receive" in parts:
        rows += [("receive: +CMT: to inbox row, ms", "recv", 1e3, 0.0, False, "%.1f"),
                 ("receive beyond the driver's %.0f-s sleep, ms" % sleep, "recv", 1e3, sleep, False, "%.1f")]
    print()
    print("hand-over cost, %d turns of each build taking turns (goal: at most 10 %% worse)" % args.turns)
    print("  before: %s" % builds["before"])
    print("  after:  %s" % builds["after"])
    print("  %-46s %10s %10s %9s %10s %10s %9s" % ("figure", "median:", "", "", "best:", "", ""))
    print("  %-46s %10s %10s %9s %10s %10s %9s" % ("", "before", "after", "worse by", "before", "after", "worse by"))
    for title, key, scale, less, higher, form in rows:
        best = max if higher else min
        cols = []
        for pick in (statistics.median, best):
            b = (pick(fig["before"][key]) - less) * scale
            a = (pick(fig["after"][key]) - less) * scale
            cols.append((form % b, form % a, "%.1f %%" % change(b, a, higher)))
        print("  %-46s %10s %10s %9s %10s %10s %9s" % ((title,) + cols[0] + cols[1]))
    for k in ("before", "after"):
        print("  %s, every turn: queued %s; handed out %s; receive ms %s" % (
            k, " ".join("%.0f" % v for v in fig[k]["queued"]), " ".join("%.0f" % v for v in fig[k]["handed"]),
            " ".join("%.1f" % (v * 1e3) for v in fig[k]["recv"])))
    return 0


if __name__ == "__main__":
    sys.exit(main())
