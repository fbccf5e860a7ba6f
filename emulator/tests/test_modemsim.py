"""Tests of the GSM modem simulator, driven over its pty like the modem driver
drives a modem and through its control socket like the test harness does.

Expected bytes come from the text-mode SMS dialogue (GSM 07.05/07.07) and the
character charts (GSM 03.38 default alphabet, PC code page 437), not from the
simulator's code.
"""

import json
import os
import re
import select
import signal
import socket
import subprocess
import time
from pathlib import Path

import pytest

HERE = Path(__file__).resolve().parent
MODEMSIM = HERE.parent / "modemsim" / "modemsim.py"
MODEMCTL = HERE.parent / "modemsim" / "modemctl"
PYTHON = "/usr/bin/python3"
OWN = "+491700000001"
SCALE = "0.02"

OK = b"\r\nOK\r\n"
FINAL = re.compile(rb"(\r\nOK\r\n|\r\nERROR\r\n|\r\n\+CM[ES] ERROR: \d+\r\n|\r\n> )$")

INIT = [
    (b"ATE0", b"ATE0\r" + OK),            # echo is on after power-up
    (b"AT+CMEE=1", OK),
    (b"AT+CMGF=1", OK),
    (b"AT+CSDH=1", OK),
    (b"AT+WUSS=1", OK),
    (b"AT+CSMS=0", b"\r\n+CSMS: 1,1,1\r\n" + OK),
    (b"AT+WIND=9", OK),
    (b"AT+CNMI=2,2,0,0,0", OK),
]


