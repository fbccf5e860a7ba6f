"""The board's build in the emulator: gatewayd, modemd, inboxstore and
outboxstore built for the 32-bit big-endian target (scripts/cross.sh) run
under qemu-user in one appliance, the host build's in another, and both go
through the same roads: an HTTP-API request sent to two numbers, a web request
in Unicode, a message received on the line and one fetched from the modem's
store. Every fixed-layout file, datagram and shared-memory flag they leave on
the way is taken from each and compared byte for byte (a field that must
differ, a process id, a session number or a clock reading, is checked on its
own), and each is also checked against bytes written here from the layout.
A second pair of appliances runs every program of the board's build (the web
server, formpost and the configuration daemon too) for an HTTP-API send
through the web server and an administrator's login: the API status file and
the session table.

To see what would otherwise be gone at once, the peers are held for a moment:
the driver is stopped (SIGSTOP) while gatewayd writes its job file, so the job
file stays; the two stores' sockets are moved aside while gatewayd hands them
something, so gatewayd keeps the hand-over in its spool file (the outbox record
file stays too). Moved back and continued, the daemons finish both roads on
their own.
"""

import calendar
import os
import re
import struct
import subprocess
import time
import urllib.parse

import gwwire
import pytest
from confd_util import ask as confd_ask
from conftest import PYTHON, build_dir
from test_e2e import INBOX_DB, OUTBOX_DB, rows, wait_ready
from test_webapi import LISTENING, http as webapi_http
from web_util import WebClient, login as web_login

TOP = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
TARGET_PROGRAMS = ("gatewayd", "modemd", "inboxstore", "outboxstore")
OUTBOX_SPOOL = "/var/run/gatewayd_outbox_spool"
INBOX_SPOOL = "/var/run/gatewayd_inbox_spool"
STATUS_FILE = "/var/config/api_stat.st"
DRIVER_RECORDS = "/var/run/modemd_pid_file"
STATUS_RECORD = 72
JOB_PORT = ("127.0.0.1", 40403)
TIME_RECORD = slice(8, 52)       # the 44-byte broken-down time inside a status record

MSGID = 41
OWNER = "client"
TEXT = "Board check: 12 + 30 = 42 (ok)"
NUMBERS = ("+4917011111", "+4917022222")
# An HTTP-API request of high priority that waits while the driver is busy.
HIGH_REQUEST = "/tmp/brdHi-%d-0-3" % (MSGID + 1)
HIGH_TEXT = "Urgent: the board is up"
HIGH_NUMBER = "+4917055555"
HP_SEGMENT_SIZE = 18             # hp_jobexist, System V key 12
# A web request in Unicode: the text travels as four hexadecimal digits per character.
UNICODE_TEXT = "Gr\u00fc\u00dfe \u4e16\u754c"
UNICODE_NUMBER = "+4917033333"
SENDER = "+4917099999"
# Received messages: (route, coding, text, the network's time stamp).
RECEIVED = (("line", "gsm", "Reply from the field", ("26/05/17", "10:11:12")),
            ("storage", "ucs2", "\u041f\u0440\u0438\u0432\u0435\u0442", ("26/05/18", "23:59:58")))


def ucs2_hex(text):
    return "".join("%04X" % ord(c) for c in text)


def target_elf(path):
    """True when path is a 32-bit big-endian PowerPC executable."""
    with open(path, "rb") as f:
        head = f.read(20)
    return head[:4] == b"\x7fELF" and head[4] == 1 and head[5] == 2 and struct.unpack(">H", head[18:20])[0] == 20


def cross_build():
    """The board's build: GW_CROSS_BUILD_DIR (the test command sets it), else
    build/cross when it is there."""
    cross = os.environ.get("GW_CROSS_BUILD_DIR")
    if not cross:
        cross = os.path.join(TOP, "build", "cross")
        if not os.path.isdir(cross):
            pytest.skip("no board's build in %s (bash scripts/cross.sh)" % cross)
    return cross


