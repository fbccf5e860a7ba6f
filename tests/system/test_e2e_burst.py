"""A burst of incoming messages while a long job is sent: 200 messages come
in while the driver works through 500 recipients. It runs at a smaller time
scale than the other system tests (GW_BURST_TIME_SCALE, 0.01 unless told) so
that the whole road stays quick. Nothing may be lost in either direction,
and nothing sent twice.
"""

import os
import struct
import threading

import pytest

from test_e2e import INBOX_DB, gwctl, journal, needs_programs, rows, sent_counts, wait_ready

SCALE = os.environ.get("GW_BURST_TIME_SCALE", "0.01")
RECIPIENTS = 500
INCOMING = 200


@pytest.fixture
def quick_board(appliance_factory, appliance_rootfs):
    needs_programs(appliance_rootfs)
    a = appliance_factory(time_scale=SCALE)
    wait_ready(a)
    a.modem("journal_clear")
    return a


def test_200_incoming_while_a_500_recipient_job_runs(quick_board):
    a = quick_board
    targets = ["+4917%07d" % (8000000 + k) for k in range(RECIPIENTS)]
    # 500 numbers do not fit one request file (5,300 bytes are read), so the
    # job names the whole address book.
    book = "".join("R%07d,%s\n" % (k, n) for k, n in enumerate(targets))
    imported = a.run(["/usr/bin/python3", "/emulator/gwctl", "book", "import"], input=book, timeout=300)
    assert imported.stdout.strip() == "%d entries added" % RECIPIENTS, imported.stderr
    assert b"handed to the driver" in gwctl(a, "send", "--no-wait", "--all", "to everybody in the book").stdout

    senders = ["+4930%06d" % k for k in range(INCOMING)]
    failures = []

    def burst():
        try:
            a.wait_for(lambda: len(journal(a)) >= 20, timeout=60, what="the job under way")
            for k, sender in enumerate(senders):
                if not a.modem("deliver", sender=sender, text="burst %d" % k).get("ok"):
                    failures.append(sender)
        except BaseException as e:      # reported by the test thread below
            failures.append(repr(e))

    t = threading.Thread(target=burst)
    t.start()
    t.join(120)
    assert not t.is_alive() and not failures, failures

    a.wait_for(lambda: len(journal(a)) >= RECIPIENTS, timeout=300, what="all 500 sent")
    a.wait_for(lambda: rows(a, INBOX_DB, "select count(*) from inbox") == [(INCOMING,)], timeout=120,
               what="all 200 in the inbox")
    entries = journal(a)
    assert sorted(sent_counts(entries).items()) == [(n, 1) for n in sorted(targets)]
    assert {e["text"] for e in entries} == {"to everybody in the book"}
    stored = rows(a, INBOX_DB, "select number, sms_txt, status from inbox")
    assert sorted(stored) == sorted((s.encode(), b"burst %d" % k, b"0") for k, s in enumerate(senders))
    # The store writes the count file after the rows.
    a.wait_for(lambda: struct.unpack(">i", a.read_bytes("/var/run/inbox_count")[:4])[0] == INCOMING,
               what="the inbox count at %d" % INCOMING)
    # The network has a message before the driver has read the modem's
    # confirmation and logged it: wait for the last line.
    sent_log = a.wait_for(lambda: (lambda t: t.count("[SENT TO]") >= RECIPIENTS and t)(a.log("modem0_sent.log")),
                          timeout=60, what="%d lines in the sent log" % RECIPIENTS)
    assert sent_log.count("[SENT TO]") == RECIPIENTS
