"""The modem driver in an emulated appliance, on the modem simulator's line.

gatewayd is replaced by a stand-in (GATEWAYD below) that does what the driver
needs of it: it creates the two shared segments and the driver record file,
binds "/var/run/UNIXSOCKET" and keeps every report it receives, and starts
"/bin/modemd /dev/ttyS0" again whenever it ends. The tests hand jobs to the
driver's job port and look at what a peer sees: the AT commands on the line
(the simulator's line log), the messages the network got (its journal), the
modem logs under /var/log, the reports, the statistics file and the driver
record.
"""

import base64
import json
import struct

import pytest

GATEWAYD = r'''#!/usr/bin/python3
import base64, ctypes, os, signal, socket, subprocess, time
libc = ctypes.CDLL(None, use_errno=True)
libc.shmget.restype = ctypes.c_int
libc.shmget.argtypes = [ctypes.c_int, ctypes.c_size_t, ctypes.c_int]
libc.shmat.restype = ctypes.c_void_p
libc.shmat.argtypes = [ctypes.c_int, ctypes.c_void_p, ctypes.c_int]
IPC_CREAT = 0o1000
avail = libc.shmat(libc.shmget(99, 1, IPC_CREAT | 0o666), None, 0)
ctypes.memset(avail, ord("0"), 1)
hp = libc.shmat(libc.shmget(12, 18, IPC_CREAT | 0o777), None, 0)
ctypes.memset(hp, 0, 18)
with open("/var/run/modemd_pid_file", "wb") as f:
    f.write(bytes(152))
try:
    os.unlink("/var/run/UNIXSOCKET")
except OSError:
    pass
s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
s.bind("/var/run/UNIXSOCKET")
s.settimeout(0.05)
def note(kind, data):
    with open("/var/run/gatewayd_stub.log", "a") as f:
        f.write("%s %s\n" % (kind, base64.b64encode(data).decode()))
driver = subprocess.Popen(["/bin/modemd", "/dev/ttyS0"])
while True:
    try:
        note("report", s.recv(600))
    except socket.timeout:
        pass
    if driver.poll() is not None:
        note("exit", str(driver.returncode).encode())
        driver = subprocess.Popen(["/bin/modemd", "/dev/ttyS0"])
'''

# Reads modem_avail (key 99) inside the appliance.
READ_AVAIL = r'''
import ctypes
libc = ctypes.CDLL(None)
libc.shmget.restype = ctypes.c_int
libc.shmat.restype = ctypes.c_void_p
libc.shmat.argtypes = [ctypes.c_int, ctypes.c_void_p, ctypes.c_int]
print(ctypes.string_at(libc.shmat(libc.shmget(99, 1, 0), None, 0o10000), 1).decode())
'''

INIT_LIST = ["ATE0", "AT+CMEE=1", "AT+CMGF=1", "AT+CSDH=1", "AT+WUSS=1", "AT+CSMS=0",
             "AT+WIND=9", "AT+CNMI=2,2,0,0,0"]


@pytest.fixture
def board(rootfs_factory, appliance_factory):
    a = appliance_factory(rootfs=rootfs_factory(programs={"gatewayd": GATEWAYD}))
    wait_ready(a)
    return a


def reports(a, kind="report"):
    try:
        text = a.read("/var/run/gatewayd_stub.log")
    except FileNotFoundError:
        return []
    return [base64.b64decode(line.split(" ", 1)[1]) for line in text.splitlines()
            if line.startswith(kind + " ")]


def wait_ready(a):
    """Start-up is over once the modem is initialised and the SIM reported."""
    a.wait_log("modem0_live.log", "[SEND] : Modem Reset successful", timeout=30)
    a.wait_for(lambda: b"P_JB" in reports(a), timeout=30, what="first job request")
    a.wait_for(lambda: avail(a) == "1", timeout=30, what="modem_avail 1")
    a.wait_log("modem0_live.log", "[RECV] : \r\n+CSQ: ", timeout=30)


def avail(a):
    r = a.run(["/usr/bin/python3", "-c", READ_AVAIL])
    return r.stdout.strip()


