"""Restarts and faults on the roads of a message, in a whole emulated
appliance: a driver killed in the middle of a job, gatewayd killed with jobs
queued, a store restarted during traffic, the SIM gone for a while, a modem
that hangs until it is reset. Each test lists the outcomes that are
acceptable: a message that was on its way when the fault struck may reach the
network twice, nothing may be lost.
"""

import collections

from test_e2e import (INBOX_DB, JOBS_DB, OUTBOX_DB, board, gwctl, job_stats, journal, numbers, pid_of,  # noqa: F401
                      restart_daemon, rows, sent_counts, wait_journal, wait_ready)


def send_to(a, recipients, text, *options):
    args = list(options)
    for n in recipients:
        args += ["-n", n]
    return gwctl(a, "send", *args, text).stdout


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
    entries = wait_journal(a, 5)
    dest = [e["destination"] for e in entries]
    at_most_one_twice(collections.Counter(dest), running + ["+4917400000001", "+4917400000002", "+4917400000003"])
    queued = [d for d in dest if d.startswith("+49174000000")]
    assert queued == ["+4917400000002", "+4917400000001", "+4917400000003"]
    a.wait_for(lambda: rows(a, JOBS_DB, "select count(*) from job_table") == [(0,)], what="queue empty")
    assert job_stats(a)[:4] == [0, 0, 0, 0]

    book = gwctl(a, "book", "list").stdout.decode()
    assert "Erin" in book and "Fred" not in book
