"""The job database under readers, damage, a read-only file and a full /var,
in a whole emulated appliance. Requests go in as the form-post program sends
them (a request file in /tmp and "send-sms" on UDP 20205); what counts is
the answer each request got and what the simulated network received: every
request answered "OK" or "" reaches each of its numbers exactly once, and a
request that cannot be kept is answered with an error that says so.
"""

import subprocess
import time

from test_e2e import JOBS_DB, board, journal, job_stats, pid_of, rows, sent_counts, wait_ready  # noqa: F401
from test_e2e_faults import unix_bound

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


def restart_gatewayd(a, ready=True):
    """gatewayd killed and started again as the watchdog starts it, until it
    listens on its ports (its Unix socket is bound last, after UDP 20205: a
    request sent before would be lost); with ready, until its new driver
    has the modem ready."""
    old = pid_of(a, "gatewayd")
    a.run("kill -9 %d" % old, check=True)
    a.wait_for(lambda: pid_of(a, "gatewayd") != old, what="old gatewayd gone")
    a.run("/bin/gatewayd </dev/null >>/var/log/gatewayd.out 2>&1 &", check=True)
    a.wait_for(lambda: pid_of(a, "gatewayd") not in (None, old), what="gatewayd again")
    a.wait_for(lambda: unix_bound(a, "/var/run/UNIXSOCKET"), timeout=60, what="gatewayd listening")
    if ready:
        wait_ready(a)


def sim_absent(a):
    """Keeps the driver busy with its first job: the SIM is gone."""
    a.modem("set_sim", state="absent")
    a.wait_log("modem0_live.log", "+WIND: 0", timeout=20)


def aside_files(a):
    return sorted(n for n in a.run("ls /var/Jobs", check=True).stdout.split() if ".corrupt-" in n)


def test_damaged_job_database_at_start_up_is_moved_aside_and_the_queue_goes_on(board):
    a = board
    a.write(JOBS_DB, b"J" * 4096)
    restart_gatewayd(a)
    moved = a.wait_for(lambda: aside_files(a), what="the damaged file moved aside")
    assert len(moved) == 1 and moved[0].startswith("PendingJobs.db.corrupt-20")
    assert a.read_bytes("/var/Jobs/" + moved[0]) == b"J" * 4096
    a.wait_log("system.log", "PendingJobs.db is damaged")
    assert "moved to /var/Jobs/" + moved[0] in a.log("system.log")
    # A fresh queue: requests are stored and sent.
    sender = Sender(a)
    sim_absent(a)
    targets = ["+4917%07d" % (6200000 + k) for k in range(5)]
    answers = [sender.send(n, "after the damage %d" % k) for k, n in enumerate(targets)]
    assert answers == ["", "OK", "OK", "OK", "OK"]
    assert len(rows(a, JOBS_DB, "select * from job_table")) == 4
    a.modem("set_sim", state="ready")
    entries = settled_journal(a, len(targets))
    assert sorted(sent_counts(entries).items()) == [(n, 1) for n in targets], summary(entries, targets)


def test_job_database_damaged_while_running_is_replaced_and_takes_the_next_jobs(board):
    a = board
    sender = Sender(a)
    sim_absent(a)
    assert sender.send("+4917062100000", "holds the driver") == ""
    # Something overwrites the file in place under the running server.
    a.write(JOBS_DB, b"\x5a" * 8192)
    targets = ["+4917%07d" % (6210001 + k) for k in range(6)]
    answers = [sender.send(n, "after %d" % k) for k, n in enumerate(targets)]
    assert answers == ["OK"] * 6
    moved = a.wait_for(lambda: aside_files(a), what="the damaged file moved aside")
    assert len(moved) == 1
    a.wait_log("system.log", "PendingJobs.db is damaged")
    # The requests kept meanwhile go into the fresh file just after it is made.
    a.wait_for(lambda: len(rows(a, JOBS_DB, "select * from job_table")) == 6, what="six rows in the fresh queue")
    a.modem("set_sim", state="ready")
    everybody = ["+4917062100000"] + targets
    entries = settled_journal(a, len(everybody))
    assert sorted(sent_counts(entries).items()) == [(n, 1) for n in sorted(everybody)], summary(entries, everybody)


