"""Outside input that must not steer the modem driver, tried on the whole
emulated appliance (gatewayd, the driver, the stores): job notices naming
files that gatewayd did not write, a signal-strength command that carries a
second command, an incoming 8-bit message holding a zero byte ahead of other
messages, and an incoming text holding the report's field separator. Each
test shows the attack doing nothing: the files stay, the line carries only
the driver's own commands, and every message reaches its inbox row whole.
"""

import struct

import gwwire
import pytest
from test_e2e import INBOX_DB, board, gwctl, journal, rows, wait_journal  # noqa: F401
from test_modemd import commands, job_file

JOB_PORT = ("127.0.0.1", 40403)
STAMP = "24/05/01,12:34:56+08"


def inbox_rows(a, count, like):
    query = ("select number, iDate, iTime, sms_txt, enc_type from inbox where number like ? "
             "order by rowid")
    return a.wait_for(lambda: a.exists(INBOX_DB) and len(rows(a, INBOX_DB, query, (like,))) >= count and
                      rows(a, INBOX_DB, query, (like,)), timeout=90, what="%d inbox rows" % count)


def test_job_port_takes_only_the_job_files_gatewayd_writes(board):
    a = board
    a.write("/etc/victim", "keep me\n")
    # A well-made job file, but not where gatewayd makes them; and a link of
    # gatewayd's name form pointing at it.
    crafted = job_file(0, b"crafted message", ["+4917099990"])
    a.write("/var/tmp/job-1-2", crafted)
    a.run("ln -s /var/tmp/job-1-2 /tmp/Lnk001-0-2", check=True)
    ep = a.udp()
    for notice in (b"/etc/victim", b"api /etc/victim", b"ISABROADCASTTRIGGER 0 /etc/victim",
                   b"/var/tmp/job-1-2", b"api /var/tmp/job-1-2-0-2", b"/tmp/../var/tmp/job-1-2",
                   b"/tmp/Lnk001-0-2", b"/var/config/signal_strength"):
        assert ep.send(JOB_PORT, notice) is None
    # A message through gatewayd comes after the notices: once it is on the
    # network, the driver has dealt with every one of them.
    gwctl(a, "send", "-n", "+4917099991", "a message of our own")
    entries = wait_journal(a, 1)
    assert [(e["destination"], e["text"]) for e in entries] == [("+4917099991", "a message of our own")]
    assert a.read("/etc/victim") == "keep me\n"
    assert a.read_bytes("/var/tmp/job-1-2") == crafted
    # The link was a job name that could not be opened as a file of its own:
    # only the link went.
    assert a.run("test -L /tmp/Lnk001-0-2").returncode != 0
    unfinished = a.read("/var/run/unfinished_jobs") if a.exists("/var/run/unfinished_jobs") else ""
    assert "victim" not in unfinished and "/var/tmp/job-1-2" not in unfinished
    assert not any(c.startswith("AT+CMGS=+4917099990") for c in commands(a))


def test_a_signal_strength_command_holding_a_second_command_goes_nowhere(board):
    a = board
    ep = a.udp()
    attack = b'AT+CSQ\rAT+CMGS="+4917012345"'
    assert gwwire.ask(ep, b"add-sms modem x " + attack + b" y 1", 10.0) == b"ERROR"
    # Straight to the driver's job port, past gatewayd.
    for command in (attack, b"AT+CSQ\nAT+CMGD=1,4", b"AT+CSQ\x1a", b"AT+CSQ\x1b"):
        assert ep.send(JOB_PORT, b"cmd sig_strength_cmd " + command) is None
    # Signal queries keep going out as they were (one per timer tick).
    mark = len(commands(a))
    a.wait_for(lambda: commands(a)[mark:].count("AT+CSQ") >= 2, timeout=60, what="two more signal queries")
    lines = commands(a)
    assert not any(c.startswith("AT+CMGS") or c.startswith("AT+CMGD=1,4") for c in lines)
    assert journal(a) == []
    # A command of printable characters is taken as before.
    assert gwwire.ask(ep, b"add-sms modem x AT+CSQ y 1", 10.0) == b"SUCCESS"


def test_a_zero_byte_in_an_incoming_message_hides_no_other_message(board):
    a = board
    # An 8-bit message whose data holds a zero byte, then five more at once.
    assert a.modem("deliver", sender="+4917066600", hex="6162006364", coding="8bit", route="line",
                   time=STAMP)["ok"]
    texts = ["message number %d after the zero" % k for k in range(1, 6)]
    for k, text in enumerate(texts, 1):
        assert a.modem("deliver", sender="+491706660%d" % k, text=text, coding=0, route="line", time=STAMP)["ok"]
    got = inbox_rows(a, 6, "+49170666%")
    # The zero byte ends the text of its own message, and nothing else.
    assert got == [(b"+4917066600", b"24/05/01", b"12:34:56", b"ab", 1)] + [
        (b"+491706660%d" % k, b"24/05/01", b"12:34:56", t.encode(), 0) for k, t in enumerate(texts, 1)]


def test_a_separator_inside_a_text_stays_text_in_the_inbox(board):
    a = board
    cases = [("+4917077700", "abc^|^2^|^zzz", "8bit", 1),
             ("+4917077701", "^|^", "gsm", 0),
             ("+4917077702", "x^|", "8bit", 1)]
    for sender, text, coding, _ in cases:
        assert a.modem("deliver", sender=sender, text=text, coding=coding, route="line", time=STAMP)["ok"]
    got = inbox_rows(a, len(cases), "+49170777%")
    assert got == [(s.encode(), b"24/05/01", b"12:34:56", t.encode(), enc) for s, t, _, enc in cases]
