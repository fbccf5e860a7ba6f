"""The receive forwarder in an emulated appliance, against a customer's
server run by the test inside the appliance's network namespace (loopback):
an HTTP server that decodes the form and parses "XMLDATA" with an XML
parser, and a TCP server that reads the header and data lines. Messages go
in through the inbox store as gatewayd hands them over; forwarding is
switched on with gatewayd's command, which starts the forwarder.

The server's answer is chosen per connection by the mode file, so that one
test can answer badly for a while and then well: the messages of a request
that was not answered with success are sent again, and each message reaches
the server in exactly one successful request.
"""

import base64
import json
import urllib.parse
import xml.etree.ElementTree as ET

import pytest

from gwwire import ask
from test_stores import be32, hand_over, ready

SERVER = "/var/tmp/custserver.py"
SERVER_LOG = "/var/tmp/custserver.log"
MODE = "/var/tmp/custserver.mode"
PORT = 8089

SERVER_CODE = r'''
import base64, json, os, socket, sys, threading, time
kind, port = sys.argv[1], int(sys.argv[2])
LOG, MODE = "/var/tmp/custserver.log", "/var/tmp/custserver.mode"
lock = threading.Lock()

def mode():
    try:
        return open(MODE).read().strip() or "ok"
    except OSError:
        return "ok"

def read_request(c):
    data = b""
    if kind == "http":
        while b"\r\n\r\n" not in data:
            d = c.recv(65536)
            if not d:
                return data
            data += d
        head, body = data.split(b"\r\n\r\n", 1)
        length = 0
        for line in head.split(b"\r\n")[1:]:
            k, _, v = line.partition(b":")
            if k.strip().lower() == b"content-length":
                length = int(v)
        while len(body) < length:
            d = c.recv(65536)
            if not d:
                break
            body += d
        return head + b"\r\n\r\n" + body
    c.settimeout(0.5)
    try:
        while True:
            d = c.recv(65536)
            if not d:
                break
            data += d
            head, sep, body = data.partition(b"\r\n\r\n")
            if sep:
                n = [int(l.split(b":")[1]) for l in head.split(b"\r\n") if l.startswith(b"Data-Length:")]
                if n and len(body) >= n[0]:
                    break
    except socket.timeout:
        pass
    c.settimeout(None)
    return data

ANSWERS = {
    "ok": b"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n",
    "404": b"HTTP/1.1 404 Not Found\r\n\r\n",
    "500": b"HTTP/1.1 500 Internal Server Error\r\n\r\n",
    "nostatus": b"hello there\r\n\r\n",
    "big": b"x" * (1 << 20),
    "tcpok": b"OK accepted",
    "tcperror": b"ERROR",
}

def serve(c):
    m = mode()
    try:
        req = read_request(c)
        with lock:
            with open(LOG, "a") as f:
                f.write(json.dumps({"mode": m, "req": base64.b64encode(req).decode()}) + "\n")
        if m in ANSWERS:
            c.sendall(ANSWERS[m])
        elif m == "silent":
            time.sleep(30)
        elif m == "endless":
            while True:
                c.sendall(b"x" * 4096)
        elif m == "reset":
            c.sendall(b"HTTP/1.1 2")
            c.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\1\0\0\0\0\0\0\0")
        elif m == "drip":
            for b in b"HTTP/1.1 200 OK\r\n" * 100:
                c.sendall(bytes([b]))
                time.sleep(0.1)
    except OSError:
        pass
    finally:
        c.close()

s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", port))
if kind == "stuck":
    # Its queue of connections is full (room for one, taken by a connection
    # of its own) and nothing is accepted: a connection to it is never
    # completed, until the mode file says "ok".
    s.listen(0)
    filler = socket.create_connection(("127.0.0.1", port))
    open("/var/tmp/custserver.ready", "w").close()
    while mode() != "ok":
        time.sleep(0.05)
    kind = "http"
else:
    s.listen(64)
    open("/var/tmp/custserver.ready", "w").close()
while True:
    c, _ = s.accept()
    threading.Thread(target=serve, args=(c,), daemon=True).start()
'''


