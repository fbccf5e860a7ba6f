"""Outside input that must not steer the SMS server, tried on the emulated
appliance: clients of the command port that interleave or leave requests
half sent, dial-out requests for other devices or from a front end while
dial-out is off, balancer notices that nobody follows up, and names, groups
and settings values that hold the separators of the files they end up in.

The modem driver is the recording stand-in of test_gatewayd (its job port
and driver record), so that the server is the only one starting programs.
"""

import json
import struct
import time

import pytest
from test_gatewayd import (FORWARDER, GW, IDLE, STANDIN, ask, board, gateway_pid, job_paths,  # noqa: F401
                           received, record0, request_file, restart_gateway, starts, wait_dead)

BALANCER_NOTICES = ("127.0.0.1", 20207)

# Four clients at once, each on its own socket, each asking its own question
# twenty times; lengths and texts of the four go out interleaved, in an order
# that changes every round, and one more socket sends lengths that never get
# their text. Every client must get exactly its own twenty answers.
CLIENTS = r'''
import json, random, select, socket
random.seed(15)
gw = ("127.0.0.1", 20205)
asks = {
    b"get-sms trigger sms^|^": b"/var/config/trigger_broadcast",
    b"get-sms trigger ctrl_data^|^": b"/var/config/trigger_ctrl",
    b"get-sms trigger preconf_sms^|^": b"/var/config/preconf_sms",
    b"get-sms trigger auth-list^|^": b"/var/config/authenticate_list",
}
clients = []
for text in asks:
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("127.0.0.1", 0))
    clients.append((s, text))
stray = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
stray.bind(("127.0.0.1", 0))
got = {text.decode(): [] for text in asks}
ROUNDS = 20
for round_ in range(ROUNDS):
    sends = [(s, str(len(t)).encode()) for s, t in clients]
    random.shuffle(sends)
    if round_ % 4 == 0:
        sends.insert(random.randrange(len(sends) + 1), (stray, b"37"))
    texts = [(s, t) for s, t in clients]
    random.shuffle(texts)
    for s, data in sends + texts:
        s.sendto(data, gw)
    waiting = {s: t for s, t in clients}
    while waiting:
        ready, _, _ = select.select(list(waiting), [], [], 20)
        if not ready:
            break
        for s in ready:
            data = s.recv(4096)
            got[waiting.pop(s).decode()].append(data.decode(errors="replace"))
print(json.dumps({"got": got, "want": {t.decode(): a.decode() for t, a in asks.items()}, "rounds": ROUNDS}))
'''


# A length waits 30 s of program time for its text.
TEXT_WAIT = 30.0


def boot_board(rootfs_factory, appliance_factory, time_scale):
    rootfs = rootfs_factory(programs={"modemd": STANDIN, "confd": IDLE, "inboxstore": IDLE,
                                      "forwarder": FORWARDER, "watchdog": "#!/bin/sh\nexit 0\n"})
    a = appliance_factory(rootfs=rootfs, time_scale=time_scale)
    a.wait_for(lambda: starts(a), what="stand-in driver start")
    return a


@pytest.fixture
def real_time_board(rootfs_factory, appliance_factory):
    """The board of test_gatewayd at time scale 1: the wait of a length for
    its text is then 30 real seconds, far above any scheduling delay between
    a client's two sends, so that only the pairing decides the outcome."""
    return boot_board(rootfs_factory, appliance_factory, 1)


@pytest.fixture
def tenth_time_board(rootfs_factory, appliance_factory):
    """The same at time scale 0.1: the wait is 3 real seconds, and a driver
    command keeps the server busy for 0.2 s."""
    return boot_board(rootfs_factory, appliance_factory, 0.1)


def test_a_stray_length_does_not_break_another_clients_request(real_time_board):
    a = real_time_board
    stray = a.udp()
    client = a.udp()
    # A length datagram whose text never comes, then requests of another
    # client: each is answered, and answered right.
    assert stray.send(GW, b"22") is None
    for _ in range(20):
        assert ask(client, "get-sms total-entries trigger^|^ctrl_data^|^") == b"5"
        assert ask(client, "get-sms trigger sms^|^") == b"/var/config/trigger_broadcast"
    assert stray.recv(0.2) is None


def test_a_length_left_alone_expires_for_its_sender(tenth_time_board):
    a = tenth_time_board
    client = a.udp()
    other = a.udp()
    # A length without its text: after the wait for the text has passed,
    # the sender's next datagram is a new length.
    assert client.send(GW, b"5") is None
    assert ask(other, "get-sms trigger sms^|^") == b"/var/config/trigger_broadcast"
    time.sleep(TEXT_WAIT * a.time_scale + 0.5)
    assert client.recv(0.1) is None  # nothing is answered for a lone length
    assert ask(client, "get-sms trigger preconf_sms^|^") == b"/var/config/preconf_sms"


