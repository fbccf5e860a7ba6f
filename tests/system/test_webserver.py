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
from web_util import WebClient, login, session_cookie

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
