#!/usr/bin/python3
"""Address-book and job-queue figures of gatewayd on an emulated appliance.

The board is the system tests' own (tests/system/conftest.py), at time scale
1, with a stand-in modem driver that takes the job port, records when each
job notice arrives and, once released, asks for the next job at once, so
that only gatewayd's own work is timed. Every figure has a baseline taken in
the same run:

  book over UDP 20205   page request, prefix search and number lookup round
                        trips with 20,000 full-length entries in 50 groups,
                        p50/p99; baselines: the same query on an indexed
                        SQLite table inside the board, and a bare UDP round
                        trip to an echo socket inside the board
  whole-book commands   sort-mode change, save, CSV export over UDP
  gatewayd memory       peak (VmHWM) and resident memory after the start-up
                        load and after sort changes
  job queue             requests queued per second while the driver is busy,
                        and jobs handed out per second to a driver that asks
                        at once; baseline: the same inserts and hand-outs by
                        the sqlite3 shell on the same table
  fan-out               "send-sms" to a group of 20,000 members until the
                        job notice reaches the driver; baseline: the same for
                        one number

Imported by bench/run.py, which prints the figures; asserts nothing.
"""

import json
import os
import random
import shutil
import subprocess
import sys
import tempfile
import time

TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(TOP, "tests", "system"))
sys.path.insert(0, os.path.join(TOP, "emulator"))

import conftest  # noqa: E402  the system tests' board
import gwwire  # noqa: E402
from board_util import BARE_ROUND_TRIPS, board_processes, idlest_cpu, realtime, status_kb, stop_board  # noqa: E402,F401,E501

PYTHON = "/usr/bin/python3"
ENTRIES = 20000
GROUPS = 50

# Stand-in driver: driver record, job port; every notice is logged with its
# arrival time; once /var/run/standin.release exists it answers each notice
# with "P_JB" (and sends one to start), and removes the job file it was given.
STANDIN = r'''#!/usr/bin/python3
import json, os, select, socket, struct, sys, time
LOG = "/var/tmp/standin.log"
dev = sys.argv[-1]
try:
    with open("/var/run/modemd_pid_file", "r+b") as f:
        f.write(dev.encode()[:15].ljust(16, b"\0") + struct.pack(">HH", os.getpid() & 0xffff, 0))
except OSError:
    pass
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
for attempt in range(500):
    try:
        s.bind(("127.0.0.1", 40403))
        break
    except OSError:
        time.sleep(0.01)
u = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
log = open(LOG, "a")
kicked = False
while True:
    r, _, _ = select.select([s], [], [], 0.02)
    released = os.path.exists("/var/run/standin.release")
    if released and not kicked:
        kicked = True
        u.sendto(b"P_JB", "/var/run/UNIXSOCKET")
    if not r:
        continue
    data = s.recv(65536)
    t = time.time()
    path = data.split(b"\0")[0].decode("latin-1")
    log.write(json.dumps({"t": t, "job": path}) + "\n")
    log.flush()
    if path.startswith("api "):
        path = path[4:]
    try:
        os.unlink(path)
    except OSError:
        pass
    if released:
        u.sendto(b"P_JB", "/var/run/UNIXSOCKET")
'''
IDLE = "#!/bin/sh\nexec sleep 1000000\n"

# Inside the board: timed command round trips. argv: a JSON list of
# requests; prints the seconds of each round trip.
TIMED_REQUESTS = r'''
import json, os, sys, time
sys.path.insert(0, "/emulator")
import gwwire
requests = json.loads(sys.stdin.read())
out = []
with gwwire.UdpClient() as c:
    for text in requests:
        t0 = time.perf_counter()
        reply = gwwire.ask(c, text.encode("latin-1"))
        out.append(time.perf_counter() - t0)
        if reply is None:
            print("no reply to %r" % text, file=sys.stderr)
            sys.exit(1)
print(json.dumps(out))
'''

# Inside the board: the replies of command requests (a JSON list on stdin).
REPLIES = r'''
import json, sys
sys.path.insert(0, "/emulator")
import gwwire
with gwwire.UdpClient() as c:
    print(json.dumps([(lambda r: None if r is None else r.decode("latin-1"))(gwwire.ask(c, t.encode("latin-1")))
                      for t in json.loads(sys.stdin.read())]))
'''

