"""The web server of a booted appliance over real HTTP: static files and
path escapes, dynamic pages through the page generator (a stand-in here that
shows what it was given), form posts through formpost, logins, logouts,
session checks, and a send from the web form reaching the modem simulator.
One appliance for the module; each test uses client addresses of its own,
since the server counts failures per address."""

import json
import os
import re
import struct

import pytest

from conftest import boot_appliance, make_rootfs
import time

from web_util import WebClient, login, multipart, session_cookie

# The page generator's stand-in: the arguments, the identity file it found,
# then the template.
PAGEGEN = r'''#!/usr/bin/python3
import json, sys
try:
    ident = open("/var/run/tmp_ses_file").read()
except OSError:
    ident = None
sys.stdout.write("ARGV:" + json.dumps(sys.argv[1:]) + "\n")
sys.stdout.write("IDENT:" + json.dumps(ident) + "\n")
sys.stdout.write(open(sys.argv[1]).read())
'''

PAGES = {
    "index.html": '<html><head><meta http-equiv="refresh" content="0;\nurl="login.html"\n"></head></html>\n',
    "login.html": "<html>login page</html>\n",
    "home.html": "<html>home ~webscript disp_homepage~</html>\n",
    "smsSend.html": "<html>send</html>\n",
    "smsGroups.html": "<html>groups</html>\n",
    "js/general.js": "function general() { return 1; }\n",
}


@pytest.fixture(scope="module")
def board(appliance_rootfs, tmp_path_factory):
    base = tmp_path_factory.mktemp("web")
    rootfs = make_rootfs(appliance_rootfs, str(base / "rootfs"), {"pagegen": PAGEGEN})
    a = boot_appliance(str(base / "board"), rootfs, "webboard")
    try:
        for name, text in PAGES.items():
            a.run("mkdir -p /var/xscale/js", check=True)
            a.write("/var/xscale/" + name, text)
        a.run("ln -s /etc/passwd /var/xscale/outside.html; ln -s general.js /var/xscale/js/inside.js", check=True)
        a.write("/var/config/user-sms", "bob^|^bobpw^|^Sender^|^\ncarol^|^carolpw^|^Viewer^|^\n")
        a.wait_for(lambda: a.daemon_pids("boa"), what="boa running")
        # Requests must arrive within 2 s here (the bad-input tests wait for
        # the cut); the restart takes the new setting.
        a.write("/var/config/boa.conf", a.read("/var/config/boa.conf") + "RequestTimeout 2\n")
        restart_boa(a)
        yield a
    finally:
        a.stop()
        reports = a.crash_reports()
        assert not reports, reports


@pytest.fixture(scope="module")
def web(board):
    c = WebClient(board)
    yield c
    c.close()


def restart_boa(a):
    """Restarts the web server as the configuration daemon does and waits
    until the new one listens."""
    before = a.log("system.log").count("boa: web server on port")
    a.run("/sbin/boa_restart 80 80", check=True)
    a.wait_for(lambda: a.log("system.log").count("boa: web server on port") > before, timeout=30,
               what="the restarted web server")


def reload_boa(a):
    """SIGUSR2 to the web server; returns once it has read its settings."""
    before = a.log("system.log").count("boa: settings read")
    a.run("killall -USR2 boa", check=True)
    a.wait_for(lambda: a.log("system.log").count("boa: settings read") > before, what="the settings read")


def admin_password(a):
    return a.read("/var/config/password").split(":")[1]


def session_records(a):
    data = a.read_bytes("/var/run/.session_file") if a.exists("/var/run/.session_file") else b""
    out = []
    for off in range(0, len(data) - len(data) % 108, 108):
        rec = data[off:off + 108]
        ip = rec[:50].split(b"\0")[0].decode()
        user = rec[50:100].split(b"\0")[0].decode()
        sid, auth = struct.unpack(">ih", rec[100:106])
        out.append((ip, user, sid, auth, rec[106:108]))
    return out


def pagegen_view(body):
    """(argv, identity) that the stand-in page generator printed."""
    lines = body.decode().split("\n")
    assert lines[0].startswith("ARGV:") and lines[1].startswith("IDENT:"), body
    return json.loads(lines[0][5:]), json.loads(lines[1][6:])


# ---------------------------------------------------------------- static files

