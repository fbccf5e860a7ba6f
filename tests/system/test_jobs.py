"""Send requests and the pending-job queue of gatewayd in an emulated appliance.

The modem driver and the outbox store are stand-ins that only sleep: the test
itself holds the driver's job port 127.0.0.1:40403 and the outbox store's
socket /var/run/SQL_SMS, so that it sees the job notices and outbox hand-overs
exactly as the driver and the store would, and reads the job files and outbox
records they name before anything consumes them. Requests are written into the
appliance's /tmp as the form-post program writes them and sent as "send-sms"
commands on UDP 20205; the driver's "P_JB" goes to /var/run/UNIXSOCKET.
"""

import os
import sqlite3
import struct

import gwwire
import pytest

SLEEPER = "#!/bin/sh\nexec sleep 100000\n"
BALANCER_NOTICES = ("127.0.0.1", 20207)

HP_READ = r"""
import ctypes
libc = ctypes.CDLL(None, use_errno=True)
libc.shmat.restype = ctypes.c_void_p
seg = libc.shmget(12, 18, 0)
at = libc.shmat(seg, None, 0o10000)
print(ctypes.string_at(at, 4).hex())
"""


def text_form(owner, enc, text, numbers="", names="", groups=""):
    """The send-request text form as the form-post program writes it (the
    lists given as written, items each followed by "^|^")."""
    return gwwire.request_text(owner, enc, text, numbers, names, groups).decode("latin-1")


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


class Gateway:
    """The peers of gatewayd inside one appliance."""

    def __init__(self, a):
        self.a = a
        self.driver = a.udp("127.0.0.1:40403")
        self.outbox = a.unix("/var/run/SQL_SMS")
        self.client = a.udp()
        self.driver_socket = a.unix()

    def command(self, text):
        """One command with the length datagram in front; the reply bytes."""
        reply = gwwire.ask(self.client, text.encode(), 10)
        assert reply is not None, "no reply to %r" % text
        return reply

    def send_sms(self, name, content, api=""):
        path = "/tmp/" + name
        self.a.write(path, content)
        return self.command("send-sms %s%s" % (api, path))

    def job_ready(self):
        """The driver's "P_JB", taken by gatewayd before this returns: it reads
        one driver datagram per turn, but may still be serving a batch of
        requests when it arrives, and a request sent in that batch would be
        served before it."""
        assert self.driver_socket.send("/var/run/UNIXSOCKET", b"P_JB") is None
        self.a.wait_for(lambda: self.driver_waiting() == 0, what="P_JB taken by gatewayd")

    def driver_waiting(self):
        """The size of the datagram waiting first on gatewayd's driver socket
        (0: none waits), as the kernel reports it."""
        out = self.a.run(["/usr/bin/ss", "-xanH"], check=True).stdout
        for line in out.splitlines():
            f = line.split()
            if len(f) >= 5 and f[0] == "u_dgr" and f[4] == "/var/run/UNIXSOCKET":
                return int(f[2])
        raise AssertionError("no socket /var/run/UNIXSOCKET in ss output:\n" + out)

    def notice(self, timeout=10):
        got = self.driver.recv(timeout)
        assert got is not None, "no job notice"
        return got[0]

    def outbox_add(self, timeout=10):
        got = self.outbox.recv(timeout)
        assert got is not None, "no outbox hand-over"
        data = got[0]
        assert data.startswith(b"add ") and data.endswith(b"\0")
        return data[4:-1].decode()

    def rows(self):
        """The job table, read from a copy of the database file."""
        copy = os.path.join(self.a.board + ".jobs.db")
        with open(copy, "wb") as f:
            f.write(self.a.db_bytes("/var/Jobs/PendingJobs.db"))
        db = sqlite3.connect(copy)
        try:
            return db.execute("select job_header, modem_index, priority, job_data from job_table "
                              "order by rowid").fetchall()
        finally:
            db.close()
            os.unlink(copy)

    def hp_flags(self):
        r = self.a.run(["/usr/bin/python3", "-c", HP_READ], check=True)
        return r.stdout.strip()

    def stats(self):
        return self.a.read("/var/run/job_stats_file")


@pytest.fixture
def gw(rootfs_factory, appliance_factory):
    rootfs = rootfs_factory({"modemd": SLEEPER, "outboxstore": SLEEPER})
    a = appliance_factory(rootfs=rootfs)
    a.wait_log("system.log", "Before modemd_mon", timeout=20)
    return Gateway(a)


def job_text(job):
    (length,) = struct.unpack(">I", job[8:12])
    return job[12:12 + length].decode()