def install_board(dest, programs=None):
    """The host build's root file system at dest with the programs of the
    board's build (the named ones, or all) in their place, each started
    through qemu-user. The names installed."""
    cmd = [PYTHON, os.path.join(TOP, "emulator", "install.py"), "--build", build_dir(), "--dest", dest,
           "--cross-build", cross_build(), "--quiet"]
    if programs:
        cmd += ["--cross-programs", ",".join(programs)]
    r = subprocess.run(cmd, capture_output=True, text=True)
    if r.returncode != 0:
        pytest.fail("board rootfs install failed: %s" % r.stderr.strip())
    with open(os.path.join(dest, "emulator", "target", "programs")) as f:
        names = f.read().split()
    for name in names:
        assert target_elf(os.path.join(dest, "emulator", "target", "bin", name)), name
    return names


@pytest.fixture(scope="module")
def board_rootfs(tmp_path_factory):
    """gatewayd, modemd and the stores of the board's build among the host
    build's other programs."""
    dest = str(tmp_path_factory.mktemp("board") / "rootfs")
    assert sorted(install_board(dest, TARGET_PROGRAMS)) == sorted(TARGET_PROGRAMS)
    return dest


def under_qemu(a, names):
    """Checks that the processes of names in a are the board's programs."""
    for name in names:
        argv = shell(a, "cat /proc/%d/cmdline" % one_pid(a, name)).split("\0")
        assert argv[0] == "/emulator/target/run/" + name and "/emulator/target/bin/" + name in argv, argv


# ---------------------------------------------------------------- the layouts, written here

def be32(v):
    return struct.pack(">I", v & 0xFFFFFFFF)


def job_file(enc, text, numbers):
    t = text.encode()
    return be32(len(numbers)) + be32(enc) + be32(len(t)) + t + b"".join(
        n.encode().ljust(50, b"\0") for n in numbers)


def outbox_record(recipients, handoff, enc, msgid, text, owner):
    r, t, o = recipients.encode(), text.encode(), owner.encode()
    return be32(len(r)) + r + be32(handoff) + be32(enc) + be32(msgid) + be32(len(t)) + t + \
        be32(len(o)) + o


def spool(*items):
    """A hand-over spool: per item a count of datagrams, then each as its
    length and bytes."""
    return b"".join(be32(len(item)) + b"".join(be32(len(d)) + d for d in item) for item in items)


def status_file(first, count):
    data = be32(0)
    for i in range(count):
        data += be32(first + i) + b"\0" * (STATUS_RECORD - 4)
    return data


def status_record(data, msgid, first=MSGID):
    at = 4 + (msgid - first) * STATUS_RECORD
    rec = data[at:at + STATUS_RECORD]
    assert len(rec) == STATUS_RECORD and struct.unpack(">I", rec[:4])[0] == msgid
    return rec


def status_code(rec):
    return struct.unpack(">H", rec[4:6])[0] >> 6


def smsg_report(sender, date, clock, text, enc):
    return b"SMSG^|^%s^|^%s^|^%s^|^%s^|^%d^|^" % (sender.encode(), date.encode(), clock.encode(),
                                                 text.encode(), enc)


# ---------------------------------------------------------------- one appliance's run

HP_READ = r"""
import ctypes, sys
libc = ctypes.CDLL(None, use_errno=True)
libc.shmat.restype = ctypes.c_void_p
seg = libc.shmget(12, 0, 0)
at = libc.shmat(seg, None, 0o10000)
sys.stdout.write(ctypes.string_at(at, int(sys.argv[1])).hex())
"""


def hp_flags(a):
    """The bytes of the hp_jobexist segment."""
    return bytes.fromhex(a.run([PYTHON, "-c", HP_READ, str(HP_SEGMENT_SIZE)], check=True).stdout)


def shell(a, cmd):
    return a.run(cmd, check=True, timeout=30).stdout


def one_pid(a, name):
    return a.wait_for(lambda: (lambda p: len(p) == 1 and p[0])(a.daemon_pids(name)), timeout=20,
                      what="one %s" % name)


def spool_requests(data):
    """An inbox spool without its head (0xffffffff, gatewayd's pid, the place
    of its first request, the length of gatewayd's own bytes and those
    bytes, which name process ids): the kept requests, as a hand-over spool."""
    if data[:4] != b"\xff\xff\xff\xff" or len(data) < 20:
        return data
    (extra,) = struct.unpack(">I", data[16:20])
    return data[20 + extra:]


def spool_items(data):
    """The items of a spool file (lists of datagrams); None when it is cut."""
    items, at = [], 0
    while at + 4 <= len(data):
        (n,) = struct.unpack(">I", data[at:at + 4])
        at += 4
        item = []
        for _ in range(n):
            if at + 4 > len(data):
                return None
            (length,) = struct.unpack(">I", data[at:at + 4])
            item.append(data[at + 4:at + 4 + length])
            at += 4 + length
        items.append(item)
    return items if at == len(data) else None


