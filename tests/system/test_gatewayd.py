"""The SMS server in the emulated appliance: start-up files and segments, the
command port's framing and replies, the order of the main loop, driver
supervision and the dial-out hand-over, the save handshake.

The modem driver is a stand-in (STANDIN below) that writes its driver record,
takes the job port and records what it receives; the configuration daemon,
the inbox store, the forwarder and the watchdog are stand-ins too, so that a
test can take their endpoints and the server is the only one starting
programs. Expected values come from the protocol's description.
"""

import base64
import json
import struct
import time

import gwwire
import pytest

# Stand-in driver: record 0 of the driver record file (device, pid, dial-out
# flag 0, big-endian), then the job port; every event goes to STANDIN_LOG.
STANDIN = r'''#!/usr/bin/python3
import base64, json, os, socket, struct, sys, time
LOG = "/var/tmp/standin.log"
def log(**kw):
    kw["pid"] = os.getpid()
    with open(LOG, "a") as f:
        f.write(json.dumps(kw) + "\n")
dev = sys.argv[-1]
try:
    with open("/var/run/modemd_pid_file", "r+b") as f:
        f.write(dev.encode()[:15].ljust(16, b"\0") + struct.pack(">HH", os.getpid() & 0xffff, 0))
except OSError as e:
    log(event="norecord", error=str(e))
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
for attempt in range(200):
    try:
        s.bind(("127.0.0.1", 40403))
        break
    except OSError:
        time.sleep(0.01)
log(event="start", argv=sys.argv)
while True:
    data = s.recv(65536)
    log(event="recv", data=base64.b64encode(data).decode())
'''
STANDIN_LOG = "/var/tmp/standin.log"
FORWARDER = "#!/bin/sh\necho started >> /var/tmp/forwarder.log\nexec sleep 1000000\n"
IDLE = "#!/bin/sh\nexec sleep 1000000\n"

# Reads (and optionally writes) System V segments inside the appliance.
SHM = r'''
import ctypes, json, sys
libc = ctypes.CDLL(None, use_errno=True)
libc.shmat.restype = ctypes.c_void_p
libc.shmat.argtypes = [ctypes.c_int, ctypes.c_void_p, ctypes.c_int]
out = {}
for key, size in ((99, 1), (12, 18)):
    ident = libc.shmget(key, size, 0)
    if ident < 0:
        out[str(key)] = None
        continue
    addr = libc.shmat(ident, None, 0)
    if len(sys.argv) > 1 and key == 99:
        ctypes.memmove(addr, sys.argv[1].encode(), 1)
    out[str(key)] = [ident, ctypes.string_at(addr, size).hex()]
print(json.dumps(out))
'''

GW = ("127.0.0.1", 20205)


@pytest.fixture
def board(rootfs_factory, appliance_factory):
    rootfs = rootfs_factory(programs={"modemd": STANDIN, "confd": IDLE, "inboxstore": IDLE,
                                      "forwarder": FORWARDER, "watchdog": "#!/bin/sh\nexit 0\n"})
    a = appliance_factory(rootfs=rootfs)
    a.wait_for(lambda: starts(a), what="stand-in driver start")
    return a


# ---------------------------------------------------------------- helpers

def events(a):
    try:
        text = a.read(STANDIN_LOG)
    except FileNotFoundError:
        return []
    return [json.loads(line) for line in text.splitlines() if line.strip()]


def starts(a):
    return [e for e in events(a) if e["event"] == "start"]


def received(a):
    return [base64.b64decode(e["data"]) for e in events(a) if e["event"] == "recv"]


def record0(a):
    data = a.read_bytes("/var/run/modemd_pid_file")
    dev, pid, dialout = struct.unpack(">16sHH", data[:20])
    return dev.rstrip(b"\0").decode(), pid, dialout


def record_bytes(device, pid, dialout):
    return device.encode().ljust(16, b"\0") + struct.pack(">HH", pid, dialout)


