#!/usr/bin/python3
"""The send interface's rate on an emulated appliance.

The board is the system tests' own at time scale 1, with the stand-in driver
of appliance_bench that takes the first job and holds it, so every further
request is answered with a message id and queued by gatewayd in its job
database: the end-to-end work of an accepted API send. A load client
(bench/api_bench.cpp, run inside the board) sends from several threads at
once and times every answer.

  library path   api_http_request("/sendmsg", ...) called as the web server
                 calls it; baseline: gatewayd alone taking the same number of
                 requests (a request file and "send-sms" on its command
                 port) from the same threads
  over HTTP      GET /sendmsg on the API port of the web server, on kept-alive
                 connections (as wrk would) and with a connection each;
                 baseline: the same server answering a static file
                 (/index.html) the same way in the same run (only when the
                 web server is built)
  over TCP       one request line per connection on the TCP API port

Imported by bench/run.py; also runs alone:
  /usr/bin/python3 bench/api_bench.py [--build build/bench] [--count N]
Asserts nothing.
"""

import argparse
import json
import os
import shutil
import sys
import time
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.dirname(HERE)
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(TOP, "tests", "system"))
sys.path.insert(0, os.path.join(TOP, "emulator"))

import appliance_bench  # noqa: E402
import conftest  # noqa: E402
import gwwire  # noqa: E402

THREADS = 8
QUERY = urllib.parse.urlencode({"user": "bench", "passwd": "benchpw", "cat": 4, "enc": 0, "priority": 2,
                                "to": '"+4917012345"', "text": "bench message"})
HTTP_PORT, TCP_PORT = 8081, 2041
ROUNDS = 3


def load(b, *argv):
    r = b.a.run(["/board/api_bench"] + [str(x) for x in argv], timeout=900)
    if r.returncode != 0:
        raise SystemExit("bench: api_bench %s failed: %s" % (argv[0], r.stderr[-2000:]))
    return json.loads(r.stdout)


def config(b, command):
    ep = b.a.udp()
    reply = gwwire.config_ask(ep, command, timeout=30)
    return None if reply is None else reply.decode("latin-1")