def start_server(a, kind="http"):
    a.write(SERVER, SERVER_CODE)
    a.run("rm -f /var/tmp/custserver.ready")
    a.run("nohup /usr/bin/python3 %s %s %d >/var/tmp/custserver.out 2>&1 & echo $! >/var/tmp/custserver.pid"
          % (SERVER, kind, PORT))
    a.wait_for(lambda: a.exists("/var/tmp/custserver.ready"), what="customer's server")


def set_mode(a, mode):
    a.write(MODE, mode + "\n")


def requests(a):
    """(mode, raw request bytes) of every connection the server served."""
    out = []
    text = a.read(SERVER_LOG) if a.exists(SERVER_LOG) else ""
    # The server may be writing its next line just now: only whole lines count.
    for line in text[:text.rfind("\n") + 1].splitlines():
        r = json.loads(line)
        out.append((r["mode"], base64.b64decode(r["req"])))
    return out


def http_form(raw):
    """Request line, headers and the decoded form of one HTTP request."""
    head, body = raw.split(b"\r\n\r\n", 1)
    lines = head.split(b"\r\n")
    headers = dict(l.split(b": ", 1) for l in lines[1:])
    assert int(headers[b"Content-Length"]) == len(body)
    assert body.endswith(b"\r\n")
    form = {}
    for part in body[:-2].split(b"&"):
        k, _, v = part.partition(b"=")
        form[k.decode()] = urllib.parse.unquote_to_bytes(v)
    return lines[0], headers, form


def http_messages(raw):
    """The messages of one HTTP request, parsed from XMLDATA as XML."""
    _, _, form = http_form(raw)
    root = ET.fromstring(form["XMLDATA"])
    assert root.tag == "Response"
    return [tuple(n.find(t).text or "" for t in ("ModemNumber", "SenderNumber", "Date", "Time", "Message"))
            for n in root.findall("MessageNotification")]


def tcp_messages(raw):
    head, body = raw.split(b"\r\n\r\n", 1)
    lines = head.split(b"\r\n")
    assert lines[0] == b"From: Tessera Hub/1.41"
    assert int(lines[2].split(b": ")[1]) == len(body)
    fields = body[:-2].split(b"\r\n")
    assert fields[0] == b"" and fields[-1] == b""
    fields = [f.decode("latin-1") for f in fields[1:-1]]
    assert len(fields) % 5 == 0
    return [tuple(fields[i:i + 5]) for i in range(0, len(fields), 5)]


def delivered(a, ok_mode="ok", parse=http_messages):
    """Messages of the requests answered with success, in order."""
    return [m for mode, raw in requests(a) if mode == ok_mode for m in parse(raw)]


def report(sender, text, enc=0, time="10:00:00"):
    fields = [sender.encode(), b"11/01/09", time.encode(), text, str(enc).encode()]
    return b"SMSG^|^" + b"".join(f + b"^|^" for f in fields)


def configure(a, protocol=1, host="127.0.0.1", auth=0, page="recv", timeout=0):
    a.write("/var/config/http_server_conf", "status=disable\nprotocol=%d\ntimeout=%d\n" % (protocol, timeout))
    a.write("/var/config/http_server_conf_1",
            "hostname=%s\nport=%d\ndefault-page=%s\nauthentication=%d\nusername=us er\npassword=p&ss\n"
            % (host, PORT, page, auth))
    a.write("/var/config/mdm0_initstrings", "status=enable\nsim_number=+4917\n")


def enable(a):
    # Asked again until gatewayd, just booted, has its command port.
    ep = a.udp()
    a.wait_for(lambda: ask(ep, "set-sms-http set-sms-status enable ", timeout=2) == b"SUCCESS",
               timeout=30, what="forwarding switched on")
    ready(a, "/var/run/TEMP_UNIXSOCKETHTTP", "/var/run/UNIXSOCKETHTTP")
    a.wait_for(lambda: a.run("pidof forwarder").returncode == 0, what="forwarder running")


