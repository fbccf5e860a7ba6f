"""Restarts and faults on the roads of a message, in a whole emulated
appliance: a driver killed in the middle of a job, gatewayd killed with jobs
queued, a store restarted during traffic, the SIM gone for a while, a modem
that hangs until it is reset. Each test lists the outcomes that are
acceptable: a message that was on its way when the fault struck may reach the
network twice, nothing may be lost.
"""

import collections
import struct

from test_e2e import (INBOX_DB, JOBS_DB, OUTBOX_DB, board, gwctl, job_stats, journal, numbers, pid_of,  # noqa: F401
                      restart_daemon, rows, sent_counts, wait_journal, wait_ready)


def send_to(a, recipients, text, *options):
    args = list(options)
    for n in recipients:
        args += ["-n", n]
    return gwctl(a, "send", "--no-wait", *args, text).stdout


def at_most_one_twice(counts, expected):
    """Every expected number reached, none else; one number (the one in
    flight when the fault struck) may have been reached twice."""
    assert set(counts) == set(expected), sorted(set(counts) ^ set(expected))
    twice = [n for n, c in counts.items() if c > 1]
    assert all(counts[n] <= 2 for n in twice) and len(twice) <= 1, counts


def test_driver_killed_in_the_middle_of_a_job_finishes_it_after_its_restart(board):
    a = board
    recipients = numbers(3000000, 10)
    first_pid = pid_of(a, "modemd")
    send_to(a, recipients, "ten of them")
    wait_journal(a, 4)
    a.run("kill -9 %d" % first_pid, check=True)
    assert len(journal(a)) < len(recipients), "the job ended before the driver was killed"
    # gatewayd starts a new driver, which takes the job up from its
    # unfinished-jobs and progress files.
    a.wait_for(lambda: pid_of(a, "modemd") not in (None, first_pid), timeout=20, what="a new modemd")
    a.wait_for(lambda: set(sent_counts(journal(a))) == set(recipients), timeout=60,
               what="all ten recipients on the network")
    at_most_one_twice(sent_counts(journal(a)), recipients)
    # The job is done: nothing left to take up after a further restart.
    a.wait_for(lambda: a.read("/var/run/unfinished_jobs").strip() == "", timeout=20, what="job finished")
    assert a.read("/var/run/ftell_pos_of_jobs_file").strip() == "0"


def sim_absent(a):
    a.modem("set_sim", state="absent")
    a.wait_log("modem0_live.log", "+WIND: 0", timeout=20)


def test_gatewayd_killed_with_jobs_queued_serves_them_after_its_restart(board):
    a = board
    # The address book: one entry saved through the handshake, one not.
    assert gwctl(a, "book", "add", "Erin", "+4917066666").stdout.strip() == b"SUCCESS"
    gwctl(a, "save")
    assert gwctl(a, "book", "add", "Fred", "+4917077777").stdout.strip() == b"SUCCESS"

    sim_absent(a)
    running = numbers(4000000, 2)
    assert b"handed to the driver" in send_to(a, running, "before the crash")
    assert b"queued" in send_to(a, ["+4917400000001"], "queued normal", "-p", "2")
    assert b"queued" in send_to(a, ["+4917400000002"], "queued high", "-p", "3")
    assert b"queued" in send_to(a, ["+4917400000003"], "queued low", "-p", "1")
    assert len(rows(a, JOBS_DB, "select * from job_table")) == 3

    old = pid_of(a, "gatewayd")
    a.run("kill -9 %d" % old, check=True)
    a.wait_for(lambda: pid_of(a, "gatewayd") is None, what="gatewayd gone")
    a.run("/bin/gatewayd </dev/null >>/var/log/gatewayd.out 2>&1 &", check=True)
    a.wait_for(lambda: pid_of(a, "gatewayd") not in (None, old), what="gatewayd again")
    a.modem("set_sim", state="ready")
    wait_ready(a)

    # The job the driver held comes back from its unfinished-jobs file; the
    # queue is served from the database, high before normal before low.
    # One of the five may go out twice: wait for every number, not for five
    # entries, and for the queue to be empty before looking.
    expected = running + ["+4917400000001", "+4917400000002", "+4917400000003"]
    a.wait_for(lambda: set(e["destination"] for e in journal(a)) >= set(expected), timeout=60,
               what="all five recipients on the network")
    a.wait_for(lambda: rows(a, JOBS_DB, "select count(*) from job_table") == [(0,)], what="queue empty")
    dest = [e["destination"] for e in journal(a)]
    at_most_one_twice(collections.Counter(dest), expected)
    queued = [d for d in dest if d.startswith("+49174000000")]
    assert queued == ["+4917400000002", "+4917400000001", "+4917400000003"]
    # The statistics file is rewritten just after a served row is deleted.
    a.wait_for(lambda: job_stats(a)[:4] == [0, 0, 0, 0], what="no queued jobs in the statistics")

    book = gwctl(a, "book", "list").stdout.decode()
    assert "Erin" in book and "Fred" not in book


def unix_bound(a, path):
    """Whether a socket is bound at path (the last field of /proc/net/unix)."""
    lines = a.run("cat /proc/net/unix", check=True).stdout.splitlines()
    return any(line.split()[-1:] == [path] for line in lines)


