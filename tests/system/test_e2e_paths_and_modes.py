"""File names and files that outside input reaches, on a whole emulated
appliance: the outbox store's "add" names a file in a datagram, the address
book's CSV import and export work on files in directories that the web front
end writes, and the settings hold passwords. Each test plants what an
attacker could (symbolic links, hard links, FIFOs, paths outside the record
directories) and then looks at the files, rows and modes a peer would see.
"""

import json
import os
import stat
import struct

import gwwire
import pytest

from test_e2e import OUTBOX_DB, board, gwctl, rows, wait_ready  # noqa: F401 (board is a fixture)

VICTIM = "/var/config/version"        # a file of the system that no request may touch
SECRET_FILES = ("password", "user-sms", "http_server_conf_1", "admin_email.conf")

# Walks the trees given and prints one JSON line per entry: path, lstat mode
# and kind. Run inside the appliance.
WALK = r'''
import json, os, stat, sys
for top in sys.argv[1:]:
    for root, dirs, files in os.walk(top):
        for name in dirs + files:
            p = os.path.join(root, name)
            try:
                st = os.lstat(p)
            except OSError:
                continue
            kind = ("link" if stat.S_ISLNK(st.st_mode) else "dir" if stat.S_ISDIR(st.st_mode)
                    else "file" if stat.S_ISREG(st.st_mode) else "socket" if stat.S_ISSOCK(st.st_mode)
                    else "other")
            print(json.dumps([p, stat.S_IMODE(st.st_mode), kind]))
'''


def be32(v):
    return struct.pack(">i", v)


def outbox_record(to, text, user=b"admin"):
    return (be32(len(to)) + to + be32(0) + be32(0) + be32(0) + be32(len(text)) + text +
            be32(len(user)) + user)


def inside(a, code, *args):
    r = a.run(["/usr/bin/python3", "-c", code] + list(args))
    assert r.returncode == 0, r.stderr
    return r.stdout


def lstat_inside(a, path):
    out = inside(a, "import os,sys,json; s=os.lstat(sys.argv[1]); print(json.dumps([s.st_mode, s.st_nlink]))",
                 path)
    return json.loads(out)


def walk(a, *tops):
    return [json.loads(line) for line in inside(a, WALK, *tops).splitlines()]


def test_outbox_add_reads_and_deletes_only_plain_records_of_its_directories(board):
    """Issue: "add" deleted any file under /var and stored a link's target
    (a file in /etc) as an outbox row."""
    a = board
    victim = a.read_bytes(VICTIM)
    inside(a, """
import os
os.symlink("/var/config/version", "/var/tmp/evil_link")
os.symlink("/etc/passwd", "/tmp/evil_etc")
os.link("/var/config/version", "/var/tmp/evil_hard")
os.mkfifo("/var/tmp/evil_fifo")
os.mkdir("/var/tmp/evil_dir")
with open("/var/tmp/evil_dir/rec", "wb") as f:
    f.write(open("/var/config/version", "rb").read())
""")
    attacks = ["/var/config/version", "/var/tmp/../config/version", "/var/tmp//../config/version",
               "/var/Outbox/Outbox.db", "/var/run/outbox_count", "/var/tmp/evil_link", "/tmp/evil_etc",
               "/var/tmp/evil_hard", "/var/tmp/evil_fifo", "/var/tmp/evil_dir", "/var/tmp/evil_dir/rec",
               "var/tmp/evil_hard", "/var/tmp/"]
    gw = a.unix("/var/run/PATHTEST_SQLTEMP")
    for path in attacks:
        assert gw.send("/var/run/SQL_SMS", b"add " + path.encode() + b"\0") is None
    # A genuine record after them: the store serves its socket in order, so
    # once this one is stored every attack before it has been handled.
    a.write("/var/tmp/pathtest_rec", outbox_record(b",+4917011111", b"genuine"))
    assert gw.send("/var/run/SQL_SMS", b"add /var/tmp/pathtest_rec\0") is None
    a.wait_for(lambda: not a.exists("/var/tmp/pathtest_rec"), what="genuine record taken")
    a.wait_for(lambda: a.read("/var/run/outbox_count") == "1", what="outbox count 1")

    assert [(bytes(r[0]), bytes(r[1])) for r in rows(a, OUTBOX_DB, "select sms_to, sms_txt from outbox")] == [
        (b"+4917011111", b"genuine")]
    assert a.read_bytes(VICTIM) == victim
    for path in ("/var/tmp/evil_link", "/tmp/evil_etc", "/var/tmp/evil_hard", "/var/tmp/evil_fifo",
                 "/var/tmp/evil_dir/rec", "/var/Outbox/Outbox.db"):
        lstat_inside(a, path)  # still there (fails on a missing name)
    assert stat.S_ISLNK(lstat_inside(a, "/var/tmp/evil_link")[0])
    assert stat.S_ISFIFO(lstat_inside(a, "/var/tmp/evil_fifo")[0])
    assert lstat_inside(a, VICTIM)[1] == 2  # the hard link too is still there
    assert a.run("pidof outboxstore").stdout.strip(), "the outbox store ended"


