"""The client emulator/gwctl as a person uses it: what it prints, its exit
status, and what reached the network, the logs and the stores because of it.

Sending: what the appliance would drop without a word (a number with letters,
a name or group that does not exist, an empty text, a character the encoding
cannot carry) or the network would refuse (an ASCII part longer than a
message in the GSM alphabet) is refused before anything is sent; a number the network
refuses is reported from the driver's fail log with the modem's answer.
Listings: one date form, modems counted from 1, labelled figures; the stores'
and gatewayd's own forms behind --raw. Saving keeps the address book across a
restart of the board.
"""

import re

import pytest

from test_e2e import board, gwctl, job_stats, journal, needs_programs, wait_journal, wait_ready  # noqa: F401

DATE = r"\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}"


def text_of(r):
    return r.stdout.decode("utf-8"), r.stderr.decode("utf-8")


# ---------------------------------------------------------------- refusals

REFUSED = [
    (["-n", "abc"], "hi", "refused: 'abc' is not a telephone number"),
    (["-N", "Nobody"], "hi", "refused: no entry named 'Nobody' in the address book"),
    (["-g", "Nogroup"], "hi", "refused: no group named 'Nogroup'"),
    (["-n", "+4917012345678"], "", "refused: the text is empty"),
    (["-n", "+4917012345678"], "Café über naïve",
     "refused: encoding 0 (ASCII) cannot carry 'ï' (U+00EF); use -e 2 (Unicode) or -e 1"),
    (["-n", "+4917012345678", "-e", "1"], "snow \u2603", "refused: encoding 1 (Extended ASCII) cannot carry '\u2603'"),
    (["-n", "+4917012345678", "-N", "Ann", "-g", "Nogroup"], "hi", "refused: no group named 'Nogroup'"),
    (["-n", "+4917012345678"], "{}" * 80, "refused: part 1 of the text takes 320 places of the 160 of a message"),
]


def test_send_refuses_what_would_be_dropped_and_sends_nothing(board):
    a = board
    assert gwctl(a, "book", "add", "Ann", "+4917011111").stdout.strip() == b"SUCCESS"
    before = job_stats(a)
    for options, text, refusal in REFUSED:
        r = gwctl(a, "send", *options, text, check=False)
        out, err = text_of(r)
        assert r.returncode == 1 and out == "", (options, out, err)
        lines = err.splitlines()
        assert any(line.startswith("gwctl: " + refusal) for line in lines), (options, err)
        assert lines[-1].startswith("gwctl: nothing sent"), err
    # Nothing was handed to gatewayd, nothing reached the network.
    assert job_stats(a) == before
    assert journal(a) == []


def test_send_reports_the_number_the_network_refuses(board):
    a = board
    good, bad = "+4917012345678", "123456789012345678901234567890"
    r = gwctl(a, "send", "-n", good, "-n", bad, "two numbers", check=False)
    out, err = text_of(r)
    assert r.returncode == 1, (out, err)
    lines = out.splitlines()
    assert lines[0].startswith("sent: /tmp/gwctl") and lines[0].endswith("handed to the driver (2 recipients)")
    assert sorted(lines[1:3]) == sorted([
        "  sent to %s" % good,
        "  refused: %s: the network answered +CMS ERROR: 1 (unassigned number)" % bad])
    assert lines[3:] == ["1 of 2 recipients sent, 1 refused"]
    # The driver tried three times and logged the failure; the network
    # journal shows each refusal.
    assert a.read_bytes("/var/log/modem0_fail.log").endswith(
        b" [FAILED TO] : %s : [MSG] : two numbers\n" % bad.encode())
    entries = journal(a)
    assert [(e["destination"], e["status"], e["error"]) for e in entries if e["destination"] == bad] == \
        [(bad, "rejected", 1)] * 3
    assert [e["status"] for e in entries if e["destination"] == good] == ["sent"]

    r = gwctl(a, "send", "-n", good, "one number")
    assert text_of(r)[0].splitlines()[1:] == ["  sent to %s" % good, "1 of 1 recipient sent"]