# Inside the board: the same queries on an indexed SQLite table, and bare UDP
# round trips to an echo socket in another process; stdin gives the entries
# and the queries.
BASELINES = r'''
import json, os, socket, sqlite3, sys, time
job = json.loads(sys.stdin.read())
db = sqlite3.connect(":memory:")
db.execute("PRAGMA case_sensitive_like = OFF")
db.execute("CREATE TABLE book(name TEXT COLLATE NOCASE, number TEXT, description TEXT)")
db.executemany("INSERT INTO book VALUES(?,?,?)", job["entries"])
db.execute("CREATE INDEX book_name ON book(name, number)")
db.execute("CREATE INDEX book_number ON book(number)")
out = {}
def page(rows, count):
    text = "".join("%d^|^%s^|^%s^|^%s^|^" % (len(r[0]) + len(r[1]) + len(r[2]) + 12, r[0], r[1], r[2]) for r in rows)
    return text + "18^|^MAX_ELEMENTS=%d" % count
def timed(name, fn, args):
    ts = []
    for a in args:
        t0 = time.perf_counter()
        with open("/var/tmp/bench_response", "w") as f:
            f.write(fn(a))
        ts.append(time.perf_counter() - t0)
    out[name] = ts
n = len(job["entries"])
timed("page", lambda start: page(db.execute(
    "SELECT name, number, description FROM book ORDER BY name, number LIMIT 10 OFFSET ?", (start - 1,)).fetchall(), n),
    job["starts"])
timed("search", lambda p: page(db.execute(
    "SELECT name, number, description FROM book WHERE name LIKE ? ORDER BY name, number LIMIT 10", (p + "%",)).fetchall(),
    db.execute("SELECT count(*) FROM book WHERE name LIKE ?", (p + "%",)).fetchone()[0]), job["prefixes"])
timed("lookup", lambda num: "".join("%s^|^%s^|^%s^|^\n" % r for r in db.execute(
    "SELECT name, number, description FROM book WHERE number = ? ORDER BY name", (num,))), job["numbers"])
''' + BARE_ROUND_TRIPS + r'''
out["udp"] = bare_round_trips(len(job["starts"]))
print(json.dumps(out))
'''

# Inside the board: request files and "send-sms" for each; prints the
# wall-clock send time and the reply of each.
TIMED_SENDS = r'''
import json, os, sys, time
sys.path.insert(0, "/emulator")
import gwwire
job = json.loads(sys.stdin.read())
out = []
with gwwire.UdpClient() as c:
    for k, r in enumerate(job["requests"]):
        path = "/tmp/" + gwwire.request_file_name("bench%d_%d" % (os.getpid(), k), 0, 0, 2)
        with open(path, "wb") as f:
            f.write(gwwire.request_text("admin", 0, "bench", numbers=r.get("numbers", ()),
                                        groups=r.get("groups", ())))
        t0 = time.time()
        reply = gwwire.ask(c, b"send-sms " + path.encode())
        out.append([t0, time.time(), None if reply is None else reply.decode("latin-1")])
        if job.get("pause"):
            time.sleep(job["pause"])
print(json.dumps(out))
'''


def pct(values, q):
    v = sorted(values)
    return v[min(len(v) - 1, int(len(v) * q))]


def stats(values):
    """(p50, p99) in seconds."""
    return pct(values, 0.5), pct(values, 0.99)


class Board:
    """The system tests' appliance, with the helpers the figures need."""

    def __init__(self, rootfs, board_dir, name):
        self.a = conftest.boot_appliance(board_dir, rootfs, name, time_scale=1)

    def inside(self, script, stdin="", timeout=600):
        r = self.a.run([PYTHON, "-c", script], input=stdin, timeout=timeout)
        if r.returncode != 0:
            raise SystemExit("bench: inside the board: %s" % r.stderr.strip()[-2000:])
        return json.loads(r.stdout)

    def ask(self, text):
        """The reply of one command (text), or None."""
        return self.inside(REPLIES, json.dumps([text]))[0]

    def pid_of(self, name):
        r = self.a.run("pidof %s" % name)
        pids = r.stdout.split()
        return int(pids[0]) if pids else None

    def host_pid(self, name):
        """Host pid of the board's process called name."""
        for pid, pname in board_processes(self.a.pid):
            if pname == name:
                return pid
        return None

    def stop(self):
        stop_board(self.a)


# ---------------------------------------------------------------- the book