def commands(a):
    """The command lines the driver wrote, in order (texts left out)."""
    entries = a.modem("line_log")["entries"]
    return [e["text"] for e in entries if e.get("dir") == "in" and e.get("kind") == "command"]


def job_file(encoding, text, recipients):
    data = struct.pack(">III", 0, encoding, len(text)) + text
    for r in recipients:
        data += r.encode().ljust(50, b"\0")
    return data


def send_job(a, path, encoding, text, recipients, notice=None):
    a.write(path, job_file(encoding, text, recipients))
    before = reports(a).count(b"P_JB")
    ep = a.udp()
    assert ep.send(("127.0.0.1", 40403), (notice or path).encode()) is None
    # The job is over when the driver asks for the next one.
    a.wait_for(lambda: reports(a).count(b"P_JB") > before, timeout=60, what="job end")


def journal(a):
    return a.modem("journal")["entries"]


def test_startup_dialogue_record_and_leds(board):
    a = board
    lines = commands(a)
    # Reset, the initialisation list, the init strings, the driver's first
    # sweep, which lists every stored message (nothing stored), and its
    # re-arming of direct delivery, the signal query.
    start = lines.index("AT+CFUN=0")
    assert lines[start + 1:start + 14] == INIT_LIST + ["AT+CSMP=1,167,0,0", 'AT+CSCS="PCCP437"',
                                                       'AT+CMGL="ALL"', "AT+CNMI=2,2,0,0,0",
                                                       "AT+CSQ"]
    live = a.log("modem0_live.log")
    for cmd in ["AT+CFUN=0"] + INIT_LIST:
        assert "[SEND] : %s\n" % cmd in live

    record = a.read_bytes("/var/run/modemd_pid_file")
    assert len(record) == 152
    device, pid, dialout = struct.unpack(">16sHH", record[:20])
    assert device == b"/dev/ttyS0".ljust(16, b"\0")
    assert dialout == 0 and record[20:] == bytes(132)
    r = a.run("pidof modemd")
    assert pid in [int(p) for p in r.stdout.split()]

    # The simulator's default signal is 20: LEDs 7 and 8 on, 9 off.
    a.wait_for(lambda: a.read("/dev/ledman") == "7 on\n8 on\n9 off\n", timeout=10, what="LED states")


def test_send_in_each_encoding(board):
    a = board
    a.modem("journal_clear")
    cases = [
        (0, "Gr\u00fc\u00dfe \u00a35 ok".encode("latin-1"), "+4917011111", "Gr\u00fc\u00dfe \u00a35 ok"),
        (1, b"Extended \xe9t\xe9", "+4917022222", None),
        (2, b"004800E9006C006C006F", "+4917033333", "H\u00e9llo"),
    ]
    for i, (encoding, text, number, _) in enumerate(cases):
        send_job(a, "/tmp/job%03d-%d-2" % (i + 1, i + 1), encoding, text, [number])
    entries = journal(a)
    assert [e["destination"] for e in entries] == [c[2] for c in cases]
    assert [e["status"] for e in entries] == ["sent"] * 3
    assert entries[0]["text"] == cases[0][3]
    assert entries[0]["charset"] == "PCCP437" and entries[0]["coding"] == 0
    # Extended ASCII goes out as 8-bit data, the bytes unchanged.
    assert entries[1]["coding"] == 4 and entries[1]["charset"] == "GSM"
    assert entries[1]["user_data"] == cases[1][1].hex().upper()
    assert entries[1]["text"] == cases[1][1].decode("latin-1")
    assert entries[2]["text"] == cases[2][3]
    assert entries[2]["charset"] == "HEX" and entries[2]["coding"] == 8

    lines = commands(a)
    switch = ["AT+CSMP=1,167,0,4", 'AT+CSCS="GSM"', "AT+CMGS=+4917022222",
              "AT+CSMP=1,167,0,0", 'AT+CSCS="PCCP437"']
    assert any(lines[i:i + len(switch)] == switch for i in range(len(lines)))

    # The logger keeps UTF-8 only: the ISO-8859-1 letters of the texts do
    # not survive there, their line does. The logger writes a moment after
    # the driver has gone on: wait for the last line.
    a.wait_log("modem0_sent.log", "[SENT TO] : +4917033333 : [MSG] : 004800E9006C006C006F\n")
    sent = a.log("modem0_sent.log")
    assert "[SENT TO] : +4917011111 : [MSG] : Gr" in sent
    assert "[SENT TO] : +4917022222 : [MSG] : Extended " in sent
    assert "[SENT TO] : +4917033333 : [MSG] : 004800E9006C006C006F\n" in sent
    for i in range(3):
        assert not a.exists("/tmp/job%03d-%d-2" % (i + 1, i + 1))
    assert a.read("/var/run/unfinished_jobs") == ""
    assert a.read("/var/run/ftell_pos_of_jobs_file") == "0\n"