def test_outbox_store_restarted_while_jobs_are_sent(board):
    a = board
    texts = ["outbox %d" % k for k in range(8)]
    targets = numbers(5000000, len(texts))
    for number, text in zip(targets, texts):
        send_to(a, [number], text)
    wait_journal(a, 3)
    restart_daemon(a, "outboxstore")
    a.wait_for(lambda: unix_bound(a, "/var/run/SQL_SMS"), what="outbox store bound again")
    send_to(a, ["+4917500009999"], "after the restart")
    entries = wait_journal(a, len(texts) + 1)
    # The network got every message once, whatever the store did meanwhile.
    assert sorted(sent_counts(entries).items()) == sorted((n, 1) for n in targets + ["+4917500009999"])
    # Records handed over while no store listened are kept by gatewayd and
    # stored once it is back (test_e2e_handovers counts them); one waiting in
    # the old store's socket when it ended may be gone. None is stored twice,
    # the rows kept before the restart stay, and the next request is stored
    # as usual.
    got = a.wait_for(lambda: (lambda r: (b"after the restart",) in r and r)(
        rows(a, OUTBOX_DB, "select sms_txt from outbox")), what="row of the request after the restart")
    stored = [t for (t,) in got]
    assert len(stored) == len(set(stored))
    assert set(stored) <= {t.encode() for t in texts} | {b"after the restart"}
    # The count file follows the rows.
    a.wait_for(lambda: a.read("/var/run/outbox_count") == str(len(rows(a, OUTBOX_DB, "select * from outbox"))),
               what="the outbox count at the number of rows")


def test_inbox_store_restarted_while_messages_arrive(board):
    a = board
    senders = ["+49301%04d" % k for k in range(15)]

    def deliver(k):
        assert a.modem("deliver", sender=senders[k], text="incoming %d" % k)["delivered"]

    def stored():
        return [n for (n,) in rows(a, INBOX_DB, "select number from inbox")]

    for k in range(5):
        deliver(k)
    a.wait_for(lambda: len(stored()) == 5, timeout=30, what="five rows before the restart")
    a.run("killall -TERM inboxstore", check=True)
    for k in range(5, 10):          # arriving while the store is gone or starting
        deliver(k)
    a.run("while pidof inboxstore >/dev/null; do sleep 0.05; done; "
          "/bin/inboxstore </dev/null >>/var/log/inboxstore.out 2>&1 &", check=True, timeout=30)
    a.wait_for(lambda: unix_bound(a, "/var/run/INBOXSQL_SMS"), what="inbox store bound again")
    for k in range(10, 15):
        deliver(k)
    a.wait_for(lambda: all(s.encode() in stored() for s in senders[10:]), timeout=30,
               what="the rows after the restart")
    got = stored()
    assert len(got) == len(set(got))
    assert [s.encode() for s in senders[:5]] == got[:5]
    assert set(got) <= {s.encode() for s in senders}
    # The count file follows the rows.
    a.wait_for(lambda: struct.unpack(">i", a.read_bytes("/var/run/inbox_count")[:4])[0] == len(stored()),
               what="the inbox count at the number of rows")
    # Every message reached gatewayd: the receive log has all fifteen (the
    # logger may write a moment after the rows are stored).
    a.wait_for(lambda: (lambda recv: all("[RECV FROM] : %s : [MSG] : incoming %d\n" % (s, k) in recv
                                         for k, s in enumerate(senders)))(a.log("modem0_recv.log")),
               what="all fifteen in the receive log")


def test_sim_gone_for_a_while_sending_waits_and_nothing_is_lost(board):
    a = board
    targets = numbers(6000000, 8)
    send_to(a, targets, "through a SIM outage")
    wait_journal(a, 3)
    sim_absent(a)
    at_drop = len(journal(a))
    # A message for the appliance while its SIM is gone: the network holds it.
    held = a.modem("deliver", sender="+4930999", text="while you were out")
    assert held["queued"]
    gwctl(a, "status", check=False)     # some driver turns without a SIM
    assert len(journal(a)) <= at_drop + 1   # at most the message in flight
    assert not rows(a, INBOX_DB, "select * from inbox")
    a.modem("set_sim", state="ready")
    a.wait_for(lambda: set(sent_counts(journal(a))) == set(targets), timeout=60, what="all eight sent")
    at_most_one_twice(sent_counts(journal(a)), targets)
    a.wait_for(lambda: rows(a, INBOX_DB, "select number, sms_txt from inbox") ==
               [(b"+4930999", b"while you were out")], timeout=30, what="the held message in the inbox")


def test_modem_hanging_until_reset_is_reset_and_the_job_goes_on(board):
    a = board
    targets = numbers(7000000, 6)
    resets_before = a.log("modem0_live.log").count("Modem Reset successful")
    send_to(a, targets, "through a hang")
    wait_journal(a, 2)
    assert a.modem("fault", name="silence", until="reset_line")["ok"]
    a.wait_for(lambda: set(sent_counts(journal(a))) == set(targets), timeout=90, what="all six sent")
    at_most_one_twice(sent_counts(journal(a)), targets)
    # The driver gave up waiting, pulsed the reset line and set the modem up again.
    a.wait_for(lambda: a.log("modem0_live.log").count("Modem Reset successful") > resets_before,
               what="a reset in the live log")
    assert not a.modem("faults").get("faults")
