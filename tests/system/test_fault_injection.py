"""Fault injection in a whole emulated appliance: each of gatewayd, modemd,
inboxstore and outboxstore is killed with SIGKILL at random moments while
messages are sent and received, 50 times (GW_FAULT_KILLS), and started again
as the watchdog would start it (gatewayd restarts the driver itself). Then
every database passes "PRAGMA integrity_check" and the counts hold: every
request answered "OK" reaches the network exactly once (once more at most
for the message in flight when a driver dies), every message the network
delivered is stored in the inbox exactly once (a driver killed with SIGKILL
loses what it had read from the line and not yet spooled), and every message
sent has its outbox row once. The run uses a small time scale (GW_FAULT_TIME_SCALE)
and bounded loops so that it stays short; the random moments come from a
seed printed on failure (GW_FAULT_SEED repeats a run).
"""

import collections
import os
import random
import re
import threading
import time

import pytest

from test_e2e import INBOX_DB, JOBS_DB, OUTBOX_DB, journal, needs_programs, pid_of, rows, sent_counts, wait_ready
from test_e2e_faults import unix_bound
from test_e2e_jobs_db import request_text

SCALE = os.environ.get("GW_FAULT_TIME_SCALE", "0.01")
KILLS = int(os.environ.get("GW_FAULT_KILLS", "50"))
SEED = int(os.environ.get("GW_FAULT_SEED", str(int(time.time()))))
DAEMONS = ("gatewayd", "modemd", "inboxstore", "outboxstore")
SOCKETS = {"inboxstore": "/var/run/INBOXSQL_SMS", "outboxstore": "/var/run/SQL_SMS", "gatewayd": "/var/run/UNIXSOCKET"}


class Traffic:
    """Sends and receives in a thread of its own until stopped: a send-sms
    request on the command port, then a message from the network, over and
    over. Requests without an answer (gatewayd was down) are not counted as
    accepted."""

    def __init__(self, a, tag):
        self.a, self.tag = a, tag
        self.ep = a.udp()
        self.accepted, self.unanswered, self.refused, self.delivered = [], [], [], []
        self.errors = []
        self.stop_flag = threading.Event()
        self.thread = threading.Thread(target=self.run)
        self.thread.start()

    def send(self, k):
        number = "+4917%d%06d" % (self.tag, k)
        path = "/tmp/gwflt%05d-0-0-2" % k
        command = b"send-sms " + path.encode()
        self.a.write(path, request_text(number, "fault %d" % k))
        if self.ep.send(("127.0.0.1", 20205), b"%d" % len(command)) or \
                self.ep.send(("127.0.0.1", 20205), command):
            self.unanswered.append(number)
            return
        got = self.ep.recv(3)
        answer = got[0].decode("latin-1") if got else None
        if answer == "OK":
            self.accepted.append(number)
        elif answer is None:
            self.unanswered.append(number)
        else:
            self.refused.append((number, answer))

    def run(self):
        k = 0
        try:
            while not self.stop_flag.is_set():
                self.send(k)
                sender = "+4930%d%06d" % (self.tag, k)
                if self.a.modem("deliver", sender=sender, text="incoming %d" % k).get("ok"):
                    self.delivered.append(sender)
                k += 1
                time.sleep(0.05)
        except BaseException as e:      # reported by the test thread
            self.errors.append(repr(e))

    def stop(self):
        self.stop_flag.set()
        self.thread.join(120)
        assert not self.thread.is_alive() and not self.errors, self.errors


def up(a, daemon, old):
    pid = pid_of(a, daemon)
    if pid in (None, old):
        return False
    sock = SOCKETS.get(daemon)
    return not sock or unix_bound(a, sock)


def kill_and_restart(a, daemon):
    """gatewayd restarts its driver; the board's watchdog (run every minute
    of program time) the others. Without a watchdog in the board the test
    starts the daemon as it would; with one, starting it here too could make
    two."""
    old = pid_of(a, daemon)
    a.run("kill -9 %d" % old, check=True)
    a.wait_for(lambda: old not in [int(p) for p in a.run("pidof %s" % daemon).stdout.split()], what="%s gone" % daemon)
    if daemon != "modemd" and not a.exists("/bin/watchdog"):
        a.run("/bin/%s </dev/null >>/var/log/%s.out 2>&1 &" % (daemon, daemon), check=True)
    a.wait_for(lambda: up(a, daemon, old), timeout=30, what="%s again" % daemon)