def sample_entries(n=ENTRIES, seed=17):
    """Full-length entries: 50-byte names and numbers, 200-byte descriptions."""
    rng = random.Random(seed)
    out = []
    for i in range(n):
        name = "".join(chr((65 if k == 0 else 97) + rng.randrange(26)) for k in range(3)) + " %d " % i
        out.append(((name + "x" * 50)[:50], ("+49%d" % (1700000000 + i * 7) + "0" * 50)[:50],
                    ("description of entry %d " % i + "d" * 200)[:200]))
    return out


def book_file(entries):
    lines = ["%s^|^%s^|^%s^|^%d,^|^" % (name, number, desc, i % GROUPS + 1)
             for i, (name, number, desc) in enumerate(entries)]
    return ("\n".join(sorted(lines)) + "\n").encode("latin-1")


def restart_gatewayd(b):
    old = b.pid_of("gatewayd")
    b.a.run("kill -9 %d" % old, check=True)
    b.a.wait_for(lambda: b.pid_of("gatewayd") is None, what="gatewayd gone")
    b.a.run("/bin/gatewayd </dev/null >>/var/log/gatewayd.out 2>&1 &", check=True)
    b.a.wait_for(lambda: b.pid_of("gatewayd") not in (None, old), what="gatewayd again")


def book_figures(b, rounds):
    entries = sample_entries()
    b.a.write("/var/AddressBook/Address_Book", book_file(entries))
    b.a.write("/var/AddressBook/groups", "".join("group%02d\n" % (g + 1) for g in range(GROUPS)))
    b.a.write("/var/AddressBook/sort_bootup", "0\n")
    t0 = time.monotonic()
    restart_gatewayd(b)

    b.a.wait_for(lambda: b.ask("get-sms total-entries phone_book^|^") == str(ENTRIES), timeout=120,
                 what="the book loaded")
    load_s = time.monotonic() - t0
    gw = b.host_pid("gatewayd")
    fig = {"load_s": load_s, "hwm_load_kb": status_kb(gw, "VmHWM"), "rss_load_kb": status_kb(gw, "VmRSS")}

    rng = random.Random(5)
    starts = [rng.randrange(1, ENTRIES + 1) for _ in range(rounds)]
    prefixes = [entries[rng.randrange(ENTRIES)][0][:3] for _ in range(rounds)]
    numbers = [entries[rng.randrange(ENTRIES)][1] for _ in range(rounds)]
    # The queries and their baselines on one CPU, the idlest of the moment.
    fig["cpu"] = idlest_cpu()
    fig["load"] = "%.1f" % os.getloadavg()[0]
    with realtime([gw], fig["cpu"]) as fig["realtime"]:
        fig["page"] = b.inside(TIMED_REQUESTS, json.dumps(["get-sms phone_book %d^|^" % s for s in starts]))
        fig["search"] = b.inside(TIMED_REQUESTS, json.dumps(["get-sms phone_book %s^|^1^|^" % p for p in prefixes]))
        fig["lookup"] = b.inside(TIMED_REQUESTS, json.dumps(["get-sms phone_number %s^|^" % n for n in numbers]))
        fig["baseline"] = b.inside(BASELINES, json.dumps({"entries": entries, "starts": starts,
                                                          "prefixes": prefixes, "numbers": numbers}))
    fig["sort"] = b.inside(TIMED_REQUESTS, json.dumps(["sort-address-book %d^|^" % (k % 2 == 0)
                                                       for k in range(6)]))
    fig["hwm_sort_kb"] = status_kb(gw, "VmHWM")
    fig["rss_sort_kb"] = status_kb(gw, "VmRSS")
    fig["save"] = b.inside(TIMED_REQUESTS, json.dumps(["save-address-book x"] * 5))
    fig["export"] = b.inside(TIMED_REQUESTS, json.dumps(["CSVEXPORT"] * 5))
    fig["hwm_end_kb"] = status_kb(gw, "VmHWM")
    return fig


# ---------------------------------------------------------------- job queue

def notices(b):
    try:
        text = b.a.read("/var/tmp/standin.log")
    except FileNotFoundError:
        return []
    return [json.loads(line) for line in text.splitlines() if line.strip()]


