"""The HTTP and TCP send interfaces, the status query and the receive
interface on a whole emulated appliance: what a client of the API sees (the
answer words, the status query's lines, the receive replies) and what the
appliance's peers see (the status file's records, the messages the
simulated network received, the inbox rows marked fetched).

The requests go over real HTTP and TCP connections to the web server's API
ports, made from inside the board. Where the web server is not built they
go through webapi_probe, a driver that calls the interfaces as the web
server does. One appliance serves the whole module.
"""

import os
import re
import shutil
import struct
import urllib.parse

import pytest

import conftest
from confd_util import ask
from test_e2e import INBOX_DB, gwctl, journal, needs_programs, rows, wait_ready

PROBE = os.path.join(conftest.build_dir(), "webapi", "webapi_probe")
HTTP_PORT, TCP_PORT = 8081, 2041
# One request over a fresh connection from inside the board; the raw answer
# bytes on standard output.
CLIENT = r'''
import socket, sys
kind, port, data = sys.argv[1], int(sys.argv[2]), sys.argv[3].encode("latin-1")
s = socket.create_connection(("127.0.0.1", port), timeout=30)
if kind == "http":
    s.sendall(b"GET " + data + b" HTTP/1.1\r\nHost: api\r\nConnection: close\r\n\r\n")
elif kind == "raw":
    s.sendall(data)
    s.shutdown(socket.SHUT_WR)
else:
    s.sendall(data + b"\r\n")
buf = b""
while True:
    chunk = s.recv(65536)
    if not chunk:
        break
    buf += chunk
sys.stdout.buffer.write(buf)
'''
STATUS_FILE = "/var/config/api_stat.st"
SENDER = ("ann", "pw1")
VIEWER = ("vic", "pw2")
ANSWER = re.compile(r"^OK (\d+) (\d+)$")


@pytest.fixture(scope="module")
def api_board(tmp_path_factory):
    if not os.path.exists(PROBE):
        pytest.skip("webapi_probe not built")
    rootfs = conftest.install_rootfs()
    needs_programs(rootfs)
    board = str(tmp_path_factory.mktemp("webapi") / "api1")
    a = conftest.boot_appliance(board, rootfs, "api1")
    try:
        shutil.copy(PROBE, os.path.join(a.board, "webapi_probe"))
        a.sockets = os.path.exists(os.path.join(rootfs, "bin", "boa"))
        wait_ready(a)
        ep = a.udp()
        assert ask(ep, "set sms-user %s %s Sender" % SENDER) == "SUCCESS"
        assert ask(ep, "set sms-user %s %s Viewer" % VIEWER) == "SUCCESS"
        if a.sockets:
            for command in ("set api-config api-port port %d" % HTTP_PORT, "set api-config api-port status enable",
                            "set api-config tcp-port port %d" % TCP_PORT, "set api-config tcp-port status enable"):
                assert ask(ep, command) == "SUCCESS", command
            for port in (HTTP_PORT, TCP_PORT):
                a.wait_for(lambda: a.run(["/usr/bin/python3", "-c", LISTENING, str(port)]).returncode == 0,
                           timeout=60, what="the API port %d" % port)
        assert gwctl(a, "book", "add", "Dora", "+4917055555", "desk").stdout.strip() == b"SUCCESS"
        assert gwctl(a, "group", "add", "Desk", "Dora", "+4917055555").stdout.strip() == b"SUCCESS"
        yield a
    finally:
        a.stop()
        reports = a.crash_reports()
        assert not reports, "sanitizer reports: %s" % [(n, t[:3000]) for n, t in reports]


@pytest.fixture
def a(api_board):
    api_board.modem("journal_clear")
    return api_board


LISTENING = "import socket,sys\ns=socket.socket()\nsys.exit(s.connect_ex(('127.0.0.1',int(sys.argv[1]))))"


def http(a, path, query):
    """(HTTP status, body bytes) of one request."""
    if not a.sockets:
        r = a.run(["/board/webapi_probe", "http", path, query], text=False, check=True)
        status, _, body = r.stdout.partition(b"\n")
        return int(status), body
    target = path + ("?" + query if query else "")
    raw = a.run(["/usr/bin/python3", "-c", CLIENT, "http", str(HTTP_PORT), target], text=False, check=True).stdout
    head, _, body = raw.partition(b"\r\n\r\n")
    return int(head.split(b" ", 2)[1]), body


