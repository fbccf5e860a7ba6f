"""The notification mailer in an emulated appliance against a real mail
server (Debian's aiosmtpd) run inside the appliance's network namespace: the
message parsed back with Python's email package (subject, body, every
attachment byte for byte), LOGIN authentication on and off, a server that
refuses and one that never answers, recipients that try to add header lines,
and the notification script that runs the mailer for an event."""

import base64
import email
import json
import os
import subprocess
import threading

import pytest

SERVER_CODE = open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "smtp_server.py")).read()
PORT = 2525
TEMPLATES = """Other_Event
{{{
subject:not this one
body:nor this
}}}
Log_File_Full
{{{
subject:Alert %s
body:value %s
second line %s
}}}
Log_File_Full
{{{
subject:a second block of the same name is never used
}}}
With_Files
{{{
subject:files
attachments:/var/tmp/att/one.bin,/var/tmp/att/two.txt
body:see the files
}}}
Missing_File
{{{
subject:half
attachments:/var/tmp/att/one.bin,/var/tmp/att/none,/var/tmp/att/two.txt
body:never read
}}}
"""
ONE = bytes(range(256)) * 3 + b"\r\n.\r\n\x00"
TWO = b"line one\nline two\n" * 50


class Server:
    def __init__(self, a, mode, *args):
        self.proc = subprocess.Popen(a.enter_command(["/usr/bin/python3", "-c", SERVER_CODE, mode, str(PORT)]
                                                     + list(args)),
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        assert json.loads(self.proc.stdout.readline() or b'"ended"') == "ready", self.proc.stderr.read()
        self.events = []
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for line in self.proc.stdout:
            self.events.append(json.loads(line))

    def messages(self):
        return [e for e in self.events if "message" in e]

    def stop(self):
        if self.proc.poll() is None:
            self.proc.stdin.close()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.reader.join(10)
        self.proc.stdout.close()
        self.proc.stderr.close()


@pytest.fixture
def mail_board(appliance):
    a = appliance
    servers = []

    def serve(mode, *args):
        s = Server(a, mode, *args)
        servers.append(s)
        return s

    a.run("mkdir -p /var/tmp/att", check=True)
    a.write("/var/tmp/att/one.bin", ONE)
    a.write("/var/tmp/att/two.txt", TWO)
    a.write("/var/config/admin_appl_file", TEMPLATES)
    a.write("/var/config/admin_emailid", "admin@example.org\nops@example.org,\n")
    a.write("/var/config/admin_from_emailid", "Gateway <gw@example.org>\n")
    set_account(a, auth="disable")
    yield a, serve
    for s in servers:
        s.stop()


def set_account(a, auth="disable", user="", password="", port=PORT):
    a.write("/var/config/admin_email.conf",
            "host=127.0.0.1\nport= \t%d\nauth=%s\nusername=%s\npassword=%s\n" % (port, auth, user, password))


def mailer(a, *args):
    return a.run(["/bin/mailer"] + list(args), timeout=60)


def parse(event):
    return email.message_from_bytes(base64.b64decode(event["message"]))


def body_lines(msg):
    text = msg.get_payload(decode=True).decode()
    stamp, rest = text.split("\n", 1)
    assert len(stamp.split()) == 5 and stamp.split()[-1].isdigit()     # weekday month day time year
    return rest


def test_plain_message_without_authentication(mail_board):
    a, serve = mail_board
    s = serve("ok")
    r = mailer(a, "Log_File_Full", "x", "y")
    assert r.returncode == 0, r.stderr
    assert "split_opt[0]: 'admin@example.org'\nsplit_opt[1]: 'ops@example.org'\n" in r.stderr
    [event] = a.wait_for(s.messages, what="the message")
    assert event["from"] == "gw@example.org"
    assert event["to"] == ["admin@example.org", "ops@example.org"]
    assert event["login"] is None
    msg = parse(event)
    assert msg["From"] == "Gateway <gw@example.org>"
    assert msg["To"] == "admin@example.org,ops@example.org"
    assert msg["Subject"] == "Alert x"
    assert msg.get_content_type() == "text/plain"
    # Placeholders past the values given are left empty.
    assert body_lines(msg) == "value y\nsecond line \n"
    raw = base64.b64decode(event["message"])
    assert all(len(line) <= 71 for line in raw.split(b"\r\n\r\n", 1)[1].split(b"\r\n"))


def test_attachments_byte_for_byte(mail_board):
    a, serve = mail_board
    s = serve("ok")
    r = mailer(a, "With_Files")
    assert r.returncode == 0, r.stderr
    [event] = a.wait_for(s.messages, what="the message")
    msg = parse(event)
    assert msg["MIME-Version"] == "1.0" and msg.is_multipart()
    text, one, two = msg.get_payload()
    assert body_lines(text) == "see the files\n"
    assert (one.get_filename(), one.get_payload(decode=True)) == ("one.bin", ONE)
    assert (two.get_filename(), two.get_payload(decode=True)) == ("two.txt", TWO)
    assert one.get_content_type() == "application/octet-stream"
    # The closing boundary is the last line (the end-of-data mark adds one empty line).
    assert base64.b64decode(event["message"]).endswith(b"\r\n--%s--\r\n\r\n" % msg.get_boundary().encode())


def test_missing_attachment_ends_the_template(mail_board):
    a, serve = mail_board
    s = serve("ok")
    r = mailer(a, "Missing_File")
    assert r.returncode == 0
    assert "cannot find the file /var/tmp/att/none\n" in r.stderr
    [event] = a.wait_for(s.messages, what="the message")
    msg = parse(event)
    assert msg["Subject"] == "half"
    parts = msg.get_payload()
    assert [p.get_filename() for p in parts] == [None, "one.bin"]
    assert body_lines(parts[0]) == ""


@pytest.mark.parametrize("auth, user, password, sent, accepted", [
    ("enable", "gwuser", "s3cret", "gwuser", True),
    ("enable", "", "s3cret", "gw@example.org", False),      # the sender stands in for the user name
    ("enable", "gwuser", "wrong", "gwuser", False),
    ("disable", "gwuser", "s3cret", None, False),           # no AUTH step: the server wants one
])
def test_login_authentication(mail_board, auth, user, password, sent, accepted):
    a, serve = mail_board
    s = serve("auth", "gwuser", "s3cret")
    set_account(a, auth=auth, user=user, password=password)
    r = mailer(a, "Log_File_Full", "x", "y")
    assert r.returncode == (0 if accepted else 1), r.stderr
    auths = [e for e in s.events if "auth" in e]
    if sent is None:
        assert auths == []
        assert "mail from failed" in r.stderr
    else:
        assert [(e["auth"], e["login"]) for e in auths] == [("LOGIN", sent)]
    if accepted:
        [event] = a.wait_for(s.messages, what="the message")
        assert event["login"] == "gwuser"
    else:
        assert s.messages() == []


def test_refusing_and_silent_servers_and_no_server(mail_board):
    a, serve = mail_board
    s = serve("reject")
    r = mailer(a, "Log_File_Full", "x")
    assert r.returncode == 1
    assert "rcpt to: admin@example.org failed\n" in r.stderr
    s.stop()
    s = serve("silent")
    r = mailer(a, "Log_File_Full", "x")          # a bounded wait for the greeting
    assert r.returncode == 1
    assert "greeting failed (no reply from the server)" in r.stderr
    s.stop()
    r = mailer(a, "Log_File_Full", "x")
    assert (r.returncode, r.stderr.splitlines()[-1]) == (1, "connect failure")
    a.write("/var/config/admin_email.conf", "host=no-such-host.invalid\nport=25\n")
    r = mailer(a, "Log_File_Full", "x")
    assert r.returncode == 1 and "gethostbyname: " in r.stderr


def test_recipients_and_values_never_add_header_lines(mail_board):
    a, serve = mail_board
    s = serve("ok")
    a.write("/var/config/admin_emailid",
            "good@example.org\nbad@example.org Bcc: evil@example.org\nx@example.org\rBcc: evil@example.org\n"
            "Admin <admin@example.org>\n" + "a" * 10000 + "@example.org\n")
    r = mailer(a, "Log_File_Full", "x\r\nBcc: evil@example.org", "y\r\n.\r\nquit")
    assert r.returncode == 0, r.stderr
    [event] = a.wait_for(s.messages, what="the message")
    assert event["to"] == ["good@example.org", "admin@example.org"]
    msg = parse(event)
    assert msg["Bcc"] is None
    assert msg["To"] == "good@example.org,Admin <admin@example.org>"
    assert msg["Subject"] == "Alert x  Bcc: evil@example.org"
    assert body_lines(msg) == "value y\r\n.\r\nquit\nsecond line \n"
    assert r.stderr.count("recipient refused") == 2


def test_missing_files(mail_board):
    a, serve = mail_board
    s = serve("ok")
    a.run("rm /var/config/admin_appl_file", check=True)
    r = mailer(a, "Log_File_Full")
    assert (r.returncode, r.stderr) == (0, "split_opt[0]: 'admin@example.org'\nsplit_opt[1]: 'ops@example.org'\n"
                                           "Could not open the conf file\n")
    a.write("/var/config/admin_appl_file", TEMPLATES)
    a.run("rm /var/config/admin_emailid /var/config/admin_from_emailid", check=True)
    r = mailer(a, "No_Such_Event")
    assert r.returncode == 1                      # no recipient: the server refuses the data
    assert "Cannot open emailid file\n" in r.stderr
    assert s.messages() == []


def test_notification_script_mails_the_events_asked_for(mail_board):
    a, serve = mail_board
    s = serve("ok")
    a.run("cp /etc/QKZNET-config.tar /var/tmp/f.tar && cd /var/tmp && tar xf f.tar config.tar.gz && "
          "tar xzf config.tar.gz config/admin_appl_file && cp config/admin_appl_file /var/config/", check=True)
    a.write("/var/config/email_notify", "Invalid_Web_Login=0\nLog_File_Full=1\n")
    assert a.run(["/sbin/mail_script", "Invalid_Web_Login", "10.1.2.3", "bob"]).returncode == 0
    assert a.run(["/sbin/mail_script", "Log_File_Full"]).returncode == 0
    a.write("/var/config/email_notify", "Invalid_Web_Login=1\nLog_File_Full=0\n")
    assert a.run(["/sbin/mail_script", "Invalid_Web_Login", "10.1.2.3", "bob"]).returncode == 0
    events = a.wait_for(lambda: len(s.messages()) == 2 and s.messages(), what="two messages")
    subjects = [parse(e)["Subject"] for e in events]
    assert subjects == ["SMS gateway: log file full", "SMS gateway: invalid web login from 10.1.2.3"]
    assert body_lines(parse(events[1])) == "A login to the web interface with the user name bob was refused.\n"


def test_invalid_web_login_is_mailed(mail_board):
    """A refused login through the web server: the form post runs the
    notification script, which runs the mailer with the factory template."""
    from web_util import WebClient, login
    a, serve = mail_board
    s = serve("ok")
    a.run("cd /var/tmp && tar xf /etc/QKZNET-config.tar config.tar.gz && "
          "tar xzf config.tar.gz config/admin_appl_file && cp config/admin_appl_file /var/config/", check=True)
    a.write("/var/config/email_notify", "Invalid_Web_Login=1\nLog_File_Full=0\n")
    web = WebClient(a)
    try:
        session, cookie, _ = login(web, a, "nosuchuser", "wrong")
    finally:
        web.close()
    assert session is None
    [event] = a.wait_for(s.messages, timeout=20, what="the notification")
    msg = parse(event)
    assert msg["Subject"] == "SMS gateway: invalid web login from 127.0.0.1"
    assert body_lines(msg) == "A login to the web interface with the user name nosuchuser was refused.\n"
