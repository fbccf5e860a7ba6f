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
from test_gatewayd import (FORWARDER, GW, IDLE, STANDIN, ask, board, job_paths, received,  # noqa: F401
                           record0, request_file, starts)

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


@pytest.fixture
def real_time_board(rootfs_factory, appliance_factory):
    """The board of test_gatewayd at time scale 1: the wait of a length for
    its text is then 2 real seconds, far above any scheduling delay between
    a client's two sends, so that only the pairing decides the outcome."""
    rootfs = rootfs_factory(programs={"modemd": STANDIN, "confd": IDLE, "inboxstore": IDLE,
                                      "forwarder": FORWARDER, "watchdog": "#!/bin/sh\nexit 0\n"})
    a = appliance_factory(rootfs=rootfs, time_scale=1)
    a.wait_for(lambda: starts(a), what="stand-in driver start")
    return a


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


def test_a_length_left_alone_expires_for_its_sender(real_time_board):
    a = real_time_board
    client = a.udp()
    other = a.udp()
    # A length without its text: after the wait for the text has passed
    # (2 s of program time), the sender's next datagram is a new length.
    assert client.send(GW, b"5") is None
    assert ask(other, "get-sms trigger sms^|^") == b"/var/config/trigger_broadcast"
    time.sleep(2.5)
    assert client.recv(0.1) is None  # nothing is answered for a lone length
    assert ask(client, "get-sms trigger preconf_sms^|^") == b"/var/config/preconf_sms"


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