def post(a, target, body, content_type="application/x-www-form-urlencoded", length=None):
    """(HTTP status, body bytes) of one POST with body (bytes), or (0, b"")
    when the server closed without an answer; length: the Content-Length
    header to claim."""
    head = "POST %s HTTP/1.1\r\nHost: api\r\nConnection: close\r\n" % target
    if content_type:
        head += "Content-Type: %s\r\n" % content_type
    head += "Content-Length: %d\r\n\r\n" % (len(body) if length is None else length)
    data = (head.encode() + body).decode("latin-1")
    raw = a.run(["/usr/bin/python3", "-c", CLIENT, "raw", str(HTTP_PORT), data], text=False, check=True).stdout
    if not raw:
        return 0, b""
    head, _, answer = raw.partition(b"\r\n\r\n")
    return int(head.split(b" ", 2)[1]), answer


def tcp(a, line):
    if not a.sockets:
        return a.run(["/board/webapi_probe", "tcp", line], text=False, check=True).stdout
    return a.run(["/usr/bin/python3", "-c", CLIENT, "tcp", str(TCP_PORT), line], text=False, check=True).stdout


def send_query(user=SENDER, **fields):
    return urllib.parse.urlencode(dict(user=user[0], passwd=user[1], **fields))


def record(a, msgid):
    """(id, code) of the status record of msgid, or None."""
    data = a.read_bytes(STATUS_FILE)
    first = struct.unpack(">I", data[4:8])[0]
    at = 4 + (msgid - first) * 72
    if msgid < first or len(data) < at + 72:
        return None
    msgid_in, bits = struct.unpack(">IH", data[at:at + 6])
    return msgid_in, bits >> 6


def last_id(a):
    return struct.unpack(">I", a.read_bytes(STATUS_FILE)[:4])[0]


def accepted(answer):
    m = ANSWER.match(answer.decode("latin-1"))
    assert m, answer
    return int(m.group(1))


def wait_code(a, msgid, code, timeout=60):
    a.wait_for(lambda: record(a, msgid) == (msgid, code), timeout=timeout,
               what="status %d of message %d" % (code, msgid))


def wait_messages(a, count, timeout=60):
    return a.wait_for(lambda: (lambda e: len(e) >= count and e)(journal(a)), timeout=timeout,
                      what="%d messages on the network" % count)


def test_http_send_reaches_the_network_and_its_status_moves_to_done(a):
    status, body = http(a, "/sendmsg", send_query(cat=4, enc=0, priority=2, to='"+4917011","+4917012"',
                                                  text="Hello from the API"))
    assert status == 200
    msgid = accepted(body)
    assert last_id(a) == msgid
    entries = wait_messages(a, 2)
    assert sorted((e["destination"], e["text"], e["status"]) for e in entries) == [
        ("+4917011", "Hello from the API", "sent"), ("+4917012", "Hello from the API", "sent")]
    wait_code(a, msgid, 0)
    assert http(a, "/getstatus", send_query(msgid=msgid)) == (200, b"%d 0 Done" % msgid)
    # Another SMS user gets the answer of an id that was never given.
    assert http(a, "/getstatus", send_query(user=VIEWER, msgid=msgid)) == (200, b"%d 5 Message ID Not Found" % msgid)
    a.wait_for(lambda: "last-done=%d" % msgid in a.read("/var/config/api.conf"), what="last-done")
    # The outbox row names the sender as its owner and carries the message id.
    got = a.wait_for(lambda: rows(a, "/var/Outbox/Outbox.db",
                                  "select msgid, user, sms_to from outbox where msgid=?", (msgid,)),
                     what="outbox row")
    assert got == [(msgid, b"ann", b"+4917011,+4917012")]


def test_tcp_line_as_a_balancer_sends_it(a):
    # Values unencoded: quoted numbers, blanks, '&' and '%' in the text.
    line = ('/sendmsg?user=ann&passwd=pw1&cat=4&enc=0&priority=3&to="+4917021","+4917022"'
            '&text=Tom & Jerry: 50% off')
    msgid = accepted(tcp(a, line))
    entries = wait_messages(a, 2)
    assert sorted((e["destination"], e["text"]) for e in entries) == [
        ("+4917021", "Tom & Jerry: 50% off"), ("+4917022", "Tom & Jerry: 50% off")]
    wait_code(a, msgid, 0)
    assert tcp(a, "/getstatus?user=ann&passwd=pw1&msgid=%d" % msgid) == b"%d 0 Done" % msgid
    # The live log of the TCP interface has the request without the password.
    log = a.read("/var/log/send_tcp_api_live.log")
    assert "/sendmsg?user=ann&passwd=&cat=4" in log and " : OK %d " % msgid in log
    assert "pw1" not in log