def send_messages(a, msgs):
    ready(a, "/var/run/INBOXSQL_SMS")
    gw = a.unix("/var/run/FWDTEST_SMSTEMP")
    for sender, text, enc in msgs:
        hand_over(a, gw, report(sender, text, enc))


def expected(msgs):
    return [("1:+4917", s, "11/01/09", "10:00:00", t.decode("latin-1")) for s, t, _ in msgs]


MIXED = [("+100", b"a<b & 5% caf\xe9 <Message>", 0), ("+101", b"\xe4\xf6\xfc \xa3 > &amp;", 1),
         ("+102", b"00E9003C0026", 2)]


@pytest.mark.parametrize("auth", [0, 1])
def test_http_post_carries_each_message_once(appliance, auth):
    a = appliance
    start_server(a)
    configure(a, auth=auth)
    enable(a)
    # The first message goes alone; the two behind it may wait for its post
    # and then go together. (Sent at once, all three could be in the store
    # before the forwarder first asks, and go in one post.)
    send_messages(a, MIXED[:1])
    a.wait_for(lambda: delivered(a), timeout=30, what="the first message")
    send_messages(a, MIXED[1:])
    got = a.wait_for(lambda: len(delivered(a)) >= 3 and delivered(a), timeout=30, what="three messages")
    assert sorted(got) == sorted(expected(MIXED))
    for mode, raw in requests(a):
        line, headers, form = http_form(raw)
        assert line == b"POST /recv HTTP/1.1"
        assert headers[b"HOST"] == b"127.0.0.1:%d" % PORT
        assert headers[b"Content-Type"] == b"application/x-www-form-urlencoded"
        assert 1 <= len(http_messages(raw)) <= 2
        body = raw.split(b"\r\n\r\n", 1)[1]
        if auth:
            assert body.startswith(b"username=us er&password=p&ss&XMLDATA=")
            assert form["username"] == b"us er" and form["password"] == b"p"
        else:
            assert body.startswith(b"XMLDATA=%3C%3Fxml%20version%3D%221.0%22")
            assert sorted(form) == ["XMLDATA"]
    a.wait_log("recv_api_live.log", "livelog: Tessera Hub to HTTP Server:\nPOST /recv HTTP/1.1")
    assert "faillog" not in a.log("recv_api_fail.log")


# mode, what the failure log says
BAD_ANSWERS = [
    ("404", "FAILED DUE TO:404 Not Found"),
    ("500", "FAILED DUE TO:500 Internal Server Error"),
    ("nostatus", "FAILED DUE TO:Got a non-HTTP response. The first line was:hello there"),
    ("big", "FAILED DUE TO:Got a non-HTTP response. The first line was:xxxx"),
    ("endless", "FAILED DUE TO:Got a non-HTTP response. The first line was:xxxx"),
    ("silent", "FAILED:No response from server , Timed out."),
    ("reset", "FAILED DUE TO:Invalid Response"),
    ("drip", "FAILED DUE TO:Invalid Response"),
]


@pytest.mark.parametrize("mode,failure", BAD_ANSWERS, ids=[m for m, _ in BAD_ANSWERS])
def test_bad_answers_lose_nothing(appliance, mode, failure):
    a = appliance
    start_server(a)
    set_mode(a, mode)
    configure(a)
    enable(a)
    send_messages(a, MIXED)
    a.wait_log("recv_api_fail.log", failure, timeout=30)
    # Sent again after a while, and the forwarder keeps running.
    a.wait_for(lambda: len([r for r in requests(a) if r[0] == mode]) >= 2, timeout=30, what="a retry")
    assert delivered(a) == []
    set_mode(a, "ok")
    got = a.wait_for(lambda: len(delivered(a)) >= 3 and delivered(a), timeout=60, what="three messages")
    assert sorted(got) == sorted(expected(MIXED))
    assert a.run("pidof forwarder").returncode == 0