# Every printable ISO-8859-1 character, in two texts of one message each.
LATIN1 = ["".join(map(chr, range(0x20, 0x7F))), "".join(map(chr, range(0xA0, 0x100)))]


@pytest.mark.parametrize("encoding", [0, 1])
def test_characters_reported_as_lost_are_those_that_arrive_changed(board, encoding):
    """gwctl's verdict on each character against what the network received
    through the driver's character tables and the modem."""
    a = board
    reported, arrived = set(), []
    for k, text in enumerate(LATIN1):
        r = gwctl(a, "send", "-n", "+4917012345678", "-e", str(encoding), text, check=False)
        found = {chr(int(code, 16)) for code in re.findall(r"\(U\+([0-9A-F]{4})\)", text_of(r)[1])}
        assert r.returncode == (1 if found else 0), text_of(r)
        if found:      # refused before sending: send it anyway
            gwctl(a, "send", "--force", "-n", "+4917012345678", "-e", str(encoding), text)
        reported |= found
        (entry,) = wait_journal(a, k + 1)[k:]
        assert (entry["status"], entry["header"]) == ("sent", "")
        arrived.append(entry["text"])
    assert [len(t) for t in arrived] == [len(t) for t in LATIN1]
    changed = {sent for sent, got in zip("".join(LATIN1), "".join(arrived)) if sent != got}
    assert changed == reported
    if encoding == 0:
        assert "ï" in changed and "`" in changed and "é" not in changed and "{" not in changed
    else:
        assert changed == set()


# ---------------------------------------------------------------- jobs

@pytest.fixture
def slower_board(appliance_factory, appliance_rootfs):
    """A ready appliance at time scale 0.1, where a recipient takes about half
    a second: the test stops a job halfway without racing the driver."""
    needs_programs(appliance_rootfs)
    a = appliance_factory(time_scale=0.1)
    wait_ready(a, timeout=120)
    a.modem("journal_clear")
    return a


def test_jobs_shows_the_driver_job_with_its_progress_beside_the_queue(slower_board):
    a = slower_board
    numbers = ["+4917100000%02d" % k for k in range(30)]
    args = []
    for n in numbers:
        args += ["-n", n]
    assert b"handed to the driver" in gwctl(a, "send", "--no-wait", *args, "thirty of them").stdout
    wait_journal(a, 2)
    # Without its SIM the driver stops between two recipients and keeps the
    # job open, its progress written.
    a.modem("set_sim", state="absent")
    a.wait_log("modem0_live.log", "+WIND: 0", timeout=20)
    assert b"queued" in gwctl(a, "send", "--no-wait", "-n", "+491710000099", "-p", "3", "after it").stdout

    def listing():
        out = gwctl(a, "jobs").stdout.decode()
        m = re.search(r"^driver \(modem 1\): job \S+, working on it: (\d+) of 30 recipients done, (\d+) left, "
                      r"ASCII: 'thirty of them'$", out, re.M)
        sent = len([e for e in journal(a) if e["status"] == "sent"])
        return m and int(m.group(1)) == sent and int(m.group(2)) == 30 - sent and out
    out = a.wait_for(listing, timeout=30, what="the driver's job with as many done as the network received")
    queue = out.splitlines()[-2:]
    assert queue[0] == "1 queued job (in hand-out order)"
    assert re.fullmatch(r"  priority 3 \(high\), modem 1, since %s, from admin, ASCII, numbers \+491710000099: "
                        r"'after it'" % DATE, queue[1]), queue
    assert "NUMBER:" not in out

    a.modem("set_sim", state="ready")
    a.wait_for(lambda: len({e["destination"] for e in journal(a) if e["status"] == "sent"}) == 31,
               timeout=120, what="every number reached")
    a.wait_for(lambda: gwctl(a, "jobs").stdout.decode() ==
               "driver (modem 1): no job\n0 queued jobs (in hand-out order)\n", timeout=30, what="no job left")


# ---------------------------------------------------------------- listings