def test_read_only_job_database_serves_its_jobs_once_and_keeps_new_requests(board):
    a = board
    sender = Sender(a)
    sim_absent(a)
    assert sender.send("+4917063000000", "holds the driver") == ""
    before = ["+4917%07d" % (6300001 + k) for k in range(3)]
    assert [sender.send(n, "stored %d" % k) for k, n in enumerate(before)] == ["OK"] * 3
    # The file becomes read-only (a read-only mount over it) and gatewayd is
    # started again on it; the driver keeps its job across the restart.
    a.run("mount --bind %s %s && mount -o remount,ro,bind %s" % (JOBS_DB, JOBS_DB, JOBS_DB), check=True)
    try:
        restart_gatewayd(a, ready=False)
        a.wait_log("system.log", "PendingJobs.db is read-only")
        kept = ["+4917%07d" % (6300101 + k) for k in range(20)]
        answers = [sender.send(n, "kept %d" % k) for k, n in enumerate(kept)]
        # The new server's first request may go straight to its new driver.
        assert set(answers) <= {"", "OK"} and answers.count("OK") >= 19, answers
        a.modem("set_sim", state="ready")
        everybody = ["+4917063000000"] + before + kept
        entries = settled_journal(a, len(everybody))
        assert sorted(sent_counts(entries).items()) == [(n, 1) for n in sorted(everybody)], \
            summary(entries, everybody)
        # The served rows could not be deleted: they stay in the file, and
        # are remembered so that they are not handed out again.
        assert len(rows(a, JOBS_DB, "select * from job_table")) == 3
        assert len(a.read("/var/Jobs/served_jobs").split()) == 3
    finally:
        a.run("umount -l %s" % JOBS_DB, check=True)
    # Writable again: the remembered rows are deleted at the next retry.
    a.wait_for(lambda: rows(a, JOBS_DB, "select count(*) from job_table") == [(0,)], what="served rows deleted")
    a.wait_for(lambda: not a.exists("/var/Jobs/served_jobs"), what="served list gone")
    time.sleep(0.5)
    assert len(journal(a)) == len(everybody)


def test_full_var_refuses_sends_with_a_clear_answer_and_recovers_by_itself(board):
    a = board
    sender = Sender(a)
    refused = "ERROR: No room left on the appliance to prepare the message; try again later"
    queue_refused = "ERROR: The job queue cannot store the request now; try again later"
    a.fill_var()
    # The driver is idle: the request cannot even be prepared.
    idle = ["+4917%07d" % (6600000 + k) for k in range(5)]
    assert [sender.send(n, "full %d" % k) for k, n in enumerate(idle)] == [refused] * 5
    a.run("rm -f /var/fill", check=True)
    assert sender.send("+4917066000100", "room again") == ""
    a.wait_log("system.log", "requests are taken again; 5 were refused")

    # The driver is busy: the queue cannot store or keep a row.
    sim_absent(a)
    assert sender.send("+4917066000101", "holds the driver") in ("", "OK")
    a.fill_var()
    busy = ["+4917%07d" % (6600200 + k) for k in range(10)]
    answers = [sender.send(n, "full busy %d" % k) for k, n in enumerate(busy)]
    assert set(answers) <= {"OK", queue_refused}, answers
    assert queue_refused in answers
    a.run("rm -f /var/fill", check=True)
    accepted = [n for n, r in zip(busy, answers) if r == "OK"]
    later = ["+4917066000300", "+4917066000301"]
    assert [sender.send(n, "after") for n in later] == ["OK", "OK"]
    a.modem("set_sim", state="ready")
    everybody = ["+4917066000100", "+4917066000101"] + accepted + later
    entries = settled_journal(a, len(everybody))
    # Every accepted request once; nothing refused ever reaches the network.
    assert sorted(sent_counts(entries).items()) == [(n, 1) for n in sorted(everybody)], summary(entries, everybody)
    a.wait_log("system.log", "were refused while nothing could store them")