def test_long_message_goes_in_numbered_parts(board):
    a = board
    a.modem("journal_clear")
    text = bytes(ord("a") + i % 26 for i in range(161))
    send_job(a, "/tmp/job009-9-2", 0, text, ["+4917044444"])
    entries = journal(a)
    assert [e["header"] for e in entries] == ["(1of2)", "(2of2)"]
    assert [e["text"] for e in entries] == ["(1of2)" + text[:154].decode(), "(2of2)" + text[154:].decode()]

    a.modem("journal_clear")
    hexed = "".join("%04X" % (0x41 + i % 26) for i in range(75))  # 300 hexadecimal digits
    send_job(a, "/tmp/job010-10-2", 2, hexed.encode(), ["+4917055555"])
    entries = journal(a)
    assert [e["text"] for e in entries] == [
        "(1of2)" + "".join(chr(0x41 + i % 26) for i in range(64)),
        "(2of2)" + "".join(chr(0x41 + i % 26) for i in range(64, 75))]


def test_missing_prompt_resets_and_retries(board):
    a = board
    a.modem("journal_clear")
    resets = a.modem("status")["status"]["resets"]
    a.modem("fault", name="silence", until="reset_line")
    send_job(a, "/tmp/job011-11-2", 0, b"after the reset", ["+4917066666"])
    assert a.modem("status")["status"]["resets"] > resets
    entries = journal(a)
    assert [(e["destination"], e["text"]) for e in entries] == [("+4917066666", "after the reset")]
    # The command went unanswered, the modem was reset and the command sent
    # again. The logger writes a moment after the driver has gone on: the
    # line of the sent log comes after every line looked at here.
    a.wait_log("modem0_sent.log", "[SENT TO] : +4917066666 : [MSG] : after the reset\n")
    live = a.log("modem0_live.log")
    first = live.index("[SEND] : AT+CMGS=+4917066666")
    reset = live.index("[SEND] : Modem Reset successful", first)
    retry = live.index("[SEND] : AT+CMGS=+4917066666", reset)
    assert live.index("[SEND] : ATE0", first) < retry
    assert "[SEND] : after the reset" in live[retry:]
    assert "[SENT TO] : +4917066666 : [MSG] : after the reset\n" in a.log("modem0_sent.log")
    assert "+4917066666" not in a.log("modem0_fail.log")


def test_refused_prompt_is_retried_without_reset(board):
    a = board
    a.modem("journal_clear")
    resets = a.modem("status")["status"]["resets"]
    a.modem("fault", name="no_prompt", count=1)
    send_job(a, "/tmp/job015-15-2", 0, b"second try", ["+4917066667"])
    assert a.modem("status")["status"]["resets"] == resets
    assert [e["text"] for e in journal(a)] == ["second try"]
    a.wait_log("modem0_sent.log", "[SENT TO] : +4917066667 : [MSG] : second try\n")
    live = a.log("modem0_live.log")
    first = live.index("[SEND] : AT+CMGS=+4917066667")
    assert live.index("[RECV] : \r\nERROR\r\n", first) < live.index("[SEND] : AT+CMGS=+4917066667", first + 1)


