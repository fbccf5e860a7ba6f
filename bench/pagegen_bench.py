#!/usr/bin/python3
"""Page generator figures on an emulated appliance.

The board is the system tests' own at time scale 1, with the address-book
benchmark's stand-in driver. The address book holds 20,000 full-length
entries in 50 groups (loaded at gatewayd's start) and the inbox 20,000
received messages of modem 1 (a database laid in before inboxstore starts).
Inside the board, each of 100 runs starts /bin/pagegen as the web server
does (template path, query arguments, the page to a file) for

  address book   smsPhone.html ([null] 1 5): gatewayd's first page of the
                 book, the paging links of 2,000 pages
  inbox          smsInbox.html (1 1): the inbox store's first page of 20,000

(after one untimed run, in which the inbox store builds its page index)
and in the same run, right after each, the baseline: /bin/cat writing a
static copy of the very page pagegen wrote to a file (the cheapest way a
program started per request can deliver those bytes). Both p50 and p99 in
milliseconds; the goal is a p99 of at most 10 ms for pagegen.

Imported by bench/run.py, which prints the figures; asserts nothing.
"""

import json
import os
import sqlite3
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import appliance_bench  # noqa: E402

PYTHON = "/usr/bin/python3"
RUNS = 100
INBOX_ROWS = 20000

PAGES = (("address book", "smsPhone.html", "<html><body><form name=\"frm\">\n~webscript phone_book~\n</form></body></html>\n",
          ["[null]", "1", "5"]),
         ("inbox", "smsInbox.html", "<html><body>\n~webscript disp_smsinbox~\n~webscript get_sms_inbox~\n</body></html>\n",
          ["1", "1"]))

# Inside the board: per run, pagegen to a file, then cat of a static copy of
# that page to another file; wall-clock seconds of each.
TIMER = r'''
import json, subprocess, sys, time
job = json.loads(sys.stdin.read())
out = {}
for name, tpl, args in job["pages"]:
    gen, stat, size = [], [], 0
    static = "/var/tmp/bench_static_" + tpl
    # One untimed run first: the inbox store builds its page index at its
    # first listing (once in the life of a database).
    subprocess.run(["/bin/pagegen", "/var/tmp/benchtpl/" + tpl] + args, stdout=subprocess.DEVNULL, check=True)
    for _ in range(job["runs"]):
        with open("/var/tmp/bench_page.html", "wb") as f:
            t0 = time.perf_counter()
            subprocess.run(["/bin/pagegen", "/var/tmp/benchtpl/" + tpl] + args, stdout=f, check=True)
            gen.append(time.perf_counter() - t0)
        with open("/var/tmp/bench_page.html", "rb") as f:
            page = f.read()
        size = len(page)
        with open(static, "wb") as f:
            f.write(page)
        with open("/var/tmp/bench_copy.html", "wb") as f:
            t0 = time.perf_counter()
            subprocess.run(["/bin/cat", static], stdout=f, check=True)
            stat.append(time.perf_counter() - t0)
    out[name] = {"pagegen": gen, "static": stat, "bytes": size, "page": page.decode("latin-1")[:4000]}
print(json.dumps(out))
'''


def inbox_db(rows):
    """Bytes of an inbox database with rows messages of modem 1."""
    with tempfile.TemporaryDirectory() as d:
        path = os.path.join(d, "Inbox.db")
        con = sqlite3.connect(path)
        con.execute("create table inbox (modem_index INTEGER, number varchar(60),iDate datetime, iTime datetime, "
                    "sms_txt varchar(281), status varchar(4),enc_type INTEGER)")
        con.executemany("insert into inbox values (1, ?, ?, ?, ?, '0', 0)",
                        (("+49170%07d" % i, "10/%02d/%02d" % (1 + i % 12, 1 + i % 28),
                          "%02d:%02d:%02d" % (i % 24, i % 60, i % 59), ("message %d " % i + "t" * 160)[:160])
                         for i in range(rows)))
        con.commit()
        con.close()
        with open(path, "rb") as f:
            return f.read()


