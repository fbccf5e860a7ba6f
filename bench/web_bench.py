#!/usr/bin/python3
"""The web server's own figures on an emulated appliance (time scale 1):

  resident memory   of boa idle after boot, at the peak of a static-file load,
                    and holding 500 open idle connections (one thread each)
  static file       GET of a file of the web root (/js/gw.js, or the start
                    page when the web root has no scripts), one connection per
                    request from several threads; the rate and p50/p99
  dynamic page      GET of the public login page, which runs the page
                    generator for every request; the rate and p50/p99,
                    beside the static file of the same run

The load client is bench/api_bench.cpp ("http" mode), run inside the board.
Imported by bench/run.py; also runs alone:
  /usr/bin/python3 bench/web_bench.py [--build build/bench] [--count N]
Asserts nothing.
"""

import argparse
import json
import os
import shutil
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.dirname(HERE)
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(TOP, "tests", "system"))

import api_bench  # noqa: E402
import appliance_bench  # noqa: E402
import conftest  # noqa: E402

THREADS = 8
HOLD = 500


def rss_kb(b):
    out = b.a.run("grep VmRSS /proc/$(pidof boa)/status 2>/dev/null").stdout.split()
    return int(out[1]) if len(out) > 1 else None


def threads_of(b):
    out = b.a.run("grep Threads /proc/$(pidof boa)/status 2>/dev/null").stdout.split()
    return int(out[1]) if len(out) > 1 else None


HOLDER = r'''
import socket, sys, time, resource
resource.setrlimit(resource.RLIMIT_NOFILE, (4096, resource.getrlimit(resource.RLIMIT_NOFILE)[1]))
held = []
for i in range(%d):
    s = socket.socket(); s.bind(("127.0.%%d.%%d" %% (10 + i // 60, 1 + i %% 60), 0))
    s.connect(("127.0.0.1", 80)); held.append(s)
print("held", flush=True)
sys.stdin.read()
'''


def measure(build, board_dir, count):
    rootfs = os.path.join(build, "rootfs")
    dest = board_dir + ".rootfs"
    if os.path.exists(dest):
        shutil.rmtree(dest)
    conftest.make_rootfs(rootfs, dest, programs={"modemd": appliance_bench.STANDIN,
                                                 "watchdog": "#!/bin/sh\nexit 0\n"})
    if os.path.exists(board_dir):
        shutil.rmtree(board_dir)
    b = appliance_bench.Board(dest, board_dir, "benchweb")
    fig = {"threads": THREADS, "count": count, "load": os.getloadavg()[0]}
    try:
        shutil.copy(os.path.join(build, "bench", "api_bench"), os.path.join(b.a.board, "api_bench"))
        b.a.wait_for(lambda: rss_kb(b), timeout=30, what="boa")
        fig["rss_idle_kb"] = rss_kb(b)
        target = "/js/gw.js" if b.a.exists("/var/xscale/js/gw.js") else "/index.html"
        fig["static_target"] = target
        peak = [0]
        done = threading.Event()

        def sample():
            while not done.is_set():
                v = rss_kb(b)
                peak[0] = max(peak[0], v or 0)
                time.sleep(0.2)

        t = threading.Thread(target=sample)
        t.start()
        try:
            fig["static"] = api_bench.load_env(b, "", "http", 80, THREADS, count, target)
        finally:
            done.set()
            t.join()
        fig["rss_load_kb"] = peak[0]
        fig["dynamic"] = api_bench.load_env(b, "", "http", 80, THREADS, max(count // 10, 100), "/login.html")
        p = subprocess.Popen(b.a.enter_command(["/usr/bin/python3", "-c", HOLDER % HOLD]), stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, text=True)
        try:
            p.stdout.readline()
            b.a.wait_for(lambda: (threads_of(b) or 0) >= HOLD // 2, timeout=60, what="held connections")
            fig["rss_held_kb"] = rss_kb(b)
            fig["threads_held"] = threads_of(b)
        finally:
            p.stdin.close()
            p.wait(30)
    finally:
        b.stop()
    return fig


def report(fig):
    rate = api_bench.rate
    out = ["web server, %d requests from %d threads, one connection each (load average %.1f at the start)" % (
        fig["count"], fig["threads"], fig["load"])]
    out.append("  " + api_bench.line("static file %s" % fig["static_target"], fig["static"]))
    out.append("  " + api_bench.line("dynamic page /login.html (page generator)", fig["dynamic"]))
    out.append("    ratio dynamic page / static file: %.3f" % (rate(fig["dynamic"]) / max(rate(fig["static"]), 1e-9)))
    out.append("  resident memory of boa: idle %d kB, at the static load's peak %d kB, holding %d idle "
               "connections %d kB (%d threads)" % (fig["rss_idle_kb"], fig["rss_load_kb"], HOLD,
                                                  fig["rss_held_kb"], fig["threads_held"]))
    return out


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--build", default=os.path.join(TOP, "build", "bench"))
    p.add_argument("--count", type=int, default=20000)
    args = p.parse_args()
    build = os.path.abspath(args.build)
    import run  # noqa: E402  (the build step)
    run.configure(build)
    import e2e_bench  # noqa: E402
    e2e_bench.prepare(build)
    boards = os.path.join(TOP, "build", "boards")
    os.makedirs(boards, exist_ok=True)
    fig = measure(build, os.path.join(boards, "benchweb"), args.count)
    print("\n".join(report(fig)))
    print(json.dumps(fig))
    return 0


if __name__ == "__main__":
    sys.exit(main())