def test_failed_message_goes_to_the_fail_log(board):
    a = board
    a.modem("fault", name="cms_error", code=38, count=3)
    send_job(a, "/tmp/job012-12-2", 0, b"never delivered", ["+4917077777"])
    a.wait_log("modem0_fail.log", "[FAILED TO] : +4917077777 : [MSG] : never delivered\n")
    assert "+4917077777" not in a.log("modem0_sent.log")
    # The international-dialing limit refuses long numbers before any AT command.
    ep = a.udp()
    ep.send(("127.0.0.1", 40403), b"cmd set_international_num_dial 10")
    send_job(a, "/tmp/job013-13-2", 0, b"too far", ["+4917012345678"])
    a.wait_log("modem0_fail.log", "[FAILED TO] : +4917012345678 : [MSG] : International messaging is disabled, "
               "message cannot be sent.\n")
    assert "AT+CMGS=+4917012345678" not in commands(a)


def test_statistics_file_on_sigusr1(board):
    a = board
    send_job(a, "/tmp/job014-14-2", 0, b"one", ["+4917088888", "+4917099999"])
    a.run("rm -f /var/run/sms_stats_modem0; kill -USR1 $(pidof modemd)", check=True)
    stats = a.wait_for(lambda: a.exists("/var/run/sms_stats_modem0") and a.read("/var/run/sms_stats_modem0"),
                       timeout=10, what="statistics file")
    assert stats == "sigVal=20\nsmsCount=2\nsend_rate=0\nrecv_rate=0\nsim_status=Enabled\n"

    # A restarted driver keeps the total and reports the SIM as restored.
    pid = struct.unpack(">H", a.read_bytes("/var/run/modemd_pid_file")[16:18])[0]
    a.run("kill -TERM %d" % pid, check=True)
    a.wait_for(lambda: reports(a, "exit"), timeout=10, what="driver exit")
    assert reports(a, "exit")[0] == b"0"
    # Once the new driver has written its record its handlers are in place.
    a.wait_for(lambda: struct.unpack(">H", a.read_bytes("/var/run/modemd_pid_file")[16:18])[0] not in (0, pid),
               timeout=10, what="new driver record")
    a.run("rm -f /var/run/sms_stats_modem0; kill -USR1 $(pidof modemd)", check=True)
    stats = a.wait_for(lambda: a.exists("/var/run/sms_stats_modem0") and a.read("/var/run/sms_stats_modem0"),
                       timeout=30, what="statistics file of the new driver")
    assert stats.splitlines()[1] == "smsCount=2"
    assert stats.splitlines()[4] == "sim_status=Enabled"


def test_sigterm_with_the_text_prompt_open_waits_for_the_dialogue(rootfs_factory, appliance_factory):
    """A driver told to end (SIGTERM, as a starting gatewayd tells a driver it
    finds) while its "AT+CMGS" prompt is open ends only once the dialogue is
    over: its text reaches the modem, which then passes on the message it held
    back while the prompt was open, and that message is reported. Cut short,
    the prompt would stay open for the next driver's commands and the held
    message would be lost. The simulator shows the prompt 40 program seconds
    late (4 s here), the window in which the message comes and the signal is
    sent."""
    a = appliance_factory(time_scale=0.1, rootfs=rootfs_factory(programs={"gatewayd": GATEWAYD}))
    wait_ready(a)
    a.modem("fault", name="slow", match="AT+CMGS", delay=40, count=1)
    path = "/tmp/job021-21-2"
    a.write(path, job_file(0, b"prompt held open", ["+4917012121"]))
    assert a.udp().send(("127.0.0.1", 40403), path.encode()) is None
    a.wait_for(lambda: "AT+CMGS=+4917012121" in commands(a), timeout=30, what="the AT+CMGS command")
    assert a.modem("deliver", sender="+4930121212", text="while the prompt is open")["ok"]
    pid = struct.unpack(">H", a.read_bytes("/var/run/modemd_pid_file")[16:18])[0]
    a.run("kill -TERM %d" % pid, check=True)
    a.wait_for(lambda: reports(a, "exit"), timeout=30, what="driver exit")

    texts = [e["text"] for e in a.modem("line_log")["entries"] if e.get("kind") == "text"]
    assert texts == ["prompt held open"]
    assert [(e["destination"], e["text"]) for e in journal(a)] == [("+4917012121", "prompt held open")]
    a.wait_for(lambda: any(b"+4930121212" in r for r in reports(a)), timeout=30,
               what="the report of the message held back")