def ask(ep, text, timeout=10.0):
    """One request with the command client's framing; the reply bytes."""
    if isinstance(text, str):
        text = text.encode()
    reply = gwwire.ask(ep, text, timeout)
    assert reply is not None, "no reply to %r" % text
    return reply


def gateway_pid(a):
    pids = a.daemon_pids("gatewayd")
    assert len(pids) == 1, pids
    return pids[0]


def segments(a, set_avail=None):
    argv = ["/usr/bin/python3", "-c", SHM] + ([set_avail] if set_avail else [])
    r = a.run(argv)
    assert r.returncode == 0, r.stderr
    return json.loads(r.stdout)


def wait_dead(a, pid):
    """Until pid inside has ended (gone or a zombie)."""
    def dead():
        try:
            stat = a.read("/proc/%d/stat" % pid)
        except (FileNotFoundError, ProcessLookupError):
            return True
        return stat.rsplit(")", 1)[1].split()[0] == "Z"
    a.wait_for(dead, what="end of process %d" % pid)


def restart_gateway(a):
    pid = gateway_pid(a)
    a.run("kill -TERM %d" % pid, check=True)
    wait_dead(a, pid)
    before = len(starts(a))
    a.run("setsid /bin/gatewayd >>/var/log/gatewayd.out 2>&1 </dev/null &", check=True)
    a.wait_for(lambda: len(starts(a)) > before, what="driver start by the new server")


# ---------------------------------------------------------------- start-up

def test_startup_files_segments_and_endpoints(board):
    a = board
    assert a.read("/var/run/wirelessmodems") == "/dev/ttyS0\n"

    data = a.read_bytes("/var/run/modemd_pid_file")
    pid = starts(a)[0]["pid"]
    assert len(data) == 152
    assert data[:20] == record_bytes("/dev/ttyS0", pid, 0)  # written by the driver
    assert data[20:] == bytes(132)
    assert starts(a)[0]["argv"] == ["/bin/modemd", "/dev/ttyS0"]

    assert a.read_bytes("/var/config/sms_stats_file") == bytes(24)
    assert a.read_bytes("/var/run/trig_stat") == bytes(8)
    for d in ("/var/AddressBook", "/var/Jobs"):
        assert a.run("test -d %s" % d).returncode == 0, d

    seg = segments(a)
    assert seg["99"][1] == "30"  # "0": the driver has not said it is ready
    assert seg["12"][1][:8] == "00000000"

    for path in ("/var/run/SQL_SMSTEMP", "/var/run/INBOXSQL_SMSTEMP", "/var/run/UNIXSOCKET"):
        assert a.run("test -S %s" % path).returncode == 0, path
    udp = a.run("cat /proc/net/udp").stdout
    for port in (20205, 20207):
        assert "0100007F:%04X" % port in udp, port

    # The time client runs once, from the one-shot timer.
    def msntp_runs():
        return [argv for argv in a.board_log() if argv and argv[0].endswith("msntp")]
    a.wait_for(msntp_runs, what="time client run")
    assert len(msntp_runs()) == 1
    a.wait_log("system.log", "Before modemd_mon")
    assert any("modem" in line and "Before modemd_mon" in line for line in a.log("system.log").splitlines())


def test_second_start_reuses_modem_avail_and_resets_it(board):
    a = board
    first = segments(a, set_avail="1")
    assert first["99"][1] == "31"
    r = a.run("/bin/gatewayd >/var/log/gatewayd-second.out 2>&1; echo $?", timeout=60)
    assert r.stdout.strip() == "0"  # its endpoints are taken: it ends with status 0
    second = segments(a)
    assert second["99"][0] == first["99"][0]  # the same segment
    assert second["99"][1] == "30"


def test_waiting_priority3_jobs_raise_hp_jobexist_at_start(board):
    a = board
    script = r'''
import sqlite3
db = sqlite3.connect("/var/Jobs/PendingJobs.db")
db.execute("insert into job_table values ('send-sms /var/tmp/x-0-0-3', 0, 3, '26/01/01:00:00:00', 'data')")
db.commit()
'''
    r = a.run(["/usr/bin/python3", "-c", script])
    assert r.returncode == 0, r.stderr
    restart_gateway(a)
    assert segments(a)["12"][1][:4] == "0001"  # modem 0's 16-bit flag


