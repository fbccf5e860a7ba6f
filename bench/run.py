#!/usr/bin/python3
"""Every benchmark of the project in one run, each figure beside its baseline.

  /usr/bin/python3 bench/run.py [--build build/bench] [--quick]

1. Configures (once) and builds a release build without sanitizers in
   --build (default build/bench, -DCMAKE_BUILD_TYPE=Release).
2. book_bench (Google Benchmark, in process), three runs: the address
   book's page, prefix search, number lookup, sort-mode change, save,
   start-up load, CSV import and export, p50/p99 (each the median of the
   runs), each beside the same operation on an indexed SQLite table, at 2,000,
   20,000 and 200,000 entries (the limit lifted), and the growth from 2,000
   to 200,000 beside n log n (the median of the runs' growths, each printed).
3. appliance_bench: an emulated appliance (the system tests' board) with a
   stand-in driver: the book over UDP 20205 with 20,000 full-length entries
   in 50 groups beside SQLite and a bare UDP round trip, gatewayd's memory,
   the job queue beside the sqlite3 shell, the fan-out of a 20,000-member
   group.
4. e2e_bench: an emulated appliance with the real driver and the modem
   simulator: send and receive latency, the driver's time per message,
   memory and idle CPU of every process.
5. api_bench: the send interface's rate (accepted, queued sends per second)
   through the library path, over HTTP and TCP, beside gatewayd alone and the
   same web server answering a static file.
6. web_bench: the web server's resident memory idle, under a static-file
   load and holding 500 connections; the static-file rate beside a dynamic
   page through the page generator.
7. pagegen_bench: an emulated appliance with 20,000 entries in the address
   book and 20,000 messages in the inbox: pagegen rendering the address-book
   page and the inbox page, 100 runs each, beside cat writing a static copy
   of the same page in the same run.
8. forwarder_bench: an emulated appliance forwarding received messages in
   immediate mode to a fast HTTP server inside it: the latency from the
   hand-over to the inbox store to the request at the server beside one
   HTTP round trip to the same server, and the sustained rate of a burst
   beside a plain client's rate to that server.
9. programs_bench: the service watchdog's run with everything up beside one
   check pipeline, and the dial-out bridge relaying 115,200 bit/s both ways
   at once between a client and the modem simulator.
10. balancer_bench (root only: the lab's network namespaces): a master and
   four slaves sending a backlog, messages per minute beside five times one
   appliance alone; the time from a job queued on the master to its
   request at a slave beside the balancer's 5-s wait.

Runs as root or as the user of the sandbox; takes about fifteen minutes (--quick:
fewer repetitions). Not part of the test command. Asserts nothing: a goal not
met is printed as such.
"""

import argparse
import json
import math
import os
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.dirname(HERE)
sys.path.insert(0, HERE)

import api_bench  # noqa: E402
import appliance_bench  # noqa: E402
import balancer_bench  # noqa: E402
import e2e_bench  # noqa: E402
import forwarder_bench  # noqa: E402
import pagegen_bench  # noqa: E402
import programs_bench  # noqa: E402
import web_bench  # noqa: E402

SIZES = (2000, 20000, 200000)
OPS = (("page", "page request"), ("search", "prefix search"), ("lookup", "number lookup"),
       ("sort_change", "sort-mode change"), ("save", "save"), ("load", "start-up load"),
       ("csv_import", "CSV import"), ("csv_export", "CSV export"), ("save_added", "save, book of adds"),
       ("write_bytes", "save's bytes alone"))


def configure(build):
    if not os.path.isfile(os.path.join(build, "build.ninja")):
        subprocess.run(["cmake", "-S", TOP, "-B", build, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release",
                        "-DGW_SANITIZE=OFF", "-DGW_TESTS=OFF"], check=True, stdout=subprocess.DEVNULL)
    r = subprocess.run(["cmake", "--build", build, "-j6"], capture_output=True, text=True)
    if r.returncode != 0:
        raise SystemExit("bench: the build in %s failed:\n%s" % (build, r.stdout[-3000:]))


BOOK_RUNS = 3


def book_bench_once(argv):
    r = subprocess.run(argv, capture_output=True, text=True)
    if r.returncode != 0:
        raise SystemExit("bench: book_bench failed: %s" % r.stderr[-2000:])
    out = {}
    for b in json.loads(r.stdout)["benchmarks"]:
        kind, _, rest = b["name"].partition("_")
        op, n = rest.split("/")[0], int(rest.split("/")[1])
        out[(op, kind, n)] = (b["p50_us"], b["p99_us"])
    return out