def restart_inboxstore(b):
    old = b.pid_of("inboxstore")
    if old:
        b.a.run("kill -9 %d" % old, check=True)
        b.a.wait_for(lambda: b.pid_of("inboxstore") is None, what="inboxstore gone")
    b.a.write("/var/Inbox/Inbox.db", inbox_db(INBOX_ROWS))
    b.a.run("rm -f /var/run/INBOXSQL_HTML_CM; /bin/inboxstore </dev/null >>/var/log/inboxstore.out 2>&1 &",
            check=True)
    b.a.wait_for(lambda: b.a.exists("/var/run/INBOXSQL_HTML_CM"), timeout=60, what="inboxstore again")


def measure(build, board_dir, runs=RUNS):
    """{page: {"pagegen": [s], "static": [s], "bytes": n, "page": text}, "realtime": bool}."""
    b = appliance_bench.boot(build, board_dir)
    try:
        entries = appliance_bench.sample_entries()
        b.a.write("/var/AddressBook/Address_Book", appliance_bench.book_file(entries))
        b.a.write("/var/AddressBook/groups", "".join("group%02d\n" % (g + 1) for g in range(appliance_bench.GROUPS)))
        b.a.write("/var/AddressBook/sort_bootup", "0\n")
        appliance_bench.restart_gatewayd(b)
        b.a.wait_for(lambda: b.ask("get-sms total-entries phone_book^|^") == str(len(entries)), timeout=120,
                     what="the book loaded")
        restart_inboxstore(b)
        b.a.write("/var/run/user_id", "id=4242\n")
        b.a.write("/var/run/tmp_ses_file", "RADDR=127.0.0.1\nusername=admin\n")
        b.a.run("mkdir -p /var/tmp/benchtpl", check=True)
        for _, tpl, text, _ in PAGES:
            b.a.write("/var/tmp/benchtpl/" + tpl, text)
        job = {"runs": runs, "pages": [[name, tpl, args] for name, tpl, _, args in PAGES]}
        daemons = [p for p in (b.host_pid("gatewayd"), b.host_pid("inboxstore"), b.host_pid("confd")) if p]
        with appliance_bench.realtime(daemons) as rt:
            fig = b.inside(TIMER, json.dumps(job), timeout=1200)
        fig["realtime"] = rt
        for name, _, _, _ in PAGES:
            page = fig[name]["page"]
            if "<tr bgcolor" not in page:
                raise SystemExit("bench: the %s page holds no rows:\n%s" % (name, page[:2000]))
        return fig
    finally:
        b.stop()


def report(fig):
    lines = ["page generator, 20,000 entries in the book and in the inbox (p50 / p99 over %d runs of the program;"
             " baseline: cat writing a static copy of the same page; %s)"
             % (len(fig["address book"]["pagegen"]), "gatewayd, inboxstore, confd and the runs under SCHED_FIFO"
                if fig["realtime"] else "at normal priority")]
    for name, _, _, _ in PAGES:
        f = fig[name]
        g50, g99 = appliance_bench.stats(f["pagegen"])
        s50, s99 = appliance_bench.stats(f["static"])
        lines.append("  %-13s pagegen %.2f / %.2f ms   static copy %.2f / %.2f ms   (%d bytes; goal p99 <= 10 ms: %s;"
                     " %.1f x static p50)" % (name, g50 * 1e3, g99 * 1e3, s50 * 1e3, s99 * 1e3, f["bytes"],
                                              "met" if g99 <= 0.010 else "NOT MET", g50 / s50))
    return lines


if __name__ == "__main__":
    import argparse
    import e2e_bench
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--build", default=os.path.join(os.path.dirname(HERE), "build", "bench"))
    args = p.parse_args()
    build = os.path.abspath(args.build)
    e2e_bench.prepare(build)
    boards = os.path.join(os.path.dirname(HERE), "build", "boards")
    os.makedirs(boards, exist_ok=True)
    for line in report(measure(build, os.path.join(boards, "benchpages"))):
        print(line)
