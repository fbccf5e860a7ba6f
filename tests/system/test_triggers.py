"""Triggers end to end: the stores are set up with emulator/gwctl as a user
would, trigger messages come in from the network through the modem
simulator, and the tests look at what peers see: the messages the simulated
network received (its journal), the address book and groups as gatewayd lists
them, the bytes of the trigger stores, the trigger statistics, the failure log,
the board tools that ran and the API status records.

Messages from one phone are processed in the order they arrive, so a test
that expects nothing of a message sends a later one whose effect it can wait
for, and then checks that the first left nothing behind.
"""

import os
import struct
import sys

import pytest

from test_e2e import board, gwctl, journal, sent_counts, wait_journal  # noqa: F401

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))),
                                "emulator"))
import gwwire  # noqa: E402

BROADCAST = "/var/config/trigger_broadcast"
CTRL = "/var/config/trigger_ctrl"
PRECONF = "/var/config/preconf_sms"
AUTH = "/var/config/authenticate_list"
ADMIN_PHONE = "+4911"


def deliver(a, sender, text, **fields):
    assert a.modem("deliver", sender=sender, text=text, **fields)["delivered"]


def trig_stat(a):
    return list(struct.unpack(">2I", a.read_bytes("/var/run/trig_stat")))


def book(a):
    lines = gwctl(a, "book", "list").stdout.decode("latin-1").splitlines()[:-1]
    return sorted(tuple(line.split()[:2]) for line in lines)


def members(a, group):
    r = gwctl(a, "group", "list", group, check=False)
    return sorted(line.split()[1] for line in r.stdout.decode("latin-1").splitlines()[:-1])


def groups(a):
    return sorted(line.split()[0] for line in gwctl(a, "group", "list").stdout.decode().splitlines()[:-1])


def setup_book(a, entries, group_members=()):
    for name, number in entries:
        assert gwctl(a, "book", "add", name, number).stdout.strip() == b"SUCCESS"
    for group, names in group_members:
        pairs = []
        for name in names:
            pairs += [name, dict(entries)[name]]
        assert gwctl(a, "group", "add", group, *pairs).stdout.strip() == b"SUCCESS"


def authorise(a, name, number):
    assert gwctl(a, "trigger", "add", "auth", name, number).stdout.strip() == b"SUCCESS"


def wait_trig_stat(a, expected, what):
    a.wait_for(lambda: trig_stat(a) == expected, timeout=30, what=what)


# ---------------------------------------------------------------- broadcasts

def test_broadcast_from_an_authorised_phone_reaches_every_member_once_sender_first(board):
    a = board
    setup_book(a, [("Ann", ADMIN_PHONE), ("Bob", "+4922"), ("Cy", "+4933"), ("Dan", "+4944")],
               [("friends", ["Bob", "Cy"]), ("team", ["Cy", "Dan"])])
    r = gwctl(a, "trigger", "add", "broadcast", "PARTY", "Party at 8", "-g", "friends", "-g", "team",
              "-p", "3", "-u", "Ann:" + ADMIN_PHONE)
    assert r.stdout.strip() == b"SUCCESS"
    assert gwwire.trigger_records(a.read_bytes(BROADCAST)) == [
        [b"enc=0", b"3", b"PARTY", b"Party at 8", b"friends]|[team]|[", b"YES", b"Ann]|[+4911]|["]]

    # A phone that is not authorised: the failure log, and nothing sent.
    deliver(a, "+4999", "PARTY")
    a.wait_log("modem0_fail.log", "Received Trigger from Unauthentic Number +4999", timeout=30)
    # Nor is one whose number is only the beginning of an authorised one.
    deliver(a, "+491", "PARTY")
    a.wait_log("modem0_fail.log", "Received Trigger from Unauthentic Number +491\n", timeout=30)
    deliver(a, ADMIN_PHONE, "PARTY")
    entries = wait_journal(a, 4)
    assert [e["destination"] for e in entries] == [ADMIN_PHONE, "+4922", "+4933", "+4944"]
    assert {e["text"] for e in entries} == {"Party at 8"}
    assert trig_stat(a) == [1, 0]
    # The outbox store keeps the row a moment after gatewayd handed it over.
    a.wait_for(lambda: "Party at 8" in gwctl(a, "outbox").stdout.decode("latin-1"), what="the broadcast in the outbox")
    assert len(journal(a)) == 4