# ---------------------------------------------------------------- command port

def test_replies_of_the_framing(board):
    a = board
    ep = a.udp()
    # A length datagram without digits: the next datagram is dropped.
    ep.send(GW, b"xx")
    ep.send(GW, b"get-sms trigger sms^|^")
    assert ep.recv(10)[0] == b"Invalid String to Parse"
    # The length cuts the text.
    ep.send(GW, b"22")
    ep.send(GW, b"get-sms trigger sms^|^ and more")
    assert ep.recv(10)[0] == b"/var/config/trigger_broadcast"
    ep.send(GW, b"21")
    ep.send(GW, b"get-sms trigger sms^|^")
    assert ep.recv(10)[0] == b"Invalid String to Parse"
    # A six-digit length with a short text, and a length datagram padded with NULs.
    ep.send(GW, b"999999")
    ep.send(GW, b"get-sms total-entries trigger^|^ctrl_data^|^")
    assert ep.recv(10)[0] == b"5"
    ep.send(GW, b"45\0\0\0\0")
    ep.send(GW, b"get-sms total-entries trigger^|^ctrl_data^|^")
    assert ep.recv(10)[0] == b"5"
    # An empty datagram is a length datagram without digits.
    ep.send(GW, b"")
    ep.send(GW, b"foo bar")
    assert ep.recv(10)[0] == b"Invalid String to Parse"
    assert ask(ep, "foo bar") == b"ERROR"


COMMANDS = [
    ("get-sms phone_book", b"Invalid String to Parse"),
    ("get-sms phone_book 1", b"Invalid String to Parse"),
    ("get-sms", b"Invalid String to Parse"),
    ("no-such-command now", b"ERROR"),
    ("get-sms trigger sms^|^", b"/var/config/trigger_broadcast"),
    ("get-sms trigger ctrl_data^|^", b"/var/config/trigger_ctrl"),
    ("get-sms trigger preconf_sms^|^", b"/var/config/preconf_sms"),
    ("get-sms trigger auth-list^|^", b"/var/config/authenticate_list"),
    ("get-sms total-entries trigger^|^ctrl_data^|^", b"5"),
    ("add-sms trigger ctrl_data enc=0^|^kw^|^ADDENTRY^|^NO^|^", b"ERROR"),
    ("set-sms-http other ", b"ERROR"),
    ("set-sms-http set-sms-status", b"Invalid String to Parse"),
    ("sms-jobs-cancel -1", b"ERROR"),
    ("sms-jobs-cancel 0", b"SUCCESS"),
    ("get-sms international-dialing dialing^|^", b"SUCCESS"),
    ("get-sms total-entries phone_book^|^", b"0"),
    ("add-sms phone_book Bob^|^111^|^friend^|^", b"SUCCESS"),
    ("add-sms phone_book bob^|^111^|^again^|^", b"ERROR:Duplicates exits already"),
    ("get-sms total-entries phone_book^|^", b"1"),
    ("add-sms groups Team^|^Bob^|^111^|^", b"SUCCESS"),
    ("get-sms total-entries groups^|^", b"1"),
    ("get-sms phone_number 111^|^", b"/var/run/RESPONSE_FILE"),
    ("get-sms phone_number 999^|^", b"ERROR"),
    ("edit-sms groups Nope^|^Other^|^", b"ERROR:Group Doesnot Exist"),
    ("edit-sms groups Team^|^", b"Invalid String to Parse"),
    ("del-sms groups Team^|^", b"ERROR"),
    ("get-sms total-entries groups^|^", b"0"),
    ("sort-address-book 0^|^", b"ERROR"),
    ("save-address-book ^|^", b"SUCCESS"),
    ("sms-modem-reset 9", b"ERROR"),
]


