"""Receiving messages in an emulated appliance, from the modem simulator's
network to gatewayd: messages passed straight to the line ("+CMT:") in each
coding, messages the modem stored and announced ("+CMTI:") inside a send
result, the unread-message sweep of stored messages, and a block without
service-centre address. The first tests run the driver under the stand-in
gatewayd of test_modemd.py and assert the exact "SMSG" datagrams; the last
runs the real gatewayd and inboxstore and asserts the inbox rows.
"""

import os

import pytest

from test_modemd import GATEWAYD, commands, reports, send_job, wait_ready
from test_stores import INBOX_DB, rows

JOB_PORT = ("127.0.0.1", 40403)
STAMP = "24/05/01,12:34:56+08"


@pytest.fixture
def board(rootfs_factory, appliance_factory):
    a = appliance_factory(rootfs=rootfs_factory(programs={"gatewayd": GATEWAYD}))
    wait_ready(a)
    return a


def smsg(sender, text, encoding, stamp=STAMP):
    date, time = stamp.split(",")
    time = time.split("+")[0].split("-")[0]
    fields = [sender.encode(), date.encode(), time.encode(), text, str(encoding).encode()]
    return b"SMSG^|^" + b"".join(f + b"^|^" for f in fields)


def received(a):
    return [r for r in reports(a) if r.startswith(b"SMSG^|^")]


def wait_received(a, count, timeout=30):
    return a.wait_for(lambda: len(received(a)) >= count and received(a), timeout=timeout,
                      what="%d received-message reports" % count)


def resets(a):
    return a.log("modem0_live.log").count("[SEND] : Modem Reset successful")


def commands_since(a, mark):
    """The driver's commands after the index mark of commands(a)."""
    return commands(a)[mark:]


def sweep_after(a, mark):
    """The commands of the first complete unread-message sweep after mark,
    from its listing to its re-arming of direct delivery, or None."""
    lines = commands_since(a, mark)
    if 'AT+CMGL="REC UNREAD"' not in lines:
        return None
    sweep = lines[lines.index('AT+CMGL="REC UNREAD"'):]
    if "AT+CNMI=2,2,0,0,0" not in sweep:
        return None
    return sweep[:sweep.index("AT+CNMI=2,2,0,0,0") + 1]


def wait_sweep(a, mark, timeout=60):
    return a.wait_for(lambda: sweep_after(a, mark), timeout=timeout, what="an unread-message sweep")


def test_messages_straight_to_the_line_in_each_coding(board):
    a = board
    cases = [
        # coding, text delivered, bytes reported, encoding digit
        (0, "Gr\u00fc\u00dfe \u00a35", "Gr\u00fc\u00dfe \u00a35".encode("latin-1"), 0),
        (4, "Data \u00e9", b"Data \xe9", 1),
        (8, "H\u00e9llo", b"004800E9006C006C006F", 2),
    ]
    for i, (coding, text, _, _) in enumerate(cases):
        stamp = "24/05/0%d,12:34:56%s" % (i + 1, "-08" if i == 1 else "+08")
        r = a.modem("deliver", sender="+491701234%d" % i, text=text, coding=coding, route="line", time=stamp)
        assert r["ok"], r
    got = wait_received(a, 3)
    assert got == [smsg("+491701234%d" % i, c[2], c[3],
                        "24/05/0%d,12:34:56%s" % (i + 1, "-08" if i == 1 else "+08"))
                   for i, c in enumerate(cases)]
    # Straight to the line: nothing was read from the store.
    assert not any(c.startswith("AT+CMGR") for c in commands(a))
    recv = a.wait_for(lambda: a.log("modem0_recv.log").count("[RECV FROM]") >= 3 and a.log("modem0_recv.log"),
                      timeout=10, what="receive log")
    assert "[RECV FROM] : +4917012342 : [MSG] : 004800E9006C006C006F\n" in recv
    assert "[RECV FROM] : +4917012340 : [MSG] : Gr" in recv


def test_sweep_reads_three_stored_messages_then_empties_the_store(board):
    a = board
    texts = ["first stored", "second stored", "third stored"]
    for i, text in enumerate(texts):
        r = a.modem("deliver", sender="+4917055500%d" % i, text=text, coding=0, route="storage",
                    announce=False, time=STAMP)
        assert r["ok"], r
    assert a.modem("status")["status"]["stored"] == 3
    assert received(a) == []
    mark = len(commands(a))
    ep = a.udp()
    assert ep.send(JOB_PORT, b"cmd reset_modem") is None
    got = wait_received(a, 3, timeout=60)
    assert got == [smsg("+4917055500%d" % i, t.encode(), 0) for i, t in enumerate(texts)]
    sweep = wait_sweep(a, mark)
    assert sweep == ['AT+CMGL="REC UNREAD"', "AT+CMGR=1", "AT+CMGD=1", "AT+CMGR=2", "AT+CMGD=2",
                     "AT+CMGR=3", "AT+CMGD=3", "AT+CMGD=1,4", "AT+CNMI=2,2,0,0,0"]
    # The reset that ran the sweep.
    lines = commands_since(a, mark)
    assert "AT+CFUN=0" in lines[:lines.index('AT+CMGL="REC UNREAD"')]
    assert a.modem("status")["status"]["stored"] == 0