def test_unicode_text_in_hexadecimal_codes(a):
    msgid = accepted(tcp(a, "/sendmsg?user=ann&passwd=pw1&cat=4&enc=2&to=+4917031&text=41F;440;438"))
    entries = wait_messages(a, 1)
    assert [(e["destination"], e["text"], e["coding"]) for e in entries] == [("+4917031", "При", 8)]
    wait_code(a, msgid, 0)


def test_names_groups_and_the_whole_book(a):
    for cat, to in ((1, "Dora"), (2, "Desk"), (3, "")):
        a.modem("journal_clear")
        msgid = accepted(http(a, "/sendmsg", send_query(cat=cat, to=to, text="to %d" % cat))[1])
        entries = wait_messages(a, 1)
        assert [(e["destination"], e["text"]) for e in entries] == [("+4917055555", "to %d" % cat)]
        wait_code(a, msgid, 0)


def test_a_group_that_does_not_exist_is_refused_and_nothing_is_sent(a):
    status, body = http(a, "/sendmsg", send_query(cat=2, to="Nobody", text="lost"))
    # gatewayd refuses it at once when its driver is idle, or records the
    # refusal when it takes the request from its queue.
    if body == b"Err: 606":
        msgid = last_id(a)
    else:
        msgid = accepted(body)
    wait_code(a, msgid, 606)
    assert journal(a) == []


REFUSALS = [
    (dict(user=("ann", "wrong"), cat=4, to="1", text="x"), 601),
    (dict(user=VIEWER, cat=4, to="1", text="x"), 601),
    (dict(cat=9, to="1", text="x"), 603),
    (dict(cat=4, to="1", text="x" * 161), 604),
    (dict(cat=4, to=",".join("+49170123%04d" % i for i in range(400)), text="x"), 605),
    (dict(cat=4, to="+49 170", text="x"), 606),
    (dict(cat=4, text="x"), 607),
    (dict(cat=4, to="1", text="x", modem=2), 613),
    (dict(cat=4, enc=7, to="1", text="x"), 615),
    (dict(cat=4, to="1", text="a^|^b"), 602),
    (dict(cat=4, to="1", text="a\x1aAT+CMGD=1"), 602),     # Ctrl-Z would end the text at the modem
]


def test_every_refusal_of_the_interface(a):
    for fields, code in REFUSALS:
        user = fields.pop("user", SENDER)
        before = last_id(a)
        assert http(a, "/sendmsg", send_query(user=user, **fields)) == (200, b"Err: %d" % code), fields
        # Each refusal has its record, for the failure log.
        assert last_id(a) == before + 1
        assert record(a, before + 1) == (before + 1, code)
    # A repeated parameter, over TCP.
    assert tcp(a, "/sendmsg?user=ann&passwd=pw1&cat=4&to=1&to=2&text=x") == b"Err: 602"
    assert record(a, last_id(a))[1] == 602
    assert journal(a) == []
    assert http(a, "/nothing", "")[0] == 404


def test_status_query_refusals_and_unknown_ids(a):
    unknown = last_id(a) + 50
    assert http(a, "/getstatus", send_query(user=VIEWER, msgid=unknown)) == (
        200, b"%d 5 Message ID Not Found" % unknown)
    assert http(a, "/getstatus", send_query(user=("vic", "bad"), msgid=1)) == (200, b"Err: 601")
    assert http(a, "/getstatus", send_query(user=VIEWER, msgid="x1")) == (200, b"Err: 602")


def test_receive_interface_counts_and_fetches(a):
    senders = ["+4930111", "+4930112", "+4930113"]
    for i, s in enumerate(senders):
        assert a.modem("deliver", sender=s, text="inbound %d & more" % i, coding="gsm",
                       time="24/03/05,10:2%d:00+04" % i)["delivered"]
    a.wait_for(lambda: rows(a, INBOX_DB, "select count(*) from inbox where status='0'") == [(3,)],
               timeout=30, what="three new inbox rows")
    assert http(a, "/querycount", send_query(user=VIEWER)) == (200, b"Count:3")
    assert tcp(a, "/querycount?user=vic&passwd=pw2&number=+4930112") == b"Count:1"
    assert http(a, "/querycount", send_query(user=VIEWER, fromtime="10:21:00")) == (200, b"Count:2")

    status, body = http(a, "/recvmsg", send_query(user=VIEWER, limit=2))
    assert status == 200
    assert body.startswith(b"<Response_End>1</Response_End>\r\n<Unread_Available>1</Unread_Available>\r\n"
                           b"<Msg_Count>02</Msg_Count>\r\n")
    assert body.count(b"<MessageNotification>") == 2
    assert b"<SenderNumber>+4930111</SenderNumber>" in body and b"<SenderNumber>+4930112</SenderNumber>" in body
    assert b"<Message>inbound%200%20%26%20more</Message>" in body

    plain = tcp(a, "/recvmsg?user=vic&passwd=pw2")
    assert plain.split(b"\r\n")[1:4] == [b"1", b"1", b"01"]
    assert b"Msg_index_1\r\n+4930113\r\n24/03/05\r\n10:22:00\r\nASCII\r\ninbound 2 & more\r\n" in plain
    assert rows(a, INBOX_DB, "select status from inbox") == [(b"1",)] * 3
    assert http(a, "/querycount", send_query(user=VIEWER)) == (200, b"Count:0")
    # Credentials and separators.
    assert http(a, "/recvmsg", send_query(user=("vic", "x"))) == (200, b"Err: 601")
    assert http(a, "/querycount", send_query(user=VIEWER, number="1^|^2")) == (200, b"Err: 602")