def test_replies_of_the_commands(board):
    a = board
    ep = a.udp()
    got = [(text, ask(ep, text)) for text, _ in COMMANDS]
    assert got == [(text, reply) for text, reply in COMMANDS]


def test_response_file_is_rewritten_for_each_get_sms(board):
    a = board
    ep = a.udp()
    assert ask(ep, "add-sms phone_book Al^|^555^|^d^|^") == b"SUCCESS"
    assert ask(ep, "get-sms phone_number 555^|^") == b"/var/run/RESPONSE_FILE"
    assert a.read("/var/run/RESPONSE_FILE") == "Al^|^555^|^d^|^\n"
    assert ask(ep, "get-sms phone_book 1^|^") == b"/var/run/RESPONSE_FILE"
    entry = "^|^Al^|^555^|^d^|^"
    trailer = "^|^MAX_ELEMENTS=1"
    assert a.read("/var/run/RESPONSE_FILE") == "%d%s%d%s" % (len(entry), entry, len(trailer), trailer)
    # Any get-sms empties the file first, also one that writes nothing.
    assert ask(ep, "get-sms trigger sms^|^") == b"/var/config/trigger_broadcast"
    assert a.read("/var/run/RESPONSE_FILE") == ""


@pytest.mark.parametrize("modem,port", [(1, 40403), (2, 40404), (7, 40409), (8, 40411)])
def test_driver_commands_reach_the_port_of_the_modem(board, modem, port):
    a = board
    ep = a.udp()
    if port == 40403:
        assert ask(ep, "sms-modem-reset %d" % modem) == b"SUCCESS"
        a.wait_for(lambda: received(a), what="command at the job port")
        got = received(a)[0]
    else:
        listener = a.udp("127.0.0.1:%d" % port)
        assert ask(ep, "sms-modem-reset %d" % modem) == b"SUCCESS"
        got = listener.recv(10)[0]
    assert got == b"cmd reset_modem".ljust(100, b"\0")


def test_signal_strength_command_to_config_daemon_and_driver(board):
    a = board
    confd = a.udp("127.0.0.1:32000")
    ep = a.udp()
    assert ask(ep, "add-sms modem x AT+CSQ y 1") == b"SUCCESS"
    assert confd.recv(10)[0] == b"set signal_strength_cmd 1 AT+CSQ\0"
    a.wait_for(lambda: received(a), what="driver command")
    assert received(a) == [b"cmd sig_strength_cmd AT+CSQ".ljust(100, b"\0")]


def test_international_dialing_tells_the_driver(board):
    a = board
    ep = a.udp()
    assert ask(ep, "add-sms international-dialing max-digits^|^12^|^") == b"SUCCESS"
    assert "max-digits=12" in a.read("/var/config/international_dialing").splitlines()
    a.wait_for(lambda: received(a), what="driver command")
    assert received(a) == [b"cmd set_international_num_dial 12".ljust(100, b"\0")]


def test_forwarding_switch_and_timer(board):
    a = board
    inbox = a.unix("/var/run/INBOXSQL_SMS")
    forwarder = a.unix("/var/run/UNIXSOCKETHTTP")
    ep = a.udp()
    assert "status=disable" in a.read("/var/config/http_server_conf").splitlines()

    assert ask(ep, "set-sms-http set-sms-status enable ") == b"SUCCESS"
    data, sender = inbox.recv(10)
    assert (data, sender) == (struct.pack(">ii", 4, 1), "/var/run/INBOXSQL_SMSTEMP")
    a.wait_for(lambda: a.exists("/var/tmp/forwarder.log"), what="forwarder start")
    assert "status=enable" in a.read("/var/config/http_server_conf").splitlines()

    # The same state again changes only the file.
    assert ask(ep, "set-sms-http set-sms-status enable ") == b"SUCCESS"
    assert inbox.recv(0.5) is None

    assert ask(ep, "set-sms-http set-sms-status disable ") == b"SUCCESS"
    assert inbox.recv(10)[0] == struct.pack(">ii", 4, 0)
    a.wait_for(lambda: a.run("pidof forwarder").returncode != 0, what="forwarder stop")
    conf = a.read("/var/config/http_server_conf").splitlines()
    assert "status=disable" in conf and "protocol=1" in conf

    assert ask(ep, "set-sms-http set-sms-timer 45 ") == b"SUCCESS"
    assert forwarder.recv(10)[0] == b"set-sms-timer  45^|^\0"
    assert "timeout=45" in a.read("/var/config/http_server_conf").splitlines()