def settled(fn, quiet=20.0, timeout=240.0):
    """fn() once it has not changed for quiet seconds."""
    deadline = time.monotonic() + timeout
    last, since = None, time.monotonic()
    while time.monotonic() < deadline:
        value = fn()
        if value != last:
            last, since = value, time.monotonic()
        elif time.monotonic() - since > quiet:
            break
        time.sleep(0.5)
    return last


def integrity(a, db):
    r = a.run(["/usr/bin/sqlite3", db, "PRAGMA integrity_check"], check=True)
    return r.stdout.strip()


@pytest.mark.parametrize("daemon", DAEMONS)
def test_sigkill_at_random_moments_during_mixed_traffic(appliance_factory, appliance_rootfs, daemon):
    needs_programs(appliance_rootfs)
    seed = SEED + DAEMONS.index(daemon)
    rng = random.Random(seed)
    a = appliance_factory(time_scale=SCALE, watchdog=True)
    wait_ready(a)
    a.modem("journal_clear")
    traffic = Traffic(a, DAEMONS.index(daemon) + 1)
    try:
        for _ in range(KILLS):
            time.sleep(rng.uniform(0.05, 0.6))
            kill_and_restart(a, daemon)
    finally:
        traffic.stop()
    note = "seed %d, %s killed %d times" % (seed, daemon, KILLS)

    # The appliance settles: the queue empties, the journal and the inbox
    # stop growing.
    wait_ready(a, timeout=120)
    entries = settled(lambda: len(journal(a))) and journal(a)
    counts = sent_counts(entries)
    missing = [n for n in traffic.accepted if counts[n] == 0]
    assert not missing, "%s: %d accepted never sent: %s" % (note, len(missing), missing[:5])
    twice = {n: c for n, c in counts.items() if c > 1}
    # Beyond one send each: at most one extra send per driver death in total,
    # the message in flight when the driver died (gatewayd kills its driver
    # whenever it starts). The bound is on the total, not per message: a
    # message handed out again may be in flight at the next death too.
    allowed = KILLS if daemon in ("modemd", "gatewayd") else 0
    assert sum(c - 1 for c in twice.values()) <= allowed, (note, twice)
    known = set(traffic.accepted) | set(traffic.unanswered) | {n for n, _ in traffic.refused}
    assert set(counts) <= known, note

    stored = settled(lambda: len(rows(a, INBOX_DB, "select rowid from inbox"))) and \
        collections.Counter(n.decode() for (n,) in rows(a, INBOX_DB, "select number from inbox"))
    lost = sorted(set(traffic.delivered) - set(stored))
    assert set(stored) <= set(traffic.delivered), note
    assert all(c == 1 for c in stored.values()), (note, {n: c for n, c in stored.items() if c > 1})
    # Every message the network delivered is stored once, and the driver
    # logged it as received ("recvlog", written once the message is spooled
    # for gatewayd). gatewayd stops a driver it finds running when it starts
    # with SIGTERM, and the driver ends only once what it has read from the
    # line is spooled and logged, so the gatewayd case loses nothing. Only a
    # driver killed with SIGKILL (the modemd case) loses the messages it had
    # read from the line and not yet spooled (those bytes have left the
    # line), and one killed between spooling a message and logging it leaves
    # it stored but not logged: each count at most the number of kills. A
    # message the driver logged is never lost.
    logged = a.run("grep -h 'recvlog: \\[RECV FROM\\]' /var/log/system.log", check=True).stdout
    received_by_driver = set(re.findall(r"\[RECV FROM\] : (\+\d+) ", logged))
    unlogged = sorted(set(stored) - received_by_driver)
    if daemon == "modemd":
        assert len(lost) <= KILLS, (note, lost)
        assert len(unlogged) <= KILLS, (note, unlogged)
    else:
        assert not lost, (note, lost)
        assert not unlogged, (note, unlogged[:5])
    assert not set(lost) & received_by_driver, (note, sorted(set(lost) & received_by_driver))

    # Every message that went out has its outbox row, once.
    texts = settled(lambda: len(rows(a, OUTBOX_DB, "select rowid from outbox"))) and \
        collections.Counter(t for (t,) in rows(a, OUTBOX_DB, "select sms_to from outbox"))
    for n in counts:
        assert texts[n.encode()] == 1, (note, n, texts[n.encode()])

    for db in (INBOX_DB, OUTBOX_DB, JOBS_DB):
        assert integrity(a, db) == "ok", (note, db)
    assert a.read("/var/run/unfinished_jobs") == ""
