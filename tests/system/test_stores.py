"""The message stores in an emulated appliance: inboxstore and outboxstore as
the boot starts them, driven through their real Unix datagram sockets the way
gatewayd, the page generator, the configuration daemon, the forwarder and the
web server's receive interface drive them. The tests look at the reply
datagrams, the files the stores write (count files, listing files, the post
file) and the database rows, and at the flash tool's invocations and the
partitions after a reboot.
"""

import io
import os
import sqlite3
import struct
import tarfile
import tempfile

import pytest

INBOX_DB = "/var/Inbox/Inbox.db"
OUTBOX_DB = "/var/Outbox/Outbox.db"


def be32(v):
    return struct.pack(">i", v)


def records(data):
    """The {big-endian length, bytes} records of a listing or post file."""
    out, at = [], 0
    while at + 4 <= len(data):
        (n,) = struct.unpack(">i", data[at:at + 4])
        at += 4
        assert 0 <= n <= len(data) - at, "record runs past the end"
        out.append(data[at:at + n])
        at += n
    assert at == len(data), "trailing bytes after the last record"
    return out


def rows(a, db, sql):
    """Rows of sql on a copy of the database file (SQLite would follow the
    /proc/<pid>/root link of a.path() out of the appliance)."""
    with tempfile.TemporaryDirectory() as d:
        copy = os.path.join(d, "copy.db")
        with open(copy, "wb") as f:
            f.write(a.db_bytes(db))
        con = sqlite3.connect(copy)
        try:
            return con.execute(sql).fetchall()
        finally:
            con.close()


def report(idx, sender, date, time, text, enc=0):
    head = b"SMSG" + (bytes([idx]) if idx else b"")
    fields = [sender, date, time, text, str(enc)]
    return head + b"^|^" + b"".join(f.encode() + b"^|^" for f in fields)


def ready(a, *sockets):
    for path in sockets:
        a.wait_for(lambda: a.exists(path), what=path)


def hand_over(a, gw, text):
    """gatewayd's inbox hand-over: {1, length with the zero}, then the text."""
    assert gw.send("/var/run/INBOXSQL_SMS", be32(1) + be32(len(text) + 1)) is None
    assert gw.send("/var/run/INBOXSQL_SMS", text + b"\0") is None


def display(ep, store, request):
    reply = ep.request(store, request.encode() + b"\0", timeout=10)
    assert reply is not None and reply.endswith(b"\0"), reply
    count, path = reply[:-1].decode().split(" ", 1)
    return int(count), path


def test_received_messages_display_and_clear(appliance):
    a = appliance
    ready(a, "/var/run/INBOXSQL_SMS", "/var/run/INBOXSQL_HTML_CM")
    gw = a.unix("/var/run/STORETEST_SMSTEMP")
    hand_over(a, gw, report(0, "+12025550123", "11/01/09", "10:26:26", "It's fine"))
    hand_over(a, gw, report(2, "+4930", "11/01/10", "08:00:00", "00480069", 2))
    got = a.wait_for(lambda: len(rows(a, INBOX_DB, "select * from inbox")) == 2 and
                     rows(a, INBOX_DB, "select * from inbox order by rowid"), what="two inbox rows")
    assert got == [(1, "+12025550123", "11/01/09", "10:26:26", "It`s fine", "0", 0),
                   (3, "+4930", "11/01/10", "08:00:00", "00480069", "0", 2)]
    # The count file is rewritten just after the rows are stored.
    counts = lambda: struct.unpack(">8i", a.read_bytes("/var/run/inbox_count"))
    a.wait_for(lambda: counts() == (1, 0, 1, 0, 0, 0, 0, 0), what="inbox counts (1, 0, 1, ...)")

    pages = a.unix("/var/run/INBOXSQL_HTML_CM_TEMP")
    count, path = display(pages, "/var/run/INBOXSQL_HTML_CM", "display 1 1")
    assert count == 1 and path.startswith("/var/tmp/")
    assert records(a.read_bytes(path)) == [b"1^|^+12025550123^|^11/01/09^|^10:26:26^|^It`s fine^|^0^|^0"]

    confd = a.unix("/var/run/INBOXSQL_CMTEMP")
    assert confd.send("/var/run/INBOXSQL_HTML_CM", b"clear 3\0") is None
    a.wait_for(lambda: rows(a, INBOX_DB, "select count(*) from inbox where modem_index=3") == [(0,)],
               what="modem 3 cleared")
    assert rows(a, INBOX_DB, "select number from inbox") == [("+12025550123",)]
    a.wait_for(lambda: counts() == (1, 0, 0, 0, 0, 0, 0, 0), what="inbox counts after the clear")
    assert confd.recv(0.2) is None