def test_bad_input_on_every_endpoint(board):
    a = board
    script = r'''
import os, random, socket
random.seed(5)
gw = ("127.0.0.1", 20205)
u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
d = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
junk = [b"", b"\xff" * 6, b"99999", b"get-sms ", b"add-sms phone_book " + b"N" * 4000 + b"^|^1^|^",
        b"edit-sms trigger preconf_sms 1^|^enc=4^|^" + b"&#" * 900, b"\0\0\0", b"SMSG" + b"^|^" * 200,
        b"SMSG\x05^|^" + b"9" * 600, b"LB_OK request 1 0 " + b"1" * 60, b"DialoutX"]
for i in range(3000):
    j = random.choice(junk) + bytes(random.randrange(256) for _ in range(random.randrange(8)))
    try:
        u.sendto(str(len(j)).encode() if i % 3 else j[:6], gw)
        u.sendto(j, gw)
        u.sendto(j[:64], ("127.0.0.1", 20207))
        d.sendto(j[:700], "/var/run/UNIXSOCKET")
    except OSError:
        pass
print("sent")
'''
    r = a.run(["/usr/bin/python3", "-c", script], timeout=120)
    assert r.stdout.strip() == "sent", r.stderr
    pid = gateway_pid(a)
    ep = a.udp()

    def answers():
        try:
            return ask(ep, "get-sms trigger sms^|^", timeout=2) == b"/var/config/trigger_broadcast"
        except AssertionError:
            return False
    a.wait_for(answers, timeout=60, what="an answer after the flood")
    assert gateway_pid(a) == pid


# The order of the loop: one driver datagram, then up to 25 requests, then
# the next turn. The server is stopped while the datagrams queue up; arrival
# times stamped by the kernel give the order of its sends.
BURST = r'''
import json, os, select, signal, socket, struct, sys
SO_TIMESTAMPNS = getattr(socket, "SO_TIMESTAMPNS", 35)
gw_pid = int(sys.argv[1])
inbox = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
try:
    os.unlink("/var/run/INBOXSQL_SMS")
except FileNotFoundError:
    pass
inbox.bind("/var/run/INBOXSQL_SMS")
cmd = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
cmd.bind(("127.0.0.1", 0))
for s in (inbox, cmd):
    s.setsockopt(socket.SOL_SOCKET, SO_TIMESTAMPNS, 1)
drv = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
req = b"get-sms trigger sms^|^"
os.kill(gw_pid, signal.SIGSTOP)
while open("/proc/%d/stat" % gw_pid).read().rsplit(")", 1)[1].split()[0] != "T":
    pass  # the stop takes effect asynchronously
try:
    drv.sendto(b"SMSG^|^+111^|^11/01/09^|^10:26:26^|^first^|^0^|^", "/var/run/UNIXSOCKET")
    for i in range(30):
        cmd.sendto(str(len(req)).encode(), ("127.0.0.1", 20205))
        cmd.sendto(req, ("127.0.0.1", 20205))
    drv.sendto(b"SMSG^|^+222^|^11/01/09^|^10:26:27^|^second^|^0^|^", "/var/run/UNIXSOCKET")
finally:
    os.kill(gw_pid, signal.SIGCONT)
seen = []
replies = inbox_count = 0
while replies < 30 or inbox_count < 4:
    r, _, _ = select.select([inbox, cmd], [], [], 20)
    if not r:
        break
    for s in r:
        data, anc, _, _ = s.recvmsg(4096, 64)
        ts = [struct.unpack("qq", d[:16]) for lvl, typ, d in anc if typ == SO_TIMESTAMPNS][0]
        kind = "reply" if s is cmd else ("smsg" if data.startswith(b"SMSG") else "head")
        if s is cmd:
            replies += 1
        else:
            inbox_count += 1
        seen.append((ts, kind))
print(json.dumps([k for _, k in sorted(seen)]))
'''