def spooled(a, path, count, timeout=20):
    """The spool file once it holds count items (an inbox spool without its
    head)."""
    def have():
        try:
            data = spool_requests(a.read_bytes(path))
        except FileNotFoundError:
            return None
        items = spool_items(data)
        return data if items is not None and len(items) >= count else None
    return a.wait_for(have, timeout=timeout, what="%d items in %s" % (count, path))


def held_send(a, client, name, content, command, while_held=None):
    """Sends one request with the driver stopped and the outbox store's socket
    away; the job file, the outbox spool and the outbox record it leaves (and
    what while_held(got) adds before they are let go). The driver and the
    store get it all afterwards."""
    driver = one_pid(a, "modemd")
    shell(a, "kill -STOP %d && mv /var/run/SQL_SMS /var/run/SQL_SMS.away" % driver)
    before = set(a.run("ls /tmp").stdout.split())
    path = "/tmp/" + name
    a.write(path, content)
    reply = gwwire.ask(client, ("%s %s" % (command, path)).encode(), 20)
    assert reply == b"", "gatewayd answered %r" % reply
    got = {"outbox spool": spooled(a, OUTBOX_SPOOL, 1)}
    (item,) = spool_items(got["outbox spool"])
    assert len(item) == 1 and item[0].startswith(b"add /var/tmp/") and item[0].endswith(b"\0")
    record_path = item[0][4:-1].decode()
    got["outbox record"] = a.read_bytes(record_path)
    jobs = sorted(set(a.run("ls /tmp").stdout.split()) - before - {name})
    assert len(jobs) == 1 and jobs[0].endswith("-0-2"), "new files in /tmp: %r" % jobs
    got["job file"] = a.read_bytes("/tmp/" + jobs[0])
    got["outbox spool"] = got["outbox spool"].replace(record_path.encode(), b"/var/tmp/XXXXXX")
    if while_held:
        while_held(got)
    shell(a, "mv /var/run/SQL_SMS.away /var/run/SQL_SMS && kill -CONT %d" % driver)
    a.wait_for(lambda: not a.exists(OUTBOX_SPOOL) and not a.exists(record_path), timeout=20,
               what="the outbox hand-over taken")
    return got