# Client A's length, then twenty requests of client B that each keep the
# server busy for 2 s of program time (a driver command waits that long
# before it is sent), then A's text, sent right after its length. A's text
# is read 40 s after its length, longer than a length waits, yet it arrived
# at once: the request is still A's.
SLOW_NEIGHBOUR = r'''
import json, socket
gw = ("127.0.0.1", 20205)
a = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); a.bind(("127.0.0.1", 0))
b = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); b.bind(("127.0.0.1", 0))
ask_a, ask_b = b"get-sms trigger auth-list^|^", b"sms-modem-reset 2"
a.sendto(str(len(ask_a)).encode(), gw)
for _ in range(20):
    b.sendto(str(len(ask_b)).encode(), gw)
    b.sendto(ask_b, gw)
a.sendto(ask_a, gw)
a.settimeout(30); b.settimeout(30)
out = {"a": [a.recv(4096).decode()], "b": [b.recv(4096).decode() for _ in range(20)]}
print(json.dumps(out))
'''


def test_a_long_command_in_between_does_not_expire_another_clients_request(tenth_time_board):
    a = tenth_time_board
    r = a.run(["/usr/bin/python3", "-c", SLOW_NEIGHBOUR], timeout=60)
    assert r.returncode == 0, r.stderr
    assert json.loads(r.stdout) == {"a": ["/var/config/authenticate_list"], "b": ["SUCCESS"] * 20}


def test_four_clients_at_once_each_get_their_own_replies(real_time_board):
    a = real_time_board
    r = a.run(["/usr/bin/python3", "-c", CLIENTS], timeout=120)
    assert r.returncode == 0, r.stderr
    out = json.loads(r.stdout)
    for text, replies in out["got"].items():
        assert replies == [out["want"][text]] * out["rounds"], text


# ---------------------------------------------------------------- balancer notices

def test_a_notice_from_another_port_than_the_balancers_is_ignored(board):
    a = board
    balancer = a.udp("127.0.0.1:20208")
    stranger = a.udp()
    assert stranger.send(BALANCER_NOTICES, b"LB_OK") is None
    assert ask(stranger, "get-sms trigger sms^|^") == b"/var/config/trigger_broadcast"  # served after it
    assert balancer.recv(0.3) is None and stranger.recv(0.1) is None
    # The driver is not held for a balancer: the request goes to it at once.
    path = request_file(a, "lbA-0-0-2", "direct", "5551000")
    assert ask(stranger, "send-sms " + path) == b""
    a.wait_for(lambda: len(job_paths(a)) == 1, what="job notice")


def test_nojobs_to_a_balancer_that_then_stops_does_not_stop_sending(board):
    a = board
    balancer = a.udp("127.0.0.1:20208")
    client = a.udp()
    assert balancer.send(BALANCER_NOTICES, b"LB_OK") is None
    assert balancer.recv(10)[0] == b"NOJOBS\0"
    balancer.close()
    # The next request waits in the queue for the balancer, which never asks
    # again; after the hold time the idle local driver gets it.
    path = request_file(a, "lbB-0-0-2", "held", "5552000")
    assert ask(client, "send-sms " + path) == b"OK"
    a.wait_for(lambda: len(job_paths(a)) == 1, timeout=30, what="job handed to the driver after the hold")
    job = a.read_bytes(job_paths(a)[0].rstrip(b"\0").decode())
    assert job == struct.pack(">iii", 1, 0, 4) + b"held" + b"5552000".ljust(50, b"\0")


# ---------------------------------------------------------------- dial-out

def children(a):
    """Host-independent view of the server's children: their pids inside."""
    pid = gateway_pid(a)
    r = a.run("cat /proc/%d/task/%d/children" % (pid, pid), check=True)
    return sorted(int(p) for p in r.stdout.split())


def enable_dialout(a, state="enable"):
    a.write("/var/config/admin_dialout_auth", "auth0=%s\n" % state)


def test_dialout_requests_while_dialout_is_disabled_are_refused(board):
    a = board
    ep = a.udp()
    driver = starts(a)[0]["pid"]
    assert a.read("/var/config/admin_dialout_auth") == "auth0=disable\n"  # as the factory sets it
    assert ask(ep, "DialoutRequest  /dev/ttyS0 ") == b"ERROR"
    assert record0(a) == ("/dev/ttyS0", driver, 0)
    assert children(a) == [driver]  # the driver runs on, no other was started