def test_thirty_requests_are_served_as_25_and_5(board):
    a = board
    r = a.run(["/usr/bin/python3", "-c", BURST, str(gateway_pid(a))], timeout=120)
    assert r.returncode == 0, r.stderr
    order = json.loads(r.stdout)
    assert order == ["head", "smsg"] + ["reply"] * 25 + ["head", "smsg"] + ["reply"] * 5


def test_received_message_goes_to_the_inbox_store_first(board):
    a = board
    inbox = a.unix("/var/run/INBOXSQL_SMS")
    drv = a.unix()
    text = b"SMSG^|^+12025550123^|^11/01/09^|^10:26:26^|^Hello^|^0^|^"
    drv.send("/var/run/UNIXSOCKET", text)
    head = inbox.recv(10)
    body = inbox.recv(10)
    assert head[0] == struct.pack(">ii", 1, len(text) + 1)
    assert body[0] == text + b"\0"
    assert head[1] == body[1] == "/var/run/INBOXSQL_SMSTEMP"


# ---------------------------------------------------------------- supervision

def test_an_ending_driver_is_restarted(board):
    a = board
    first = starts(a)[0]["pid"]
    a.run("kill -9 %d" % first, check=True)
    a.wait_for(lambda: len(starts(a)) >= 2, what="driver restart")
    again = starts(a)[1]
    assert again["argv"] == ["/bin/modemd", "/dev/ttyS0"]
    assert again["pid"] != first
    assert record0(a) == ("/dev/ttyS0", again["pid"], 0)


def test_no_restart_while_lent_for_dialout_and_release_restarts(board):
    a = board
    a.write("/var/config/admin_dialout_auth", "auth0=enable\n")  # dial-out of modem 1 allowed
    ep = a.udp()
    first = starts(a)[0]["pid"]
    assert ask(ep, "DialoutRequest  /dev/ttyS0 ") == b""
    wait_dead(a, first)
    assert record0(a) == ("/dev/ttyS0", 0, 1)
    # A later request is served after the supervision check of that end.
    assert ask(ep, "foo bar") == b"ERROR"
    assert len(starts(a)) == 1
    assert record0(a) == ("/dev/ttyS0", 0, 1)

    assert ask(ep, "DialoutRelease  /dev/ttyS0 ") == b""
    a.wait_for(lambda: len(starts(a)) == 2, what="driver start after the release")
    assert starts(a)[1]["argv"] == ["/bin/modemd", "/dev/ttyS0"]
    a.wait_for(lambda: record0(a) == ("/dev/ttyS0", starts(a)[1]["pid"], 0), what="new driver record")


def test_disabled_modem_is_started_once_and_not_restarted(board):
    a = board
    conf = a.read("/var/config/mdm0_initstrings").replace("status=enable", "status=disable")
    a.write("/var/config/mdm0_initstrings", conf)
    a.write("/var/config/admin_dialout_auth", "auth0=enable\n")  # dial-out of modem 1 allowed
    restart_gateway(a)  # the new server still starts the driver once
    ep = a.udp()
    driver = starts(a)[-1]["pid"]
    count = len(starts(a))
    a.run("kill -9 %d" % driver, check=True)
    wait_dead(a, driver)
    assert ask(ep, "foo bar") == b"ERROR"
    assert len(starts(a)) == count

    assert ask(ep, "DialoutRequest  /dev/ttyS0 ") == b""
    assert ask(ep, "DialoutRelease  /dev/ttyS0 ") == b""
    assert record0(a) == ("/dev/ttyS0", 0, 0)
    assert ask(ep, "foo bar") == b"ERROR"
    assert len(starts(a)) == count