def roads(a):
    """Both roads through appliance a; the bytes it left on the way, by name."""
    got = {}
    wait_ready(a)
    a.modem("journal_clear")
    a.write(STATUS_FILE, status_file(MSGID, 2))     # as the HTTP send interface creates it
    client = a.udp()
    got["started"] = time.time()

    # The send road: an HTTP-API request; while the driver has it, a second
    # one of high priority waits in the job queue and sets the driver's flag
    # in the hp_jobexist segment. Then a web request in Unicode.
    def queue_high(held):
        a.write(HIGH_REQUEST, gwwire.request_text(OWNER, 0, HIGH_TEXT, [HIGH_NUMBER]))
        reply = gwwire.ask(client, ("send-sms api " + HIGH_REQUEST).encode(), 20)
        assert reply == b"OK", "gatewayd answered %r" % reply
        held["hp flags queued"] = hp_flags(a)
        held["status queued"] = status_record(a.read_bytes(STATUS_FILE), MSGID + 1)

    for key, value in held_send(a, client, "brdApi-%d-0-2" % MSGID,
                                gwwire.request_text(OWNER, 0, TEXT, list(NUMBERS)), "send-sms api",
                                queue_high).items():
        got["api " + key] = value
    got["status accepted"] = status_record(a.read_bytes(STATUS_FILE), MSGID)
    # The driver reports each result after asking for its next job: with the
    # second one done it is idle.
    for msgid in (MSGID, MSGID + 1):
        a.wait_for(lambda: status_code(status_record(a.read_bytes(STATUS_FILE), msgid)) == 0, timeout=60,
                   what="status record 0 of %d" % msgid)
    got["status done"] = status_record(a.read_bytes(STATUS_FILE), MSGID)
    got["hp flags done"] = hp_flags(a)
    for key, value in held_send(a, client, "brdWeb-0-0-2",
                                gwwire.request_text("admin", 2, ucs2_hex(UNICODE_TEXT), [UNICODE_NUMBER]),
                                "send-sms").items():
        got["web " + key] = value
    got["journal"] = sorted((e["destination"], e["text"], e["status"], e["coding"]) for e in a.wait_for(
        lambda: (lambda e: len(e) >= 4 and e)(a.modem("journal")["entries"]), timeout=60,
        what="four messages on the network"))
    # The driver ends a job (and turns the modem's character set back) before
    # it takes its line out of the unfinished-jobs file.
    a.wait_for(lambda: a.read_bytes("/var/run/unfinished_jobs").strip() == b"", timeout=30,
               what="the driver done with its jobs")
    got["outbox rows"] = a.wait_for(lambda: (lambda r: len(r) == 3 and r)(
        rows(a, OUTBOX_DB, "select * from outbox order by rowid")), timeout=20, what="three outbox rows")

    # The receive road, held at the inbox store's hand-over: one message
    # delivered on the line, one stored and fetched by the sweep of a modem
    # reset.
    shell(a, "mv /var/run/INBOXSQL_SMS /var/run/INBOXSQL_SMS.away")
    for count, (route, coding, text, (date, clock)) in enumerate(RECEIVED, 1):
        r = a.modem("deliver", sender=SENDER, text=text, coding=coding, route=route, announce=False,
                    time="%s,%s+08" % (date, clock))
        assert r["ok"], r
        if route == "storage":
            assert client.send(JOB_PORT, b"cmd reset_modem") is None
        got["inbox spool"] = spooled(a, INBOX_SPOOL, count, timeout=60)
    shell(a, "mv /var/run/INBOXSQL_SMS.away /var/run/INBOXSQL_SMS")
    a.wait_for(lambda: spool_requests(a.read_bytes(INBOX_SPOOL)) == b"", timeout=20, what="the inbox hand-over taken")
    got["inbox rows"] = a.wait_for(lambda: (lambda r: len(r) == 2 and r)(
        rows(a, INBOX_DB, "select * from inbox order by rowid")), timeout=20, what="two inbox rows")

    got["driver pid"] = one_pid(a, "modemd")
    got["driver record"] = a.read_bytes(DRIVER_RECORDS)
    for name in ("inbox_count", "outbox_count", "trig_stat", "job_stats_file"):
        got[name] = a.read_bytes("/var/run/" + name)
    stats = "/var/run/sms_stats_modem0"
    shell(a, "rm -f %s; kill -USR1 %d" % (stats, got["driver pid"]))
    whole = re.compile(rb"sigVal=.*\nsmsCount=.*\nsend_rate=.*\nrecv_rate=.*\nsim_status=.*\n\Z")
    got["driver statistics"] = a.wait_for(lambda: a.exists(stats) and (lambda d: whole.match(d) and d)(
        a.read_bytes(stats)), timeout=20, what="the driver's whole statistics file")
    # The rates count what went in the last tick's interval, which depends on
    # when the ticks fell: only their form is compared.
    got["driver statistics"] = re.sub(rb"^(send_rate|recv_rate)=[0-9]+$", rb"\1=N", got["driver statistics"],
                                      flags=re.M)
    got["ended"] = time.time()
    return got


# ---------------------------------------------------------------- the comparison

def record_time(rec):
    """The moment a status record's 44-byte time names (seconds since the
    epoch), after checking each of its big-endian fields."""
    f = struct.unpack(">11i", rec[TIME_RECORD])
    sec, mins, hour, mday, mon, year, wday, yday, isdst, gmtoff, zone = f
    assert 0 <= sec <= 60 and 0 <= mins <= 59 and 0 <= hour <= 23 and 1 <= mday <= 31, f
    assert 0 <= mon <= 11 and year >= 126 and 0 <= wday <= 6 and 0 <= yday <= 365 and isdst in (0, 1), f
    assert abs(gmtoff) <= 14 * 3600 and zone == 0, f
    moment = calendar.timegm((year + 1900, mon + 1, mday, hour, mins, sec, 0, 0, 0)) - gmtoff
    assert time.gmtime(moment + gmtoff)[6:8] == ((wday + 6) % 7, yday + 1), f
    return moment


def without_time(rec):
    return rec[:TIME_RECORD.start] + b"\0" * 44 + rec[TIME_RECORD.stop:]