def measure(build, board_dir, count):
    rootfs = os.path.join(build, "rootfs")
    dest = board_dir + ".rootfs"
    if os.path.exists(dest):
        shutil.rmtree(dest)
    conftest.make_rootfs(rootfs, dest, programs={"modemd": appliance_bench.STANDIN,
                                                 "watchdog": "#!/bin/sh\nexit 0\n"})
    if os.path.exists(board_dir):
        shutil.rmtree(board_dir)
    b = appliance_bench.Board(dest, board_dir, "benchapi")
    fig = {"threads": THREADS, "count": count, "load": os.getloadavg()[0]}
    try:
        shutil.copy(os.path.join(build, "bench", "api_bench"), os.path.join(b.a.board, "api_bench"))
        config(b, "set sms-user bench benchpw Sender")
        # The first request takes the (holding) driver; the rest queue.
        first = load(b, "lib", 1, 1, "/sendmsg", QUERY)
        if first["ok"] != 1:
            raise SystemExit("bench: the first API request failed: %r" % first)
        has_web = os.path.exists(os.path.join(dest, "bin", "boa"))
        if has_web:
            for cmd in ("set api-config api-port port %d" % HTTP_PORT, "set api-config api-port status enable",
                        "set api-config tcp-port port %d" % TCP_PORT, "set api-config tcp-port status enable"):
                config(b, cmd)
            probe = "import socket,sys\ns=socket.socket();s.settimeout(1)\nsys.exit(s.connect_ex(('127.0.0.1',%d)))"
            for port in (HTTP_PORT, TCP_PORT):
                b.a.wait_for(lambda: b.a.run(["/usr/bin/python3", "-c", probe % port]).returncode == 0,
                             timeout=60, what="the API port %d" % port)
        # The kinds take turns in rounds, so that a change in the machine's
        # other load falls on all of them alike.
        kinds = {"gw": lambda n: load(b, "gw", 20205, THREADS, n, "bench message"),
                 "lib": lambda n: load(b, "lib", THREADS, n, "/sendmsg", QUERY)}
        if has_web:
            kinds["static"] = lambda n: load_env(b, "", "http", 80, THREADS, n, "/index.html")
            kinds["http"] = lambda n: load(b, "http", HTTP_PORT, THREADS, n, "/sendmsg?" + QUERY)
            kinds["statick"] = lambda n: load_env(b, "", "httpk", 80, THREADS, n, "/index.html")
            kinds["httpk"] = lambda n: load(b, "httpk", HTTP_PORT, THREADS, n, "/sendmsg?" + QUERY)
            kinds["tcp"] = lambda n: load(b, "tcp", TCP_PORT, THREADS, n,
                                          '/sendmsg?user=bench&passwd=benchpw&cat=4&enc=0&priority=2'
                                          '&to="+4917012345"&text=bench message')
        for kind in kinds:
            fig[kind] = {"seconds": 0.0, "ok": 0, "failed": 0, "p50": [], "p99": [], "first_failure": ""}
        for _ in range(ROUNDS):
            for kind, run in kinds.items():
                got = run(count // ROUNDS)
                f = fig[kind]
                f["seconds"] += got["seconds"]
                f["ok"] += got["ok"]
                f["failed"] += got["failed"]
                f["p50"].append(got["p50_ms"])
                f["p99"].append(got["p99_ms"])
                f["first_failure"] = f["first_failure"] or got["first_failure"]
        for kind in kinds:
            f = fig[kind]
            f["p50_ms"], f["p99_ms"] = sorted(f.pop("p50"))[ROUNDS // 2], max(f.pop("p99"))
        # Every accepted send is a row of the job database (the first went to the driver).
        q = ("import sqlite3; print(sqlite3.connect('file:/var/Jobs/PendingJobs.db?mode=ro', uri=True)"
             ".execute('select count(*) from job_table').fetchone()[0])")
        fig["queued_rows"] = int(b.a.run(["/usr/bin/python3", "-c", q]).stdout.strip() or -1)
        fig["accepted"] = sum(fig[k]["ok"] for k in kinds if not k.startswith("static"))
        rss = b.a.run("grep VmRSS /proc/$(pidof boa)/status 2>/dev/null").stdout.split()
        fig["boa_rss_kb"] = int(rss[1]) if len(rss) > 1 else None
    finally:
        b.stop()
    return fig


def load_env(b, expect, *argv):
    r = b.a.run(["/usr/bin/env", "EXPECT=" + expect, "/board/api_bench"] + [str(x) for x in argv], timeout=900)
    if r.returncode != 0:
        raise SystemExit("bench: api_bench %s failed: %s" % (argv[0], r.stderr[-2000:]))
    return json.loads(r.stdout)


def rate(f):
    return f["ok"] / f["seconds"] if f["seconds"] > 0 else 0.0


def line(name, f):
    return "%-44s %7.0f per second   p50 %6.2f ms  p99 %7.2f ms  (%d ok, %d failed%s)" % (
        name, rate(f), f["p50_ms"], f["p99_ms"], f["ok"], f["failed"],
        (": " + f["first_failure"]) if f["failed"] else "")


def report(fig):
    out = ["send interface, %d requests of each kind from %d threads in %d rounds taking turns, each send answered "
           "with a message id and queued by gatewayd (load average %.1f at the start; p50: median of the rounds, "
           "p99: the worst round)" % (fig["count"], fig["threads"], ROUNDS, fig["load"])]
    out.append("  " + line("library path (api_http_request)", fig["lib"]))
    out.append("  " + line("baseline: gatewayd alone (send-sms)", fig["gw"]))
    out.append("    ratio library path / gatewayd alone: %.2f" % (rate(fig["lib"]) / max(rate(fig["gw"]), 1e-9)))
    if "http" in fig:
        out.append("  " + line("HTTP GET /sendmsg, kept-alive connections", fig["httpk"]))
        out.append("  " + line("baseline: the same server, static /index.html", fig["statick"]))
        r = rate(fig["httpk"])
        out.append("    ratio HTTP send / static file: %.2f   (goal: at least 1,000 sends per second: %s)" % (
            r / max(rate(fig["statick"]), 1e-9), "met" if r >= 1000 else "NOT MET"))
        out.append("  " + line("HTTP GET /sendmsg, a connection each", fig["http"]))
        out.append("  " + line("baseline: static /index.html, a connection each", fig["static"]))
        out.append("    ratio: %.2f" % (rate(fig["http"]) / max(rate(fig["static"]), 1e-9)))
        out.append("  " + line("TCP request line, a connection each", fig["tcp"]))
    else:
        r = rate(fig["lib"])
        out.append("    (web server not built: library path only; goal 1,000 per second: %s)" % (
            "met" if r >= 1000 else "NOT MET"))
    out.append("  rows in gatewayd's job database afterwards: %d (accepted sends: %d)" % (
        fig["queued_rows"], fig["accepted"]))
    if fig.get("boa_rss_kb"):
        out.append("  web server resident memory after the load: %d kB" % fig["boa_rss_kb"])
    return out


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--build", default=os.path.join(TOP, "build", "bench"))
    p.add_argument("--count", type=int, default=3000)
    args = p.parse_args()
    build = os.path.abspath(args.build)
    sys.path.insert(0, HERE)
    import run  # noqa: E402  (the build step)
    run.configure(build)
    import e2e_bench  # noqa: E402
    e2e_bench.prepare(build)
    boards = os.path.join(TOP, "build", "boards")
    os.makedirs(boards, exist_ok=True)
    for text in report(measure(build, os.path.join(boards, "benchapi"), args.count)):
        print(text)
    return 0


if __name__ == "__main__":
    sys.exit(main())