def test_forwarding_hands_waiting_messages_to_the_forwarder(appliance):
    a = appliance
    ready(a, "/var/run/INBOXSQL_SMS")
    a.write("/var/config/mdm0_initstrings", "status=enable\nsim_number=+4917\n")
    gw = a.unix("/var/run/STORETEST_SMSTEMP")
    forwarder = a.unix("/var/run/UNIXSOCKETHTTP")
    assert gw.send("/var/run/INBOXSQL_SMS", be32(4) + be32(1)) is None
    ready(a, "/var/run/TEMP_UNIXSOCKETHTTP")

    for k in range(3):
        hand_over(a, gw, report(0, "+%d" % k, "11/01/09", "10:00:0%d" % k, "msg %d it's" % k))
    a.wait_for(lambda: rows(a, INBOX_DB, "select status from inbox") == [("2",)] * 3,
               what="three waiting rows")
    assert forwarder.recv(0.3) is None

    assert forwarder.send("/var/run/TEMP_UNIXSOCKETHTTP", b"req_sms_data 0\0") is None
    notice = forwarder.recv(10)
    assert notice is not None
    assert notice[0] == b"post-sms-modem 2 /var/run/inbox_sms_post_1]|["
    assert records(a.read_bytes("/var/run/inbox_sms_post_1")) == [
        b"1:+4917^|^+%d^|^11/01/09^|^10:00:0%d^|^msg %d it`s^|^\0" % (k, k, k) for k in range(3)]
    # The store marks the rows handed on right after it sent the notice.
    a.wait_for(lambda: rows(a, INBOX_DB, "select status from inbox") == [("1",)] * 3,
               what="rows marked as handed to the forwarder")

    # Nothing waits now: the request arms the store, and the next message
    # goes out at once with its text as received.
    assert forwarder.send("/var/run/TEMP_UNIXSOCKETHTTP", b"req_sms_data 0\0") is None
    a.wait_for(lambda: not a.exists("/var/run/inbox_sms_post_1"), what="post file removed")
    hand_over(a, gw, report(0, "+9", "11/01/09", "11:00:00", "it's new"))
    notice = forwarder.recv(10)
    assert notice is not None and notice[0] == b"post-sms-modem 2 /var/run/inbox_sms_post_1]|["
    assert records(a.read_bytes("/var/run/inbox_sms_post_1")) == [
        b"1:+4917^|^+9^|^11/01/09^|^11:00:00^|^it's new^|^\0"]
    # The row is stored just after the notice went out.
    a.wait_for(lambda: rows(a, INBOX_DB, "select status from inbox where number='+9'") == [("1",)],
               what="the new row stored as handed on")

    # Off again: new messages are for the receive interface.
    assert gw.send("/var/run/INBOXSQL_SMS", be32(4) + be32(0)) is None
    hand_over(a, gw, report(0, "+10", "11/01/09", "12:00:00", "after"))
    a.wait_for(lambda: rows(a, INBOX_DB, "select status from inbox where number='+10'") == [("0",)],
               what="row of the receive interface")


def header(status, length):
    return be32(status) + be32(length)


