"""The job database under readers, damage, a read-only file and a full /var,
in a whole emulated appliance. Requests go in as the form-post program sends
them (a request file in /tmp and "send-sms" on UDP 20205); what counts is
the answer each request got and what the simulated network received: every
request answered "OK" or "" reaches each of its numbers exactly once, and a
request that cannot be kept is answered with an error that says so.
"""

import subprocess
import time

from test_e2e import JOBS_DB, board, journal, job_stats, rows, sent_counts  # noqa: F401

SEP = b")|("


def request_text(number, text):
    item = number.encode() + b"^|^"
    body = text.encode()
    fields = [b"admin", b"0", b"%d" % len(body), body, b"NUMBER:%d:%s" % (len(item), item), b"NAME:0:",
              b"GROUP:0:"]
    return b"".join(f + SEP for f in fields)


class Sender:
    """Sends "send-sms" requests on the command port with their framing (the
    length as decimal text, then the request) and collects the answers."""

    def __init__(self, a):
        self.a = a
        self.ep = a.udp()
        self.count = 0

    def send(self, number, text, priority=2, api_id=None):
        self.count += 1
        if api_id is None:
            path = "/tmp/gwreq%05d-0-0-%d" % (self.count, priority)
            command = b"send-sms " + path.encode()
        else:
            path = "/tmp/gwapi%05d-%d-0-%d" % (self.count, api_id, priority)
            command = b"send-sms api " + path.encode()
        self.a.write(path, request_text(number, text))
        assert self.ep.send(("127.0.0.1", 20205), b"%d" % len(command)) is None
        assert self.ep.send(("127.0.0.1", 20205), command) is None
        got = self.ep.recv(10)
        assert got is not None, "no answer to %s" % command
        return got[0].decode("latin-1")


class Background:
    """A shell loop running inside the appliance until stopped."""

    def __init__(self, a, script):
        self.proc = subprocess.Popen(a.enter_command(["/bin/sh", "-c", script]), stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                     start_new_session=True)

    def stop(self):
        self.proc.terminate()
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


def settled_journal(a, count, quiet=15.0, timeout=300.0):
    """The journal once it holds count messages, or once it has not grown
    for quiet seconds (so that a loss shows as a count, not a time-out)."""
    deadline = time.monotonic() + timeout
    last, since = -1, time.monotonic()
    while True:
        entries = journal(a)
        if len(entries) >= count:
            return entries
        if len(entries) != last:
            last, since = len(entries), time.monotonic()
        if time.monotonic() - since > quiet or time.monotonic() > deadline:
            return entries
        time.sleep(0.2)


def summary(entries, targets):
    counts = sent_counts(entries)
    return "%d never sent, %d sent more than once" % (
        sum(1 for n in targets if counts[n] == 0), sum(1 for n in targets if counts[n] > 1))


# Readers of the job database as the appliance meets them: an administrator's
# sqlite3 polling the table, and a reader that keeps its read transaction
# open for a while (a page listing the queue, a backup copying it).
POLLERS = (
    "while :; do sqlite3 %s 'select count(*) from job_table' >/dev/null 2>&1; done" % JOBS_DB,
    "/usr/bin/python3 -c \"\n"
    "import sqlite3, time\n"
    "while True:\n"
    "    try:\n"
    "        c = sqlite3.connect('%s', timeout=0, isolation_level=None)\n"
    "        c.execute('begin')\n"
    "        c.execute('select * from job_table').fetchall()\n"
    "        time.sleep(0.02)\n"
    "        c.execute('commit')\n"
    "        c.close()\n"
    "    except sqlite3.Error:\n"
    "        pass\n"
    "    time.sleep(0.005)\n"
    "\"" % JOBS_DB,
)


def test_200_sends_while_readers_poll_the_job_database_go_out_once_each(board):
    a = board
    pollers = [Background(a, p) for p in POLLERS]
    sender = Sender(a)
    targets = ["+4917%07d" % (6100000 + k) for k in range(200)]
    try:
        answers = [sender.send(n, "polled %d" % k) for k, n in enumerate(targets)]
        # Handed to the driver ("") or stored in the queue ("OK"): nothing else.
        assert set(answers) <= {"", "OK"}, sorted(set(answers))
        assert "OK" in answers
        entries = settled_journal(a, len(targets))
        assert len(entries) == len(targets), summary(entries, targets)
        a.wait_for(lambda: rows(a, JOBS_DB, "select count(*) from job_table") == [(0,)], timeout=30,
                   what="the queue empty")
    finally:
        for p in pollers:
            p.stop()
    time.sleep(0.5)  # a second hand-out of a row would show by now
    entries = journal(a)
    assert sorted(sent_counts(entries).items()) == [(n, 1) for n in sorted(targets)], summary(entries, targets)
    assert len(entries) == len(targets)
    assert job_stats(a)[:4] == [0, 0, 0, 0]
