"""The message stores when the things around them fail: a reader holding the
database (an administrator's sqlite3, a backup), a database that is corrupt or
read-only, /var full, a store killed while rows wait. Driven through the
stores' real sockets as gatewayd drives them; what counts is the rows each
database ends with: every message handed over is stored exactly once.
"""

import subprocess
import time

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
    assert a.read_bytes("/var/run/inbox_count")[:4] == be32(len(senders))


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
    assert a.read("/var/run/outbox_count") == str(len(texts))
    assert not [p for p in a.run("ls /var/tmp", check=True).stdout.split() if p.startswith("polltest_rec")]