def test_listings_use_one_date_form_modems_from_one_and_labels(board):
    a = board
    assert gwctl(a, "book", "add", "Cleo", "+4917033333").stdout.strip() == b"SUCCESS"
    assert gwctl(a, "group", "add", "Crew", "Cleo", "+4917033333").stdout.strip() == b"SUCCESS"
    gwctl(a, "send", "-n", "+4917044444", "out")
    a.modem("deliver", sender="+4917099999999", text="in")
    a.wait_for(lambda: "1 message" in gwctl(a, "inbox").stdout.decode(), timeout=30, what="inbox row")

    inbox = gwctl(a, "inbox").stdout.decode().splitlines()
    assert inbox[0] == "inbox of modem 1: 1 message"
    assert re.fullmatch(r"%s from \+4917099999999 \[ASCII, new\]: in" % DATE, inbox[1]), inbox
    outbox = gwctl(a, "outbox").stdout.decode().splitlines()
    assert re.fullmatch(r"%s admin to \+4917044444 \[ASCII, sent here\]: out" % DATE, outbox[1]), outbox
    net = gwctl(a, "journal").stdout.decode().splitlines()
    assert re.fullmatch(r"  %s to \+4917044444 sent \[gsm7\]: out" % DATE, net[1]), net
    fetched = gwctl(a, "recvmsg").stdout.decode().splitlines()
    assert fetched[0].startswith("1 new message fetched (now marked fetched); answered by ")
    assert re.fullmatch(r"  message 1: %s from \+4917099999999 \[ASCII\]: in" % DATE, fetched[1]), fetched
    assert gwctl(a, "recvmsg").stdout.decode().startswith("no new messages")

    assert gwctl(a, "group", "list").stdout == b"Crew                 1 member\n1 group\n"
    assert gwctl(a, "group", "list", "--raw").stdout == b"Crew\nMAX_ELEMENTS=1\n"

    status = gwctl(a, "status").stdout.decode()
    assert "modem 0" not in status and "(modem 1 available)" in status
    assert re.search(r"^SIM +Enabled$", status, re.M) and re.search(r"^signal +\d+ of 31", status, re.M)
    stats = gwctl(a, "stats").stdout.decode().splitlines()
    # Every line names what its figures are; no bare list of numbers.
    for line in stats:
        assert re.match(r"^(\S[^:]*:|\s{20,}signal )", line), line
        assert not re.search(r"(\b\d+\b\s+){3}", line.split(":", 1)[-1]) or "statistics 1 to 4" in line, line
    assert any(re.fullmatch(r"jobs to the driver: +%d" % job_stats(a)[5], line) for line in stats), stats
    assert any(re.match(r"modem 1: +1 message part sent", line) for line in stats), stats
    assert "inbox:                   modem 1: 1 message" in stats and "outbox:                  1 message" in stats
    for raw in (gwctl(a, "--raw", "stats").stdout.decode(), gwctl(a, "--raw", "jobs").stdout.decode()):
        assert "modem 1" not in raw


# ---------------------------------------------------------------- saving

def test_save_keeps_the_address_book_and_groups_across_a_restart(board):
    a = board
    assert gwctl(a, "book", "add", "Dana", "+4917055555", "desk").stdout.strip() == b"SUCCESS"
    assert gwctl(a, "group", "add", "Desk", "Dana", "+4917055555").stdout.strip() == b"SUCCESS"
    out = gwctl(a, "save").stdout.decode()
    assert "survive a restart" in out
    assert ["save"] in a.board_log()
    assert gwctl(a, "book", "add", "Eve", "+4917066666").stdout.strip() == b"SUCCESS"   # after the save

    a.reboot()
    # As after any start: the board is up before gatewayd answers.
    gwctl(a, "wait-ready", "--timeout", "120")
    book = gwctl(a, "book", "list").stdout.decode().splitlines()
    assert [line.split() for line in book] == [["Dana", "+4917055555", "desk"], ["1", "entry"]]
    assert gwctl(a, "group", "list", "Desk").stdout.decode().splitlines() == \
        ["Dana                 +4917055555", "1 member"]