def book_bench(build, quick):
    """[{(op, "book"|"sqlite", n): (p50_us, p99_us)}], one dict per run of book_bench.

    A whole-book operation on 2,000 entries takes about a millisecond, so its
    p50 follows the machine's moment; the runs one after the other let the
    report take the median of each figure and show the spread."""
    argv = [os.path.join(build, "bench", "book_bench"), "--benchmark_format=json"]
    if quick:
        argv.append("--benchmark_filter=/(2000|20000)/")
    return [book_bench_once(argv) for _ in range(1 if quick else BOOK_RUNS)]


def median_figures(runs):
    """Each figure's median over the runs."""
    return {key: (statistics.median(r[key][0] for r in runs), statistics.median(r[key][1] for r in runs))
            for key in runs[0]}


def print_book(runs):
    fig = median_figures(runs)
    lines = ["address book in process (microseconds; p50 / p99, each the median of %d runs of book_bench;"
             " SQLite: the same operation on an indexed table)" % len(runs)]
    lines.append("  %-18s %8s %21s %21s %9s" % ("operation", "entries", "book p50 / p99", "SQLite p50 / p99",
                                                "p50 ratio"))
    for op, title in OPS:
        for n in SIZES:
            if (op, "book", n) not in fig:
                continue
            b = fig[(op, "book", n)]
            if (op, "sqlite", n) in fig:
                s = fig[(op, "sqlite", n)]
                lines.append("  %-18s %8d %10.1f / %9.1f %10.1f / %9.1f %9.2f" % (title, n, b[0], b[1], s[0], s[1],
                                                                                b[0] / s[0]))
            else:
                lines.append("  %-18s %8d %10.1f / %9.1f    (beside the save)" % (title, n, b[0], b[1]))
    lo, hi = SIZES[0], SIZES[-1]
    nlogn = (hi * math.log(hi)) / (lo * math.log(lo))
    logn = math.log(hi) / math.log(lo)
    lines.append("growth of the book's p50 from %d to %d entries, the median of the runs' growths (goal: no worse"
                 " than n log n = x%.0f; log n = x%.2f)" % (lo, hi, nlogn, logn))

    def growths(op, kind="book"):
        return [r[(op, kind, hi)][0] / r[(op, kind, lo)][0] for r in runs]

    def spread(g):
        return " ".join(("x%.0f" if x >= 10 else "x%.2f") % x for x in g)

    for op, title in OPS:
        if op in ("write_bytes", "save_added") or (op, "book", hi) not in fig:
            continue
        g = growths(op)
        m = statistics.median(g)
        lines.append("  %-18s x%-7.2f %-18s (runs: %s; SQLite x%.2f)"
                     % (title, m, "within n log n" if m <= nlogn else "WORSE than n log n", spread(g),
                        statistics.median(growths(op, "sqlite"))))
    if ("save_added", "book", hi) in fig:
        g = growths("save_added")
        lines.append("  beside the save: the save of the same book as its entries were added one by one in shuffled"
                     " order, x%.2f (runs: %s)" % (statistics.median(g), spread(g)))
    if ("write_bytes", "book", hi) in fig:
        g = growths("write_bytes")
        lines.append("  baseline: the save's bytes written alone to a truncated file on the same file system x%.2f"
                     " (runs: %s; work linear in the bytes)" % (statistics.median(g), spread(g)))
    return lines


def ms(values):
    p50, p99 = appliance_bench.stats(values)
    return "%.3f / %.3f ms" % (p50 * 1e3, p99 * 1e3)


def verdict(ok):
    return "met" if ok else "NOT MET"