class Sim:
    """A running simulator with its line and a control connection."""

    def __init__(self, tmp, *extra):
        self.link = tmp / "modem0.pty"
        self.control = tmp / "modem0.ctl"
        self.journal_file = tmp / "journal.jsonl"
        env = dict(os.environ, GW_TIME_SCALE=SCALE)
        self.proc = subprocess.Popen(
            [PYTHON, str(MODEMSIM), "--link", str(self.link), "--control", str(self.control),
             "--number", OWN, "--journal", str(self.journal_file), *extra],
            env=env, stderr=subprocess.PIPE)
        deadline = time.monotonic() + 10
        while not self.link.is_symlink():
            assert self.proc.poll() is None, self.proc.stderr.read().decode()
            assert time.monotonic() < deadline, "simulator made no link"
            time.sleep(0.01)
        self.fd = os.open(self.link, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.connect(str(self.control))
        self.sock_file = self.sock.makefile("rwb")
        self.buf = b""

    # -- the line --

    def write(self, data):
        os.write(self.fd, data)

    def _fill(self, timeout):
        r, _, _ = select.select([self.fd], [], [], timeout)
        if r:
            try:
                self.buf += os.read(self.fd, 65536)
            except BlockingIOError:
                pass

    def expect(self, pattern, timeout=5.0):
        """Read until `pattern` (bytes or compiled regex) shows; return and
        consume everything up to and including it."""
        deadline = time.monotonic() + timeout
        while True:
            if isinstance(pattern, bytes):
                at = self.buf.find(pattern)
                end = at + len(pattern) if at >= 0 else -1
            else:
                m = pattern.search(self.buf)
                end = m.end() if m else -1
            if end >= 0:
                out, self.buf = self.buf[:end], self.buf[end:]
                return out
            left = deadline - time.monotonic()
            assert left > 0, "waited for %r, line holds %r" % (pattern, self.buf)
            self._fill(min(left, 0.1))

    def drain(self, seconds=0.1):
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            self._fill(0.02)
        out, self.buf = self.buf, b""
        return out

    def command(self, line):
        """Send a command line as the driver does (text, CR LF) and return the
        response up to its final result code or prompt."""
        self.write(line + b"\r\n")
        return self.expect(FINAL)

    # -- the control socket --

    def ctl(self, **req):
        self.sock_file.write(json.dumps(req).encode() + b"\n")
        self.sock_file.flush()
        reply = json.loads(self.sock_file.readline())
        assert reply["ok"], reply
        return reply

    def log_in(self):
        return [e for e in self.ctl(cmd="line_log")["entries"] if e["dir"] == "in"]

    def wait_log(self, pred, timeout=5.0):
        deadline = time.monotonic() + timeout
        while True:
            entries = [e for e in self.ctl(cmd="line_log")["entries"] if pred(e)]
            if entries:
                return entries
            assert time.monotonic() < deadline, "no such line-log entry"
            time.sleep(0.01)

    def stop(self):
        self.sock.close()
        os.close(self.fd)
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
        return self.proc.wait(10)


@pytest.fixture
def sim(tmp_path):
    s = Sim(tmp_path)
    s.expect(b"\r\n+WIND: 4\r\n")           # the SIM reports itself after power-up
    yield s
    s.stop()


@pytest.fixture
def ready(sim):
    for line, response in INIT:
        assert sim.command(line) == response, line
    return sim


def cmt(sender, scts, dcs, sca, length, text, tosca=145, toa=145):
    return (b'\r\n+CMT: "%s","","%s",%d,4,0,%d,"%s",%d,%d\r\n%s\r\n'
            % (sender.encode(), scts.encode(), toa, dcs, sca.encode(), tosca, length, text))


# -- initialisation and plain commands --------------------------------------

def test_init_list_queries_and_errors(sim):
    sim.ctl(cmd="set_signal", rssi=17, ber=3)
    sim.ctl(cmd="signal_command", command="AT+XSIG")
    table = [
        (b"ATE0", b"ATE0\r" + OK),
        (b"AT+FOO", b"\r\nERROR\r\n"),              # unknown, numeric reports off
    ] + INIT[1:] + [
        (b"AT+FOO", b"\r\n+CME ERROR: 4\r\n"),
        (b"AT", OK),
        (b"AT+CMGF?", b"\r\n+CMGF: 1\r\n" + OK),
        (b"AT+CSDH?", b"\r\n+CSDH: 1\r\n" + OK),
        (b"AT+CNMI?", b"\r\n+CNMI: 2,2,0,0,0\r\n" + OK),
        (b"AT+CSCS?", b'\r\n+CSCS: "PCCP437"\r\n' + OK),
        (b"AT+WIND?", b"\r\n+WIND: 9\r\n" + OK),
        (b"AT+CPIN?", b"\r\n+CPIN: READY\r\n" + OK),
        (b"AT+CSQ", b"\r\n+CSQ: 17,3\r\n" + OK),
        (b"AT+CCED", b"\r\n+CCED: 17,3\r\n" + OK),
        (b"AT+XSIG", b"\r\n+XSIG: 17,3\r\n" + OK),
        (b'AT+CSCS="HEX"', OK),
        (b'AT+CSCS="UTF-8"', b"\r\n+CME ERROR: 3\r\n"),
        (b"AT+CSMP=1,167,0,8;+CSMP?", b"\r\n+CSMP: 1,167,0,8\r\n" + OK),
        (b"AT+CMGR=7", b"\r\n+CMS ERROR: 321\r\n"),
    ]
    for line, response in table:
        assert sim.command(line) == response, line
    commands = [e["text"] for e in sim.log_in() if e["kind"] == "command"]
    assert commands == [line.decode() for line, _ in table]


# -- sending -----------------------------------------------------------------

SENDS = [
    # coding command, character set, bytes the driver writes, text as sent
    pytest.param(b"AT+CSMP=1,167,0,0", b'AT+CSCS="PCCP437"', b"Gr\x81\xe1e \x9c5",
                 "Gr\u00fc\u00dfe \u00a35", 0, "PCCP437", "", id="ascii-pccp437"),
    pytest.param(b"AT+CSMP=1,167,0,4", b'AT+CSCS="GSM"', b"(2of3)caf\xe9",
                 "(2of3)caf\u00e9", 4, "GSM", "(2of3)", id="extended-8bit"),
    pytest.param(b"AT+CSMP=1,167,0,8", b'AT+CSCS="HEX"',
                 b"00280031006F006600320029" b"0048006920AC",
                 "(1of2)Hi\u20ac", 8, "HEX", "(1of2)", id="unicode-hex"),
]


@pytest.mark.parametrize("csmp,cscs,written,text,dcs,charset,header", SENDS)
def test_send_in_each_encoding(ready, csmp, cscs, written, text, dcs, charset, header):
    assert ready.command(csmp) == OK
    assert ready.command(cscs) == OK
    assert ready.command(b"AT+CMGS=+4402079460000") == b"\r\n> "
    ready.write(written + b"\x1a")
    result = ready.expect(FINAL)
    m = re.fullmatch(rb"\r\n\+CMGS: (\d+)\r\n\r\nOK\r\n", result)
    assert m, result
    (entry,) = ready.ctl(cmd="journal")["entries"]
    assert entry["destination"] == "+4402079460000"
    assert entry["toda"] == 145
    assert entry["text"] == text
    assert entry["coding"] == dcs
    assert entry["charset"] == charset
    assert entry["reference"] == int(m.group(1))
    assert entry["status"] == "sent"
    assert entry["header"] == header
    assert entry["line"].encode("latin-1") == written
    texts = [e for e in ready.log_in() if e["kind"] == "text"]
    assert [(e["text"].encode("latin-1"), e["end"]) for e in texts] == [(written, "ctrl-z")]


def test_escape_cancels_and_references_count_up(ready):
    assert ready.command(b"AT+CMGS=+4917012345") == b"\r\n> "
    # while the text is entered the line is reserved: the new message waits
    ready.ctl(cmd="deliver", sender="+12025550123", text="Hello",
              time="11/01/09,10:26:26+04", sca="+447700900123")
    ready.write(b"never sent")
    assert ready.drain() == b""
    ready.write(b"\x1b")
    assert ready.expect(b"Hello\r\n") == OK + cmt(
        "+12025550123", "11/01/09,10:26:26+04", 0, "+447700900123", 5, b"Hello")
    assert ready.ctl(cmd="journal")["entries"] == []
    refs = []
    for _ in range(2):
        assert ready.command(b'AT+CMGS="+4917012345",145') == b"\r\n> "
        ready.write(b"hi\x1a")
        refs.append(int(re.search(rb"\+CMGS: (\d+)", ready.expect(FINAL)).group(1)))
    assert refs[1] == refs[0] % 255 + 1


def test_loop_back_to_own_number_carries_network_time(ready):
    assert ready.command(b"AT+CMGS=" + OWN.encode()) == b"\r\n> "
    ready.write(b"TIMESETTINGS_LOOP_BACK_MSG\x1a")
    assert re.fullmatch(rb"\r\n\+CMGS: \d+\r\n\r\nOK\r\n", ready.expect(FINAL))
    block = ready.expect(re.compile(rb'\r\n\+CMT: [^\r]*\r\n[^\r]*\r\n'))
    m = re.fullmatch(rb'\r\n\+CMT: "([^"]*)","","(\d\d/\d\d/\d\d),(\d\d:\d\d:\d\d)([+-]\d\d)",'
                     rb'145,4,0,0,"[^"]*",\d+,26\r\nTIMESETTINGS_LOOP_BACK_MSG\r\n', block)
    assert m, block
    assert m.group(1).decode() == OWN
    # the stamp is local network time with the zone in quarter hours
    stamp = time.strptime((m.group(2) + b" " + m.group(3)).decode(), "%y/%m/%d %H:%M:%S")
    assert abs(time.mktime(stamp) - time.time()) < 120
    assert int(m.group(4)) * 15 * 60 == time.localtime().tm_gmtoff
    (entry,) = ready.ctl(cmd="journal")["entries"]
    assert entry["loopback"] is True
    with open(ready.journal_file) as f:
        assert [json.loads(line) for line in f] == [entry]


# -- receiving ---------------------------------------------------------------

RECEIVES = [
    # coding, character set in force, text delivered, bytes on the line, length
    pytest.param(0, "PCCP437", "Gr\u00fc\u00dfe", b"Gr\x81\xe1e", 5, id="gsm-pccp437"),
    pytest.param(0, "GSM", "@\u00a3$", b"\x00\x01\x02", 3, id="gsm-gsm"),
    pytest.param(0, "HEX", "Hello", b"48656C6C6F", 5, id="gsm-hex"),
    pytest.param(4, "GSM", "caf\u00e9", b"caf\xe9", 4, id="8bit"),
    pytest.param(8, "PCCP437", "Hi\u20ac", b"0048006920AC", 6, id="ucs2"),
]


@pytest.mark.parametrize("dcs,charset,text,line,length", RECEIVES)
def test_receive_in_each_coding(ready, dcs, charset, text, line, length):
    assert ready.command(b'AT+CSCS="%s"' % charset.encode()) == OK
    ready.ctl(cmd="deliver", sender="+12025550123", text=text, coding=dcs,
              time="11/01/09,10:26:26+04", sca="+447700900123")
    assert ready.expect(re.compile(rb"\r\n\+CMT:.*?\r\n.*?\r\n", re.S)) == cmt(
        "+12025550123", "11/01/09,10:26:26+04", dcs, "+447700900123", length, line)


def test_sweep_of_three_stored_messages(ready):
    stamp = "11/01/09,10:26:26-08"
    for i, text in enumerate(["one", "two", "three"], 1):
        ready.ctl(cmd="deliver", sender="+1202555012%d" % i, text=text, route="storage",
                  time=stamp, sca="+447700900123")
        assert ready.expect(b'\r\n+CMTI: "SM",%d\r\n' % i) == b'\r\n+CMTI: "SM",%d\r\n' % i
    assert ready.command(b'AT+CMGL="REC UNREAD"') == (
        b'\r\n+CMGL: 1,"REC UNREAD","+12025550121","","11/01/09,10:26:26-08",145,3\r\none'
        b'\r\n+CMGL: 2,"REC UNREAD","+12025550122","","11/01/09,10:26:26-08",145,3\r\ntwo'
        b'\r\n+CMGL: 3,"REC UNREAD","+12025550123","","11/01/09,10:26:26-08",145,5\r\nthree'
        b'\r\n' + OK)
    assert ready.command(b'AT+CMGL="REC UNREAD"') == OK       # listed ones are read now
    assert ready.command(b"AT+CMGR=2") == (
        b'\r\n+CMGR: "REC READ","+12025550122","","11/01/09,10:26:26-08",145,4,0,0,'
        b'"+447700900123",145,3\r\ntwo\r\n' + OK)
    assert ready.command(b"AT+CMGD=2") == OK
    assert ready.command(b"AT+CMGR=2") == b"\r\n+CMS ERROR: 321\r\n"
    assert ready.command(b'AT+CMGL="ALL"').count(b"+CMGL:") == 2
    assert ready.command(b"AT+CMGD=1,4") == OK
    assert ready.command(b'AT+CMGL="ALL"') == OK
    # with new messages stored and announced, delivery follows AT+CNMI
    assert ready.command(b"AT+CNMI=2,1,0,0,0") == OK
    ready.ctl(cmd="deliver", sender="+12025550124", text="four")
    assert ready.expect(b'\r\n+CMTI: "SM",1\r\n') == b'\r\n+CMTI: "SM",1\r\n'


# -- resets and SIM states ---------------------------------------------------

@pytest.mark.parametrize("how", [b"AT+CFUN=0", b"AT+CFUN=1", "reset_line"])
def test_reset_goes_quiet_then_reports_sim(ready, how):
    if how == "reset_line":
        ready.ctl(cmd="reset_line")
    else:
        assert ready.command(how) == OK
    assert ready.expect(b"\r\n+WIND: 4\r\n") == b"\r\n+WIND: 4\r\n"
    assert ready.command(b"AT") == b"AT\r" + OK             # echo is back on
    assert ready.command(b"AT+CMGF?") == b"AT+CMGF?\r\r\n+CMGF: 0\r\n" + OK
    assert ready.ctl(cmd="status")["status"]["resets"] == 1


def test_line_is_quiet_while_resetting(ready):
    ready.ctl(cmd="timing", quiet=1000)
    ready.ctl(cmd="reset_line")
    ready.write(b"AT\r\n")
    ready.wait_log(lambda e: e["dir"] == "in" and e["text"] == "AT" and e.get("ignored"))
    assert ready.drain() == b""
    ready.ctl(cmd="timing", quiet=1)
    ready.ctl(cmd="reset_line")
    ready.expect(b"\r\n+WIND: 4\r\n")
    assert ready.command(b"AT") == b"AT\r" + OK


def test_sim_states(ready):
    ready.ctl(cmd="set_sim", state="absent")
    assert ready.expect(b"\r\n+WIND: 0\r\n") == b"\r\n+WIND: 0\r\n"
    assert ready.command(b"AT+CPIN?") == b"\r\n+CME ERROR: 10\r\n"
    assert ready.command(b"AT+CMGS=+4917012345") == b"\r\n+CMS ERROR: 310\r\n"
    assert ready.ctl(cmd="deliver", sender="+12025550123", text="held",
                     time="11/01/09,10:26:26+04", sca="+447700900123")["queued"]
    ready.ctl(cmd="set_sim", state="inactive")
    assert ready.expect(b"\r\n+WIND: 1\r\n") == b"\r\n+WIND: 1\r\n"
    assert ready.command(b"AT+CPIN?") == b"\r\n+CPIN: SIM PIN\r\n" + OK
    ready.ctl(cmd="reset_line")
    assert ready.expect(b"\r\n+WIND: 1\r\n") == b"\r\n+WIND: 1\r\n"
    for line, response in INIT:             # a reset restores the default settings
        assert ready.command(line) == response, line
    ready.ctl(cmd="set_sim", state="ready")
    # the network hands over what it held once the SIM is back
    assert ready.expect(b"held\r\n") == b"\r\n+WIND: 4\r\n" + cmt(
        "+12025550123", "11/01/09,10:26:26+04", 0, "+447700900123", 4, b"held")


# -- faults ------------------------------------------------------------------

def test_fault_no_prompt_and_errors(ready):
    ready.ctl(cmd="fault", name="no_prompt")
    assert ready.command(b"AT+CMGS=+4917012345") == b"\r\nERROR\r\n"
    assert ready.command(b"AT+CMGS=+4917012345") == b"\r\n> "
    ready.write(b"x\x1b")
    assert ready.expect(FINAL) == OK
    ready.ctl(cmd="fault", name="error", count=2)
    assert [ready.command(b"AT") for _ in range(3)] == [b"\r\nERROR\r\n"] * 2 + [OK]
    ready.ctl(cmd="fault", name="error", match="AT+WUSS", reply="+CME ERROR: 3")
    assert ready.command(b"AT+CMEE=1") == OK
    assert ready.command(b"AT+WUSS=1") == b"\r\n+CME ERROR: 3\r\n"


@pytest.mark.parametrize("code", [38, 42, 332, 512])
def test_fault_cms_error_on_submission(ready, code):
    ready.ctl(cmd="fault", name="cms_error", code=code)
    assert ready.command(b"AT+CMGS=+4917012345") == b"\r\n> "
    ready.write(b"hello\x1a")
    assert ready.expect(FINAL) == b"\r\n+CMS ERROR: %d\r\n" % code
    (entry,) = ready.ctl(cmd="journal", clear=True)["entries"]
    assert (entry["status"], entry["error"], entry["text"]) == ("rejected", code, "hello")
    assert ready.ctl(cmd="journal")["entries"] == []


@pytest.mark.parametrize("dest, refused", [
    (b"+4917012345678", False),                     # 13 digits, international
    (b"+123456789012345", False),                   # 15 digits: the longest E.164 number
    (b"+1234567890123456", True),                   # 16 digits, international
    (b"12345678901234567890", False),               # 20 digits: the longest address
    (b"123456789012345678901234567890", True),      # 30 digits
    (b'"123456789012345678901"', True),
])
def test_network_refuses_a_destination_it_cannot_route(ready, dest, refused):
    assert ready.command(b"AT+CMGS=" + dest) == b"\r\n> "
    ready.write(b"hello\x1a")
    final = ready.expect(FINAL)
    (entry,) = ready.ctl(cmd="journal", clear=True)["entries"]
    if refused:
        assert final == b"\r\n+CMS ERROR: 1\r\n"
        assert (entry["status"], entry["error"]) == ("rejected", 1)
    else:
        assert final.endswith(OK) and b"+CMGS: " in final
        assert (entry["status"], entry["error"]) == ("sent", None)


@pytest.mark.parametrize("until", ["reset_line", "reset"])
def test_fault_silence_until_reset(ready, until):
    ready.ctl(cmd="fault", name="silence", until=until)
    ready.write(b"AT+CSQ\r\n")
    ready.wait_log(lambda e: e["dir"] == "in" and e["text"] == "AT+CSQ" and e.get("ignored"))
    if until == "reset":
        ready.write(b"AT+CFUN=1\r\n")       # heard, though not answered
    else:
        ready.write(b"AT+CFUN=1\r\n")
        ready.wait_log(lambda e: e["dir"] == "in" and e["text"] == "AT+CFUN=1" and e.get("ignored"))
        assert ready.drain() == b""
        ready.ctl(cmd="reset_line")
    assert ready.expect(b"\r\n+WIND: 4\r\n") == b"\r\n+WIND: 4\r\n"
    assert ready.command(b"AT") == b"AT\r" + OK


def test_fault_slow_response(ready):
    ready.ctl(cmd="fault", name="slow", delay=100)
    ready.write(b"AT+CSQ\r\n")
    ready.wait_log(lambda e: e["dir"] == "in" and e["text"] == "AT+CSQ")
    assert ready.ctl(cmd="status")["status"]["busy"] is True
    ready.write(b"AT\r\n")                  # held until the slow answer is out
    assert ready.expect(OK + OK, timeout=10) == b"\r\n+CSQ: 20,99\r\n" + OK + OK


@pytest.mark.parametrize("name,params", [("split", {"gap": 20, "at": 5}), ("late_ok", {"delay": 20})])
def test_fault_response_in_two_writes(ready, name, params):
    ready.ctl(cmd="fault", name=name, **params)
    assert ready.command(b"AT+CSQ") == b"\r\n+CSQ: 20,99\r\n" + OK
    out = [e["text"].encode("latin-1") for e in ready.ctl(cmd="line_log")["entries"]
           if e["dir"] == "out" and e["kind"] == "response"]
    if name == "late_ok":
        assert out[-2:] == [b"\r\n+CSQ: 20,99\r\n", OK]
    else:
        assert out[-2:] == [b"\r\n+CS", b"Q: 20,99\r\n" + OK]


@pytest.mark.parametrize("form,sca", [("omitted", b",,"), ("empty", b',"",129,')])
def test_fault_cmt_without_service_centre(ready, form, sca):
    ready.ctl(cmd="fault", name="no_sca", form=form)
    for _ in range(2):
        ready.ctl(cmd="deliver", sender="+12025550123", text="Hello",
                  time="11/01/09,10:26:26+04", sca="+447700900123")
    first = ready.expect(b"Hello\r\n")
    assert first == (b'\r\n+CMT: "+12025550123","","11/01/09,10:26:26+04",145,4,0,0'
                     + sca + b'%s5\r\nHello\r\n' % (b"," if form == "omitted" else b""))
    assert ready.expect(b"Hello\r\n") == cmt("+12025550123", "11/01/09,10:26:26+04", 0,
                                             "+447700900123", 5, b"Hello")


@pytest.mark.parametrize("kind", ["cmt", "cmti"])
def test_fault_unsolicited_inside_a_response(ready, kind):
    ready.ctl(cmd="fault", name="unsolicited", kind=kind, match="AT+CSQ",
              sender="+12025550123", text="Hello", time="11/01/09,10:26:26+04")
    assert ready.command(b"AT") == OK
    inner = (b'\r\n+CMTI: "SM",1\r\n' if kind == "cmti" else
             b'\r\n+CMT: "+12025550123","","11/01/09,10:26:26+04",145,4,0,0,'
             b'"+12025550100",145,5\r\nHello\r\n')
    assert ready.command(b"AT+CSQ") == b"\r\n+CSQ: 20,99\r\n" + inner + OK
    stored = ready.ctl(cmd="storage")["messages"]
    assert [m["text"] for m in stored] == (["Hello"] if kind == "cmti" else [])


# -- load and the client -------------------------------------------------------

def test_flood_of_a_thousand_incoming(ready):
    n = 1000
    reqs = b"".join(json.dumps({"cmd": "deliver", "sender": "+12025550123",
                                "text": "msg %04d" % i}).encode() + b"\n" for i in range(n))
    ready.sock_file.write(reqs)
    ready.sock_file.flush()
    texts = []
    pat = re.compile(rb'\r\n\+CMT: "\+12025550123",[^\r]*\r\n(msg \d{4})\r\n')
    while len(texts) < n:
        texts.append(pat.fullmatch(ready.expect(pat, timeout=30)).group(1).decode())
    assert texts == ["msg %04d" % i for i in range(n)]
    replies = [json.loads(ready.sock_file.readline()) for _ in range(n)]
    assert all(r["ok"] and r["delivered"] for r in replies)


def test_modemctl(ready):
    def ctl(*args):
        return subprocess.run([PYTHON, str(MODEMCTL), "--control", str(ready.control), *args],
                              capture_output=True, text=True, timeout=10)
    r = ctl("deliver", "+491701234567", "hello", "--time", "11/01/09,10:26:26+04")
    assert r.returncode == 0, r.stderr
    assert ready.expect(b"hello\r\n").endswith(b',145,5\r\nhello\r\n')
    assert ready.command(b"AT+CMGS=+4917012345") == b"\r\n> "
    ready.write(b"hi there\x1a")
    ready.expect(FINAL)
    r = ctl("journal")
    assert r.returncode == 0 and "+4917012345: hi there" in r.stdout, r.stdout
    r = ctl("fault", "cms_error", "code=42")
    assert r.returncode == 0
    assert ready.ctl(cmd="faults")["faults"][0]["code"] == 42
    assert ctl("sim", "bogus").returncode != 0


def test_sigterm_removes_link_and_socket(tmp_path):
    s = Sim(tmp_path)
    assert s.stop() == 0
    assert not s.link.is_symlink() and not s.control.exists()