def test_csv_import_and_export_neither_read_nor_write_through_links(board):
    """Issue: the import read a linked upload and then truncated the link's
    target; the export wrote through a link."""
    a = board
    victim = a.read_bytes(VICTIM)
    ep = a.udp()
    a.write("/var/run/csv_frmt.dat", "1\n2\n3\n")
    inside(a, """
import os
for p in ("/var/run/AddressBook.csv", "/var/run/TG_Address_Book.csv"):
    if os.path.lexists(p):
        os.unlink(p)
os.symlink("/var/config/version", "/var/run/AddressBook.csv")
os.symlink("/var/config/version", "/var/run/TG_Address_Book.csv")
""")
    before = gwwire.ask(ep, "get-sms total-entries phone_book^|^")
    assert gwwire.ask(ep, "CSVFILE") == b""
    assert a.read_bytes(VICTIM) == victim
    assert stat.S_ISLNK(lstat_inside(a, "/var/run/AddressBook.csv")[0])
    assert gwwire.ask(ep, "get-sms total-entries phone_book^|^") == before
    assert not a.exists("/var/run/csv_frmt.dat")

    assert gwctl(a, "book", "add", "Ann Lee", "+4917055555").stdout.strip() == b"SUCCESS"
    assert gwwire.ask(ep, "CSVEXPORT") == b"/var/run/TG_Address_Book.csv"
    assert a.read_bytes(VICTIM) == victim
    mode = lstat_inside(a, "/var/run/TG_Address_Book.csv")[0]
    assert stat.S_ISREG(mode) and stat.S_IMODE(mode) == 0o644
    assert "Ann,Lee,,+4917055555\r\n" in a.read("/var/run/TG_Address_Book.csv")


def test_files_holding_passwords_are_0600_and_nothing_is_writable_by_others(board):
    """Issue: "/var/config/password" was 0644 with the administrator password
    in clear. After traffic on both roads, every file and directory under
    /var is checked: no one but the owner may write anything (sticky
    directories apart), and the settings that hold passwords are 0600."""
    a = board
    assert gwctl(a, "book", "add", "Bo Ek", "+4917066666").stdout.strip() == b"SUCCESS"
    gwctl(a, "send", "-n", "+4917066666", "mode survey")
    a.wait_for(lambda: a.exists("/var/run/outbox_count") and a.read("/var/run/outbox_count") == "1",
               timeout=60, what="sent message in the outbox")
    assert a.modem("deliver", sender="+4917077777", text="incoming")["delivered"]
    a.wait_for(lambda: a.exists("/var/Inbox/Inbox.db") and
               rows(a, "/var/Inbox/Inbox.db", "select count(*) from inbox")[0][0] >= 1,
               timeout=60, what="received message in the inbox")
    assert gwwire.ask(a.udp(), "CSVEXPORT") == b"/var/run/TG_Address_Book.csv"

    entries = walk(a, "/var")
    assert entries
    loose = [(p, oct(m), k) for p, m, k in entries
             if k in ("file", "dir", "other") and m & 0o022 and not (k == "dir" and m & stat.S_ISVTX)]
    assert loose == []
    modes = {p: m for p, m, k in entries if k == "file"}
    assert modes.get("/var/config/password") == 0o600
    for name in SECRET_FILES:
        path = "/var/config/" + name
        if path in modes:
            assert modes[path] == 0o600, (path, oct(modes[path]))

    # A configuration saved with a readable password file comes back 0600.
    a.run("chmod 0644 /var/config/password /var/config/admin_email.conf && /sbin/save_config", check=True)
    a.reboot()
    wait_ready(a)
    for name in ("password", "admin_email.conf"):
        mode = lstat_inside(a, "/var/config/" + name)[0]
        assert stat.S_IMODE(mode) == 0o600, (name, oct(mode))