def test_message_announced_in_a_send_result_is_read_and_deleted(board):
    a = board
    # The announcement comes with the prompt (where the driver does not look
    # for it) and again with the send result (where it does): two stored
    # messages, of which the second is read at once.
    r = a.modem("fault", name="unsolicited", kind="cmti", count=2, match="AT+CMGS",
                sender="+4917066600", text="stored meanwhile", coding=0, time=STAMP)
    assert r["ok"], r
    mark = len(commands(a))
    send_job(a, "/tmp/job021-21-2", 0, b"going out", ["+4917011111"])
    got = wait_received(a, 1)
    assert got == [smsg("+4917066600", b"stored meanwhile", 0)]
    # The driver reports the message, then deletes it.
    lines = a.wait_for(lambda: (lambda l: "AT+CMGD=2" in l and l)(commands_since(a, mark)),
                       what="the message read deleted")
    assert lines[lines.index("AT+CMGS=+4917011111") + 1:][:2] == ["AT+CMGR=2", "AT+CMGD=2"]
    assert "AT+CMGR=1" not in lines
    assert a.modem("status")["status"]["stored"] == 1

    # The next sweep takes the other one.
    ep = a.udp()
    assert ep.send(JOB_PORT, b"cmd reset_modem") is None
    got = wait_received(a, 2, timeout=60)
    assert got[1] == got[0]
    assert wait_sweep(a, mark) == ['AT+CMGL="REC UNREAD"', "AT+CMGR=1", "AT+CMGD=1", "AT+CMGD=1,4",
                                   "AT+CNMI=2,2,0,0,0"]
    assert a.modem("status")["status"]["stored"] == 0


@pytest.mark.parametrize("form", ["omitted", "empty"])
def test_block_without_service_centre_is_dropped_and_resets_the_modem(board, form):
    a = board
    before = resets(a)
    mark = len(commands(a))
    assert a.modem("fault", name="no_sca", form=form)["ok"]
    assert a.modem("deliver", sender="+4917077700", text="no centre", coding=0, route="line",
                   time=STAMP)["ok"]
    a.wait_for(lambda: resets(a) > before, timeout=60, what="modem reset")
    wait_sweep(a, mark)  # the reset is over
    lines = commands_since(a, mark)
    assert "AT+CFUN=0" in lines[:lines.index("ATE0")]
    assert received(a) == []
    # The line works as before: the next message is reported.
    assert a.modem("deliver", sender="+4917077701", text="with centre", coding=0, route="line",
                   time=STAMP)["ok"]
    assert wait_received(a, 1, timeout=60) == [smsg("+4917077701", b"with centre", 0)]


# ---------------------------------------------------------------------------
# Under the real gatewayd, into the inbox

@pytest.fixture
def full_board(appliance, appliance_rootfs):
    for program in ("gatewayd", "inboxstore"):
        if not os.path.exists(os.path.join(appliance_rootfs, "bin", program)):
            pytest.skip("%s is not built" % program)
    a = appliance
    a.wait_log("modem0_live.log", "[SEND] : Modem Reset successful", timeout=30)
    a.wait_log("modem0_live.log", "[RECV] : \r\n+CSQ: ", timeout=30)
    return a


def test_received_messages_reach_the_inbox(full_board):
    a = full_board
    cases = [("+4917088800", "Hello inbox", 0, "Hello inbox", 0, "line"),
             ("+4917088801", "octets", 4, "octets", 1, "line"),
             ("+4917088802", "Hi", 8, "00480069", 2, "line"),
             ("+4917088803", "kept a while", 0, "kept a while", 0, "storage")]
    query = "select * from inbox where number like '+49170888%' order by rowid"

    def inbox(count):
        return a.wait_for(lambda: a.exists(INBOX_DB) and len(rows(a, INBOX_DB, query)) >= count and
                          rows(a, INBOX_DB, query), timeout=90, what="%d inbox rows" % count)

    for sender, text, coding, _, _, route in cases:
        if route == "storage":
            inbox(3)
        assert a.modem("deliver", sender=sender, text=text, coding=coding, route=route, time=STAMP,
                       announce=False)["ok"]
    # The stored one waits for a sweep.
    ep = a.udp()
    assert ep.send(JOB_PORT, b"cmd reset_modem") is None
    got = inbox(4)
    assert got == [(1, sender, "24/05/01", "12:34:56", stored, "0", enc)
                   for sender, _, _, stored, enc, _ in cases]
