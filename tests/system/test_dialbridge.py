"""The dial-out bridge in an emulated appliance, reached over a real TCP
connection through the board's super-server: bytes pass unchanged both ways
between the client and the modem simulator (binary and telnet command bytes
included), the SMS server stops the driver for the session and starts a new
one after it, and refused clients, a disabled dial-out and a connection on
another port get their messages and leave the driver alone."""

import base64
import json
import os
import struct
import subprocess

import pytest

from test_e2e import wait_ready

CLIENT_CODE = open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "tcp_client.py")).read()
PORT = 2001
ALLOW_LOOPBACK = "127.0.0.0 255.0.0.0\n"
SECOND_PORT_LINE = "telnet-dialout,2002 stream tcp nowait root /bin/dialbridge dialbridge\n"


class Client:
    """A TCP client inside the appliance (tcp_client.py)."""

    def __init__(self, a):
        self.proc = subprocess.Popen(a.enter_command(["/usr/bin/python3", "-c", CLIENT_CODE]),
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)

    def ask(self, **req):
        self.proc.stdin.write((json.dumps(req) + "\n").encode())
        self.proc.stdin.flush()
        line = self.proc.stdout.readline()
        assert line, self.proc.stderr.read()
        return json.loads(line)

    def connect(self, port=PORT):
        assert self.ask(op="connect", port=port) == {"ok": True}

    def send(self, data, rate=0):
        assert self.ask(op="send", data=base64.b64encode(data).decode(), rate=rate) == {"ok": True}

    def recv(self, count=None, until=b"", timeout=10):
        r = self.ask(op="recv", count=count, until=base64.b64encode(until).decode(), timeout=timeout)
        return base64.b64decode(r["data"]), r["eof"]

    def close(self):
        if self.proc.poll() is None:
            self.ask(op="close")
            self.proc.stdin.close()
            self.proc.wait(10)
        self.proc.stdout.close()
        self.proc.stderr.close()


def record0(a):
    dev, pid, dialout = struct.unpack(">16sHH", a.read_bytes("/var/run/modemd_pid_file")[:20])
    return dev.rstrip(b"\0").decode(), pid, dialout


def listening(a, port):
    return any(line.split()[1].endswith(":%04X" % port) and line.split()[3] == "0A"
               for line in a.run("cat /proc/net/tcp").stdout.splitlines()[1:])


def driver(a):
    """The running driver's pid once it has registered, else None."""
    pids = a.daemon_pids("modemd")
    rec = record0(a)
    return pids[0] if len(pids) == 1 and rec == ("/dev/ttyS0", pids[0], 0) else None


@pytest.fixture
def dial_board(appliance):
    a = appliance
    a.write("/var/config/allowed_networks", ALLOW_LOOPBACK)
    a.write("/var/config/admin_dialout_auth", "auth0=enable\n")
    a.wait_for(lambda: listening(a, PORT), what="the dial-out port")
    a.wait_for(lambda: driver(a), timeout=30, what="the modem driver")
    # A session begun while the driver sets the modem up would see the
    # modem's own indications after its reset ("+WIND: 4") among the answers.
    wait_ready(a)
    clients = []

    def client():
        c = Client(a)
        clients.append(c)
        return c

    yield a, client
    for c in clients:
        c.close()


def lent(a):
    return not a.daemon_pids("modemd") and record0(a) == ("/dev/ttyS0", 0, 1)


def test_session_relays_bytes_unchanged_and_hands_the_modem_back(dial_board):
    a, client = dial_board
    old = driver(a)
    c = client()
    c.connect()
    a.wait_for(lambda: lent(a), what="the driver stopped for the session")
    # The modem answers through the bridge.
    c.send(b"AT\r")
    data, eof = c.recv(until=b"OK\r\n")
    assert data.endswith(b"\r\nOK\r\n") and not eof
    # Raw bytes both ways: every byte value, telnet commands, a long run.
    a.modem("data_mode", on=True)
    up = bytes(range(256)) * 64 + b"\xff\xfb\x01\xff\xfd\x03\xff\xff\x00\r\n\r\x00" + os.urandom(20000)
    c.send(up)
    a.wait_for(lambda: a.modem("data_read")["count"] >= len(up), what="the bytes at the modem")
    assert base64.b64decode(a.modem("data_read")["data"]) == up
    # (What the modem wrote before data mode may still be on its way: the
    # bytes are compared from a mark on.)
    mark = b"\x00MARK\xff\x00"
    down = os.urandom(30000) + bytes(range(255, -1, -1)) * 8
    a.modem("data_send", data=base64.b64encode(mark + down).decode())
    data, eof = c.recv(until=mark)
    assert mark in data and not eof
    data = data.split(mark, 1)[1]
    more, eof = c.recv(count=len(down) - len(data))
    assert data + more == down and not eof
    a.modem("data_mode", on=False)
    # The client leaves: a new driver takes the modem back.
    c.close()
    new = a.wait_for(lambda: driver(a), timeout=30, what="a new driver")
    assert new != old
    a.wait_for(lambda: a.run("pgrep -x dialbridge").returncode == 1, what="the bridge to end")