def test_server_that_never_completes_a_connection_loses_nothing(appliance):
    a = appliance
    set_mode(a, "stuck")
    start_server(a, "stuck")
    configure(a)
    enable(a)
    send_messages(a, MIXED)
    # Each attempt ends at the forwarder's own time limit for the connection
    # (the system's would take minutes), and is made again later.
    a.wait_log("recv_api_fail.log", "FAILED:  Unable to Connect to Server", timeout=30)
    a.wait_for(lambda: a.log("recv_api_fail.log").count("FAILED:  Unable to Connect to Server") >= 2, timeout=30,
               what="a retry")
    assert requests(a) == []
    set_mode(a, "ok")
    got = a.wait_for(lambda: len(delivered(a)) >= 3 and delivered(a), timeout=60, what="three messages")
    assert sorted(got) == sorted(expected(MIXED))
    assert a.run("pidof forwarder").returncode == 0


def test_server_down_then_back_each_message_once(appliance):
    a = appliance
    configure(a)
    enable(a)
    first = [("+2%02d" % k, b"before %d" % k, 0) for k in range(5)]
    send_messages(a, first)
    a.wait_log("recv_api_fail.log", "FAILED:  Unable to Connect to Server", timeout=30)
    later = [("+3%02d" % k, b"while down %d" % k, 0) for k in range(5)]
    send_messages(a, later)
    start_server(a)
    got = a.wait_for(lambda: len(delivered(a)) >= 10 and delivered(a), timeout=60, what="ten messages")
    assert sorted(got) == sorted(expected(first + later))
    # Nothing more arrives afterwards: the acknowledged ones are done with.
    send_messages(a, [("+399", b"last", 0)])
    got = a.wait_for(lambda: len(delivered(a)) >= 11 and delivered(a), timeout=30, what="the last message")
    assert sorted(got) == sorted(expected(first + later + [("+399", b"last", 0)]))


@pytest.mark.parametrize("answer,ok", [("tcpok", True), ("tcperror", False)])
def test_tcp_form(appliance, answer, ok):
    a = appliance
    start_server(a, "tcp")
    set_mode(a, answer)
    configure(a, protocol=0)
    enable(a)
    send_messages(a, MIXED)
    if ok:
        got = a.wait_for(lambda: len(delivered(a, "tcpok", tcp_messages)) >= 3 and
                         delivered(a, "tcpok", tcp_messages), timeout=30, what="three messages")
        assert sorted(got) == sorted(expected(MIXED))
        a.wait_log("recv_api_live.log", "livelog: TCP Server to Tessera Hub\n OK accepted")
        for _, raw in requests(a):
            assert raw.startswith(b"From: Tessera Hub/1.41\r\nAuthentication: OFF\r\nData-Length: ")
    else:
        a.wait_log("recv_api_fail.log", "faillog: FAILED:  TCP Server Responded with ERROR", timeout=30)
        a.wait_for(lambda: len(requests(a)) >= 2, timeout=30, what="a retry")
        set_mode(a, "tcpok")
        got = a.wait_for(lambda: len(delivered(a, "tcpok", tcp_messages)) >= 3 and
                         delivered(a, "tcpok", tcp_messages), timeout=60, what="three messages")
        assert sorted(got) == sorted(expected(MIXED))


def test_no_host_name_keeps_messages_until_one_is_set(appliance):
    a = appliance
    start_server(a)
    configure(a, host="")
    enable(a)
    send_messages(a, MIXED)
    a.wait_log("recv_api_fail.log", "faillog: FAILED: HOSTNAME Not Configured for modem 1", timeout=30)
    a.wait_log("recv_api_live.log", "FAILED:HOSTNAME  Not Configured.")
    assert requests(a) == []
    ep = a.unix()
    assert ep.send("/var/run/UNIXSOCKETHTTP", b"set-sms 1 hostname 127.0.0.1^|^\0") is None
    got = a.wait_for(lambda: len(delivered(a)) >= 3 and delivered(a), timeout=60, what="three messages")
    assert sorted(got) == sorted(expected(MIXED))