def test_receive_interface_queries(appliance):
    a = appliance
    ready(a, "/var/run/INBOXSQL_SMS", "/var/run/SQL_RECVAPI")
    gw = a.unix("/var/run/STORETEST_SMSTEMP")
    for k in range(5):
        hand_over(a, gw, report(0, "+100%d" % k, "11/01/0%d" % (k + 1), "09:00:00", "50% off & more"))
    a.wait_for(lambda: rows(a, INBOX_DB, "select count(*) from inbox") == [(5,)], what="five rows")
    web = a.unix("/var/run/SQL_RECVAPI_TEMP")

    def ask(query):
        assert web.send("/var/run/SQL_RECVAPI", query + b"\0") is None
        replies = []
        while True:
            head = web.recv(10)
            assert head is not None, "no reply header"
            body = web.recv(10)
            assert body is not None, "no reply text"
            status, length = struct.unpack(">ii", head[0])
            replies.append((status, length, body[0]))
            if status == 3:
                return replies

    assert ask(b"querycount^|^Nil^|^Nil^|^Nil^|^Nil^|^Nil^|^Nil^|^") == [(3, 7, b"Count:5\0")]
    assert ask(b"querycount^|^Nil^|^11/01/04^|^Nil^|^Nil^|^Nil^|^Nil^|^") == [(3, 7, b"Count:2\0")]

    xml = ask(b"http^|^recvmsg^|^2^|^Nil^|^Nil^|^Nil^|^Nil^|^Nil^|^Nil^|^")
    entry = ("<MessageNotification>\r\n<Message_Index>%d</Message_Index>\r\n<ModemNumber>1:</ModemNumber>\r\n"
             "<SenderNumber>+100%d</SenderNumber>\r\n<Date>11/01/0%d</Date>\r\n<Time>09:00:00</Time>\r\n"
             "<EncodingFlag>ASCII</EncodingFlag>\r\n<Message>50%%25%%20off%%20%%26%%20more</Message>\r\n"
             "</MessageNotification>\r\n")
    text = ("<Response_End>1</Response_End>\r\n<Unread_Available>1</Unread_Available>\r\n"
            "<Msg_Count>02</Msg_Count>\r\n" + entry % (1, 0, 1) + entry % (2, 1, 2)).encode()
    assert xml == [(3, len(text), text)]
    assert rows(a, INBOX_DB, "select status from inbox order by rowid") == [("1",)] * 2 + [("0",)] * 3

    # No prefix: the XML of the last query again; then plain lines.
    again = ask(b"recvmsg^|^1^|^+1004^|^Nil^|^Nil^|^Nil^|^Nil^|^Nil^|^")
    assert again[0][2].startswith(b"<Response_End>1</Response_End>\r\n<Unread_Available>1</Unread_Available>")
    plain = ask(b"tcp^|^recvmsg^|^Nil^|^Nil^|^Nil^|^Nil^|^Nil^|^Nil^|^Nil^|^")
    text = (b"From: Tessera Hub/1.41\r\n1\r\n1\r\n02\r\n" +
            b"".join(b"Msg_index_%d\r\n+100%d\r\n11/01/0%d\r\n09:00:00\r\nASCII\r\n50%% off & more\r\n"
                     % (i + 1, k, k + 1) for i, k in enumerate((2, 3))))
    assert plain == [(3, len(text), text)]
    none = ask(b"http^|^recvmsg^|^Nil^|^Nil^|^Nil^|^Nil^|^Nil^|^Nil^|^Nil^|^")
    text = b"<Response_End>1</Response_End>\r\n<Unread_Available>0</Unread_Available>\r\n<Msg_Count>00</Msg_Count>\r\n"
    assert none == [(3, len(text), text)]


def outbox_record(recipients, handler, enc, msgid, text, user):
    return (be32(len(recipients)) + recipients + be32(handler) + be32(enc) + be32(msgid) +
            be32(len(text)) + text + be32(len(user)) + user)


def test_outbox_add_display_and_clear(appliance):
    a = appliance
    ready(a, "/var/run/SQL_SMS", "/var/run/SQL_HTML_CM")
    gw = a.unix("/var/run/STORETEST_SQLTEMP")
    cases = [(b",+12025550123", 0, 0, 0, b"It's sent", b"admin", "Local"),
             (b",+4915,friends", 3, 1, 17, b"via slave", b"alice", "Slave3"),
             (b",__ALL__", 5, 2, 18, b"00480069", b"alice", "Multiple Slaves")]
    for k, (to, handler, enc, msgid, text, user, _) in enumerate(cases):
        path = "/var/tmp/storetest_rec%d" % k
        a.write(path, outbox_record(to, handler, enc, msgid, text, user))
        assert gw.send("/var/run/SQL_SMS", b"add " + path.encode() + b"\0") is None
        a.wait_for(lambda: not a.exists(path), what="record file %d deleted" % k)
    got = a.wait_for(lambda: rows(a, OUTBOX_DB, "select * from outbox order by rowid"), what="outbox rows")
    assert [(r[0], r[1], bytes(r[2]), r[3], r[5], r[6]) for r in got] == [
        (0, "admin", b"+12025550123", "It`s sent", "Local", 0),
        (17, "alice", b"+4915,friends", "via slave", "Slave3", 1),
        (18, "alice", b"__ALL__", "00480069", "Multiple Slaves", 2)]
    # The stamp: the date command's ISO week-numbering year, month, day, time.
    year = a.run("date +%G", check=True).stdout.strip()
    for r in got:
        assert len(r[4]) == 19 and r[4][:4] == year and r[4][4] == "/" and r[4][10] == ":", r[4]
    # The count file is rewritten just after the last record file is deleted.
    a.wait_for(lambda: a.read("/var/run/outbox_count") == "3", what="outbox count 3")

    pages = a.unix("/var/run/SQL_HTML_CM_TEMP")
    count, path = display(pages, "/var/run/SQL_HTML_CM", "display alice 0")
    assert count == 2
    # Rows stored within one second share a stamp, so their order is open.
    assert sorted(records(a.read_bytes(path))) == sorted([
        ("18^|^alice^|^__ALL__^|^00480069^|^%s^|^Multiple Slaves^|^2" % got[2][4]).encode(),
        ("17^|^alice^|^+4915,friends^|^via slave^|^%s^|^Slave3^|^1" % got[1][4]).encode()])
    count, path = display(pages, "/var/run/SQL_HTML_CM", "display admin 0")
    assert count == 3 and len(records(a.read_bytes(path))) == 3

    confd = a.unix("/var/run/SQL_CMTEMP")
    assert confd.send("/var/run/SQL_HTML_CM", b"clear alice\0") is None
    a.wait_for(lambda: a.read("/var/run/outbox_count") == "1", what="count after clear")
    assert rows(a, OUTBOX_DB, "select user from outbox") == [("admin",)]
    assert confd.send("/var/run/SQL_HTML_CM", b"clear admin\0") is None
    a.wait_for(lambda: a.read("/var/run/outbox_count") == "0", what="count after clear admin")