STATIC_CASES = [
    # (target, status, body)
    ("/js/general.js", 200, PAGES["js/general.js"].encode()),
    ("/js/inside.js", 200, PAGES["js/general.js"].encode()),   # a link that stays inside
    ("/js/../js/general.js", 403, None),
    ("/%2e%2e/etc/passwd", 403, None),
    ("/..%2f..%2fetc/passwd", 400, None),
    ("/js%2fgeneral.js", 400, None),
    ("/js%5cgeneral.js", 400, None),
    ("/outside.html", 403, None),                               # a link out of the web root
    ("/general%00.js", 400, None),
    ("/nothing.js", 404, None),
    ("etc/passwd", 400, None),
]


@pytest.mark.parametrize("target,status,body", STATIC_CASES)
def test_static_files_stay_inside_the_web_root(board, web, target, status, body):
    r = web.get(target, src="127.0.1.1")
    assert r.status == status, r.raw[:300]
    if body is not None:
        assert r.body == body
        assert r.header("content-type") == "application/javascript"
    assert b"root:" not in r.raw


# ---------------------------------------------------------------- login and sessions

def test_admin_login_gives_a_bound_session_and_pages_see_it(board, web):
    a = board
    src = "127.0.2.1"
    sid, cookie, r = login(web, a, "admin", admin_password(a), src=src)
    assert sid is not None, r.raw
    # The record: the login's address and user, the number, auth 0, padding.
    assert (src, "admin", sid, 0, b"\0\0") in session_records(a)
    assert re.fullmatch(r"gw_session=[0-9a-f]{32}", cookie)
    set_cookie = session_cookie and [v for v in r.all("set-cookie") if v.startswith("gw_session=")][0]
    assert "HttpOnly" in set_cookie and "SameSite=Strict" in set_cookie
    assert r.text == "<html><head><script> window.location = '/index.html?0'; </script></head><body></body></html>"
    assert 'url="home.html?%d"' % sid in a.read("/var/xscale/index.html")
    assert a.read("/var/run/user_id") == "id=%d\n" % sid
    # A page with the session: the generator gets the template path and the
    # arguments after the session number; the identity file names the user.
    r = web.get("/smsGroups.html?%d&0&1" % sid, cookie=cookie, src=src)
    assert r.status == 200
    argv, ident = pagegen_view(r.body)
    assert argv == ["/var/xscale/smsGroups.html", "0", "1"]
    assert ident == "RADDR=%s\nusername=admin\n" % src
    # The same number without the cookie, with another secret, or from
    # another address does nothing.
    other = "gw_session=" + "0" * 32
    for kw in ({"src": src}, {"src": src, "cookie": other}, {"src": "127.0.2.2", "cookie": cookie}):
        r = web.get("/home.html?%d" % sid, **kw)
        assert (r.status, r.header("location")) == (303, "/login.html"), kw
    # Public pages need no session.
    r = web.get("/login.html", src="127.0.2.3")
    assert r.status == 200 and pagegen_view(r.body)[1] == "RADDR=127.0.2.3\nusername=\n"
    # Logout ends it: record gone, pages refused.
    r = web.get("/logout?%d" % sid, cookie=cookie, src=src)
    assert r.status == 303
    assert sid not in [rec[2] for rec in session_records(a)]
    r = web.get("/home.html?%d" % sid, cookie=cookie, src=src)
    assert r.status == 303


def test_wrong_password_is_refused_and_reported(board, web):
    a = board
    src = "127.0.3.1"
    before = len(session_records(a))
    runs = len([c for c in a.board_log() if c[0].endswith("mail_script")])
    r = web.post_form([("fileName", "index.html"), ("userName", "admin"), ("password", "wrong")], src=src)
    assert r.status == 200
    assert session_cookie(r) is None
    assert r.text == ("<html><head><script> alert('Authentication Failed, Relogin'); </script>"
                      "<script> window.location = '/index.html?0'; </script></head><body></body></html>")
    assert len(session_records(a)) == before
    assert 'url="login.html"' in a.read("/var/xscale/index.html")
    a.wait_for(lambda: len([c for c in a.board_log() if c[0].endswith("mail_script")]) == runs + 1,
               what="mail_script run")
    mail = [c for c in a.board_log() if c[0].endswith("mail_script")][-1]
    assert mail[1:] == ["Invalid_Web_Login", src, "admin"]
    assert "wrong" not in a.log("system.log")