def test_keyword_prefix_in_any_case_and_nothing_longer(board):
    a = board
    setup_book(a, [("Bob", "+4922"), ("Cy", "+4933")], [("friends", ["Bob", "Cy"])])
    assert gwctl(a, "trigger", "add", "broadcast", "PARTY", "hello", "-g", "friends").stdout.strip() == b"SUCCESS"
    for text in ("PARTYX", "party", "PAR", "pArTy:with arguments"):
        deliver(a, "+4999", text)
    wait_trig_stat(a, [3, 0], "three broadcasts classified")
    entries = wait_journal(a, 9)
    assert sent_counts(entries) == {"+4999": 3, "+4922": 3, "+4933": 3}
    # The inbox keeps every one of them, triggers included.
    # The inbox store keeps the rows a moment after gatewayd handed them over.
    inbox = a.wait_for(lambda: (lambda t: "inbox of modem 1: 4 messages" in t and t)(
        gwctl(a, "inbox").stdout.decode("latin-1")), what="four messages in the inbox")
    assert "PARTYX" in inbox


def test_unicode_keyword(board):
    a = board
    setup_book(a, [("Bob", "+4922")], [("friends", ["Bob"])])
    r = gwctl(a, "trigger", "add", "broadcast", "ВЕЧЕР", "Вечеринка", "-e", "2", "-g", "friends")
    assert r.stdout.strip() == b"SUCCESS"
    stored = gwwire.trigger_records(a.read_bytes(BROADCAST))[0]
    assert stored[:4] == [b"enc=2", b"2", "".join("%04x" % ord(c) for c in "ВЕЧЕР").encode(),
                          "".join("%04x" % ord(c) for c in "Вечеринка").encode()]
    deliver(a, "+4999", "ВЕЧ", coding="ucs2")      # a prefix, in UCS-2
    deliver(a, "+4999", "веч", coding="ucs2")      # other letters: not the same bytes
    deliver(a, "+4999", "ВЕЧЕР", coding="ucs2")
    wait_trig_stat(a, [2, 0], "two broadcasts classified")
    entries = wait_journal(a, 4)
    assert sent_counts(entries) == {"+4999": 2, "+4922": 2}
    assert {e["text"] for e in entries} == {"Вечеринка"}


def test_broadcast_to_empty_groups_from_no_phone_sends_nothing(board):
    a = board
    setup_book(a, [("Bob", "+4922")], [("friends", ["Bob"])])
    assert gwctl(a, "command", "add-sms groups nobody^|^").stdout.strip() == b"SUCCESS"
    assert gwctl(a, "trigger", "add", "broadcast", "QUIET", "x", "-g", "nobody").stdout.strip() == b"SUCCESS"
    assert gwctl(a, "trigger", "add", "broadcast", "LOUD", "y", "-g", "friends").stdout.strip() == b"SUCCESS"
    before = open_job_stats(a)
    deliver(a, "0171234", "QUIET")
    deliver(a, "0171234", "LOUD")   # a national number: not sent to itself either
    wait_trig_stat(a, [2, 0], "both broadcasts classified")
    entries = wait_journal(a, 1)
    assert [e["destination"] for e in entries] == ["+4922"]
    assert open_job_stats(a)[5] == before[5] + 1


def open_job_stats(a):
    return [int(v) for v in a.read("/var/run/job_stats_file").split("\n")]


# ---------------------------------------------------------------- action triggers

def test_addentry_without_argument_adds_the_sender(board):
    a = board
    authorise(a, "Ann", ADMIN_PHONE)
    deliver(a, ADMIN_PHONE, "ADDENTRY")
    a.wait_for(lambda: (ADMIN_PHONE, ADMIN_PHONE) in book(a), timeout=30, what="the sender's entry")
    deliver(a, ADMIN_PHONE, "ADDENTRY:Eve;+4955")
    a.wait_for(lambda: ("Eve", "+4955") in book(a), timeout=30, what="Eve's entry")
    assert trig_stat(a) == [0, 2]