def sqlite_shell_rates(count):
    """Seconds the sqlite3 shell takes for count inserts into the job table
    (one transaction each, as a queued request is stored), and for count
    hand-outs (the next row of the highest priority read, then deleted)."""
    d = tempfile.mkdtemp(dir="/dev/shm" if os.path.isdir("/dev/shm") else None)
    try:
        db = os.path.join(d, "PendingJobs.db")
        subprocess.run(["sqlite3", db, "create table job_table (job_header varchar(300), modem_index INTEGER, "
                        "priority INTEGER,  dt_time datetime, job_data varchar(5120));"], check=True)
        data = gwwire.request_text("admin", 0, "bench", numbers=["+4917012345678"]).decode("latin-1")
        inserts = "".join("insert into job_table (job_header, modem_index, priority, dt_time, job_data) values "
                          "('/tmp/bench%d-0-0-2', 0, 2, %d, '%s');\n" % (k, 1700000000 + k, data)
                          for k in range(count))
        t0 = time.monotonic()
        subprocess.run(["sqlite3", db], input=inserts, text=True, check=True, capture_output=True)
        insert_s = time.monotonic() - t0
        handouts = "".join("select * from job_table where (modem_index = 0) AND priority=2 limit 1;\n"
                           "delete from job_table where rowid in (select rowid from job_table where "
                           "(job_header = '/tmp/bench%d-0-0-2' AND priority = 2 AND modem_index = 0) limit 1);\n" % k
                           for k in range(count))
        t0 = time.monotonic()
        subprocess.run(["sqlite3", db], input=handouts, text=True, check=True, capture_output=True)
        return insert_s, time.monotonic() - t0
    finally:
        shutil.rmtree(d)


def queue_figures(b, count, fanout_rounds):
    fig = {}
    # The first request goes to the (holding) driver; the rest are queued.
    first = b.inside(TIMED_SENDS, json.dumps({"requests": [{"numbers": ["+4917000000000"]}]}))
    if first[0][2] != "":
        raise SystemExit("bench: the first request was not handed to the driver: %r" % first)
    sends = b.inside(TIMED_SENDS, json.dumps({"requests": [{"numbers": ["+49170%08d" % k]} for k in range(count)]}))
    if any(s[2] != "OK" for s in sends):
        raise SystemExit("bench: a request was not queued: %r" % [s for s in sends if s[2] != "OK"][:3])
    fig["insert_s"] = sends[-1][1] - sends[0][0]
    before = len(notices(b))
    b.a.write("/var/run/standin.release", "")
    b.a.wait_for(lambda: len(notices(b)) >= before + count, timeout=300, what="every queued job handed out")
    times = [n["t"] for n in notices(b)[before:before + count]]
    fig["handout_s"] = times[-1] - times[0]
    fig["count"] = count
    fig["shell_insert_s"], fig["shell_handout_s"] = sqlite_shell_rates(count)

    # Fan-out: the group of every entry, beside one number, each with the
    # driver idle (the released stand-in asks for the next job at once).
    b.ask("del-sms groups group50^|^")
    b.ask("add-sms groups everyone^|^[null]^|^")
    time.sleep(1)
    gw = b.host_pid("gatewayd")
    driver = b.host_pid("modemd")
    for key, request in (("fanout", {"groups": ["everyone"]}), ("fanout_one", {"numbers": ["+4917099999999"]})):
        out = []
        for _ in range(fanout_rounds):
            before = len(notices(b))
            with realtime([gw, driver]):
                sent = b.inside(TIMED_SENDS, json.dumps({"requests": [request]}))[0]
            if sent[2] != "":
                raise SystemExit("bench: the fan-out request was queued, not handed out: %r" % sent)
            b.a.wait_for(lambda: len(notices(b)) > before, timeout=60, what="the job notice")
            out.append(notices(b)[before]["t"] - sent[0])
            time.sleep(0.5)
        fig[key] = out
    return fig


def boot(build, board_dir):
    """The board: the installed root file system of build, with the stand-in
    driver (and no watchdog, which would start the real one)."""
    rootfs = os.path.join(build, "rootfs")
    dest = board_dir + ".rootfs"
    if os.path.exists(dest):
        shutil.rmtree(dest)
    conftest.make_rootfs(rootfs, dest, programs={"modemd": STANDIN, "watchdog": "#!/bin/sh\nexit 0\n"})
    if os.path.exists(board_dir):
        shutil.rmtree(board_dir)
    return Board(dest, board_dir, "benchbook")