def test_sms_user_login_and_send_through_the_form_reaches_the_modem(board, web):
    a = board
    src = "127.0.4.1"
    sid, cookie, r = login(web, a, "bob", "bobpw", src=src)
    assert sid is not None, r.raw
    assert 'url="smsSend.html?%d"' % sid in a.read("/var/xscale/index.html")
    a.modem("journal_clear")
    r = web.post_form([("userid", str(sid)), ("fileName", "smsSend.html"), ("encType", "0"),
                       ("smsText", "Hello from the web"), ("smsNumbers", "5551234^|^"),
                       ("PriorityType", "2")], cookie=cookie, src=src)
    assert r.status == 200
    assert r.text.endswith("<script> window.location = '/smsSend.html?%d?%d'; </script>"
                           "</head><body></body></html>" % (sid, sid))
    entries = a.wait_for(lambda: a.modem("journal")["entries"], timeout=60, what="the message on the network")
    assert [(e["destination"], e["text"]) for e in entries] == [("5551234", "Hello from the web")]


REFUSED_ALERT = "Access denied: for the administrator only"

# Forms of the administrator's pages that an SMS user's session posts: each is
# refused whole (nothing reaches confd or gatewayd) with a log line.
ADMIN_FORMS = [
    ([("fileName", "adminSettings.html"), ("command1", "set admin password NULL takeover")], "command set admin"),
    ([("fileName", "smsUsers.html?1"), ("command1", "set sms-user eve evepw Sender")], "command set sms-user"),
    ([("fileName", "smsSent.html"), ("command1", "set clean outbox user bob")], "command set clean"),
    ([("fileName", "smsPhone.html"), ("commandVal", "sms-modem-reset 1")], "command sms-modem-reset 1"),
    ([("fileName", "ieExport.html"), ("csvExport", "1")], "page ieExport.html"),
]


def test_sms_user_sessions_may_do_only_what_their_pages_offer(board, web):
    a = board
    src = "127.0.4.2"
    sid, cookie, _ = login(web, a, "carol", "carolpw", src=src)   # a level other than "Sender"
    assert sid is not None
    password, users = a.read("/var/config/password"), a.read("/var/config/user-sms")
    for fields, logged in ADMIN_FORMS:
        r = web.post_form([("userid", str(sid))] + fields, cookie=cookie, src=src)
        assert r.status == 200
        assert alert_of(r) == REFUSED_ALERT, (fields, r.text)
        assert r.text.endswith("<script> window.location = '/accessError.html?%d?%d'; </script>"
                               "</head><body></body></html>" % (sid, sid)), r.text
        a.wait_for(lambda: "system: [carol] : Refused %s" % logged in a.log("system.log"),
                   what="the refusal of %s in the log" % logged)
    assert a.read("/var/config/password") == password and a.read("/var/config/user-sms") == users
    # Its own pages' commands go through: clearing its own sent messages.
    r = web.post_form([("userid", str(sid)), ("fileName", "smsSent.html"),
                       ("command1", "set clean outbox user carol")], cookie=cookie, src=src)
    assert alert_of(r) is None and r.text.endswith(
        "<script> window.location = '/smsSent.html?%d?%d'; </script></head><body></body></html>" % (sid, sid)), r.text
    # The administrator's pages, downloads and uploads send it to the access
    # error page; nothing of the page is made.
    a.write("/var/xscale/smsUsers.html", "<html>~webscript check_user_level~ users</html>\n")
    for target in ("/smsUsers.html?%d&1" % sid, "/TG_Address_Book.csv?%d" % sid):
        r = web.get(target, cookie=cookie, src=src)
        assert (r.status, r.header("location")) == (303, "/accessError.html?%d" % sid), target
        assert b"users" not in r.body
    before = a.read_bytes("/var/run/AddressBook.csv") if a.exists("/var/run/AddressBook.csv") else None
    r = upload(web, sid, cookie, src, b"Eve,Evil,,5556666\n")
    assert (r.status, r.header("location")) == (303, "/accessError.html?%d" % sid)
    assert (a.read_bytes("/var/run/AddressBook.csv") if a.exists("/var/run/AddressBook.csv") else None) == before
    a.wait_for(lambda: "system: [carol] : Refused upload of an address book" in a.log("system.log"),
               what="the refused upload in the log")
    # The administrator is not limited.
    asid, acookie, _ = login(web, a, "admin", admin_password(a), src="127.0.4.3")
    r = web.get("/smsUsers.html?%d&1" % asid, cookie=acookie, src="127.0.4.3")
    assert r.status == 200 and pagegen_view(r.body)[0] == ["/var/xscale/smsUsers.html", "1"]