def test_delentry_by_name_by_number_and_of_the_sender(board):
    a = board
    setup_book(a, [("Ann", ADMIN_PHONE), ("Bob", "+4922"), ("Bob2", "+4923"), ("Cy", "+4933")])
    assert gwctl(a, "command", "add-sms phone_book Bob^|^+4924^|^^|^").stdout.strip() == b"SUCCESS"
    authorise(a, "Ann", ADMIN_PHONE)
    assert gwctl(a, "trigger", "add", "broadcast", "VIP", "v", "-u", "Ann:" + ADMIN_PHONE).stdout.strip() == \
        b"SUCCESS"
    deliver(a, ADMIN_PHONE, "DELENTRY:Bob")
    a.wait_for(lambda: ("Bob", "+4922") not in book(a), timeout=30, what="every Bob deleted")
    assert ("Bob", "+4924") not in book(a)
    deliver(a, ADMIN_PHONE, "DELENTRY::+4933")
    a.wait_for(lambda: ("Cy", "+4933") not in book(a), timeout=30, what="Cy deleted by number")
    deliver(a, ADMIN_PHONE, "DELENTRY")
    a.wait_for(lambda: book(a) == [("Bob2", "+4923")], timeout=30, what="the sender's own entry deleted")
    # With its entry the sender left the authentication list and the trigger.
    assert a.read_bytes(AUTH) == b""
    assert gwwire.trigger_records(a.read_bytes(BROADCAST))[0][5:] == [b"NO", b"[null]]|["]


def test_addgroup_and_addpreconfsms(board):
    a = board
    authorise(a, "Ann", ADMIN_PHONE)
    deliver(a, ADMIN_PHONE, "ADDGROUP:Neighbourhood:Eve:+4955")
    a.wait_for(lambda: "Neighbourh" in groups(a), timeout=30, what="the group (ten characters)")
    assert members(a, "Neighbourh") == ["+4955"]
    deliver(a, ADMIN_PHONE, "ADDPRECONFSMS:See you at 8")
    a.wait_for(lambda: a.read_bytes(PRECONF) != b"", timeout=30, what="the pre-configured message")
    assert a.read_bytes(PRECONF) == gwwire.trigger_record(["enc=0", "See you at 8", "[null]]|["])
    listing = gwctl(a, "trigger", "list", "preconf").stdout.decode()
    assert "1. 'See you at 8' to no group" in listing


def test_action_triggers_from_a_phone_not_on_the_list_change_nothing(board):
    a = board
    setup_book(a, [("Ann", ADMIN_PHONE), ("Bob", "+4922")], [("friends", ["Bob"])])
    authorise(a, "Ann", ADMIN_PHONE)
    stores = [a.read_bytes(p) for p in (BROADCAST, CTRL, PRECONF, AUTH)]
    for text in ("ADDENTRY", "ADDENTRY:Mallory:+4900", "DELENTRY:Bob", "DELENTRY", "DELGROUP:friends",
                 "ADDPRECONFSMS:spam", "ADDGROUP:evil", "DELENTRY:Ann:" + ADMIN_PHONE,
                 "ADDENTRY:'; rm -rf /;'", "DELGROUP:friends^|^x]|[y", "ADDENTRY:" + "x" * 150):
        deliver(a, "+4999", text)
    deliver(a, "Operator", "DELENTRY:Bob")
    # Then one from the listed phone, to know the others were processed.
    deliver(a, ADMIN_PHONE, "ADDGROUP:Sentinel")
    a.wait_for(lambda: "Sentinel" in groups(a), timeout=30, what="the listed phone's group")
    assert book(a) == [("Ann", ADMIN_PHONE), ("Bob", "+4922")]
    assert groups(a) == ["Sentinel", "friends"]
    assert [a.read_bytes(p) for p in (BROADCAST, CTRL, PRECONF, AUTH)] == stores
    assert trig_stat(a) == [0, 1]


# ---------------------------------------------------------------- the clock

def date_lines(a):
    return [argv for argv in a.board_log() if argv and argv[0] == "date"]


def test_loop_back_message_sets_the_date_once(board):
    a = board
    authorise(a, "Ann", ADMIN_PHONE)
    deliver(a, ADMIN_PHONE, "TIMESETTINGS_LOOP_BACK_MSG", time="26/12/21,00:30:15+04")
    a.wait_for(lambda: date_lines(a), timeout=30, what="the date tool")
    assert date_lines(a) == [["date", "122100302026.15"]]
    deliver(a, ADMIN_PHONE, "TIMESETTINGS_LOOP_BACK_MSG", time="27/01/02,10:00:00+00")
    deliver(a, ADMIN_PHONE, "ADDGROUP:After")
    a.wait_for(lambda: "After" in groups(a), timeout=30, what="a later message processed")
    assert date_lines(a) == [["date", "122100302026.15"]]


