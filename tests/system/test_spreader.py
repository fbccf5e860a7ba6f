"""The load balancer on a four-modem master appliance, its slaves played by
the test: stand-in send interfaces (slave_stub.py) on loopback addresses
inside the board (127.0.0.2, 127.0.0.3), started and ended through the
configuration daemon as the settings page does.

In the first tests the test also plays gatewayd: it holds UDP 127.0.0.1:20207,
takes the balancer's notices and answers them with job files it wrote itself,
and the SysV segment modem_avail (key 99) is made here with no modem ready, so
the master always counts as overloaded. The last test runs the real gatewayd
with a driver that never finishes, so that sent requests queue and the
balancer takes them.
"""

import json
import os
import struct
import subprocess
import urllib.parse

import gwwire
import pytest

SCALE = "0.05"
MODEL = "TG040-G"
SLEEPER = "#!/bin/sh\nexec sleep 100000\n"
STUB_CODE = open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "slave_stub.py")).read()
BALANCER = ("127.0.0.1", 20208)
GATEWAYD = ("127.0.0.1", 20207)
LOG = "spreader_live.log"

MAKE_MODEM_AVAIL = r"""
import ctypes
libc = ctypes.CDLL(None, use_errno=True)
libc.shmat.restype = ctypes.c_void_p
seg = libc.shmget(99, 8, 0o1666)
at = libc.shmat(seg, None, 0)
ctypes.memmove(at, b"00000000", 8)
print(seg)
"""


def be32(v):
    return struct.pack(">I", v & 0xFFFFFFFF)


def job_file(enc, text, numbers):
    t = text.encode("latin-1")
    return be32(len(numbers)) + be32(enc) + be32(len(t)) + t + b"".join(
        n.encode().ljust(50, b"\0") for n in numbers)


def parse_request(line):
    """(fields, numbers, text) of a request line to a slave."""
    assert line.startswith("/sendmsg?"), line
    head, text = line[len("/sendmsg?"):].split("&text=", 1)
    fields = dict(p.split("=", 1) for p in head.split("&"))
    numbers = [n[1:-1] for n in fields.pop("to").split(",")]
    return fields, numbers, text