def test_web_texts_with_control_bytes_are_refused_on_the_page(board, web):
    a = board
    src = "127.0.4.4"
    sid, cookie, _ = login(web, a, "bob", "bobpw", src=src)
    a.modem("journal_clear")
    for text in ("Hi\x1aAT+CMGD=1,4", "Hi\x1b", "tab\there"):
        r = web.post_form([("userid", str(sid)), ("fileName", "smsSend.html"), ("encType", "0"),
                           ("smsText", text), ("smsNumbers", "5554321^|^")], cookie=cookie, src=src)
        assert r.status == 200
        assert alert_of(r) == "The message holds a control character (such as Ctrl-Z or ESC) that cannot be sent", r.text
    # A good text after them is the only one that reaches the network.
    r = web.post_form([("userid", str(sid)), ("fileName", "smsSend.html"), ("encType", "0"),
                       ("smsText", "two\r\nlines"), ("smsNumbers", "5554321^|^")], cookie=cookie, src=src)
    assert alert_of(r) is None
    entries = a.wait_for(lambda: a.modem("journal")["entries"], timeout=60, what="the message on the network")
    assert [(e["destination"], e["text"]) for e in entries] == [("5554321", "two\nlines")]


# ---------------------------------------------------------------- address book upload and export

def upload(web, sid, cookie, src, content, filename="book.csv"):
    body, ctype = multipart([("userid", str(sid)), ("fileName", "ieImport_temp.html")], "csvfile", filename,
                            content)
    return web.request("POST", "/cgi-bin/formpost.cgi", body=body, headers={"Content-Type": ctype},
                       cookie=cookie, src=src, timeout=60)


def alert_of(r):
    m = re.search(r"alert\('(.*?)'\);", r.text)
    return m.group(1) if m else None


def test_csv_upload_import_and_export(board, web):
    a = board
    src = "127.0.5.1"
    sid, cookie, _ = login(web, a, "admin", admin_password(a), src=src)
    csv = b"Firstname,Lastname,Description,Phone-Number\nJohn,Smith,\"desk, left\",5551234\nAnn,Lee,,5550000\n"
    r = upload(web, sid, cookie, src, csv)
    assert r.status == 200 and alert_of(r) is None, r.raw
    assert "window.location = '/ieImportfmt.html?%d?%d'" % (sid, sid) in r.text
    assert a.read_bytes("/var/run/AddressBook.csv") == csv
    assert a.read("/var/run/max_filled_row") == "Firstname,Lastname,Description,Phone-Number\n"
    # The column map, then gatewayd's import.
    r = web.post_form([("userid", str(sid)), ("fileName", "ieImportfmt.html"), ("csvFilefrm1", "1"),
                       ("csvFilefrm2", "2"), ("csvFilefrm3", "4"), ("csvFilefrm4", "3")], cookie=cookie, src=src)
    assert "window.location = '/ieImporting.html?%d?%d'" % (sid, sid) in r.text, r.raw
    # The export: gatewayd writes the file, the board packs it, the session downloads it.
    r = web.post_form([("userid", str(sid)), ("fileName", "ieExport.html"), ("csvExport", "1")], cookie=cookie, src=src)
    assert r.status == 200
    a.wait_for(lambda: a.exists("/var/run/ab_csv.tar.gz"), what="the export archive")
    r = web.get("/TG_Address_Book.csv?%d" % sid, cookie=cookie, src=src)
    assert r.status == 200
    assert r.header("content-disposition") == 'attachment; filename="TG_Address_Book.csv"'
    assert b"John,Smith,desk, left,5551234\r\n" in r.body and b"Ann,Lee,,5550000\r\n" in r.body
    r = web.get("/ab_csv.tar.gz?%d" % sid, cookie=cookie, src=src)
    assert r.status == 200 and r.body[:2] == b"\x1f\x8b"
    # Without the session's cookie nothing is handed out.
    r = web.get("/TG_Address_Book.csv?%d" % sid, src=src)
    assert r.status == 303 and b"John" not in r.raw