def test_page_and_host_with_blanks_quotes_and_newlines(appliance):
    a = appliance
    start_server(a)
    configure(a)
    enable(a)
    ep = a.unix()
    page = b'a b"c\nHost: evil$(touch /var/tmp/pwned)'
    assert ep.send("/var/run/UNIXSOCKETHTTP", b"set-sms 1 default_page " + page + b"^|^\0") is None
    send_messages(a, MIXED[:1])
    got = a.wait_for(lambda: delivered(a), timeout=30, what="one message")
    assert got == expected(MIXED[:1])
    line, headers, _ = http_form(requests(a)[0][1])
    assert line == b"POST /a%20b%22c%0AHost:%20evil$(touch%20/var/tmp/pwned) HTTP/1.1"
    assert list(headers).count(b"Host") == 0
    assert ep.send("/var/run/UNIXSOCKETHTTP", b"set-sms 1 hostname 127.0.0.1 $(touch /var/tmp/pwned)^|^\0") is None
    send_messages(a, MIXED[1:2])
    # The host ends at the blank: the rest of the address, port and all,
    # goes into the path, percent-encoded, and the request goes to port 80
    # of the host (whatever answers there).
    a.wait_log("recv_api_live.log", "livelog: Tessera Hub to HTTP Server:\nPOST %20$(touch%20/var/tmp/pwned):8089/"
               "a%20b%22c%0AHost:%20evil$(touch%20/var/tmp/pwned) HTTP/1.1\r\nHOST: 127.0.0.1:80\r\n", timeout=30)
    assert not a.exists("/var/tmp/pwned")


def test_burst_of_500_all_arrive(appliance):
    a = appliance
    start_server(a)
    configure(a)
    enable(a)
    msgs = [("+5%03d" % k, b"burst %d" % k, 0) for k in range(500)]
    send_messages(a, msgs)
    got = a.wait_for(lambda: len(delivered(a)) >= 500 and delivered(a), timeout=120, what="500 messages")
    assert sorted(got) == sorted(expected(msgs))


def forward_report(a):
    """gwctl forward's lines as {label: rest}."""
    from test_e2e import gwctl
    out = gwctl(a, "forward").stdout.decode()
    return dict(line.split(": ", 1) for line in out.splitlines())


def waiting_count(text):
    return int(text.split()[0])


def test_gwctl_forward_shows_state_and_what_waits(appliance):
    a = appliance
    configure(a)
    enable(a)
    send_messages(a, MIXED)
    a.wait_log("recv_api_fail.log", "FAILED:  Unable to Connect to Server", timeout=30)
    a.wait_for(lambda: a.exists("/var/Inbox/forward_retry"), what="messages kept for a retry")

    # Once the store has all three and the failed post's messages are moved
    # (the retry file is written before the post file is removed), each is
    # counted once.
    def placed(s):
        return waiting_count(s["kept for a retry after a failed post"]) + \
            waiting_count(s["waiting in the inbox store"]) + waiting_count(s["in the post file"])

    shown = a.wait_for(lambda: (lambda s: placed(s) == 3 and s)(forward_report(a)), what="three messages placed")
    assert shown["forwarding"].startswith("on; forwarder running (pid ")
    assert shown["mode"] == "immediate"
    assert shown["server"] == "HTTP 127.0.0.1:%d/recv, login off" % PORT
    assert waiting_count(shown["kept for a retry after a failed post"]) >= 1
    assert placed(shown) == 3
    start_server(a)
    a.wait_for(lambda: len(delivered(a)) >= 3, timeout=60, what="three messages")
    shown = a.wait_for(lambda: (lambda s: s["kept for a retry after a failed post"] == "0 messages" and s)(
        forward_report(a)), what="nothing kept")
    assert shown["waiting in the inbox store"] == "0 messages"
    assert shown["in the post file"] == "0 messages"