DIALOUT_REFUSED = [
    # (request, why)
    ("DialoutRequest  /tmp/victim ", "a device that is not the modem's"),
    ("DialoutRequest  /dev/ttyS1 ", "another serial device"),
    ("DialoutRequest  ", "no device"),
    ("DialoutRelease  /dev/ttyS0 ", "a release while the modem is not lent"),
    ("DialoutRelease  /tmp/victim ", "a release for another path"),
]


def test_dialout_requests_name_only_the_modem_device(board):
    a = board
    enable_dialout(a)
    ep = a.udp()
    driver = starts(a)[0]["pid"]
    for text, why in DIALOUT_REFUSED:
        assert ask(ep, text) == b"ERROR", why
        assert record0(a) == ("/dev/ttyS0", driver, 0), why
        assert children(a) == [driver], why

    # Lent under its own device; a release for another path is refused and
    # starts nothing; the modem's own release brings the driver back.
    assert ask(ep, "DialoutRequest  /dev/ttyS0 ") == b""
    wait_dead(a, driver)
    assert record0(a) == ("/dev/ttyS0", 0, 1)
    for text in ("DialoutRelease  /tmp/victim ", "DialoutRelease  /dev/ttyS00 ", "DialoutRequest  /tmp/victim "):
        assert ask(ep, text) == b"ERROR", text
        assert record0(a) == ("/dev/ttyS0", 0, 1), text
        assert children(a) == [], text
    # A release is honoured also when dial-out was switched off meanwhile.
    enable_dialout(a, "disable")
    assert ask(ep, "DialoutRelease  /dev/ttyS0 ") == b""
    a.wait_for(lambda: len(starts(a)) == 2, what="driver start after the release")
    assert starts(a)[1]["argv"] == ["/bin/modemd", "/dev/ttyS0"]
    assert len(children(a)) == 1


# ---------------------------------------------------------------- separated formats

BOOK_REFUSED = [
    # (request, reply)
    ("add-sms groups Two\nGroups^|^Bob^|^111^|^", b"ERROR:Invalid group name"),
    ("add-sms groups Two\r\nGroups^|^", b"ERROR:Invalid group name"),
    ("add-sms groups A]|[B^|^", b"ERROR:Invalid group name"),
    ("add-sms groups [null]^|^", b"ERROR:Invalid group name"),
    ("add-sms groups ^|^Bob^|^111^|^", b"ERROR:Invalid group name"),
    ("edit-sms groups Friends^|^Fri\nends^|^", b"ERROR:Invalid group name"),
    ("add-sms phone_book Mal\nlory^|^999^|^^|^Friends^|^", b"ERROR:Invalid characters in name, number or description"),
    ("add-sms phone_book Mallory^|^999\n^|^^|^", b"ERROR:Invalid characters in name, number or description"),
    ("add-sms phone_book Mal]|[lory^|^999^|^^|^", b"ERROR:Invalid characters in name, number or description"),
    ("add-sms phone_book Mal)|(lory^|^999^|^^|^", b"ERROR:Invalid characters in name, number or description"),
    ("add-sms groups Wo)|(rk^|^", b"ERROR:Invalid group name"),
    ("edit-sms phone_book Bob^|^111^|^Bob\nX^|^111^|^d^|^", b"ERROR:Invalid characters in name, number or description"),
]


def group_page(a, ep):
    assert ask(ep, "get-sms groups 1^|^") == b"/var/run/RESPONSE_FILE"
    return a.read("/var/run/RESPONSE_FILE")


def member_page(a, ep, group):
    assert ask(ep, "get-sms group %s^|^1^|^" % group) == b"/var/run/RESPONSE_FILE"
    return a.read("/var/run/RESPONSE_FILE")


def entry(name, number, desc):
    text = "^|^%s^|^%s^|^%s^|^" % (name, number, desc)
    return "%d%s" % (len(text), text)


def trailer(count):
    text = "^|^MAX_ELEMENTS=%d" % count
    return "%d%s" % (len(text), text)