def test_csv_file_with_crlf_line_ends_imports_its_numbers_whole(board, web):
    a = board
    src = "127.0.5.4"
    sid, cookie, _ = login(web, a, "admin", admin_password(a), src=src)
    csv = b"Firstname,Lastname,Description,Phone-Number\r\nCyd,Crlf,front desk,5553030\r\nDee,Crlf,,5554040\r\n"
    r = upload(web, sid, cookie, src, csv)
    assert alert_of(r) is None, r.raw
    r = web.post_form([("userid", str(sid)), ("fileName", "ieImportfmt.html"), ("csvFilefrm1", "1"),
                       ("csvFilefrm2", "2"), ("csvFilefrm3", "4"), ("csvFilefrm4", "3")], cookie=cookie, src=src)
    assert "window.location = '/ieImporting.html?%d?%d'" % (sid, sid) in r.text, r.raw
    a.run("rm -f /var/run/ab_csv.tar.gz", check=True)
    r = web.post_form([("userid", str(sid)), ("fileName", "ieExport.html"), ("csvExport", "1")], cookie=cookie, src=src)
    a.wait_for(lambda: a.exists("/var/run/ab_csv.tar.gz"), what="the export archive")
    body = web.get("/TG_Address_Book.csv?%d" % sid, cookie=cookie, src=src).body
    # The numbers end where the line ends: no blank or carriage return after them.
    assert b"Cyd,Crlf,front desk,5553030\r\n" in body and b"Dee,Crlf,,5554040\r\n" in body, body