# ---------------------------------------------------------------- the API

def status_codes(a, first, count):
    data = a.read_bytes("/var/config/api_stat.st")
    return [struct.unpack(">H", data[4 + k * 72 + 4:4 + k * 72 + 6])[0] >> 6 for k in range(count)]


def test_api_broadcast_and_action_report_their_status_codes(board):
    a = board
    setup_book(a, [("Bob", "+4922")], [("friends", ["Bob"])])
    assert gwctl(a, "trigger", "add", "broadcast", "PARTY", "Party at 8", "-g", "friends").stdout.strip() == \
        b"SUCCESS"
    assert gwctl(a, "trigger", "edit", "action", "ADDGROUP", "ADDGROUP", "--authenticate", "NO").stdout.strip() == \
        b"SUCCESS"
    requests = [("api2 ", "PARTY", 2), ("api2 ", "ADDGROUP:Club", 611), ("api3 ", "ADDGROUP:Club", 0),
                ("api3 ", "PARTY", 610)]
    first = 70
    a.write("/var/config/api_stat.st",
            struct.pack(">I", 0) + b"".join(struct.pack(">I", first + k) + b"\0" * 68 for k in range(len(requests))))
    ep = a.udp()
    for k, (form, text, _) in enumerate(requests):
        name = "/tmp/%s" % gwwire.request_file_name("apitrig", first + k, 0, 2)
        a.write(name, b"client)|(0)|(%d)|(%s)|(" % (len(text), text.encode()))
        assert gwwire.ask(ep, "send-sms " + form + name) == b"OK"
        assert not a.exists(name)
    assert status_codes(a, first, len(requests)) == [code for _, _, code in requests]
    entries = wait_journal(a, 1)
    assert [e["destination"] for e in entries] == ["+4922"]   # not to the API's "sender"
    assert "Club" in groups(a)
    sms_stats = struct.unpack(">6I", a.read_bytes("/var/config/sms_stats_file"))
    assert sms_stats[4:] == (1, 2)


# ---------------------------------------------------------------- gwctl

def test_gwctl_lists_edits_and_deletes_the_stores(board):
    a = board
    assert gwctl(a, "trigger", "add", "broadcast", "ONE", "first", "-g", "g1").stdout.strip() == b"SUCCESS"
    assert gwctl(a, "trigger", "add", "broadcast", "TWO", "second").stdout.strip() == b"SUCCESS"
    r = gwctl(a, "trigger", "add", "broadcast", "one", "again", check=False)
    assert r.returncode == 1 and r.stdout.strip() == b"ERROR:Broadcast Trigger Already Exists."
    assert gwctl(a, "trigger", "edit", "broadcast", "2", "THREE", "third", "-p", "1").stdout.strip() == b"SUCCESS"
    listing = gwctl(a, "trigger", "list", "broadcast").stdout.decode()
    assert "1. ONE (priority 2): 'first' to g1; any sender" in listing
    assert "2. THREE (priority 1): 'third' to no group; any sender" in listing
    assert gwctl(a, "trigger", "delete", "broadcast", "1").stdout.strip() == b"SUCCESS"
    assert [f[2] for f in gwwire.trigger_records(a.read_bytes(BROADCAST))] == [b"THREE"]
    assert gwctl(a, "trigger", "edit", "action", "Delete a Group", "DROP").stdout.strip() == b"SUCCESS"
    assert "DELGROUP       keyword DROP, listed senders only" in gwctl(a, "trigger", "list", "action").stdout.decode()
    authorise(a, "Ann", ADMIN_PHONE)
    assert gwctl(a, "trigger", "delete", "auth", "Ann", ADMIN_PHONE).stdout.strip() == b"SUCCESS"
    r = gwctl(a, "trigger", "delete", "auth", "Ann", ADMIN_PHONE, check=False)
    assert r.returncode == 1
    assert a.read_bytes(AUTH) == b""