def print_appliance(book, queue):
    where = "under SCHED_FIFO" if book["realtime"] else "at normal priority"
    if book["realtime"] and book.get("cpu") is not None:
        where += " on CPU %d alone" % book["cpu"]
    lines = ["address book over UDP 20205, 20,000 full-length entries in 50 groups (p50 / p99; %d round trips each;"
             " gatewayd and the clients %s; load average %s)" % (len(book["page"]), where, book.get("load", "?"))]
    base = book["baseline"]
    udp = appliance_bench.stats(base["udp"])
    lines.append("  bare UDP round trip inside the board:     %s" % ms(base["udp"]))
    for key, title in (("page", "page request"), ("search", "prefix search"), ("lookup", "number lookup")):
        p99 = appliance_bench.stats(book[key])[1]
        lines.append("  %-16s gatewayd %s   SQLite %s   (goal p99 <= 1 ms: %s; %.1f x bare UDP p50)"
                     % (title, ms(book[key]), ms(base[key]), verdict(p99 <= 1e-3),
                        appliance_bench.stats(book[key])[0] / udp[0]))
    for key, title in (("sort", "sort-mode change"), ("save", "save"), ("export", "CSV export")):
        lines.append("  %-16s gatewayd %s" % (title, ms(book[key])))
    lines.append("  start-up load of the book (restart to every entry served): %.2f s" % book["load_s"])
    mb = 1024.0
    lines.append("gatewayd memory (goal: peak <= 16 MB, memory returned after a sort change)")
    lines.append("  after the start-up load: peak %.1f MB, resident %.1f MB"
                 % (book["hwm_load_kb"] / mb, book["rss_load_kb"] / mb))
    lines.append("  after 6 sort changes:    peak %.1f MB, resident %.1f MB  (peak: %s; returned: %s)"
                 % (book["hwm_sort_kb"] / mb, book["rss_sort_kb"] / mb, verdict(book["hwm_sort_kb"] <= 16 * 1024),
                    verdict(book["rss_sort_kb"] <= book["rss_load_kb"] * 1.05)))
    lines.append("  after saves and CSV exports: peak %.1f MB" % (book["hwm_end_kb"] / mb))
    n = queue["count"]
    lines.append("job queue, %d requests (baseline: the sqlite3 shell on the same table)" % n)
    lines.append("  queued while the driver is busy: %.0f per second   sqlite3 shell inserts: %.0f per second"
                 % (n / queue["insert_s"], n / queue["shell_insert_s"]))
    lines.append("  handed out to a driver that asks at once: %.0f per second   sqlite3 shell select+delete: %.0f"
                 " per second" % ((n - 1) / queue["handout_s"], n / queue["shell_handout_s"]))
    f = queue["fanout"]
    lines.append("  fan-out of a 20,000-member group, send-sms to the job notice: median %.1f ms, max %.1f ms "
                 "(goal <= 50 ms: %s)" % (statistics.median(f) * 1e3, max(f) * 1e3, verdict(max(f) <= 0.05)))
    lines.append("    baseline: the same for one number: median %.1f ms" % (statistics.median(queue["fanout_one"]) * 1e3))
    return lines


def main():
    p = argparse.ArgumentParser(description="All benchmarks, each figure beside its baseline.")
    p.add_argument("--build", default=os.path.join(TOP, "build", "bench"))
    p.add_argument("--quick", action="store_true", help="fewer repetitions, no 200,000-entry book")
    args = p.parse_args()
    build = os.path.abspath(args.build)
    started = "%s UTC, load average %.1f %.1f %.1f" % ((time.strftime("%H:%M", time.gmtime()),) + os.getloadavg())
    configure(build)
    print("bench: in-process address book", flush=True)
    book = print_book(book_bench(build, args.quick))
    rootfs = e2e_bench.prepare(build)
    boards = os.path.join(TOP, "build", "boards")
    os.makedirs(boards, exist_ok=True)
    b = appliance_bench.boot(build, os.path.join(boards, "benchbook"))
    try:
        print("bench: address book and job queue on an appliance", flush=True)
        bfig = appliance_bench.book_figures(b, 300 if args.quick else 2000)
        qfig = appliance_bench.queue_figures(b, 100 if args.quick else 300, 3 if args.quick else 5)
    finally:
        b.stop()
    appliance = print_appliance(bfig, qfig)
    e2e = e2e_bench.measure(rootfs, os.path.join(boards, "bench"), 3 if args.quick else 5, 13,
                            10 if args.quick else 30)
    print("bench: the send interface on an appliance", flush=True)
    api = api_bench.report(api_bench.measure(build, os.path.join(boards, "benchapi"), 1000 if args.quick else 3000))
    print("bench: the web server on an appliance", flush=True)
    web = web_bench.report(web_bench.measure(build, os.path.join(boards, "benchweb"), 3000 if args.quick else 20000))
    print("bench: the page generator on an appliance", flush=True)
    pages = pagegen_bench.report(pagegen_bench.measure(build, os.path.join(boards, "benchpages")))
    print("bench: the watchdog and the dial-out bridge on an appliance", flush=True)
    programs = programs_bench.report(programs_bench.measure(rootfs, os.path.join(boards, "benchprograms"),
                                                            10 if args.quick else 30, 5 if args.quick else 10))
    print("bench: the receive forwarder on an appliance", flush=True)
    fwd = forwarder_bench.report(forwarder_bench.measure(rootfs, os.path.join(boards, "benchfwd"),
                                                         10 if args.quick else 20, 300 if args.quick else 1000))
    print("bench: the load balancer in the lab", flush=True)
    balancer = balancer_bench.report(balancer_bench.measure(rootfs, os.path.join(boards, "benchlab"),
                                                            100 if args.quick else 300, 5 if args.quick else 10))
    print()
    print("started %s; ended %s UTC, load average %.1f %.1f %.1f"
          % ((started, time.strftime("%H:%M", time.gmtime())) + os.getloadavg()))
    for line in book + appliance + e2e_bench.report(e2e) + api + web + pages + fwd + programs + balancer:
        print(line)
    return 0


if __name__ == "__main__":
    sys.exit(main())
