"""The message stores when the things around them fail: a reader holding the
database (an administrator's sqlite3, a backup), a database that is corrupt or
read-only, /var full, a store killed while rows wait. Driven through the
stores' real sockets as gatewayd drives them; what counts is the rows each
database ends with: every message handed over is stored exactly once.
"""

import os
import re
import sqlite3
import struct
import subprocess
import time

import pytest

from test_e2e_faults import unix_bound
from test_stores import INBOX_DB, OUTBOX_DB, be32, hand_over, outbox_record, ready, report, rows

POLLER = r"""
import sqlite3, sys, time
db, table, seconds = sys.argv[1], sys.argv[2], float(sys.argv[3])
end = time.monotonic() + seconds
reads = 0
while time.monotonic() < end:
    try:
        con = sqlite3.connect(db, timeout=0)
        con.execute("begin")
        con.execute("select count(*) from %s" % table).fetchall()
        time.sleep(0.002)           # a reader that takes its time
        con.close()
        reads += 1
    except sqlite3.Error:
        pass
print(reads)
"""


class Poller:
    """A reader inside the appliance that keeps the database open in short
    read transactions, as a backup or a polling script would."""

    def __init__(self, a, db, table, seconds):
        self.proc = subprocess.Popen(a.enter_command(["/usr/bin/python3", "-c", POLLER, db, table, str(seconds)]),
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)

    def reads(self):
        out, err = self.proc.communicate(timeout=120)
        assert self.proc.returncode == 0, err
        return int(out)


def inbox_senders(a):
    return sorted(n for (n,) in rows(a, INBOX_DB, "select number from inbox"))