UPLOAD_REFUSALS = [
    ("binary", b"John,Smith\x00\x01\x02,555\r\n"),
    ("over 4 MB", b"a,b,c,5551234\r\n" * (10 * 1024 * 1024 // 15)),   # a 10 MB file
    ("no field", b"\r\n\r\n"),
]


@pytest.mark.parametrize("what,content", UPLOAD_REFUSALS, ids=[c[0] for c in UPLOAD_REFUSALS])
def test_csv_uploads_that_cannot_be_an_address_book(board, web, what, content):
    a = board
    src = "127.0.5.2"
    sid, cookie, _ = login(web, a, "admin", admin_password(a), src=src)
    a.write("/var/run/max_filled_row", "old,row\n")
    r = upload(web, sid, cookie, src, content)
    assert r.status == 200
    assert alert_of(r) == "Invalid CSV"
    assert "window.location = '/ieImport.html?%d?%d'" % (sid, sid) in r.text
    assert not a.exists("/var/run/max_filled_row")
    assert a.read_bytes("/var/run/AddressBook.csv") == b""


def test_upload_larger_than_the_server_reads_is_refused_at_once(board, web):
    src = "127.0.5.3"
    head = ("POST /cgi-bin/formpost.cgi HTTP/1.1\r\nHost: g\r\nContent-Type: multipart/form-data; boundary=x\r\n"
            "Content-Length: %d\r\n\r\n" % (20 * 1024 * 1024)).encode()
    raw, closed = web.raw(head, src=src, timeout=10)
    assert raw.startswith(b"HTTP/1.1 413 ")
    assert web.get("/js/general.js", src=src).status == 200


# ---------------------------------------------------------------- session limits

def test_idle_session_expires_by_the_settings(board, web):
    a = board
    src = "127.0.6.1"
    sid, cookie, _ = login(web, a, "admin", admin_password(a), src=src)
    assert web.get("/home.html?%d" % sid, cookie=cookie, src=src).status == 200
    try:
        # 50 s of program time: 1 s here. The session is used again right
        # after a fresh login (the reload itself may take longer than that
        # on a busy machine), then left idle for three time-outs.
        a.write("/var/config/httptimeout", "50")
        reload_boa(a)
        reads = [l for l in a.log("system.log").splitlines() if "boa: settings read" in l]
        assert reads[-1].endswith("boa: settings read (session time-out 50 s)")
        sid, cookie, _ = login(web, a, "admin", admin_password(a), src=src)
        assert web.get("/home.html?%d" % sid, cookie=cookie, src=src).status == 200
        time.sleep(50 * a.time_scale * 3)
        r = web.get("/home.html?%d" % sid, cookie=cookie, src=src)
        assert (r.status, r.header("location")) == (303, "/login.html")
        assert sid not in [rec[2] for rec in session_records(a)]
    finally:
        a.write("/var/config/httptimeout", "600")
        reload_boa(a)



def test_session_age_limit_and_logout_notice(board, web):
    a = board
    src = "127.0.6.6"
    conf = a.read("/var/config/boa.conf")
    try:
        # At most 50 s of program time from the login: 1 s here (logins
        # are stamped in whole seconds).
        a.write("/var/config/boa.conf", conf + "SessionMaxAge 50\n")
        reload_boa(a)
        sid, cookie, _ = login(web, a, "admin", admin_password(a), src=src)
        assert web.get("/home.html?%d" % sid, cookie=cookie, src=src).status == 200
        time.sleep(50 * a.time_scale + 1.5)
        r = web.get("/home.html?%d" % sid, cookie=cookie, src=src)
        assert (r.status, r.header("location")) == (303, "/login.html")
        assert sid not in [rec[2] for rec in session_records(a)]
    finally:
        a.write("/var/config/boa.conf", conf)
        reload_boa(a)
    # A logout notice on the pipe ends a session as the logout page does.
    sid, cookie, _ = login(web, a, "admin", admin_password(a), src=src)
    assert web.get("/home.html?%d" % sid, cookie=cookie, src=src).status == 200
    a.run(["/usr/bin/python3", "-c", "import os; fd = os.open('/var/run/FIFO', os.O_WRONLY); "
           "os.write(fd, b'logout %d'.ljust(128, b'\\0'))" % sid], check=True)
    a.wait_for(lambda: sid not in [rec[2] for rec in session_records(a)], what="the session ended")
    assert web.get("/home.html?%d" % sid, cookie=cookie, src=src).status == 303


SESSION_SHAPES = ["abc", "-1", "99999999999", "4000x", "%00", "", "0", "+4000", "4000%0a", "0x10", "1" * 400]


def test_session_numbers_of_every_shape_get_the_login_page(board, web):
    src = "127.0.6.2"
    for shape in SESSION_SHAPES:
        r = web.get("/home.html?%s&1" % shape, src=src)
        assert (r.status, r.header("location")) == (303, "/login.html"), shape
        r = web.post_form([("userid", shape), ("fileName", "smsPhone.html"), ("command", "del-sms x")], src=src)
        assert r.status in (303, 429), shape
    assert web.get("/js/general.js", src=src).status == 200


def test_failed_logins_and_unknown_sessions_are_limited_per_address(board, web):
    a = board
    src, other = "127.0.6.3", "127.0.6.4"
    for i in range(10):
        r = web.post_form([("fileName", "index.html"), ("userName", "admin"), ("password", "bad%d" % i)], src=src)
        assert r.status == 200 and alert_of(r) == "Authentication Failed, Relogin"
    # The eleventh try is refused without running the login, the right password too.
    runs = len([c for c in a.board_log() if c[0].endswith("mail_script")])
    r = web.post_form([("fileName", "index.html"), ("userName", "admin"), ("password", admin_password(a))], src=src)
    assert r.status == 429 and r.header("retry-after")
    assert session_cookie(r) is None
    assert len([c for c in a.board_log() if c[0].endswith("mail_script")]) == runs
    r = web.get("/home.html?12345", src=src)
    assert r.status == 429
    # Others are served as before.
    sid, cookie, _ = login(web, a, "admin", admin_password(a), src=other)
    assert sid is not None
    # Unknown session numbers count as failures too.
    for i in range(10):
        assert web.get("/home.html?%d" % (50000 + i), src="127.0.6.5").status == 303
    assert web.get("/home.html?%d" % 60000, src="127.0.6.5").status == 429
    # The block ends.
    a.wait_for(lambda: login(web, a, "admin", admin_password(a), src=src)[0], timeout=60,
               what="the end of the block")


# ---------------------------------------------------------------- hostile requests

def test_oversized_request_lines_and_headers(board, web):
    src = "127.0.7.1"
    raw, _ = web.raw(b"GET /" + b"a" * 65536 + b" HTTP/1.1\r\nHost: g\r\n\r\n", src=src)
    assert raw.startswith(b"HTTP/1.1 414 "), raw[:100]
    raw, _ = web.raw(b"GET /js/general.js HTTP/1.1\r\nHost: g\r\nX-Big: " + b"b" * 65536 + b"\r\n\r\n", src=src)
    assert raw.startswith(b"HTTP/1.1 431 "), raw[:100]
    raw, _ = web.raw(b"GET /js/general.js HTTP/1.1\r\nHost: g\r\n" + b"X-Many: 1\r\n" * 6000 + b"\r\n", src=src)
    assert raw.startswith(b"HTTP/1.1 431 "), raw[:100]
    assert web.get("/js/general.js", src=src).status == 200


def test_bodies_that_lie_about_their_length(board, web):
    src = "127.0.7.2"
    # Longer than sent: the connection is cut after the request time-out.
    raw, closed = web.raw(b"POST /cgi-bin/formpost.cgi HTTP/1.1\r\nHost: g\r\nContent-Length: 1000\r\n\r\nuserid=1",
                          src=src, timeout=30)
    assert closed and b"200 OK" not in raw
    # Shorter than sent: the form is its first bytes, the rest is no request.
    raw, _ = web.raw(b"POST /cgi-bin/formpost.cgi HTTP/1.1\r\nHost: g\r\nContent-Length: 9\r\n\r\n"
                     b"fileName=index.html&userName=admin", src=src, timeout=10)
    assert raw.startswith(b"HTTP/1.1 303 ") and raw.count(b"HTTP/1.1 ") == 1, raw
    # A form larger than the server takes.
    r = web.post_form([("fileName", "smsPhone.html"), ("smsText", "x" * 40000)], src=src)
    assert r.status == 413
    assert web.get("/js/general.js", src=src).status == 200


def test_a_slow_client_is_cut_and_others_are_served(board, web):
    src = "127.0.7.3"
    k = web.ask(op="trickle", port=80, src=src, data="R0VUIC9qcy9nZW5lcmFsLmpzIEhUVFAvMS4xDQpIb3N0OiBnDQo=",
                gap=0.5)["id"]
    # While it trickles, everyone else is served.
    for i in range(3):
        assert web.get("/js/general.js", src="127.0.7.4").status == 200
    board.wait_for(lambda: web.ask(op="trickle_state", id=k)["closed"], timeout=30, what="the slow client cut")
    assert web.ask(op="trickle_state", id=k)["sent"] < 30


def test_a_slow_but_steady_body_is_not_cut(board, web):
    # 6 KB in 1.5 KB pieces 0.8 s apart: longer than the 2 s a request has,
    # but every piece gives it the time again.
    body = b"fileName=smsPhone.html&pad=" + b"p" * (6 * 1024 - 27)
    head = ("POST /cgi-bin/formpost.cgi HTTP/1.1\r\nHost: g\r\nConnection: close\r\n"
            "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: %d\r\n\r\n" % len(body)).encode()
    pieces = [(head, 0.1)] + [(body[i:i + 1536], 0.8) for i in range(0, len(body), 1536)]
    raw, _ = web.raw(None, chunks=pieces, src="127.0.7.9", timeout=30)
    assert raw.startswith(b"HTTP/1.1 303 "), raw[:200]


def test_a_thousand_connections_at_once(board, web):
    src = "127.0.7.5"
    opened = web.ask(op="hold", port=80, src=src, count=1000)["opened"]
    assert opened >= 64
    try:
        # Another address is served while they are held.
        assert web.get("/js/general.js", src="127.0.7.6").status == 200
    finally:
        web.ask(op="release")
    board.wait_for(lambda: web.get("/js/general.js", src=src).status == 200, timeout=30,
                   what="the server serving that address again")


def test_encoded_line_ends_and_repeated_fields_in_forms(board, web):
    a = board
    src = "127.0.7.7"
    sid, cookie, _ = login(web, a, "admin", admin_password(a), src=src)
    # Line ends in the next page do not become header lines of the answer.
    r = web.post_form([("userid", str(sid)), ("fileName", "smsPhone.html\r\nSet-Cookie: evil=1\r\n")],
                      cookie=cookie, src=src)
    assert r.status == 200
    assert [n for n, _ in r.headers if n == "set-cookie"] == []
    assert "\\r\\nSet-Cookie" in r.text
    # The last userid decides: a valid one followed by an unknown one is refused.
    r = web.post_form([("userid", str(sid)), ("fileName", "smsPhone.html"), ("userid", "77777")],
                      cookie=cookie, src=src)
    assert r.status == 303
    # Out of order fields are fine.
    r = web.post_form([("fileName", "smsPhone.html"), ("userid", str(sid))], cookie=cookie, src=src)
    assert r.text.endswith("window.location = '/smsPhone.html?%d?%d'; </script></head><body></body></html>" % (sid, sid))
    # A NUL cuts a user name: no login.
    r = web.request("POST", "/cgi-bin/formpost.cgi", body="fileName=index.html&userName=admin%00x&password=" +
                    admin_password(a), headers={"Content-Type": "application/x-www-form-urlencoded"}, src=src)
    assert session_cookie(r) is not None    # the name is "admin": the NUL ends it
    assert web.get("/js/general.js", src=src).status == 200


def test_methods_other_than_get_head_post(board, web):
    for method in ("PUT", "DELETE", "OPTIONS", "TRACE"):
        r = web.request(method, "/js/general.js", src="127.0.7.8")
        assert r.status == 405, method
    r = web.request("HEAD", "/js/general.js", src="127.0.7.8")
    assert r.status == 200 and r.body == b""


# ---------------------------------------------------------------- HTTPS, ports, send interfaces

def test_https_serves_the_same_site_and_marks_the_cookie_secure(board, web):
    a = board
    src = "127.0.8.1"
    r = web.get("/js/general.js", src=src, port=443, tls=True)
    assert (r.status, r.body) == (200, PAGES["js/general.js"].encode())
    r = web.post_form([("fileName", "index.html"), ("userName", "admin"), ("password", admin_password(a))],
                      src=src, port=443, tls=True)
    cookie_line = [v for v in r.all("set-cookie") if v.startswith("gw_session=")][0]
    assert cookie_line.endswith("; Secure")
    cookie = session_cookie(r)
    sid = int(re.match(r"id=(\d+)", a.read("/var/run/user_id")).group(1))
    r = web.get("/home.html?%d" % sid, cookie=cookie, src=src, port=443, tls=True)
    assert r.status == 200 and pagegen_view(r.body)[0] == ["/var/xscale/home.html"]
    # Plain HTTP on the TLS port is no request.
    raw, _ = web.raw(b"GET / HTTP/1.1\r\nHost: g\r\n\r\n", src=src, port=443, timeout=5)
    assert b"200 OK" not in raw
    assert oct(os.stat(a.path("/var/run/https/key.pem")).st_mode & 0o777) == "0o600"


def test_send_interfaces_open_on_their_ports_and_answer(board, web):
    a = board
    api = a.read("/var/config/api.conf")
    try:
        a.write("/var/config/api.conf", api.replace("tcp-status=disable", "tcp-status=enable")
                .replace("api-status=disable", "api-status=enable").replace("api-port=81", "api-port=8181"))
        a.run("killall -USR2 boa", check=True)
        a.wait_log("system.log", "boa: send interface on port 8181")
        a.wait_log("system.log", "boa: TCP send interface on port 2040")
        r = web.get("/sendmsg?user=nobody&passwd=x&cat=1&enc=0&priority=2&to=1&text=hi", port=8181,
                    src="127.0.8.2")
        assert (r.status, r.body) == (200, b"Err: 601")
        raw, closed = web.raw(b"/sendmsg?user=nobody&passwd=x&cat=1&enc=0&priority=2&to=1&text=hi\r\n",
                              port=2040, src="127.0.8.2")
        assert raw.startswith(b"Err: 601") and closed
        # A line longer than the interface takes is cut without an answer.
        raw, closed = web.raw(b"/sendmsg?" + b"x" * 8000 + b"\r\n", port=2040, src="127.0.8.2")
        assert raw == b"" and closed
    finally:
        a.write("/var/config/api.conf", api)
        a.run("killall -USR2 boa", check=True)
    a.wait_for(lambda: web.ask(op="send", port=8181, src="127.0.8.2", data="", timeout=2).get("error"),
               what="the send interface closed")


def test_port_from_the_settings_and_restart(board, web):
    a = board
    conf = a.read("/var/config/boa.conf")
    try:
        a.write("/var/config/boa.conf", conf.replace("Port 80\n", "Port 8088\n"))
        before = a.log("system.log").count("boa: web server on port 8088")
        a.run("/sbin/boa_restart 80 8088", check=True)
        a.wait_for(lambda: a.log("system.log").count("boa: web server on port 8088") > before, timeout=30,
                   what="the server on its new port")
        assert web.get("/js/general.js", port=8088, src="127.0.8.3").status == 200
        assert "error" in web.ask(op="send", port=80, src="127.0.8.3", data="", timeout=2)
        assert len(a.daemon_pids("boa")) == 1
    finally:
        a.write("/var/config/boa.conf", conf)
        restart_boa(a)
    assert web.get("/js/general.js", src="127.0.8.3").status == 200


def test_certificate_is_made_once_per_board(board, web):
    a = board
    cert = os.path.join(a.board, "https", "cert.pem")
    with open(cert) as f:
        first = f.read()
    assert first.startswith("-----BEGIN CERTIFICATE-----")
    assert oct(os.stat(os.path.join(a.board, "https", "key.pem")).st_mode & 0o777) == "0o600"
    web.close()
    a.reboot()
    with open(cert) as f:
        assert f.read() == first
    assert a.read("/var/run/https/cert.pem") == first
    fresh = WebClient(a)
    try:
        a.wait_log("system.log", "boa: HTTPS on port 443")
        r = fresh.get("/index.html", port=443, tls=True, src="127.0.8.4")
        assert r.status == 200
    finally:
        fresh.close()