def test_busy_driver_queues_and_hands_out_by_priority(gw):
    # The idle driver gets the first request at once: an empty reply, a
    # 100-byte notice naming the job file.
    assert gw.send_sms("wFirst-0-0-2", text_form("admin", 0, "first", "5001^|^")) == b""
    notice = gw.notice()
    assert len(notice) == 100
    first = notice.rstrip(b"\0").decode()
    assert first.endswith("-0-2")
    assert job_text(gw.a.read_bytes(first)) == "first"
    gw.outbox_add()

    # While it is busy, requests are queued: "OK", one row each, no notice.
    for name, text in (("wLow-0-0-1", "low"), ("wHigh-0-0-3", "high it's"), ("wNorm-0-0-2", "normal")):
        assert gw.send_sms(name, text_form("admin", 0, text, "5002^|^")) == b"OK"
        assert not gw.a.exists("/tmp/" + name)
    rows = gw.rows()
    assert [(r[0], r[1], r[2]) for r in rows] == [
        ("send-sms /tmp/wLow-0-0-1", 0, 1), ("send-sms /tmp/wHigh-0-0-3", 0, 3),
        ("send-sms /tmp/wNorm-0-0-2", 0, 2)]
    assert rows[1][3] == text_form("admin", 0, "high it`s", "5002^|^")
    assert gw.driver.recv(0.5) is None
    assert gw.stats() == "3\n1\n1\n1\n0\n1"
    assert gw.hp_flags() == "00010000"

    # Each "P_JB" hands out the next one: priority 3, 2, then 1.
    handed = []
    for expected_flags in ("00000000", "00000000", "00000000"):
        gw.job_ready()
        path = gw.notice().rstrip(b"\0").decode()
        handed.append(job_text(gw.a.read_bytes(path)))
        gw.outbox_add()
        assert gw.hp_flags() == expected_flags
    assert handed == ["high it`s", "normal", "low"]
    assert gw.rows() == []
    assert gw.stats() == "0\n0\n0\n0\n0\n4"

    # Nothing left: the next "P_JB" hands out nothing.
    gw.job_ready()
    assert gw.driver.recv(0.5) is None


def test_job_file_and_outbox_record_for_numbers_names_and_a_group(gw):
    for cmd in ("add-sms groups Team^|^",
                "add-sms phone_book Bob^|^777^|^friend^|^Team^|^",
                "add-sms phone_book Bob^|^333^|^other^|^",
                "add-sms phone_book Carol^|^555^|^x^|^Team^|^"):
        gw.command(cmd)
    content = text_form("admin", 0, "hello", "555^|^111^|^", "0^|^Bob^|^999^|^Dan^|^", "Team^|^")
    assert gw.send_sms("wFan-0-0-2", content) == b""
    path = gw.notice().rstrip(b"\0").decode()
    assert path.endswith("-0-2")
    assert gw.a.read_bytes(path) == job_file(0, "hello", ["111", "333", "555", "777", "999"])
    record = gw.outbox_add()
    assert record.startswith("/var/tmp/")
    assert gw.a.read_bytes(record) == outbox_record(",555,111,Bob,Dan,Team", 0, 0, 0, "hello", "admin")
    assert gw.a.read("/var/run/file_to_modemd") == content
    assert not gw.a.exists("/tmp/wFan-0-0-2")

    # "__ALL__" as the number list: every entry of the book.
    gw.job_ready()
    assert gw.send_sms("wAll-0-0-3", text_form("admin", 1, "all", "__ALL__")) == b""
    path = gw.notice().rstrip(b"\0").decode()
    assert path.endswith("-0-3")
    assert gw.a.read_bytes(path) == job_file(1, "all", ["333", "555", "777"])
    assert gw.a.read_bytes(gw.outbox_add()) == outbox_record(",__ALL__", 0, 1, 0, "all", "admin")


def status_file(first, count):
    data = be32(0)
    for i in range(count):
        data += be32(first + i) + b"\0" * 68
    return data


def status_of(gw, msgid, first=41):
    data = gw.a.read_bytes("/var/config/api_stat.st")
    rec = data[4 + (msgid - first) * 72:4 + (msgid - first + 1) * 72]
    assert len(rec) == 72 and struct.unpack(">I", rec[:4])[0] == msgid
    return struct.unpack(">H", rec[4:6])[0] >> 6, rec


