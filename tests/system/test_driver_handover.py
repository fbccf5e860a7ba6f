"""The driver's hand-over to gatewayd in a whole emulated appliance: messages
received while gatewayd is down, or while it has stopped reading and is then
killed with their reports unread in its socket, reach the inbox once each and
in the order they came, after gatewayd is back (it kills and restarts its
driver when it starts, so the reports survive in the driver's spool).
"""

import pytest

from test_e2e import INBOX_DB, board, pid_of, rows  # noqa: F401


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
        a.run("kill -9 %d; kill -CONT %d" % (gw, gw), check=True)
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
    assert a.read_bytes("/var/run/modemd_reports0") == b""
