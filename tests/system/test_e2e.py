"""Both roads of a message through a whole emulated appliance: the boot starts
the stores and gatewayd, gatewayd starts modemd, modemd drives the modem
simulator on /dev/ttyS0.

Sent messages go in as a person or the form-post program would send them:
emulator/gwctl writes a request file in /tmp and sends "send-sms" on the
command port. What the tests look at is what the peers see: the messages the
simulated network received (its journal), the outbox and job database rows,
the statistics files, the modem logs. Received messages come in through the
simulator's control socket and are looked for in the inbox rows, the count
file, the stores' "display" listing and the receive interface's replies.

The helpers here are shared by the other test_e2e_* modules.
"""

import collections
import os
import sqlite3
import struct
import subprocess
import sys
import tempfile

import pytest

TOP = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
GWCTL = os.path.join(TOP, "emulator", "gwctl")
INBOX_DB = "/var/Inbox/Inbox.db"
OUTBOX_DB = "/var/Outbox/Outbox.db"
JOBS_DB = "/var/Jobs/PendingJobs.db"
PROGRAMS = ("gatewayd", "modemd", "inboxstore", "outboxstore")


# ---------------------------------------------------------------- helpers

def gwctl(a, *args, check=True, timeout=120):
    """emulator/gwctl run on the host against appliance a."""
    r = subprocess.run(["/usr/bin/python3", GWCTL, "--board", a.board] + list(args),
                       capture_output=True, timeout=timeout)
    if check and r.returncode != 0:
        pytest.fail("gwctl %s failed (%d): %s" % (" ".join(args), r.returncode,
                                                   r.stderr.decode("utf-8", "replace")))
    return r


def wait_ready(a, timeout=60):
    """Readiness of the whole appliance: the driver has initialised the modem
    (its modem_avail byte is "1"). Asked from inside with gwctl."""
    r = a.run(["/usr/bin/python3", "/emulator/gwctl", "wait-ready", "--timeout", str(timeout)],
              timeout=timeout + 30)
    if r.returncode != 0:
        pytest.fail("appliance not ready: %s%s\n%s" % (r.stdout, r.stderr, a.log("system.log")[-3000:]))


def needs_programs(rootfs):
    missing = [p for p in PROGRAMS if not os.path.exists(os.path.join(rootfs, "bin", p))]
    if missing:
        pytest.skip("not built: %s" % " ".join(missing))


@pytest.fixture
def board(appliance, appliance_rootfs):
    """One appliance, booted and ready, with an empty network journal."""
    needs_programs(appliance_rootfs)
    wait_ready(appliance)
    appliance.modem("journal_clear")
    return appliance


def journal(a):
    return a.modem("journal")["entries"]


def wait_journal(a, count, timeout=60):
    """The journal once it holds at least count messages (parts count one
    each)."""
    return a.wait_for(lambda: (lambda e: len(e) >= count and e)(journal(a)), timeout=timeout,
                      what="%d messages on the network" % count)


def rows(a, db, sql, params=()):
    """Rows of sql on a copy of a database inside (texts as bytes: they hold
    ISO-8859-1)."""
    with tempfile.TemporaryDirectory() as d:
        copy = os.path.join(d, "copy.db")
        with open(copy, "wb") as f:
            f.write(a.db_bytes(db))
        con = sqlite3.connect(copy)
        con.text_factory = bytes
        try:
            return con.execute(sql, params).fetchall()
        finally:
            con.close()


def job_stats(a):
    """The six counters of the job statistics file: queued, priority 1, 2
    and 3 queued, handed to the load balancer, handed to the driver."""
    return [int(v) for v in a.read("/var/run/job_stats_file").split("\n")]