class Slave:
    """One stand-in slave inside the appliance."""

    def __init__(self, a, host, port, actions=(), first_id=1):
        self.a, self.host, self.port = a, host, port
        self.record = "/var/tmp/stub-%s-%d" % (host, port)
        if a.exists(self.record):
            os.unlink(a.path(self.record))
        self.proc = subprocess.Popen(
            a.enter_command(["/usr/bin/python3", "-c", STUB_CODE, host, str(port), self.record,
                             json.dumps(list(actions)), str(first_id)]),
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline()
        assert line.strip() == "ready", self.proc.stderr.read()

    def requests(self):
        if not self.a.exists(self.record):
            return []
        return [json.loads(line) for line in self.a.read(self.record).splitlines() if line.endswith("}")]

    def wait_requests(self, count, timeout=20):
        return self.a.wait_for(lambda: len(self.requests()) >= count and self.requests(), timeout,
                               "%d requests at %s" % (count, self.host))

    def stop(self):
        if self.proc.poll() is None:
            self.proc.stdin.close()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.proc.stdout.close()
        self.proc.stderr.close()


class Gatewayd:
    """The test in gatewayd's place on UDP 20207."""

    def __init__(self, a):
        self.a = a
        self.ep = a.udp("127.0.0.1:20207")

    def notice(self, timeout=30):
        got = self.ep.recv(timeout)
        assert got is not None, "no notice from the balancer"
        data, sender = got
        assert tuple(sender) == BALANCER
        return data.decode("latin-1")

    def answer(self, data):
        assert self.ep.send(BALANCER, data) is None

    def hand_job(self, path, enc, text, numbers, api=False):
        self.a.write(path, job_file(enc, text, numbers))
        self.answer(path.encode() + (b"api\0" if api else b"\0" * (100 - len(path))))


def confd(a, command):
    ep = a.udp()
    try:
        reply = gwwire.config_ask(ep, command, timeout=30)
    finally:
        ep.close()
    assert reply is not None, "no reply from confd to %r" % command
    return reply.decode("latin-1")


def running(a):
    return a.daemon_pids("spreader")


def start_balancer(a, conf_lines):
    """Writes lb_conf (master disabled) and enables the master through confd."""
    a.write("/var/config/lb_conf", "master disable\n" + "".join(l + "\n" for l in conf_lines))
    assert confd(a, "set lb-conf-set master enable") == "success"
    a.wait_for(lambda: running(a), what="the balancer's start")


def stop_balancer(a):
    assert confd(a, "set lb-conf-set master disable") == "success"
    a.wait_for(lambda: not running(a), what="the balancer's end")
    assert not a.exists("/var/run/load_table_file")


@pytest.fixture
def board(rootfs_factory, appliance_factory):
    rootfs = rootfs_factory({"gatewayd": SLEEPER, "modemd": SLEEPER})
    a = appliance_factory(rootfs=rootfs, model=MODEL, time_scale=SCALE)
    a.run(["/usr/bin/python3", "-c", MAKE_MODEM_AVAIL], check=True)
    made = []
    yield a, made
    for s in made:
        s.stop()


def slaves_of(board, *specs):
    a, made = board
    out = []
    for host, port, actions, first_id in specs:
        s = Slave(a, host, port, actions, first_id)
        made.append(s)
        out.append(s)
    return out


def test_jobs_go_to_the_slave_in_chunks_and_their_outcome_to_gatewayd(board):
    a, _ = board
    s1, = slaves_of(board, ("127.0.0.2", 2040, [], 811))
    gw = Gatewayd(a)
    start_balancer(a, [
        "slave1 enable abcd wxyz 127.0.0.2 2040",
        "slave2 enable abcd wxyz 127.0.0.3",                           # five words
        "slave2 enable abcd wxyz 127.0.0.3 2041 " + "x" * 261,         # 300 characters
        "slave3 enable abcd wxyz 127.0.0.300 2041",                    # not IPv4
        "slave3 enable abcd wxyz localhost 2041",                      # not IPv4
        "slave4 enable abcd wxyz 127.0.0.5 0",
        "slave4 enable abcd wxyz 127.0.0.5 70000",
    ])
    for line in (2, 3, 4, 5, 6, 7):
        a.wait_log(LOG, "line %d skipped" % (line + 1))
    assert "wxyz" not in a.log(LOG)
    a.wait_for(lambda: a.exists("/var/tmp/ld_n_job_stats"), what="statistics file")
    assert a.read("/var/tmp/ld_n_job_stats") == \
        "Slave1 0 0\nSlave2 Disabled 0\nSlave3 Disabled 0\nSlave4 Disabled 0\n"

    # Not overloaded in the first pass (four modems counted), then overloaded:
    # asks for a job.
    assert gw.notice() == "LB_UP"
    assert gw.notice() == "LB_OK"
    gw.hand_job("/tmp/aB3xYz-57-0-3", 2, "00480069", ["+12025550101", "+12025550102"], api=True)
    req, = s1.wait_requests(1)
    fields, numbers, text = parse_request(req["request"])
    assert fields == {"user": "abcd", "passwd": "wxyz", "cat": "4", "enc": "2", "priority": "3"}
    assert numbers == ["+12025550101", "+12025550102"] and text == "0048;0069"
    # Reported with the next request; the job file is gone.
    assert gw.notice() == "LB_OK request 57 0 127.0.0.2:1:811"
    assert not a.exists("/tmp/aB3xYz-57-0-3")
    a.wait_log(LOG, "lblog: Tessera Hub to Slave(127.0.0.2): \n/sendmsg?user=abcd&passwd=&cat=4&enc=2&priority=3&to=")
    a.wait_log(LOG, "lblog: Slave(127.0.0.2) to Tessera Hub: \nOK 811 0")
    gw.answer(b"NOJOBS\0")

    # 600 recipients of 14 characters and a 100-character text: requests of
    # 289, 289 and 22 numbers, each within 5120 bytes, all to the one slave.
    numbers = ["+1202555%06d" % i for i in range(600)]
    assert gw.notice() == "LB_OK"
    gw.hand_job("/tmp/Q1w2E3-0-2", 0, "t" * 100, numbers)
    reqs = s1.wait_requests(4)[1:]
    assert [len(parse_request(r["request"])[1]) for r in reqs] == [289, 289, 22]
    got = []
    for r in reqs:
        assert len(r["request"]) + 2 <= 5120
        fields, nums, text = parse_request(r["request"])
        assert fields["enc"] == "0" and fields["priority"] == "2" and text == "t" * 100
        got += nums
    assert got == numbers
    assert gw.notice() == "LB_OK request 0 1 1"
    assert a.read("/var/run/slavemsgidinfo_file") == "127.0.0.2:0;812;813;814\n"
    assert a.read("/var/tmp/ld_n_job_stats").startswith("Slave1 0 4\n")
    dump = a.read("/var/run/load_table_file")
    assert dump.startswith("*********Slave 1**************\nStatus: 1\nIP Address: 127.0.0.2\nPort: 2040\n"
                           "Username: abcd\nLoad: 0\n")
    assert "wxyz" not in dump
    gw.answer(b"NOJOBS\0")
    assert gw.notice() == "LB_OK"
    # An answer that names no job file of gatewayd's: nothing is sent or
    # deleted, and the job is reported as failed.
    a.write("/var/tmp/keep", "x")
    gw.answer(b"/var/tmp/keep\0")
    assert gw.notice() == "LB_OK request 0 -1 ERROR"
    assert a.exists("/var/tmp/keep") and len(s1.requests()) == 4
    gw.answer(b"NOJOBS\0")
    stop_balancer(a)


# Answers of a slave that are not what a slave says, each given to one job
# of two recipients, and what the balancer reports for the job next.
BAD_ANSWERS = [
    ({"reply": "OK {id} 0 " + "x" * 400}, "LB_OK request 0 1 1"),   # 351 bytes and more
    ({"reply": "OK {id}\r\n"}, "LB_OK request 0 1 1"),                 # two words
    ({"reply": "OK abc 0\r\n"}, "LB_OK request 0 1 1"),                # id not a number
    ({"reply": "OK {id} -1\r\n"}, "LB_OK request 0 1 1"),
    ({"reply": "OK {id} 99999\r\n"}, "LB_OK request 0 1 1"),
    ("close", "LB_OK request 0 1 1"),                                   # nothing, then the end
    ("silent", "LB_OK request 0 1 1"),                                  # taken without an answer
    ("ok", "LB_OK request 0 0 127.0.0.2:1:5"),
    ("reset", "LB_OK request 0 -1 ERROR"),                              # not delivered, no other slave
]


def test_bad_slave_answers_keep_the_balancer_running(board):
    a, _ = board
    s1, = slaves_of(board, ("127.0.0.2", 2040, [act for act, _ in BAD_ANSWERS], 1))
    gw = Gatewayd(a)
    start_balancer(a, ["slave1 enable abcd wxyz 127.0.0.2 2040"])
    assert gw.notice() == "LB_UP"
    assert gw.notice() == "LB_OK"
    pid = running(a)
    for i, (action, outcome) in enumerate(BAD_ANSWERS):
        path = "/tmp/bAd%03d-0-2" % i
        gw.hand_job(path, 0, "case %d" % i, ["%d1" % i, "%d2" % i])
        req = s1.wait_requests(i + 1)[i]
        assert req["action"] == action
        assert parse_request(req["request"])[1:] == (["%d1" % i, "%d2" % i], "case %d" % i)
        assert gw.notice(60) == outcome, action
        assert not a.exists(path)
        if i < len(BAD_ANSWERS) - 1:
            gw.answer(b"NOJOBS\0")
            assert gw.notice() == "LB_OK"
    # Each recipient went out once, and the balancer runs on: the slave in
    # back-off for a minute is asked again once it is due.
    assert len(s1.requests()) == len(BAD_ANSWERS)
    assert running(a) == pid
    a.wait_log(LOG, "lblog: ERROR(127.0.0.2): \nFailed to Receive")
    assert a.read("/var/tmp/ld_n_job_stats").startswith("Slave1 0 8\n")
    assert "Load: 1000\nAge: 1\nRetries: 1\nJob Statstics: 8\nError Status:-1\n" in \
        a.read("/var/run/load_table_file")
    gw.answer(b"NOJOBS\0")
    assert gw.notice(60) == "LB_OK"
    gw.hand_job("/tmp/bAdEnd-0-2", 0, "after", ["9"])
    assert gw.notice(60) == "LB_OK request 0 0 127.0.0.2:1:6"
    assert running(a) == pid
    stop_balancer(a)


@pytest.mark.parametrize("first", [{"reply": "Err: 601\r\n"}, "reset"])
def test_refused_or_reset_chunk_goes_to_the_next_slave(board, first):
    a, _ = board
    s1, s2 = slaves_of(board, ("127.0.0.2", 2040, [first], 1), ("127.0.0.3", 2041, [], 77))
    gw = Gatewayd(a)
    start_balancer(a, ["slave1 enable abcd wxyz 127.0.0.2 2040", "slave2 enable efgh ijkl 127.0.0.3 2041"])
    assert gw.notice() == "LB_UP"
    assert gw.notice() == "LB_OK"
    gw.hand_job("/tmp/nExT01-0-0-3", 0, "next", ["1", "2", "3"])
    # The first choice (lowest index at equal loads) fails; slave 2 takes the
    # same recipients with its own user name and password.
    assert gw.notice() == "LB_OK request 0 0 127.0.0.3:2:77"
    r1, = s1.requests()
    r2, = s2.requests()
    assert parse_request(r1["request"])[1] == parse_request(r2["request"])[1] == ["1", "2", "3"]
    assert parse_request(r2["request"])[0] == {"user": "efgh", "passwd": "ijkl", "cat": "4", "enc": "0",
                                                "priority": "3"}
    stats = a.read("/var/tmp/ld_n_job_stats")
    assert stats == ("Slave1 1000 0\n" if first != "reset" else "Slave1 NA 0\n") + \
        "Slave2 0 1\nSlave3 Disabled 0\nSlave4 Disabled 0\n"
    gw.answer(b"NOJOBS\0")

    # A reload from the change file: slave 2 disabled (its count cleared).
    assert confd(a, "set lb-conf-set slave2 disable efgh ijkl 127.0.0.3 2041") == "success"
    a.wait_for(lambda: "Slave2 Disabled 0\n" in a.read("/var/tmp/ld_n_job_stats"), what="reload")
    assert running(a)
    # Disabling the last enabled slave ends the balancer.
    assert confd(a, "set lb-conf-set slave1 disable abcd wxyz 127.0.0.2 2040") == "success"
    a.wait_for(lambda: not running(a), what="the balancer's end")
    assert not a.exists("/var/run/load_table_file")


# ---------------------------------------------------------------- with gatewayd

def status_file(first, count):
    data = be32(0)
    for i in range(count):
        data += be32(first + i) + b"\0" * 68
    return data


def status_code(a, msgid, first=41):
    data = a.read_bytes("/var/config/api_stat.st")
    rec = data[4 + (msgid - first) * 72:4 + (msgid - first + 1) * 72]
    assert len(rec) == 72 and struct.unpack(">I", rec[:4])[0] == msgid
    return struct.unpack(">H", rec[4:6])[0] >> 6


@pytest.fixture
def master(rootfs_factory, appliance_factory):
    rootfs = rootfs_factory({"modemd": SLEEPER, "outboxstore": SLEEPER})
    a = appliance_factory(rootfs=rootfs, model=MODEL, time_scale=SCALE)
    a.wait_log("system.log", "Before modemd_mon", timeout=20)
    made = []
    yield a, made
    for s in made:
        s.stop()


def test_queued_jobs_reach_the_slaves_once(master):
    a, made = master
    s1, s2 = slaves_of(master, ("127.0.0.2", 2040, [], 500), ("127.0.0.3", 2041, [], 900))
    driver = a.udp("127.0.0.1:40403")
    outbox = a.unix("/var/run/SQL_SMS")
    client = a.udp()

    def send_sms(name, owner, numbers, api=""):
        a.write("/tmp/" + name, gwwire.request_text(owner, 0, "to the slaves", numbers))
        return gwwire.ask(client, ("send-sms %s/tmp/%s" % (api, name)).encode(), 10)

    def outbox_record():
        got = outbox.recv(30)
        assert got is not None, "no outbox hand-over; balancer log:\n%s\nsystem log:\n%s" % (
            a.log(LOG)[-3000:], a.log()[-3000:])
        assert got[0].startswith(b"add ") and got[0].endswith(b"\0")
        data = a.read_bytes(got[0][4:-1].decode())
        (length,) = struct.unpack(">I", data[:4])
        handoff, _, msgid = struct.unpack(">III", data[4 + length:16 + length])
        return data[4:4 + length].decode(), handoff, msgid

    # The driver gets the first request and stays busy: the next ones queue.
    a.write("/var/config/api_stat.st", status_file(41, 2))
    assert send_sms("sFirst-0-0-2", "admin", ["1"]) == b""
    assert driver.recv(10) is not None
    outbox_record()
    api_numbers = [str(n) for n in range(61, 71)]
    web_numbers = [str(n) for n in range(71, 76)]
    assert send_sms("sApi-42-0-2", "client", api_numbers, "api ") == b"OK"
    assert send_sms("sWeb-0-0-3", "admin", web_numbers) == b"OK"

    start_balancer(a, ["slave1 enable abcd wxyz 127.0.0.2 2040", "slave2 enable abcd wxyz 127.0.0.3 2041"])
    # Both jobs go out, one to each slave (equal loads rotate), and each is
    # reported when the balancer asks for the next: the set-aside outbox
    # record comes with the slave number in its hand-off field.
    records = {}
    for _ in range(2):
        recipients, handoff, msgid = outbox_record()
        records[msgid] = (recipients, handoff)
    assert sorted(records) == [0, 42]
    assert records[42][0] == "," + ",".join(api_numbers)
    assert records[0][0] == "," + ",".join(web_numbers)
    assert sorted(h for _, h in records.values()) == [1, 2]
    by_slave = {1: s1, 2: s2}
    for msgid, numbers in ((42, api_numbers), (0, web_numbers)):
        reqs = by_slave[records[msgid][1]].requests()
        assert len(reqs) == 1
        fields, got, text = parse_request(reqs[0]["request"])
        assert got == numbers and text == "to the slaves"
        assert fields["priority"] == ("2" if msgid else "3")
    assert len(s1.requests()) + len(s2.requests()) == 2
    assert status_code(a, 42) == 6
    a.wait_for(lambda: a.read("/var/tmp/ld_n_job_stats") ==
               "Slave1 0 1\nSlave2 0 1\nSlave3 Disabled 0\nSlave4 Disabled 0\n", what="statistics")

    # A reload through the settings: slave 2 disabled, its count cleared.
    assert confd(a, "set lb-conf-set slave2 disable abcd wxyz 127.0.0.3 2041") == "success"
    a.wait_for(lambda: a.read("/var/tmp/ld_n_job_stats") ==
               "Slave1 0 1\nSlave2 Disabled 0\nSlave3 Disabled 0\nSlave4 Disabled 0\n", what="reload")
    stop_balancer(a)


@pytest.mark.parametrize("model, runs", [(MODEL, True), ("TG-010G", False)])
def test_boot_starts_the_balancer_when_the_master_role_is_enabled(rootfs_factory, appliance_factory, model, runs):
    import shutil
    rootfs = rootfs_factory({"modemd": SLEEPER})
    a = appliance_factory(rootfs=rootfs, model=model, time_scale=SCALE)
    assert not running(a)
    a.write("/var/config/lb_conf", "master enable\nslave1 enable abcd wxyz 127.0.0.2 2040\n")
    shutil.copytree(a.path("/var/config"), os.path.join(a.board, "config"))   # as a save keeps it
    a.reboot()
    a.wait_for(lambda: "running: " in a.log() and "spreader" in a.log().split("running: ")[-1].split("\n")[0],
               what="the balancer in the boot's list")
    if runs:
        a.wait_for(lambda: a.exists("/var/run/load_table_file"), what="the load table dump")
        assert a.read("/var/tmp/ld_n_job_stats") == \
            "Slave1 0 0\nSlave2 Disabled 0\nSlave3 Disabled 0\nSlave4 Disabled 0\n"
        assert running(a)
        stop_balancer(a)
    else:
        a.wait_log(LOG, "this model has one modem; the balancer ends", timeout=30)
        a.wait_for(lambda: not running(a), what="the balancer's end")


GWCTL = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))),
                     "emulator", "gwctl")


