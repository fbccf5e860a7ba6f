"""Hand-overs from gatewayd to a peer that is away, in a whole emulated
appliance: the outbox store stopped while messages are sent, the inbox store
stopped while messages come in, the driver's job port with no driver behind
it. What was handed over meanwhile is kept and reaches the peer once, in
order, when it is back; the network gets every message exactly once.
"""

from test_e2e import (INBOX_DB, OUTBOX_DB, board, journal, rows, sent_counts, wait_ready)  # noqa: F401
from test_e2e_jobs_db import Sender, settled_journal, summary


def stop_daemon(a, name):
    a.run("killall -TERM %s; while pidof %s >/dev/null; do sleep 0.05; done" % (name, name), check=True, timeout=30)


def start_daemon(a, name):
    a.run("/bin/%s </dev/null >>/var/log/%s.out 2>&1 &" % (name, name), check=True)


def test_records_for_a_stopped_outbox_store_are_stored_once_it_is_back(board):
    a = board
    sender = Sender(a)
    stop_daemon(a, "outboxstore")
    targets = ["+4917%07d" % (6400000 + k) for k in range(12)]
    answers = [sender.send(n, "outbox %d" % k) for k, n in enumerate(targets)]
    assert set(answers) <= {"", "OK"}
    entries = settled_journal(a, len(targets))
    assert sorted(sent_counts(entries).items()) == [(n, 1) for n in targets], summary(entries, targets)
    a.wait_log("system.log", "outbox store does not take records now")
    start_daemon(a, "outboxstore")
    got = a.wait_for(lambda: (lambda r: len(r) >= len(targets) and r)(
        rows(a, OUTBOX_DB, "select sms_txt from outbox")), timeout=30, what="12 outbox rows")
    assert sorted(t for (t,) in got) == sorted(b"outbox %d" % k for k in range(len(targets)))
    a.wait_log("system.log", "outbox store takes records again")
    assert not a.exists("/var/run/gatewayd_outbox_spool")


def test_messages_for_a_stopped_inbox_store_are_stored_once_it_is_back(board):
    a = board
    stop_daemon(a, "inboxstore")
    senders = ["+4930%06d" % (6500000 + k) for k in range(20)]
    for k, s in enumerate(senders):
        assert a.modem("deliver", sender=s, text="while away %d" % k).get("ok")
    a.wait_log("system.log", "inbox store does not take messages now", timeout=30)
    a.wait_for(lambda: a.exists("/var/run/gatewayd_inbox_spool"), what="the kept messages spooled")
    start_daemon(a, "inboxstore")
    got = a.wait_for(lambda: (lambda r: len(r) >= len(senders) and r)(
        rows(a, INBOX_DB, "select number, sms_txt from inbox")), timeout=60, what="20 inbox rows")
    assert sorted(got) == sorted((s.encode(), b"while away %d" % k) for k, s in enumerate(senders))
    # The spool keeps its head (20 bytes and gatewayd's 12-byte count of the
    # driver's reports) and no request.
    a.wait_for(lambda: len(a.read_bytes("/var/run/gatewayd_inbox_spool")) == 32, what="the spool emptied")


def test_job_notice_for_a_driver_that_is_away_is_kept_until_it_is_back(board):
    a = board
    ep = a.udp()

    def ask(text):
        data = text.encode()
        assert ep.send(("127.0.0.1", 20205), b"%d" % len(data)) is None
        assert ep.send(("127.0.0.1", 20205), data) is None
        got = ep.recv(10)
        assert got is not None
        return got[0]

    # The driver is taken away as the dial-out bridge takes it (dial-out of
    # modem 1 allowed): no driver listens on the job port and gatewayd does
    # not start one.
    a.write("/var/config/admin_dialout_auth", "auth0=enable\n")
    assert ask("DialoutRequest /dev/ttyS0") == b""
    a.wait_for(lambda: not a.run("pidof modemd").stdout.strip(), what="modemd gone")
    sender = Sender(a)
    targets = ["+4917066000001", "+4917066000002", "+4917066000003"]
    answers = [sender.send(n, "while the driver is away") for n in targets]
    assert answers == ["", "OK", "OK"]
    a.wait_log("system.log", "driver does not take job notices now")
    assert a.exists("/var/run/gatewayd_driver_spool")
    assert journal(a) == []
    assert ask("DialoutRelease /dev/ttyS0") == b""
    wait_ready(a)
    entries = settled_journal(a, len(targets))
    assert sorted(sent_counts(entries).items()) == [(n, 1) for n in targets], summary(entries, targets)
    assert [e["destination"] for e in entries] == targets
    assert not a.exists("/var/run/gatewayd_driver_spool")


def test_job_notice_the_driver_never_read_goes_to_the_next_driver(board):
    a = board
    pid = a.daemon_pids("modemd")[0]
    # The notice reaches the driver's socket, but the driver never reads it:
    # it is stopped, then killed.
    a.run("kill -STOP %d" % pid, check=True)
    sender = Sender(a)
    assert sender.send("+4917067000001", "never read by the first driver") == ""
    a.run("kill -9 %d" % pid, check=True)
    a.wait_log("system.log", "the driver ended before it took 1 job notices")
    entries = settled_journal(a, 1)
    assert [(e["destination"], e["status"]) for e in entries] == [("+4917067000001", "sent")]
    # And the next request is served as usual, once.
    assert sender.send("+4917067000002", "after") in ("", "OK")
    entries = settled_journal(a, 2)
    assert sorted(sent_counts(entries).items()) == [("+4917067000001", 1), ("+4917067000002", 1)]