def test_names_and_groups_with_separators_do_not_change_the_book_after_a_reload(board):
    a = board
    ep = a.udp()
    for text in ("add-sms phone_book Bob^|^111^|^two\nlines^|^", "add-sms phone_book Eve^|^222^|^^|^",
                 "add-sms groups Friends^|^Bob^|^111^|^", "add-sms groups Work^|^Eve^|^222^|^"):
        assert ask(ep, text) == b"SUCCESS", text
    for text, reply in BOOK_REFUSED:
        assert ask(ep, text) == reply, text
    # A CSV row whose name holds a separator is left out; the other is taken.
    a.write("/var/run/csv_frmt.dat", "1\n2\n3\n")
    a.write("/var/run/AddressBook.csv", "Tr^|^udy,Smith,333\nAl,Jones,444\n")
    assert ask(ep, "CSVFILE") == b""
    assert ask(ep, "get-sms total-entries phone_book^|^") == b"3"
    assert ask(ep, "get-sms total-entries groups^|^") == b"2"

    assert ask(ep, "save-address-book ^|^") == b"SUCCESS"
    assert a.read("/var/AddressBook/groups") == "Friends\nWork\n"
    assert a.read("/var/AddressBook/Address_Book") == (
        "Al Jones^|^444^|^^|^^|^\nBob^|^111^|^two\nlines^|^1,^|^\nEve^|^222^|^^|^2,^|^\n")
    restart_gateway(a)  # the new server loads the book from the saved files
    assert group_page(a, ep) == "Friends\nWork\nMAX_ELEMENTS=2\n"
    assert member_page(a, ep, "Friends") == entry("Bob", "111", "two\nlines") + trailer(1)
    assert member_page(a, ep, "Work") == entry("Eve", "222", "") + trailer(1)


def test_settings_values_that_would_add_lines_are_refused(board):
    a = board
    ep = a.udp()
    forwarder = a.unix("/var/run/UNIXSOCKETHTTP")
    intl = a.read("/var/config/international_dialing")
    conf = a.read("/var/config/http_server_conf")
    for text in ("add-sms international-dialing dialing^|^enable\nmax-digits=99^|^",
                 "add-sms international-dialing dialing^|^enabled^|^",
                 "add-sms international-dialing max-digits^|^5\nint-dialing=enable^|^",
                 "add-sms international-dialing max-digits^|^12x^|^",
                 "set-sms-http set-sms-timer 45\nstatus=enable ",
                 "set-sms-http set-sms-timer 45^|^x ",
                 "set-sms-http set-sms-timer abc ",
                 "set-sms-http set-sms-status enable\nprotocol=0 ",
                 "set-sms-http set-sms-status on "):
        assert ask(ep, text) == b"ERROR", text
        assert a.read("/var/config/international_dialing") == intl, text
        assert a.read("/var/config/http_server_conf") == conf, text
    assert forwarder.recv(0.2) is None
    assert received(a) == []  # no driver was told a new limit
    # The values the pages send are taken as before.
    assert ask(ep, "add-sms international-dialing max-digits^|^12^|^") == b"SUCCESS"
    assert ask(ep, "add-sms international-dialing dialing^|^enable^|^") == b"SUCCESS"
    assert a.read("/var/config/international_dialing") == "int-dialing=enable\nmax-digits=12\n"
    assert ask(ep, "set-sms-http set-sms-timer 45 ") == b"SUCCESS"
    assert forwarder.recv(10)[0] == b"set-sms-timer  45^|^\0"
    assert "timeout=45" in a.read("/var/config/http_server_conf").splitlines()


def test_action_messages_cannot_store_separators_in_the_book(board):
    a = board
    ep = a.udp()
    drv = a.unix()
    sender = "+4917012345"
    assert ask(ep, "add-sms trigger auth-list Admin^|^%s^|^" % sender) == b"SUCCESS"

    def sms(text):
        drv.send("/var/run/UNIXSOCKET", ("SMSG^|^%s^|^21/01/05^|^10:00:00^|^%s^|^0^|^" % (sender, text)).encode())

    # From an authorised phone: a group and entries holding list separators
    # are refused, as they are from the pages; the well-formed ones are kept.
    for text in ("ADDGROUP:Wo]|[rk:Bob:111", "ADDGROUP:Wo)|(rk", "ADDENTRY:Mal)|(lory:999", "ADDENTRY:Mal]|[lory:999",
                 "ADDGROUP:[null]:Bob:111"):
        sms(text)
    sms("ADDGROUP:Team:Bob:111")
    sms("ADDENTRY:Eve:222")
    a.wait_for(lambda: ask(ep, "get-sms total-entries phone_book^|^") == b"2", what="the well-formed entries")
    assert ask(ep, "get-sms total-entries groups^|^") == b"1"
    assert group_page(a, ep) == "Team\nMAX_ELEMENTS=1\n"
    assert member_page(a, ep, "Team") == entry("Bob", "111", "") + trailer(1)
    assert ask(ep, "get-sms phone_book 1^|^") == b"/var/run/RESPONSE_FILE"
    assert a.read("/var/run/RESPONSE_FILE") == entry("Bob", "111", "") + entry("Eve", "222", "") + trailer(2)