def gwctl(a, *args):
    r = subprocess.run(["/usr/bin/python3", GWCTL, "--board", a.board] + list(args), capture_output=True,
                       timeout=120)
    assert r.returncode == 0, r.stderr.decode("utf-8", "replace")
    return r.stdout.decode("latin-1")


def queued_headers(a):
    import sqlite3
    copy = a.board + ".jobs.db"
    with open(copy, "wb") as f:
        f.write(a.db_bytes("/var/Jobs/PendingJobs.db"))
    db = sqlite3.connect(copy)
    try:
        return [row[0] for row in db.execute("select job_header from job_table order by rowid")]
    finally:
        db.close()
        os.unlink(copy)


def test_queued_phone_broadcast_goes_to_the_slave_once(master):
    a, _ = master
    s1, = slaves_of(master, ("127.0.0.2", 2040, [], 300))
    driver = a.udp("127.0.0.1:40403")
    client = a.udp()
    for name, number in (("Ann", "+4911"), ("Bob", "+4922"), ("Cy", "+4933"), ("Dan", "+4944")):
        assert gwctl(a, "book", "add", name, number).strip() == "SUCCESS"
    assert gwctl(a, "group", "add", "friends", "Bob", "+4922", "Cy", "+4933").strip() == "SUCCESS"
    assert gwctl(a, "group", "add", "team", "Cy", "+4933", "Dan", "+4944").strip() == "SUCCESS"
    assert gwctl(a, "trigger", "add", "broadcast", "PARTY", "Party at 8", "-g", "friends", "-g", "team",
                 "-p", "3", "-u", "Ann:+4911").strip() == "SUCCESS"

    def send_sms(name, numbers):
        a.write("/tmp/" + name, gwwire.request_text("admin", 0, "later", numbers))
        return gwwire.ask(client, ("send-sms /tmp/%s" % name).encode(), 10)

    # The driver is busy with a first request, so the trigger's broadcast queues.
    assert send_sms("tFirst-0-0-2", ["1"]) == b""
    assert driver.recv(10) is not None
    phone = a.unix()
    assert phone.send("/var/run/UNIXSOCKET", b"SMSG^|^+4911^|^11/01/09^|^10:26:26^|^PARTY^|^0^|^") is None
    a.wait_for(lambda: [h for h in queued_headers(a) if h.startswith("ISABROADCASTTRIGGER admin 3")],
               what="the broadcast queued")
    start_balancer(a, ["slave1 enable abcd wxyz 127.0.0.2 2040"])
    req, = s1.wait_requests(1, timeout=30)
    fields, numbers, text = parse_request(req["request"])
    assert numbers == ["+4922", "+4933", "+4944"] and text == "Party at 8" and fields["priority"] == "3"
    # A later request queued behind it is the slave's next: no copy of the
    # broadcast was left queued (it would go first, with priority 3).
    assert send_sms("tLater-0-0-2", ["+4955"]) == b"OK"
    reqs = s1.wait_requests(2, timeout=30)
    assert parse_request(reqs[1]["request"])[1:] == (["+4955"], "later")
    assert len(s1.requests()) == 2
    assert driver.recv(0.5) is None


def test_a_second_balancer_leaves_the_running_one_alone(board):
    # Two quick settings changes can start a second balancer before the
    # first shows in the process list: the second must end at its port
    # without rewriting or removing the running one's files.
    a, _ = board
    slaves_of(board, ("127.0.0.2", 2040, [], 1))
    gw = Gatewayd(a)
    start_balancer(a, ["slave1 enable abcd wxyz 127.0.0.2 2040"])
    assert gw.notice() == "LB_UP"
    pid = running(a)
    dump = a.read("/var/run/load_table_file")
    a.write("/var/tmp/ld_n_job_stats", "Slave1 7 3\n")
    second = a.run(["/bin/spreader"])
    assert second.returncode == 1
    assert running(a) == pid
    assert a.read("/var/run/load_table_file") == dump
    assert a.read("/var/tmp/ld_n_job_stats") == "Slave1 7 3\n"
    a.wait_log(LOG, "lblog: ERROR(127.0.0.1): \nCannot bind port 20208")
    stop_balancer(a)