def be32s(data):
    return list(struct.unpack(">%di" % (len(data) // 4), data))


def run_inside(a, cmd, timeout=60):
    return a.run(cmd, check=True, timeout=timeout).stdout


def pid_of(a, name):
    pids = a.daemon_pids(name)
    return pids[0] if pids else None


def restart_daemon(a, name):
    """Ends a boot-started daemon and starts it again as the boot script (and
    the watchdog) start it: /bin/<name> without arguments, its output
    appended to /var/log/<name>.out."""
    a.run("killall -TERM %s; while pidof %s >/dev/null; do sleep 0.05; done" % (name, name),
          check=True, timeout=30)
    a.run("/bin/%s </dev/null >>/var/log/%s.out 2>&1 &" % (name, name), check=True)


def sent_counts(entries):
    return collections.Counter(e["destination"] for e in entries if e["status"] == "sent")


def numbers(base, count):
    return ["+49170%07d" % (base + k) for k in range(count)]


# ---------------------------------------------------------------- the send road

def test_message_to_numbers_names_and_a_group_reaches_each_number_once(board):
    a = board
    for name, number in (("Alice", "+4917011111"), ("Bob", "+4917022222"), ("Carol", "+4917033333")):
        assert gwctl(a, "book", "add", name, number).stdout.strip() == b"SUCCESS"
    assert gwctl(a, "group", "add", "Team", "Alice", "+4917011111", "Bob", "+4917022222").stdout.strip() == b"SUCCESS"
    before = job_stats(a) if a.exists("/var/run/job_stats_file") else [0] * 6

    # Alice is named directly, by name and through the group; Carol by name.
    out = gwctl(a, "send", "-n", "+4917044444", "-n", "+4917011111", "-N", "Carol", "-g", "Team",
                "Grüße aus Köln, café?").stdout
    assert b"handed to the driver" in out
    expected = sorted(["+4917011111", "+4917022222", "+4917033333", "+4917044444"])
    entries = wait_journal(a, 4)
    a.wait_for(lambda: a.log("modem0_sent.log").count("[SENT TO]") >= 4, what="four sent-log lines")
    entries = journal(a)
    assert [e["destination"] for e in entries] == expected
    assert {(e["text"], e["status"], e["coding"]) for e in entries} == {("Grüße aus Köln, café?", "sent", 0)}

    # The outbox row: who, the recipients as written in the request, the text.
    got = a.wait_for(lambda: rows(a, OUTBOX_DB, "select msgid, user, sms_to, sms_txt, hdled, enc_type from outbox"),
                     what="outbox row")
    assert got == [(0, b"admin", b"+4917044444,+4917011111,Carol,Team", "Grüße aus Köln, café?".encode("latin-1"),
                    b"Local", 0)]
    # The store writes the count file after the row.
    a.wait_for(lambda: a.exists("/var/run/outbox_count") and a.read("/var/run/outbox_count") == "1",
               what="the outbox count at 1")
    # One job handed to the driver, nothing queued.
    after = job_stats(a)
    assert after[:5] == [0, 0, 0, 0, 0] and after[5] == before[5] + 1
    # The sent log keeps the ISO-8859-1 bytes of the text.
    sent = a.read_bytes("/var/log/modem0_sent.log")
    for number in expected:
        assert b"[SENT TO] : %s : [MSG] : %s\n" % (number.encode(), "Grüße aus Köln, café?".encode("latin-1")) in sent

    listing = gwctl(a, "outbox").stdout.decode()
    assert "outbox of admin: 1 message" in listing and "+4917044444,+4917011111,Carol,Team" in listing


# Split messages: (encoding, text, expected parts as (header, text of the part)).
OMEGA = "Ωμέγα "          # 6 characters, 24 hexadecimal digits
LONG_CASES = [
    (2, OMEGA * 17, [("(1of2)", (OMEGA * 17)[:64]), ("(2of2)", (OMEGA * 17)[64:])]),
    (0, "a" * 161, [("(1of2)", "a" * 154), ("(2of2)", "a" * 7)]),
    (1, "x" * 300, [("(1of3)", "x" * 134), ("(2of3)", "x" * 134), ("(3of3)", "x" * 32)]),
]


def test_long_messages_arrive_in_parts_with_their_headers(board):
    a = board
    coding = {0: 0, 1: 4, 2: 8}
    total = 0
    for k, (enc, text, parts) in enumerate(LONG_CASES):
        gwctl(a, "send", "-n", "+49171000000%d" % k, "-e", str(enc), text)
        total += len(parts)
        wait_journal(a, total)
    entries = journal(a)
    at = 0
    for k, (enc, text, parts) in enumerate(LONG_CASES):
        got = entries[at:at + len(parts)]
        at += len(parts)
        assert [(e["destination"], e["header"], e["text"], e["coding"], e["status"]) for e in got] == [
            ("+49171000000%d" % k, header, header + body, coding[enc], "sent") for header, body in parts]
    # The Unicode request reached the outbox in its hexadecimal form.
    texts = a.wait_for(lambda: rows(a, OUTBOX_DB, "select sms_txt, enc_type from outbox where enc_type = 2"),
                       what="the Unicode outbox row")
    assert texts == [("".join("%04x" % ord(c) for c in OMEGA * 17).encode(), 2)]


def test_requests_while_the_driver_is_busy_are_queued_and_served_by_priority(board):
    a = board
    # Without a SIM the driver holds its job, so the requests after it are
    # queued whatever the speed of the run.
    a.modem("set_sim", state="absent")
    a.wait_log("modem0_live.log", "+WIND: 0", timeout=20)
    first = numbers(2000000, 12)
    args = []
    for n in first:
        args += ["-n", n]
    assert b"handed to the driver" in gwctl(a, "send", "--no-wait", *args, "the long one").stdout
    for prio, number in ((1, "+4917300000001"), (3, "+4917300000003"), (2, "+4917300000002")):
        out = gwctl(a, "send", "--no-wait", "-p", str(prio), "-n", number, "priority %d" % prio).stdout
        assert b"queued" in out, out
    queued = rows(a, JOBS_DB, "select job_header, modem_index, priority from job_table order by rowid")
    assert [(h.startswith(b"send-sms /tmp/gwctl") and h.endswith(b"-0-0-%d" % p), m, p)
            for h, m, p in queued] == [(True, 0, 1), (True, 0, 3), (True, 0, 2)]
    stats = job_stats(a)
    assert stats[:4] == [3, 1, 1, 1]
    listing = gwctl(a, "jobs").stdout.decode()
    assert "3 queued jobs" in listing and "+4917300000003" in listing
    assert journal(a) == []

    a.modem("set_sim", state="ready")
    entries = wait_journal(a, len(first) + 3)
    # The running job gives way to the waiting priority-3 job after its
    # tenth recipient and goes on after it; then priority 2, then 1.
    assert [e["destination"] for e in entries] == (
        first[:10] + ["+4917300000003"] + first[10:] + ["+4917300000002", "+4917300000001"])
    assert entries[10]["text"] == "priority 3"
    assert [e["text"] for e in entries[-2:]] == ["priority 2", "priority 1"]
    # Each hand-out counts the job, then deletes its row and counts that.
    a.wait_for(lambda: job_stats(a) == [0, 0, 0, 0, 0, stats[5] + 3], what="three more jobs handed to the driver")
    assert rows(a, JOBS_DB, "select count(*) from job_table") == [(0,)]


# ---------------------------------------------------------------- the receive road

# (sender, deliver fields, stored text, stored encoding); expected values from
# the text as the sender wrote it, in the forms the inbox keeps.
INCOMING = [
    ("+4930111", {"text": "It's here, café", "coding": "gsm", "time": "24/03/05,10:20:30+04"},
     "It`s here, café".encode("latin-1"), 0, "24/03/05", "10:20:30"),
    ("+4930112", {"text": "Привет", "coding": "ucs2", "time": "24/03/05,10:21:00-08"},
     "".join("%04X" % ord(c) for c in "Привет").encode(), 2, "24/03/05", "10:21:00"),
    ("+4930113", {"text": "Crème", "coding": "8bit", "time": "24/03/06,08:00:00+00"},
     "Crème".encode("latin-1"), 1, "24/03/06", "08:00:00"),
]


def test_incoming_messages_are_stored_counted_listed_and_fetched(board):
    a = board
    for sender, fields, *_ in INCOMING:
        assert a.modem("deliver", sender=sender, **fields)["delivered"]
    a.wait_for(lambda: rows(a, INBOX_DB, "select count(*) from inbox") == [(3,)], timeout=30,
               what="three inbox rows")
    got = rows(a, INBOX_DB, "select modem_index, number, iDate, iTime, sms_txt, status, enc_type "
                            "from inbox order by rowid")
    assert got == [(1, s.encode(), d.encode(), t.encode(), text, b"0", enc)
                   for s, _, text, enc, d, t in INCOMING]
    # The count file follows the rows, the logger writes a moment later.
    a.wait_for(lambda: be32s(a.read_bytes("/var/run/inbox_count")) == [3, 0, 0, 0, 0, 0, 0, 0],
               what="the inbox count at 3")
    first = b"[RECV FROM] : +4930111 : [MSG] : It's here, caf\xe9\n"
    a.wait_for(lambda: a.exists("/var/log/modem0_recv.log") and first in a.read_bytes("/var/log/modem0_recv.log"),
               what="the first message in the receive log")

    # The inbox page's listing, newest first.
    listing = gwctl(a, "inbox").stdout.decode("utf-8")
    lines = listing.splitlines()
    assert lines[0] == "inbox of modem 1: 3 messages"
    assert lines[1] == "2024-03-06 08:00:00 from +4930113 [Extended ASCII, new]: Crème"
    assert lines[2] == "2024-03-05 10:21:00 from +4930112 [Unicode, new]: Привет"
    assert lines[3] == "2024-03-05 10:20:30 from +4930111 [ASCII, new]: It`s here, café"

    # The receive interface: the XML reply carries all three, then they are fetched.
    web = a.unix("/var/run/SQL_RECVAPI_TEMP")
    assert web.send("/var/run/SQL_RECVAPI", b"http^|^recvmsg^|^Nil^|^Nil^|^Nil^|^Nil^|^Nil^|^Nil^|^Nil^|^\0") is None
    head, body = web.recv(10), web.recv(10)
    assert head is not None and body is not None
    status, length = struct.unpack(">ii", head[0])
    text = body[0]
    assert status == 3 and length == len(text)
    assert text.startswith(b"<Response_End>1</Response_End>\r\n<Unread_Available>1</Unread_Available>\r\n"
                           b"<Msg_Count>03</Msg_Count>\r\n")
    assert (b"<SenderNumber>+4930111</SenderNumber>\r\n<Date>24/03/05</Date>\r\n<Time>10:20:30</Time>\r\n"
            b"<EncodingFlag>ASCII</EncodingFlag>\r\n<Message>It%60s%20here%2C%20caf\xe9</Message>\r\n") in text
    assert b"<EncodingFlag>Unicode</EncodingFlag>\r\n<Message>041F04400438043204350442</Message>" in text
    assert b"<EncodingFlag>Extended ASCII</EncodingFlag>" in text
    assert rows(a, INBOX_DB, "select status from inbox") == [(b"1",)] * 3
    # Nothing new is left for the next poll (gwctl binds the reply name itself).
    web.close()
    plain = gwctl(a, "--raw", "recvmsg").stdout
    assert plain == b"From: Tessera Hub/1.41\r\n1\r\n0\r\n00\r\n"


# ---------------------------------------------------------------- the platform logger

def test_logger_keeps_the_bytes_of_iso_8859_1_texts(board):
    a = board
    ep = a.unix()
    line = b"<134>modem: sentlog: [SENT TO] : +4917 : [MSG] : caf\xe9 \xa7 \xff"
    assert ep.send("/dev/log", line) is None
    # The logger creates the file with its first line: until then it is missing.
    a.wait_for(lambda: a.exists("/var/log/modem0_sent.log")
               and b"+4917 : [MSG]" in a.read_bytes("/var/log/modem0_sent.log"), what="sent log line")
    assert a.read_bytes("/var/log/modem0_sent.log").endswith(b" [SENT TO] : +4917 : [MSG] : caf\xe9 \xa7 \xff\n")
    assert b"modem: sentlog: [SENT TO] : +4917 : [MSG] : caf\xe9 \xa7 \xff\n" in a.read_bytes("/var/log/system.log")


# ---------------------------------------------------------------- the client

def test_gwctl_address_book_save_and_status(board):
    a = board
    assert gwctl(a, "book", "add", "Dora", "+4917055555", "desk").stdout.strip() == b"SUCCESS"
    assert gwctl(a, "book", "add", "Dora", "+4917055555").stdout.strip() == b"ERROR:Duplicates exits already"
    assert gwctl(a, "group", "add", "Desk", "Dora", "+4917055555").stdout.strip() == b"SUCCESS"
    book = gwctl(a, "book", "list").stdout.decode().splitlines()
    assert book[0].split() == ["Dora", "+4917055555", "desk"] and book[-1] == "1 entry"
    assert gwctl(a, "--raw", "group", "list").stdout == b"Desk\nMAX_ELEMENTS=1\n"
    assert gwctl(a, "group", "list", "Desk").stdout.decode().splitlines()[-1] == "1 member"
    gwctl(a, "save")
    assert b"Dora" in a.read_bytes("/var/AddressBook/Address_Book")
    # The boot started the stores, gatewayd and the platform logger; gatewayd
    # started the driver.
    status = gwctl(a, "status").stdout.decode()
    running = dict(line.split(None, 1) for line in status.splitlines())
    for name in ("gatewayd", "modemd", "inboxstore", "outboxstore", "syslogd"):
        assert running[name].split()[0].isdigit(), status
    assert running["modem_avail"].startswith("1") and running["ready"].startswith("yes"), status
    assert running["SIM"] == "Enabled", status
    # A missing board is one line on standard error.
    r = subprocess.run(["/usr/bin/python3", GWCTL, "--board", a.board + ".none", "status"], capture_output=True)
    assert r.returncode == 1 and r.stderr.startswith(b"gwctl: no appliance runs on board")