@pytest.mark.parametrize("allowed, auth, expected", [
    ("198.18.0.0 255.254.0.0\n10.0.0.0 255.0.0.0\n", "auth0=enable\n", b""),
    (None, "auth0=enable\n", b""),
    ("127.0.0.0\nnot an address\n127.0.0.1 255.255.255.255 extra\n", "auth0=enable\n", b""),
    (ALLOW_LOOPBACK, "auth0=disable\n", b"Dialout on Modem1 is disabled\n"),
    ("192.168.1.0 255.255.255.0\n0.0.0.0 0.0.0.0\n", "auth1=enable\n", b"Dialout on Modem1 is disabled\n"),
    (ALLOW_LOOPBACK, None, b"Dialout on Modem1 is disabled\n"),
])
def test_refused_clients_touch_nothing(dial_board, allowed, auth, expected):
    a, client = dial_board
    for path, text in (("/var/config/allowed_networks", allowed), ("/var/config/admin_dialout_auth", auth)):
        if text is None:
            a.run("rm -f " + path, check=True)
        else:
            a.write(path, text)
    old, record = driver(a), a.read_bytes("/var/run/modemd_pid_file")
    c = client()
    c.connect()
    assert c.recv() == (expected, True)
    a.wait_for(lambda: a.run("pgrep -x dialbridge").returncode == 1, what="the bridge to end")
    assert a.read_bytes("/var/run/modemd_pid_file") == record
    assert driver(a) == old


def test_other_port_sends_nothing_to_the_server(dial_board):
    a, client = dial_board
    a.write("/var/config/inetd.conf", a.read("/var/config/inetd.conf") + SECOND_PORT_LINE)
    a.run("killall -9 inetd", check=True)
    a.wait_for(lambda: listening(a, 2002), what="the second dial-out port")
    old, record = driver(a), a.read_bytes("/var/run/modemd_pid_file")
    c = client()
    c.connect(2002)
    assert c.recv() == (b"ttyM: Serial device name not specified \n", True)
    assert a.read_bytes("/var/run/modemd_pid_file") == record
    assert driver(a) == old


def test_line_speed_from_the_modem_settings(dial_board):
    a, client = dial_board
    for baudrate, speed in ((None, "115200"), ("9600", "9600"), ("0", "115200"), ("12345", "921600"),
                            ("57600", "57600")):
        a.write("/var/config/modem_conf", "flow=rts-cts\n" + ("baudrate=%s\n" % baudrate if baudrate else ""))
        c = client()
        c.connect()
        a.wait_for(lambda: lent(a), what="the driver stopped for the session")
        c.send(b"AT\r")
        assert c.recv(until=b"OK\r\n")[0].endswith(b"OK\r\n")        # the port is set up
        assert a.run("stty -F /dev/ttyS0 speed", check=True).stdout.strip() == speed
        flags = a.run("stty -F /dev/ttyS0 -a", check=True).stdout.split()
        assert {"crtscts", "clocal", "cread", "cs8", "-icanon", "-echo", "-isig", "-opost"} <= set(flags)
        c.close()
        a.wait_for(lambda: driver(a), timeout=30, what="a new driver")
        wait_ready(a)


def test_without_the_driver_record_the_port_is_opened_directly(dial_board):
    a, client = dial_board
    old, server = driver(a), a.daemon_pids("gatewayd")
    a.run("rm /var/run/modemd_pid_file", check=True)
    c = client()
    c.connect()
    data, eof = c.recv(until=b"Initalising /dev/ttyS0 \n")
    assert data == b"Initalising /dev/ttyS0 \n" and not eof
    c.close()
    a.wait_for(lambda: a.run("pgrep -x dialbridge").returncode == 1, what="the bridge to end")
    # Nothing was asked of the SMS server: the driver ran throughout.
    assert a.daemon_pids("modemd") == [old]
    assert a.daemon_pids("gatewayd") == server
    assert not a.exists("/var/run/modemd_pid_file")