def test_a_request_gatewayd_does_not_answer_is_a_receive_timeout_and_still_goes_out(a):
    pids = a.daemon_pids("gatewayd")
    assert len(pids) == 1
    a.run(["kill", "-STOP", str(pids[0])], check=True)
    try:
        before = last_id(a)
        assert http(a, "/sendmsg", send_query(cat=4, to="+4917041", text="late")) == (200, b"Err: 609")
        msgid = before + 1
        assert record(a, msgid) == (msgid, 609)
    finally:
        a.run(["kill", "-CONT", str(pids[0])], check=True)
    # The request file was left for gatewayd, which takes it when it goes on.
    entries = wait_messages(a, 1)
    assert [(e["destination"], e["text"]) for e in entries] == [("+4917041", "late")]
    wait_code(a, msgid, 0)


def test_post_bodies_carry_the_same_fields_as_the_query(a):
    if not a.sockets:
        pytest.skip("the web server is not built")
    body = send_query(cat=4, enc=0, to="+4917051", text="Posted in a body").encode()
    status, answer = post(a, "/sendmsg", body)
    assert status == 200
    msgid = accepted(answer)
    # The credentials in the query, the rest in the body.
    second = accepted(post(a, "/sendmsg?user=ann&passwd=pw1",
                           urllib.parse.urlencode(dict(cat=4, to="+4917052", text="Half and half")).encode())[1])
    entries = wait_messages(a, 2)
    assert sorted((e["destination"], e["text"]) for e in entries) == [
        ("+4917051", "Posted in a body"), ("+4917052", "Half and half")]
    wait_code(a, msgid, 0)
    wait_code(a, second, 0)
    assert post(a, "/getstatus", send_query(msgid=msgid).encode()) == (200, b"%d 0 Done" % msgid)
    # A field in both places is a repeated parameter.
    before = last_id(a)
    assert post(a, "/sendmsg?to=1", send_query(cat=4, to="2", text="x").encode()) == (200, b"Err: 602")
    assert record(a, before + 1) == (before + 1, 602)
    # Bodies the interface does not take: another type, more than it reads,
    # one that ends before its length (the connection is closed, nothing is
    # done) and one longer than its length (only the length is read).
    before = last_id(a)
    assert post(a, "/sendmsg", body, content_type="text/plain") == (415, b"Err: 602")
    assert post(a, "/sendmsg", b"x" * 20000) == (413, b"Err: 602")
    assert post(a, "/sendmsg", body[:40], length=len(body) + 100) == (0, b"")
    assert last_id(a) == before
    # (the credentials alone: no category)
    assert post(a, "/sendmsg", body, length=len("user=ann&passwd=pw1")) == (200, b"Err: 603")
    assert record(a, before + 1) == (before + 1, 603)
    assert sorted(e["destination"] for e in journal(a)) == ["+4917051", "+4917052"]


