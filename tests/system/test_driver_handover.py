"""The driver's hand-over to gatewayd and its job list in a whole emulated
appliance. Messages received while gatewayd is down, or while it has stopped
reading and is then killed with their reports unread in its socket, reach the
inbox once each and in the order they came, after gatewayd is back (it kills
and restarts its driver when it starts, so the reports survive in the
driver's spool). A flood of job notices leaves a short list, and a restarted
driver sends at once.
"""

import pytest

from test_e2e import INBOX_DB, board, gwctl, journal, pid_of, rows, wait_ready  # noqa: F401


def deliver(a, senders, tag):
    for k, s in enumerate(senders):
        assert a.modem("deliver", sender=s, text="%s %d" % (tag, k))["ok"]


def received(a, count):
    return a.wait_for(lambda: (lambda log: log.count("[RECV FROM]") >= count and log)(a.log("modem0_recv.log")),
                      timeout=30, what="%d messages in the receive log" % count)


def start_gatewayd(a, old):
    a.run("/bin/gatewayd </dev/null >>/var/log/gatewayd.out 2>&1 &", check=True)
    a.wait_for(lambda: pid_of(a, "gatewayd") not in (None, old), what="gatewayd again")


def inbox(a):
    return [(n, t) for (n, t) in rows(a, INBOX_DB, "select number, sms_txt from inbox order by rowid")]


@pytest.mark.parametrize("how", ["down", "killed_unread"])
def test_reports_reach_the_inbox_once_and_in_order_after_gatewayd_is_back(board, how):
    a = board
    first = ["+4930700%02d" % k for k in range(3)]
    deliver(a, first, "before")
    a.wait_for(lambda: len(inbox(a)) == 3, timeout=30, what="three rows")
    gw = pid_of(a, "gatewayd")
    driver = pid_of(a, "modemd")
    if how == "down":
        a.run("kill -9 %d" % gw, check=True)
        a.wait_for(lambda: pid_of(a, "gatewayd") is None, what="gatewayd gone")
    else:
        a.run("kill -STOP %d" % gw, check=True)     # alive, reading nothing
    held = ["+4930710%02d" % k for k in range(6)]
    deliver(a, held, "meanwhile")
    received(a, 9)
    assert pid_of(a, "modemd") == driver
    if how == "killed_unread":
        # SIGKILL ends a stopped process as it is; a SIGCONT after it finds
        # the process gone whenever it has been reaped already.
        a.run("kill -9 %d" % gw, check=True)
        a.wait_for(lambda: pid_of(a, "gatewayd") is None, what="gatewayd gone")
    assert len(inbox(a)) == 3
    start_gatewayd(a, gw)
    # The new gatewayd kills the driver and starts another, which sends the
    # six from its spool.
    a.wait_for(lambda: pid_of(a, "modemd") not in (None, driver), timeout=30, what="a new driver")
    a.wait_for(lambda: len(inbox(a)) >= 9, timeout=60, what="nine rows")
    after = ["+4930720%02d" % k for k in range(2)]
    deliver(a, after, "after")
    a.wait_for(lambda: len(inbox(a)) >= 11, timeout=60, what="eleven rows")
    expected = [(s.encode(), b"before %d" % k) for k, s in enumerate(first)] + \
        [(s.encode(), b"meanwhile %d" % k) for k, s in enumerate(held)] + \
        [(s.encode(), b"after %d" % k) for k, s in enumerate(after)]
    assert inbox(a) == expected
    # The driver lets go of its spooled copies once it sees gatewayd has read
    # them, which may be a moment after gatewayd handed them on.
    a.wait_for(lambda: a.read_bytes("/var/run/modemd_reports0") == b"", what="the driver's report spool emptied")


FLOOD = r"""
import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
for k in range(int(sys.argv[1])):
    s.sendto(b"/tmp/F%05d-0-2" % (k % 100000), ("127.0.0.1", 40403))
"""


def test_a_flood_of_job_notices_leaves_the_driver_small_and_a_restart_sends_at_once(board):
    a = board
    driver = pid_of(a, "modemd")
    # The list never holds more than the driver's bound of 256 jobs (the
    # sanitizer build's allocator keeps freed memory, so the driver's size
    # says nothing here; the unit tests count the queue itself).
    a.run(["/usr/bin/python3", "-c", FLOOD, "20000"], check=True, timeout=120)
    lines = a.read("/var/run/unfinished_jobs").splitlines()
    assert len(lines) <= 256 and len(lines) == len(set(lines))
    # Killed with its list full: the new driver leaves out every job whose
    # file is gone and a message sent now goes out.
    a.run("kill -9 %d" % driver, check=True)
    a.wait_for(lambda: pid_of(a, "modemd") not in (None, driver), timeout=30, what="a new driver")
    a.wait_for(lambda: a.read("/var/run/unfinished_jobs") == "", timeout=30, what="the list emptied")
    wait_ready(a)
    assert b"handed to the driver" in gwctl(a, "send", "-n", "+4917012345", "after the flood").stdout
    a.wait_for(lambda: [e["destination"] for e in journal(a)] == ["+4917012345"], timeout=60,
               what="the message on the network")
    a.wait_for(lambda: a.read("/var/run/unfinished_jobs") == "", timeout=30, what="the job ended")
    assert [e["destination"] for e in journal(a)] == ["+4917012345"]


def test_messages_on_the_line_while_no_driver_runs_are_received_by_the_next(board):
    a = board
    gw, driver = pid_of(a, "gatewayd"), pid_of(a, "modemd")
    # gatewayd held, so that no new driver starts before the messages come.
    a.run("kill -STOP %d; kill -9 %d" % (gw, driver), check=True)
    a.wait_for(lambda: "Z" in a.run("cat /proc/%d/stat" % driver).stdout.split(") ")[-1][:1] or
               pid_of(a, "modemd") is None, what="the driver gone")
    senders = ["+4930730%02d" % k for k in range(3)]
    for k, s in enumerate(senders):
        assert a.modem("deliver", sender=s, text="unread %d" % k)["delivered"]
    a.run("kill -CONT %d" % gw, check=True)
    a.wait_for(lambda: len(inbox(a)) >= 3, timeout=60, what="three rows")
    assert inbox(a) == [(s.encode(), b"unread %d" % k) for k, s in enumerate(senders)]