def targz(members):
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w:gz") as tar:
        for name, data in members.items():
            info = tarfile.TarInfo(name)
            info.size = len(data)
            info.mode = 0o644
            tar.addfile(info, io.BytesIO(data))
    return buf.getvalue()


def old_database(schema, inserts):
    with tempfile.TemporaryDirectory() as d:
        path = os.path.join(d, "old.db")
        con = sqlite3.connect(path)
        con.execute(schema)
        for row in inserts:
            con.execute(row)
        con.commit()
        con.close()
        with open(path, "rb") as f:
            return f.read()


def flash_writes(a, part):
    return [argv for argv in a.board_log() if argv[:1] == ["flash"] and part in argv]


def test_inbox_from_an_older_release_is_migrated_imported_and_kept_in_flash(appliance):
    a = appliance
    db = old_database("create table inbox (modem_index INTEGER, number varchar(60),iDate datetime, "
                      "iTime datetime, sms_txt varchar(281), status varchar(4))",
                      ["insert into inbox values (1,'+1','10/05/01','08:00:00','kept','1')"])
    legacy = b"+2^|^09/12/24^|^18:00:00^|^it's old^|^"
    with open(os.path.join(a.board, "mtd5"), "wb") as f:
        f.write(targz({"Inbox/Inbox.db": db, "Inbox/smsinbox.dat": be32(len(legacy)) + legacy + be32(0)}))
    a.reboot()
    ready(a, "/var/run/INBOXSQL_SMS")
    expected = [(1, "+1", "10/05/01", "08:00:00", "kept", "1", 0),
                (1, "+2", "09/12/24", "18:00:00", "it`s old", "0", 0)]
    assert rows(a, INBOX_DB, "select * from inbox order by rowid") == expected
    assert not a.exists("/var/Inbox/smsinbox.dat")
    a.wait_for(lambda: len(flash_writes(a, "/dev/mtd5")) >= 2, what="two flash writes of the inbox")
    assert flash_writes(a, "/dev/mtd5")[0] == ["flash", "-w", "-c", "-f", "/var/Inbox.tar.gz", "-d", "/dev/mtd5"]
    assert struct.unpack(">8i", a.read_bytes("/var/run/inbox_count"))[0] == 2

    # What went to flash comes back after the next reboot, unchanged.
    a.reboot()
    ready(a, "/var/run/INBOXSQL_SMS")
    assert rows(a, INBOX_DB, "select * from inbox order by rowid") == expected
    assert flash_writes(a, "/dev/mtd5") == []  # nothing to migrate or import this time


def test_outbox_from_an_older_release_is_migrated(appliance):
    a = appliance
    db = old_database("create table outbox (msgid INTEGER,hdled varchar(18),user varchar(51),sms_to long,"
                      "sms_txt varchar(1400),d_time datetime)",
                      ["insert into outbox values (12,'Slave2','bob','+1,+2','hi','2009/05/06:07:08:09')"])
    with open(os.path.join(a.board, "mtd6"), "wb") as f:
        f.write(targz({"Outbox/Outbox.db": db}))
    a.reboot()
    ready(a, "/var/run/SQL_SMS")
    assert rows(a, OUTBOX_DB, "select * from outbox") == [
        (12, "bob", "+1,+2", "hi", "2009/05/06:07:08:09", "Slave2", 0)]
    assert a.read("/var/run/outbox_count") == "1"
    a.wait_for(lambda: flash_writes(a, "/dev/mtd6"), what="flash write of the outbox")
    assert flash_writes(a, "/dev/mtd6")[0] == ["flash", "-w", "-c", "-f", "/var/Outbox.tar.gz", "-d", "/dev/mtd6"]