def test_board_build_leaves_the_host_builds_bytes_on_both_roads(appliance_factory, board_rootfs):
    host = roads(appliance_factory("host"))
    b = appliance_factory("board", rootfs=board_rootfs)
    board = roads(b)
    under_qemu(b, TARGET_PROGRAMS)      # those were the board's programs

    # What differs by nature: the driver's process id and the clock readings.
    for got in (host, board):
        assert struct.unpack(">HH", got.pop("driver record")[16:20]) == (got.pop("driver pid"), 0)
        started, ended = got.pop("started") - 2, got.pop("ended") + 2
        for key in ("status accepted", "status done"):
            assert started <= record_time(got[key]) <= ended
        # The outbox rows' local time, in the zone the status record names.
        (gmtoff,) = struct.unpack(">i", got["status done"][TIME_RECORD][36:40])
        for key in ("status accepted", "status done"):
            got[key] = without_time(got[key])
        for row in got["outbox rows"]:
            stamp = calendar.timegm(time.strptime(row[4].decode(), "%Y/%m/%d:%H:%M:%S")) - gmtoff
            assert started <= stamp <= ended, row
        got["outbox rows"] = [row[:4] + row[5:] for row in got["outbox rows"]]

    assert sorted(board) == sorted(host)
    differ = [key for key in sorted(host) if host[key] != board[key]]
    assert not differ, "\n".join("%s:\n  host  %r\n  board %r" % (k, host[k], board[k]) for k in differ)

    # And each is the layout, written here.
    got = board
    assert got["api job file"] == job_file(0, TEXT, NUMBERS)
    assert got["api outbox record"] == outbox_record("," + ",".join(NUMBERS), 0, 0, MSGID, TEXT, OWNER)
    assert got["web job file"] == job_file(2, ucs2_hex(UNICODE_TEXT), [UNICODE_NUMBER])
    assert got["web outbox record"] == outbox_record("," + UNICODE_NUMBER, 0, 2, 0, ucs2_hex(UNICODE_TEXT),
                                                     "admin")
    for key in ("api outbox spool", "web outbox spool"):
        assert got[key] == spool([b"add /var/tmp/XXXXXX\0"])
    # Code 2 (accepted) then 0 (done) in the top ten bits of the 16-bit field.
    assert got["status accepted"] == be32(MSGID) + struct.pack(">H", 2 << 6) + b"\0" * (STATUS_RECORD - 6)
    assert got["status done"] == be32(MSGID) + b"\0" * (STATUS_RECORD - 4)
    # A queued request's record is left as the front end made it.
    assert got["api status queued"] == status_file(MSGID + 1, 1)[4:]
    # One 16-bit big-endian flag per modem: modem 0's while its job waits.
    assert got["api hp flags queued"] == struct.pack(">9H", 1, 0, 0, 0, 0, 0, 0, 0, 0)
    assert got["hp flags done"] == b"\0" * HP_SEGMENT_SIZE
    reports = [smsg_report(SENDER, date, clock, text if coding == "gsm" else ucs2_hex(text),
                           0 if coding == "gsm" else 2) + b"\0"
               for _, coding, text, (date, clock) in RECEIVED]
    assert spool_items(got["inbox spool"]) == [[be32(1) + be32(len(r)), r] for r in reports]
    assert got["journal"] == sorted([(n, TEXT, "sent", 0) for n in NUMBERS] + [(HIGH_NUMBER, HIGH_TEXT, "sent", 0)] +
                                    [(UNICODE_NUMBER, UNICODE_TEXT, "sent", 8)])
    assert got["inbox_count"] == be32(2) + b"\0" * 28


# ---------------------------------------------------------------- the whole board

API_PORT = 8081
API_USER = ("ann", "pw1")
API_NUMBERS = ("+4917044441", "+4917044442")
API_TEXT = "Sent through the board's web server"
LOGIN_FROM = "127.0.2.1"