# ---------------------------------------------------------------- save handshake

@pytest.mark.parametrize("with_flag_file", [True, False])
def test_save_handshake(board, with_flag_file):
    a = board
    ep = a.udp()
    assert ask(ep, "add-sms phone_book Bob^|^111^|^friend^|^") == b"SUCCESS"
    pid = gateway_pid(a)
    if with_flag_file:
        a.write("/var/run/save_flag_file", "%d\n" % pid)
    a.run("kill -USR1 %d" % pid, check=True)
    # The flag file goes last, just after the second line: the configuration
    # daemon waits for it to be gone.
    a.wait_for(lambda: not a.exists("/var/run/save_flag_file") and a.exists("/var/run/save_flg_file") and
               a.read("/var/run/save_flg_file").endswith("after strcpy,parse\n"), what="save")
    assert a.read("/var/run/save_flg_file") == "save_flag==1\nafter strcpy,parse\n"
    assert not a.exists("/var/run/save_flag_file")
    assert a.read("/var/AddressBook/Address_Book") == "Bob^|^111^|^friend^|^^|^\n"
    assert a.read("/var/AddressBook/sort_bootup") == "0\n"
    assert ask(ep, "foo bar") == b"ERROR"  # still serving


# ---------------------------------------------------------------- jobs, CSV, exit

def request_file(a, name, text, number):
    a.write("/tmp/" + name, gwwire.request_text("admin", 0, text, [number]))
    return "/tmp/" + name


def job_paths(a):
    """Job notices at the driver's job port: the 100-byte path buffers."""
    return [d for d in received(a) if len(d) == 100 and d.startswith(b"/")]


def test_send_sms_busy_queue_and_empty_driver_datagram(board):
    a = board
    ep = a.udp()
    drv = a.unix()
    first = request_file(a, "req1-0-0-2", "Hello", "5551234")
    assert ask(ep, "send-sms " + first) == b""  # idle driver: prepared and handed out
    a.wait_for(lambda: len(job_paths(a)) == 1, what="first job notice")
    second = request_file(a, "req2-0-0-2", "World", "5550000")
    assert ask(ep, "send-sms " + second) == b"OK"  # busy: queued
    assert ask(ep, "foo bar") == b"ERROR"
    assert len(job_paths(a)) == 1

    drv.send("/var/run/UNIXSOCKET", b"")  # like "P_JB": the next job is handed out
    a.wait_for(lambda: len(job_paths(a)) == 2, what="second job notice")
    path = job_paths(a)[1].rstrip(b"\0").decode()
    job = a.read_bytes(path)
    assert job == struct.pack(">iii", 1, 0, 5) + b"World" + b"5550000".ljust(50, b"\0")


def test_csv_commands_are_routed_by_the_main_loop(board):
    a = board
    ep = a.udp()
    a.write("/var/run/AddressBook.csv", "John,Smith,555 123\n")
    a.write("/var/run/csv_frmt.dat", "1\n2\n3\n")
    assert ask(ep, "CSVFILE") == b""
    assert a.read("/var/run/AddressBook.csv") == ""
    assert not a.exists("/var/run/csv_frmt.dat")
    assert ask(ep, "get-sms total-entries phone_book^|^") == b"1"
    assert ask(ep, "CSVEXPORT") == b"/var/run/TG_Address_Book.csv"
    assert "John,Smith,,555 123\r\n" in a.read("/var/run/TG_Address_Book.csv")


def test_sigterm_ends_the_server_with_status_1(board):
    a = board
    pid = gateway_pid(a)
    a.run("kill -TERM %d" % pid, check=True)
    wait_dead(a, pid)
    r = a.run("/bin/gatewayd >/var/log/gatewayd-term.out 2>&1 & p=$!; "
              "while ! grep -q Before /var/log/gatewayd-term.out; do sleep 0.05; done; "
              "kill -TERM $p; wait $p; echo $?", timeout=60)
    assert r.stdout.strip() == "1"
