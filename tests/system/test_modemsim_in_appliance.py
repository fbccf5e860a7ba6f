"""The modem simulator as the appliance sees it: AT dialogue on /dev/ttyS0
inside the sandbox, the reset line through the board's reset tool, incoming
messages delivered from the host through the control socket.

The driver is replaced by an idle stand-in so that the test is the only
reader of the serial line.
"""

import json

import pytest

# Runs inside the appliance: opens the serial line raw, then for each step
# writes the command (with CR LF) or nothing, and reads until the pattern.
TALK = r'''
import json, os, re, select, sys, termios, time, tty
steps = json.loads(sys.argv[1])
fd = os.open("/dev/ttyS0", os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
tty.setraw(fd, termios.TCSANOW)   # keep what already arrived
buf = b""
out = []
for send, pattern in steps:
    if send is not None:
        os.write(fd, send.encode("latin-1") + b"\r\n")
    deadline = time.monotonic() + 10
    rx = re.compile(pattern.encode("latin-1"), re.S)
    while not rx.search(buf) and time.monotonic() < deadline:
        r, _, _ = select.select([fd], [], [], 0.05)
        if r:
            buf += os.read(fd, 4096)
    m = rx.search(buf)
    end = m.end() if m else len(buf)
    out.append(buf[:end].decode("latin-1"))
    buf = buf[end:]
print(json.dumps(out))
'''

FINAL = r"(\r\nOK\r\n|ERROR[^\r]*\r\n|\r\n> )$"
OK = "\r\nOK\r\n"


def talk(a, steps):
    r = a.run(["/usr/bin/python3", "-c", TALK, json.dumps(steps)], timeout=120)
    assert r.returncode == 0, r.stderr
    return json.loads(r.stdout)


@pytest.fixture
def board(rootfs_factory, appliance_factory):
    rootfs = rootfs_factory(programs={"modemd": "#!/bin/sh\nexec sleep 1000000\n"})
    return appliance_factory(rootfs=rootfs)


def test_dialogue_on_ttyS0_reset_tool_and_delivery(board):
    a = board
    a.modem("set_signal", rssi=23, ber=0)
    init = [["ATE0", FINAL], ["AT+CMEE=1", FINAL], ["AT+CMGF=1", FINAL],
            ["AT+CSDH=1", FINAL], ["AT+WUSS=1", FINAL], ["AT+CSMS=0", FINAL],
            ["AT+WIND=9", FINAL], ["AT+CNMI=2,2,0,0,0", FINAL], ["AT+CSQ", FINAL]]
    # The SIM report of the power-up comes once, early or late in the boot:
    # it is read first, so that it is never taken for the one after the reset.
    got = talk(a, [[None, r"\+WIND: 4\r\n"]] + init)
    assert got[0].endswith("\r\n+WIND: 4\r\n")
    assert got[1] == "ATE0\r" + OK                 # echo is on after power-up
    assert got[2:] == [OK] * 4 + ["\r\n+CSMS: 1,1,1\r\n" + OK, OK, OK,
                                  "\r\n+CSQ: 23,0\r\n" + OK]

    # the board's reset tool pulses the reset line: quiet, then the SIM report
    a.run("/bin/reset-modem", check=True)
    assert talk(a, [[None, r"\+WIND: 4\r\n"]])[0].endswith("\r\n+WIND: 4\r\n")
    again = [step[0] for step in init[1:8]]
    got = talk(a, [[line, FINAL] for line in again])
    assert got == [line + "\r" + ("\r\n+CSMS: 1,1,1\r\n" if line == "AT+CSMS=0" else "") + OK
                   for line in again]                             # echo is on again

    a.modem("deliver", sender="+12025550123", text="Hello", time="11/01/09,10:26:26+04",
            sca="+447700900123")
    (block,) = talk(a, [[None, r"\+CMT:[^\r]*\r\n[^\r]*\r\n"]])
    assert block == ('\r\n+CMT: "+12025550123","","11/01/09,10:26:26+04",145,4,0,0,'
                     '"+447700900123",145,5\r\nHello\r\n')

    # the simulator's line log holds what was written inside, in order
    commands = [e["text"] for e in a.modem("line_log")["entries"]
                if e["dir"] == "in" and e["kind"] == "command"]
    assert commands[-len(init) - len(again):] == [step[0] for step in init] + again
    assert a.modem("status")["status"]["resets"] >= 1