def test_api_requests_and_their_status_records(gw):
    gw.a.write("/var/config/api_stat.st", status_file(41, 4))
    gw.command("add-sms groups Known^|^")
    gw.command("add-sms phone_book Ann^|^4711^|^x^|^Known^|^")

    # Accepted and handed to the driver: status 2, "api " notice with the id in the path.
    assert gw.send_sms("aOk-41-0-2", text_form("client", 0, "via api", "", "", "Known^|^"), "api ") == b""
    notice = gw.notice()
    assert notice.startswith(b"api ") and notice.endswith(b"\0")
    path = notice[4:-1].decode()
    assert path.endswith("-41-0-2")
    assert gw.a.read_bytes(path) == job_file(0, "via api", ["4711"])
    assert gw.a.read_bytes(gw.outbox_add()) == outbox_record(",Known", 0, 0, 41, "via api", "client")
    code, rec = status_of(gw, 41)
    assert code == 2
    tm = struct.unpack(">11i", rec[8:52])
    assert 0 <= tm[0] <= 60 and 0 <= tm[4] <= 11 and tm[5] >= 124 and tm[10] == 0
    assert rec[52:72] == b"\0" * 20

    # A group that does not exist: 606, nothing for the driver, and an error
    # answer the front end can show.
    gw.job_ready()
    assert gw.send_sms("aBad-42-0-2", text_form("client", 0, "x", "", "", "Nobody^|^"), "api ") == \
        b"ERROR: A name or group of the request does not exist"
    assert gw.driver.recv(0.5) is None
    gw.outbox_add()
    assert status_of(gw, 42)[0] == 606

    # An API broadcast trigger the processor does not take: 611; the file is gone.
    assert gw.send_sms("aTrig-43-0-2", "client)|(0)|(5)|(PARTY)|(", "api2 ") == b"OK"
    assert status_of(gw, 43)[0] == 611
    assert not gw.a.exists("/tmp/aTrig-43-0-2")


def test_balancer_takes_a_queued_job_and_reports_its_slave(gw):
    gw.a.write("/var/config/api_stat.st", status_file(41, 2))
    balancer = gw.a.udp("127.0.0.1:20208")
    # Keep the driver busy, then queue an API request.
    assert gw.send_sms("bFirst-0-0-2", text_form("admin", 0, "x", "1^|^")) == b""
    gw.notice()
    gw.outbox_add()
    assert gw.send_sms("bLb-42-0-2", text_form("client", 0, "to slave", "61^|^62^|^"), "api ") == b"OK"

    assert balancer.send(BALANCER_NOTICES, b"LB_OK") is None
    got = balancer.recv(10)
    assert got is not None
    answer = got[0]
    assert answer.endswith(b"api\0")
    path = answer[:-4].decode()
    assert gw.a.read_bytes(path) == job_file(0, "to slave", ["61", "62"])
    # The served row is removed after the path went out: wait for it.
    gw.a.wait_for(lambda: gw.rows() == [], what="served row removed")
    gw.a.wait_for(lambda: gw.stats() == "0\n0\n0\n0\n1\n1", what="statistics rewritten")
    assert gw.outbox.recv(0.5) is None  # set aside until the balancer reports

    # Outcome 1 (slave 3) with a request for the next job: status 6 with the
    # slave in bits 5-7 of byte 56, the record handed over with 3 in its
    # hand-off field, and "NOJOBS" for the empty queue.
    assert balancer.send(BALANCER_NOTICES, b"LB_OK request 42 1 3") is None
    record = gw.outbox_add()
    data = gw.a.read_bytes(record)
    assert data == outbox_record(",61,62", 3, 0, 42, "to slave", "client")
    code, rec = status_of(gw, 42)
    assert code == 6 and rec[56] == 3 << 5
    got = balancer.recv(10)
    assert got is not None and got[0] == b"NOJOBS\0"

    # The balancer found nothing, so the driver counts as busy: the next request is queued.
    gw.job_ready()
    balancer.send(BALANCER_NOTICES, b"LB_OK")
    assert balancer.recv(10)[0] == b"NOJOBS\0"
    assert gw.send_sms("bNext-0-0-2", text_form("admin", 0, "later", "7^|^")) == b"OK"
    assert len(gw.rows()) == 1


def test_cancel_drops_queued_jobs(gw):
    assert gw.send_sms("cFirst-0-0-2", text_form("admin", 0, "x", "1^|^")) == b""
    gw.notice()
    for name in ("cA-0-0-1", "cB-0-0-3", "cC-0-0-3"):
        assert gw.send_sms(name, text_form("admin", 0, name, "2^|^")) == b"OK"
    assert gw.hp_flags() == "00010000"
    assert gw.command("sms-jobs-cancel 3") == b"SUCCESS"
    assert [r[2] for r in gw.rows()] == [1]
    assert gw.stats() == "1\n1\n0\n0\n0\n1"
    assert gw.hp_flags() == "00000000"
    assert gw.command("sms-jobs-cancel 0") == b"SUCCESS"
    assert gw.rows() == []
    assert gw.stats() == "0\n0\n0\n0\n0\n1"