def test_inbox_rows_survive_a_polling_reader(appliance):
    a = appliance
    ready(a, "/var/run/INBOXSQL_SMS")
    gw = a.unix("/var/run/INBOXSQL_SMSTEMP")
    senders = ["+4930%06d" % k for k in range(200)]
    poller = Poller(a, INBOX_DB, "inbox", 6)
    for k, s in enumerate(senders):
        hand_over(a, gw, report(0, s, "26/12/20", "10:%02d:%02d" % (k // 60, k % 60), "burst %d" % k))
    assert poller.reads() > 100, "the reader hardly ran"
    a.wait_for(lambda: len(inbox_senders(a)) >= len(senders), timeout=30, what="200 rows")
    assert inbox_senders(a) == senders
    # The count file is rewritten just after the rows are stored.
    a.wait_for(lambda: a.read_bytes("/var/run/inbox_count")[:4] == be32(len(senders)), what="the inbox count at 200")


def test_outbox_rows_survive_a_polling_reader(appliance):
    a = appliance
    ready(a, "/var/run/SQL_SMS")
    gw = a.unix("/var/run/SQL_SMSTEMP")
    poller = Poller(a, OUTBOX_DB, "outbox", 6)
    texts = [b"record %d" % k for k in range(100)]
    for k, text in enumerate(texts):
        path = "/var/tmp/polltest_rec%d" % k
        a.write(path, outbox_record(b",+4917%07d" % k, 0, 0, k, text, b"admin"))
        assert gw.send("/var/run/SQL_SMS", b"add " + path.encode() + b"\0") is None
        time.sleep(0.005)
    assert poller.reads() > 100, "the reader hardly ran"
    a.wait_for(lambda: len(rows(a, OUTBOX_DB, "select msgid from outbox")) >= len(texts), timeout=30,
               what="100 rows")
    assert sorted(rows(a, OUTBOX_DB, "select msgid, sms_txt from outbox")) == \
        [(k, t.decode()) for k, t in enumerate(texts)]
    # Record files are deleted and the count file rewritten just after the rows are stored.
    a.wait_for(lambda: a.read("/var/run/outbox_count") == str(len(texts)), what="the outbox count at 100")
    a.wait_for(lambda: not [p for p in a.run("ls /var/tmp", check=True).stdout.split() if p.startswith("polltest_rec")],
               what="every record file deleted")


LOCKER = r"""
import sqlite3, sys
con = sqlite3.connect(sys.argv[1], timeout=10, isolation_level=None)
con.execute("begin exclusive")
print("locked", flush=True)
sys.stdin.read()
con.execute("rollback")
"""


class Locker:
    """A process inside that holds the database's write lock until released."""

    def __init__(self, a, db):
        self.proc = subprocess.Popen(a.enter_command(["/usr/bin/python3", "-c", LOCKER, db]), stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        assert self.proc.stdout.readline().strip() == "locked", self.proc.stderr.read()

    def release(self):
        self.proc.stdin.close()
        assert self.proc.wait(30) == 0, self.proc.stderr.read()


STORES = {
    "inbox": ("inboxstore", INBOX_DB, "/var/run/INBOXSQL_SMS", "/var/run/INBOXSQL_SMSTEMP"),
    "outbox": ("outboxstore", OUTBOX_DB, "/var/run/SQL_SMS", "/var/run/SQL_SMSTEMP"),
}


def restart_store(a, program, before=""):
    """Ends a store (SIGTERM), runs the shell line before, starts it again
    as the boot does."""
    a.run("killall -TERM %s; while pidof %s >/dev/null; do sleep 0.02; done; %s" % (program, program, before),
          check=True, timeout=30)
    start_store(a, program)


def start_store(a, program):
    a.run("/bin/%s </dev/null >>/var/log/%s.out 2>&1 &" % (program, program), check=True)
    sock = [v[2] for v in STORES.values() if v[0] == program][0]
    a.wait_for(lambda: unix_bound(a, sock), what="%s bound" % sock)


def hand_over_some(a, store, gw, tag, count):
    """count messages (inbox) or records (outbox) handed over as gatewayd
    does; the values that identify them in the table."""
    out = []
    for k in range(count):
        if store == "inbox":
            sender = "+49%s%04d" % (tag, k)
            hand_over(a, gw, report(0, sender, "26/12/21", "11:00:%02d" % k, "%s %d" % (tag, k)))
            out.append(sender)
        else:
            path = "/var/tmp/faulttest_%s%d" % (tag, k)
            a.write(path, outbox_record(b",+4917%07d" % k, 0, 0, k, ("%s %d" % (tag, k)).encode(), b"admin"))
            assert gw.send("/var/run/SQL_SMS", b"add " + path.encode() + b"\0") is None
            out.append("%s %d" % (tag, k))
    return out


def stored(a, store):
    """The rows' identifying values; None while the file is between states
    (a copy taken while the store makes a fresh one, or no file at all
    between moving the damaged one aside and making the fresh one)."""
    try:
        return stored_rows(a, store)
    except (sqlite3.DatabaseError, FileNotFoundError):
        return None


def stored_rows(a, store):
    if store == "inbox":
        return sorted(n for (n,) in rows(a, INBOX_DB, "select number from inbox"))
    return sorted(t for (t,) in rows(a, OUTBOX_DB, "select sms_txt from outbox"))


def wait_stored(a, store, expected, timeout=30):
    a.wait_for(lambda: len(stored(a, store) or []) >= len(expected), timeout=timeout,
               what="%d rows" % len(expected))
    assert stored_rows(a, store) == sorted(expected)


def count_file(a, store):
    if store == "inbox":
        return struct.unpack(">i", a.read_bytes("/var/run/inbox_count")[:4])[0]
    return int(a.read("/var/run/outbox_count"))


def spooled(a, store):
    """The records of a store's spool: {length, 64-bit number, row}."""
    try:
        data = a.read_bytes("/var/run/%s_pending" % store)
    except FileNotFoundError:
        return []
    out, at = [], 0
    while at + 12 <= len(data):
        (n,) = struct.unpack(">I", data[at:at + 4])
        if at + 4 + n > len(data):
            break
        out.append(data[at + 12:at + 4 + n])
        at += 4 + n
    return out


GARBAGE = b"this is no database\n" * 300


@pytest.mark.parametrize("store", ["inbox", "outbox"])
def test_a_corrupt_database_is_moved_aside_at_start_up_and_while_running(appliance, store):
    a = appliance
    program, db, sock, temp = STORES[store]
    ready(a, sock)
    # At start-up: the file is no database.
    a.write("/tmp/garbage", GARBAGE)
    restart_store(a, program, "cp /tmp/garbage %s" % db)
    ready(a, sock)
    gw = a.unix(temp)
    first = hand_over_some(a, store, gw, "11", 3)
    wait_stored(a, store, first)
    aside = [n for n in a.run("ls %s" % os.path.dirname(db), check=True).stdout.split()
             if n.startswith(os.path.basename(db) + ".corrupt-")]
    assert len(aside) == 1 and re.fullmatch(r".*\.corrupt-\d{8}-\d{6}", aside[0]), aside
    assert a.read_bytes(os.path.dirname(db) + "/" + aside[0]) == GARBAGE
    line = "%s database %s was not sound: moved aside as %s/%s, a fresh one started" % (
        store, db, os.path.dirname(db), aside[0])
    a.wait_log("system.log", line)
    # While running: the file is overwritten in place; the next write finds
    # it and the store goes on with a fresh one.
    a.write(db, GARBAGE[:4096])
    second = hand_over_some(a, store, gw, "12", 3)
    wait_stored(a, store, second)
    # The store writes the count file after the rows.
    a.wait_for(lambda: count_file(a, store) == 3, what="the count file at 3")
    aside = [n for n in a.run("ls %s" % os.path.dirname(db), check=True).stdout.split()
             if n.startswith(os.path.basename(db) + ".corrupt-")]
    assert len(aside) == 2, aside
    # The logger may write a moment after the rows are stored.
    moved = "%s database %s was not sound: moved aside" % (store, db)
    a.wait_for(lambda: a.log("system.log").count(moved) >= 2, what="the second move aside in the log")
    assert a.log("system.log").count(moved) == 2


@pytest.mark.parametrize("store", ["inbox", "outbox"])
def test_rows_wait_out_a_locked_database_and_a_store_killed_meanwhile(appliance, store):
    a = appliance
    program, db, sock, temp = STORES[store]
    ready(a, sock)
    gw = a.unix(temp)
    before = hand_over_some(a, store, gw, "21", 2)
    wait_stored(a, store, before)
    locker = Locker(a, db)
    held = hand_over_some(a, store, gw, "22", 5)
    a.wait_for(lambda: len(spooled(a, store)) == len(held), what="the five in the spool")
    assert stored_rows(a, store) == sorted(before)
    # The store dies with the five waiting; its next run stores them once.
    a.run("killall -9 %s; while pidof %s >/dev/null; do sleep 0.02; done" % (program, program), check=True)
    locker.release()
    start_store(a, program)
    wait_stored(a, store, before + held)
    after = hand_over_some(a, store, gw, "23", 2)
    wait_stored(a, store, before + held + after)
    a.wait_for(lambda: count_file(a, store) == 9, what="the count file at 9")
    assert a.read_bytes("/var/run/%s_pending" % store) == b""
    if store == "outbox":
        assert not [p for p in a.run("ls /var/tmp", check=True).stdout.split() if p.startswith("faulttest_")]


@pytest.mark.parametrize("store", ["inbox", "outbox"])
def test_a_read_only_database_keeps_the_rows_until_it_is_writable(appliance, store):
    a = appliance
    program, db, sock, temp = STORES[store]
    ready(a, sock)
    gw = a.unix(temp)
    before = hand_over_some(a, store, gw, "31", 2)
    wait_stored(a, store, before)
    folder = os.path.dirname(db)
    restart_store(a, program, "mount --bind %s %s && mount -o remount,bind,ro %s" % (folder, folder, folder))
    ready(a, sock)
    held = hand_over_some(a, store, gw, "32", 4)
    a.wait_log("system.log", "%s database %s cannot store now (attempt to write a readonly database): " % (store, db))
    assert stored_rows(a, store) == sorted(before)
    a.run("umount -l %s" % folder, check=True)
    wait_stored(a, store, before + held)
    a.wait_log("system.log", "%s database %s takes rows again" % (store, db))


def test_var_full_keeps_received_rows_until_space_returns(appliance):
    a = appliance
    program, db, sock, temp = STORES["inbox"]
    ready(a, sock)
    gw = a.unix(temp)
    before = hand_over_some(a, "inbox", gw, "41", 2)
    wait_stored(a, "inbox", before)
    a.fill_var()
    held = hand_over_some(a, "inbox", gw, "42", 10)
    a.wait_log("system.log", "inbox database %s cannot store now (database or disk is full): " % db)
    assert stored_rows(a, "inbox") == sorted(before)
    a.run("rm -f /var/fill", check=True)
    wait_stored(a, "inbox", before + held)
    a.wait_for(lambda: count_file(a, "inbox") == 12, what="the count file at 12")