def api_and_login(a):
    """An HTTP-API send through the web server and an administrator's login;
    the status file, the session table and what else they leave, by name."""
    got = {}
    wait_ready(a)
    a.modem("journal_clear")
    a.sockets = True                    # test_webapi's client: over the real API port
    ep = a.udp()
    for command in ("set sms-user %s %s Sender" % API_USER, "set api-config api-port port %d" % API_PORT,
                    "set api-config api-port status enable"):
        assert confd_ask(ep, command) == "SUCCESS", command
    a.wait_for(lambda: a.run([PYTHON, "-c", LISTENING, str(API_PORT)]).returncode == 0, timeout=60,
               what="the API port")
    got["started"] = time.time()
    status, body = webapi_http(a, "/sendmsg", urllib.parse.urlencode(dict(
        user=API_USER[0], passwd=API_USER[1], cat=4, enc=0, priority=2,
        to=",".join('"%s"' % n for n in API_NUMBERS), text=API_TEXT)))
    assert status == 200, body
    got["answer"] = body
    msgid = int(body.split()[1])
    a.wait_for(lambda: (lambda r: r and status_code(r) == 0)(
        (lambda d: len(d) >= 8 and status_record(d, msgid, struct.unpack(">I", d[4:8])[0]))(
            a.read_bytes(STATUS_FILE))), timeout=60, what="status 0 of message %d" % msgid)
    got["status file"] = a.read_bytes(STATUS_FILE)
    got["journal"] = sorted((e["destination"], e["text"], e["status"]) for e in a.wait_for(
        lambda: (lambda e: len(e) >= 2 and e)(a.modem("journal")["entries"]), timeout=60,
        what="two messages on the network"))
    got["outbox rows"] = [row[:4] + row[5:] for row in a.wait_for(
        lambda: rows(a, OUTBOX_DB, "select * from outbox"), timeout=20, what="the outbox row")]
    # gatewayd notes the last message done in api.conf just after its status
    # record (a moment later on the emulated board).
    a.wait_for(lambda: "last-done=%d\n" % msgid in a.read("/var/config/api.conf"), timeout=60,
               what="message %d noted as the last done" % msgid)
    got["api.conf"] = a.read_bytes("/var/config/api.conf")

    web = WebClient(a)
    try:
        sid, cookie, r = web_login(web, a, "admin", a.read("/var/config/password").split(":")[1], src=LOGIN_FROM)
    finally:
        web.close()
    assert sid is not None, r.raw[:500]
    got["session number"] = sid
    got["session table"] = a.read_bytes("/var/run/.session_file")
    got["ended"] = time.time()
    return got


def test_whole_board_build_writes_the_host_builds_status_and_session_records(appliance_factory, tmp_path):
    dest = str(tmp_path / "whole")
    names = install_board(dest)
    for needed in TARGET_PROGRAMS + ("confd", "boa", "formpost"):
        assert needed in names, names
    host = api_and_login(appliance_factory("host"))
    b = appliance_factory("board", rootfs=dest)
    board = api_and_login(b)
    under_qemu(b, TARGET_PROGRAMS + ("confd", "boa"))

    for got in (host, board):
        started, ended = got.pop("started") - 2, got.pop("ended") + 2
        # The status file: the last message id, then 72-byte records whose
        # 44-byte time is checked on its own.
        data = got["status file"]
        assert len(data) > 4 and (len(data) - 4) % STATUS_RECORD == 0
        records = [data[at:at + STATUS_RECORD] for at in range(4, len(data), STATUS_RECORD)]
        for rec in records:
            if status_code(rec) == 0 and rec[8:52] != b"\0" * 44:
                assert started <= record_time(rec) <= ended
        got["status file"] = data[:4] + b"".join(without_time(rec) for rec in records)
        # The session table: 108-byte records of address, user, number, rights.
        table = got["session table"]
        assert len(table) == 108
        assert struct.unpack(">i", table[100:104])[0] == got.pop("session number")
        got["session table"] = table[:100] + b"\0" * 4 + table[104:]

    differ = [key for key in sorted(host) if host.get(key) != board.get(key)]
    assert sorted(board) == sorted(host) and not differ, "\n".join(
        "%s:\n  host  %r\n  board %r" % (k, host.get(k), board.get(k)) for k in differ)
    got = board
    msgid = int(got["answer"].split()[1])
    assert got["status file"][:4] == be32(msgid)
    assert got["status file"][4 + (msgid - struct.unpack(">I", got["status file"][4:8])[0]) * STATUS_RECORD:][:8] \
        == be32(msgid) + b"\0" * 4
    assert got["session table"] == LOGIN_FROM.encode().ljust(50, b"\0") + b"admin".ljust(50, b"\0") + \
        b"\0" * 4 + struct.pack(">h", 0) + b"\0\0"
    assert got["journal"] == [(n, API_TEXT, "sent") for n in API_NUMBERS]