def test_status_file_keeps_a_bounded_number_of_records(a):
    if not a.sockets:
        pytest.skip("the web server is not built")
    conf = a.read("/var/config/api.conf")

    def reload(text):
        a.write("/var/config/api.conf", text)
        count = a.log("system.log").count("boa: settings read")
        a.run("killall -USR2 boa", check=True)
        a.wait_for(lambda: a.log("system.log").count("boa: settings read") > count, what="the settings read")

    reload(conf + "status-records=8\n")
    try:
        first = last_id(a) + 1
        for i in range(10):
            assert http(a, "/sendmsg", send_query(cat=4, text="no recipient %d" % i)) == (200, b"Err: 607")
        msgid = accepted(http(a, "/sendmsg", send_query(cat=4, to="+4917061", text="after the trim"))[1])
        assert msgid == first + 10
        data = a.read_bytes(STATUS_FILE)
        count = (len(data) - 4) // 72
        assert len(data) == 4 + count * 72 and 6 <= count <= 8
        assert struct.unpack(">I", data[:4])[0] == msgid
        ids = [struct.unpack(">I", data[4 + k * 72:8 + k * 72])[0] for k in range(count)]
        assert ids == list(range(msgid - count + 1, msgid + 1))
        # gatewayd finds the record in the file that took the old one's place.
        wait_messages(a, 1)
        wait_code(a, msgid, 0)
        assert http(a, "/getstatus", send_query(msgid=msgid)) == (200, b"%d 0 Done" % msgid)
        assert http(a, "/getstatus", send_query(msgid=first)) == (200, b"%d 5 Message ID Not Found" % first)
        assert len(a.read_bytes("/var/config/api_stat_owners.st")) == count * 68
    finally:
        reload(conf)


# A stand-in for gatewayd on its command port while gatewayd is down: it
# answers each "send-sms api" request with the next of its replies (after the
# 6-byte length datagram), removes the refused request file as gatewayd does,
# and ends after the last one. Other datagrams (the driver's) are not answered.
STANDIN = r'''
import os, socket, sys
ready, replies = sys.argv[1], sys.argv[2:]
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("127.0.0.1", 20205))
open(ready, "w").close()
for reply in replies:
    while True:
        data, peer = s.recvfrom(70000)
        if data.startswith(b"send-sms api "):
            break
    try:
        os.unlink(data[len(b"send-sms api "):].decode("latin-1"))
    except OSError:
        pass
    s.sendto(reply.encode(), peer)
s.close()
os.unlink(ready)
'''


def test_busy_and_system_errors_of_gatewayd_reach_the_client(a):
    """608 and 612 over real HTTP and TCP: gatewayd down (its port refuses),
    a full queue and a request gatewayd could not prepare. Runs last: it
    restarts gatewayd."""
    a.run("killall -TERM gatewayd; while pidof gatewayd >/dev/null; do sleep 0.05; done", check=True, timeout=30)
    try:
        before = last_id(a)
        assert http(a, "/sendmsg", send_query(cat=4, to="+4917081", text="nobody listens")) == (200, b"Err: 608")
        assert tcp(a, "/sendmsg?user=ann&passwd=pw1&cat=4&to=+4917082&text=nobody") == b"Err: 608"
        assert [record(a, before + 1), record(a, before + 2)] == [(before + 1, 608), (before + 2, 608)]
        a.write("/tmp/standin.py", STANDIN)
        a.run("/usr/bin/python3 /tmp/standin.py /tmp/standin.ready 'ERROR: The job queue is full; try again later'"
              " 'ERROR: The request could not be prepared' </dev/null >/dev/null 2>&1 &", check=True)
        a.wait_for(lambda: a.exists("/tmp/standin.ready"), what="the stand-in on port 20205")
        assert http(a, "/sendmsg", send_query(cat=4, to="+4917083", text="queue full")) == (200, b"Err: 608")
        assert tcp(a, "/sendmsg?user=ann&passwd=pw1&cat=4&to=+4917084&text=unprepared") == b"Err: 612"
        assert [record(a, before + 3), record(a, before + 4)] == [(before + 3, 608), (before + 4, 612)]
        assert tcp(a, "/getstatus?user=ann&passwd=pw1&msgid=%d" % (before + 4)) == b"%d 612 System Error" % (before + 4)
        assert http(a, "/getstatus", send_query(msgid=before + 3)) == (200, b"%d 608 System Busy" % (before + 3))
        a.wait_for(lambda: not a.exists("/tmp/standin.ready"), what="the stand-in's end")
        assert [n for n in a.run("ls /var/tmp", check=True).stdout.split() if n.startswith("api")] == []
    finally:
        a.run("/bin/gatewayd </dev/null >>/var/log/gatewayd.restart 2>&1 &", check=True)
    wait_ready(a)
    # Once gatewayd is back the interface sends again (the first answers may
    # still find its port closed).
    got = []
    a.wait_for(lambda: got.append(http(a, "/sendmsg", send_query(cat=4, to="+4917085", text="back again"))[1])
               or ANSWER.match(got[-1].decode("latin-1")), timeout=60, what="an accepted send")
    assert all(g == b"Err: 608" for g in got[:-1]), got
    entries = wait_messages(a, 1)
    assert [(e["destination"], e["text"]) for e in entries] == [("+4917085", "back again")]
    assert journal(a) == entries
