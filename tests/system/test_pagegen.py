"""The page generator run inside a booted appliance, as the web server runs
it (/bin/pagegen, the template path, the query arguments), against the real
confd, gatewayd and message stores. The expected markup of each page is
written out by hand from the pages' documented fragments; outside text
(names, received texts, keywords) must come out as text."""

import os
import struct
import time

import gwwire
import pytest

from conftest import boot_appliance, install_rootfs

S = "^|^"
TPL = "/var/tmp/pgt"
HOSTILE_NAME = "<script>alert(1)</script>"
HOSTILE_NUMBER = "\"><img src=x onerror=alert(2)>"
HOSTILE_NAME_HTML = "&lt;script&gt;alert(1)&lt;/script&gt;"
HOSTILE_NUMBER_HTML = "&quot;&gt;&lt;img src=x onerror=alert(2)&gt;"


@pytest.fixture(scope="module")
def board(tmp_path_factory):
    """One appliance for the module (its waits at a quarter of real time, so
    that the 20-second store wait and the peers' time limits stay long
    against a busy machine)."""
    rootfs = install_rootfs()
    a = boot_appliance(str(tmp_path_factory.mktemp("pagegen") / "pg"), rootfs, "pg", time_scale="0.25")
    try:
        a.run("mkdir -p %s" % TPL, check=True)
        ep = a.udp()
        a.wait_for(lambda: gwwire.ask(ep, b"get-sms total-entries phone_book^|^", 1.0) is not None,
                   timeout=30, what="gatewayd on its command port")
        a.wait_for(lambda: all(a.exists(p) for p in ("/var/run/INBOXSQL_SMS", "/var/run/INBOXSQL_HTML_CM",
                                                      "/var/run/SQL_SMS", "/var/run/SQL_HTML_CM")),
                   what="the stores' sockets")
        a.write("/var/run/user_id", "id=4242\n")
        yield a
    finally:
        a.stop()
        reports = a.crash_reports()
        assert not reports, "sanitizer reports: %s" % reports


def ask(a, text):
    reply = gwwire.ask(a.udp(), text.encode("latin-1"), 10.0)
    assert reply is not None, "no reply to %r" % text
    return reply.decode("latin-1")


def render(a, page, template, *args):
    """The page pagegen writes for template (saved as page) and args."""
    path = "%s/%s" % (TPL, page)
    a.write(path, template)
    r = a.run(["/bin/pagegen", path] + list(args), text=False)
    assert r.returncode == 0, r.stderr
    return r.stdout.decode("latin-1")


def call(a, page, generator, *args):
    return render(a, page, "~webscript %s~" % generator, *args)


def row(k):
    return '<tr bgcolor="#EEEEEE">\n' if k % 2 else '<tr bgcolor="#FFFFFF">\n'


def record(fields):
    text = S + "".join(f + S for f in fields)
    return "%d%s" % (len(text), text)


# ------------------------------------------------------------------ engine

def test_command_line_usage_missing_template_and_trace(board):
    a = board
    r = a.run(["/bin/pagegen"])
    assert (r.returncode, r.stdout) == (0, "Error: Too few argument(s)\nUsage: pagegen <source.html> [...]\n")
    assert a.read("/var/run/pagegen_test") == "argc - 1\n/bin/pagegen \n"
    r = a.run(["/bin/pagegen", "/var/tmp/none.html", "a b", "c"])
    assert (r.returncode, r.stdout) == (0, "Unable to open : /var/tmp/none.html")
    assert a.read("/var/run/pagegen_test") == "argc - 4\n/bin/pagegen /var/tmp/none.html a b c \n"
    # The send path writes no page and sends nothing without a session.
    r = a.run(["/bin/pagegen", "/var/xscale/sendmsg", "/var/tmp/x-1-0-2"])
    assert (r.returncode, r.stdout) == (0, "")
    # A page whose arguments go to the trace file too.
    call(a, "viewPhoneBook.html", "nothing", "[null]", "1")
    assert a.read("/var/run/pagegen_test").endswith(" [null] 1 \n")


def confd_direct(a, text):
    reply = a.udp().request(("127.0.0.1", 32000), text.encode().ljust(1024, b"\0"), timeout=10)
    assert reply is not None
    return reply.split(b"\0")[0].decode("latin-1")


def test_get_directives_are_answered_by_confd(board):
    a = board
    fmt = confd_direct(a, "get dateformat format")
    assert fmt == a.read("/var/config/date_format").splitlines()[0]
    page = render(a, "home.html", "A~get user_id~B\n<input value=\"~get dateformat format~\">\n"
                                  "x~no directive~y\na single ~ stays\n")
    assert page == "A4242B\n<input value=\"%s\">\nxy\na single ~ stays\n" % fmt
    # The argument string goes with the request: get, x, y and 7.
    expected = confd_direct(a, "get x y 7 ")
    assert render(a, "smsSent.html", "A~get x y~B\n", "7") == "A%sB\n" % expected


def test_get_reply_is_escaped_where_it_lands(board):
    a = board
    a.write("/var/run/user_id", "id=1<b>'\"&\n")
    try:
        assert confd_direct(a, "get user_id") == "1<b>'\"&"
        page = render(a, "home.html", "<p>~get user_id~</p>\n<script>var s='~get user_id~';</script>\n"
                                      "<a onclick=\"f('~get user_id~')\">\n")
        assert page == ("<p>1&lt;b&gt;&#39;&quot;&amp;</p>\n"
                        "<script>var s='1\\x3cb\\x3e\\x27\\x22\\x26';</script>\n"
                        "<a onclick=\"f('1\\x3cb\\x3e\\x27\\x22\\x26')\">\n")
    finally:
        a.write("/var/run/user_id", "id=4242\n")


def test_model_blocks_follow_the_model_file(board):
    a = board
    saved = a.read_bytes("/var/run/model-no") if a.exists("/var/run/model-no") else None
    tpl = ("top\n<!-- STARTTAG fourmodems -->\nfour\n<!-- ENDTAG -->\n"
           "<!-- STARTTAG eightmodems -->\neight\n<!-- ENDTAG -->\nend\n")
    try:
        cases = [("TG040-G\n", "top\n<!-- STARTTAG fourmodems -->\nfour\n<!-- ENDTAG -->\n<!-- ENDTAG -->\nend\n"),
                 ("TG080-G\n", "top\n<!-- ENDTAG -->\n<!-- STARTTAG eightmodems -->\neight\n<!-- ENDTAG -->\nend\n"),
                 ("TG-010G\n", "top\n<!-- ENDTAG -->\n<!-- ENDTAG -->\nend\n")]
        for model, expected in cases:
            a.write("/var/run/model-no", model)
            assert render(a, "home.html", tpl) == expected, model
        # The modem list and product variant of the send page follow the model.
        a.write("/var/run/model-no", "TG040-G\n")
        assert call(a, "smsSend.html", "disp_modem_index") == (
            '<tr><td><b>Modem</b></td><td><select name="sortopt" id="sortopt">\n<option value="0" selected>ANY</option>\n'
            + "".join('<option value="%d">%d</option>\n' % (i, i) for i in range(1, 5)) + "</select></td></tr>\n")
        assert call(a, "smsSend.html", "get_spec_prod_variant") == \
            '<input type="hidden" name="spec_prod_variant" value="TG040">\n'
        # A status-family name reaches its generator through the one table.
        assert call(a, "home.html", "modelno") == "4"
        a.write("/var/run/model-no", "TG-010G\n")
        assert call(a, "smsSend.html", "disp_modem_index") == ""
        assert call(a, "smsSend.html", "get_prod_variant") == '<input type="hidden" name="prod_variant" value="TG010">\n'
    finally:
        if saved is None:
            a.run("rm -f /var/run/model-no")
        else:
            a.write("/var/run/model-no", saved)


# ------------------------------------------------------------ address book

BOOK = [("Alice", "+4911", "first"), ("Bob", "+4922", ""), (HOSTILE_NAME, HOSTILE_NUMBER, "<i>d</i>")]


@pytest.fixture
def book(board):
    a = board
    for name, number, desc in BOOK:
        assert ask(a, "add-sms phone_book %s%s%s%s%s%s" % (name, S, number, S, desc, S)) == "SUCCESS"
    yield a
    for name, number, _ in BOOK:
        ask(a, "del-sms phone_book %s%s%s%s" % (name, S, number, S))
    assert ask(a, "get-sms total-entries phone_book^|^") == "0"


def book_row(k, name, number, name_html=None, number_html=None):
    nh = name_html or name
    ph = number_html or number
    return (row(k) + "<td>%s</td><td>%s</td><td><a href=\"javascript:viewdesc(%d)\">View</a></td>\n" % (nh, ph, k) +
            "<td><input type=\"radio\" name=\"rd%d\" id=\"rd%d\" onclick=\"replace_space('smsEditno.html?4242','&%d')\"></td>\n"
            % (k, k, k) +
            "<td><input type=\"checkbox\" name=\"list\" id=\"list%d\" value=\"%s\">\n" % (k, nh) +
            "<input type=\"hidden\" name=\"usrnm%d\" value=\"%s\">\n" % (k, nh) +
            "<input type=\"hidden\" name=\"phno%d\" value=\"%s\">\n" % (k, ph) + "</td></tr>\n")


SEARCH_ROW_NAME = ('<table class="search">\n<tr><td>Starting with Name: <input type="text" name="searchtxt" id="searchtxt">\n'
                   '<input type="button" value="Search" onclick="searchval()">\n</td>\n'
                   '<td>Sort by: <select name="sortopt" id="sortopt" onchange="changesort()">\n'
                   '<option value="0" selected>Name</option>\n<option value="1">Number</option>\n'
                   '</select></td>\n</tr>\n</table>\n')

CHANGESORT = ('<script language="JavaScript">\nfunction changesort()\n{\n'
              'var f = document.getElementsByName("sortopt")[0].form;\n'
              'var base = "smsPhone.html?4242&[null]&1&";\n'
              'var opt = f.sortopt.options[f.sortopt.selectedIndex].value;\n'
              'f.fileName.value = base + opt;\nf.submit();\n}\n</script>\n')


def test_address_book_page(book):
    a = book
    page = call(a, "smsPhone.html", "phone_book", "[null]", "1", "5")
    # The book is ordered by name: "<script>..." sorts before the letters.
    expected = ('<table class="list">\n<tr><th>Name</th><th>Phone Number</th><th>Description</th>'
                '<th>Edit</th><th>Delete</th></tr>\n' +
                book_row(1, HOSTILE_NAME, HOSTILE_NUMBER, HOSTILE_NAME_HTML, HOSTILE_NUMBER_HTML) +
                book_row(2, "Alice", "+4911") + book_row(3, "Bob", "+4922") + "</table>\n"
                '<input type="hidden" name="no_elements" value="4">\n'
                '<input type="hidden" name="start_cnt" value="1">\n'
                '<div class="buttons">\n'
                '<input type="button" value="Add" onclick="window.location.href=\'smsAddno.html?4242\'">\n'
                '<input type="button" value="Delete" onclick="delelem()">\n'
                'Select All <input type="checkbox" name="selall" onclick="check(this.form.list)">\n'
                '</div>\n' + CHANGESORT + SEARCH_ROW_NAME)
    assert page == expected
    # The entry views read the listing's response file: entry 3 is Bob.
    assert call(a, "viewDescription.html", "phone_book_name", "3") == (
        "<tr><td><b>Name</b></td><td>Bob</td></tr>\n<tr><td><b>Phone Number</b></td><td>+4922</td></tr>\n"
        "<tr><td><b>Description</b></td><td><textarea rows=\"3\" cols=\"40\" readonly></textarea></td></tr>\n")
    edit = call(a, "smsEditno.html", "phone_book_edit", "1")
    assert ('<input type="text" name="newname" id="newname" maxlength="50" value="%s">' % HOSTILE_NAME_HTML) in edit
    assert '>&lt;i&gt;d&lt;/i&gt;</textarea>' in edit
    assert HOSTILE_NAME not in edit and HOSTILE_NUMBER not in edit


def test_address_book_search_sort_and_selection(book):
    a = book
    found = call(a, "smsPhone.html", "phone_book", "bo", "1", "5")
    assert book_row(1, "Bob", "+4922") in found and "Alice" not in found
    assert call(a, "smsPhone.html", "phone_book", "zz", "1", "5") == (
        "<p>Search is Unsuccessful.</p>\n<input type=\"button\" value=\"Back\" "
        "onclick=\"window.location.href='smsPhone.html?4242&[null]&1&5'\">\n")
    try:
        by_number = call(a, "smsPhone.html", "phone_book", "[null]", "1", "1")
        assert a.read("/var/AddressBook/sort_status")[0] == "1"
        assert "Starting with Number:" in by_number
        assert '<option value="1" selected>Number</option>' in by_number
        # By number "+4911" comes first, the hostile number ('"' sorts before '+') before it.
        assert by_number.index("+4911") < by_number.index("+4922")
    finally:
        call(a, "smsPhone.html", "phone_book", "[null]", "1", "0")
    assert a.read("/var/AddressBook/sort_status")[0] == "0"
    sel = call(a, "viewPhone.html", "phone_book_display_add", "[null]", "1")
    assert sel.startswith('<input type="hidden" name="strtcount" value="1">\n'
                          '<input type="hidden" name="groupname" value="">\n'
                          '<table class="list">\n<tr><th>Name</th><th>Phone Number</th><th>Select</th></tr>\n')
    assert (row(2) + "<td>Alice</td><td>+4911</td>\n"
            "<td><input type=\"checkbox\" name=\"list\" id=\"list2\" value=\"Alice\">\n") in sel
    assert ('<input type="button" value="Close" onclick="self.close()">\n') in sel
    assert HOSTILE_NAME not in sel


def test_address_book_pages_and_full_book(board):
    a = board
    names = ["n%02d" % i for i in range(25)]
    for i, n in enumerate(names):
        assert ask(a, "add-sms phone_book %s%s+49%02d%s%s" % (n, S, i, S, S)) == "SUCCESS"
    try:
        page = call(a, "smsPhone.html", "phone_book", "[null]", "11", "5")
        assert book_row(11, "n10", "+4910") in page
        assert "n20" not in page and "n09" not in page
        assert page.endswith(
            "Page 2 of 3&nbsp;&nbsp;\n<a href=\"smsPhone.html?4242&amp;[null]&amp;1&amp;5\">1</a>\n<b>2</b>\n"
            "<a href=\"smsPhone.html?4242&amp;[null]&amp;21&amp;5\">3</a>\n"
            "<input type=\"text\" name=\"pg_no\" id=\"pg_no\" size=\"5\">\n"
            "<input type=\"button\" value=\"Go\" onclick=\"submitpg('smsPhone.html?4242','[null]',this)\">\n"
            "<input type=\"hidden\" name=\"max_pg_no\" value=\"3\">\n")
        # The directive's own words come before the page's arguments.
        listing = render(a, "home.html", "~webscript phone_book_list 21~")
        assert listing.startswith("Index 21, no_of_line 31\nno of lines 31\n")
        assert listing.count("<tr") == 5
    finally:
        for i, n in enumerate(names):
            ask(a, "del-sms phone_book %s%s+49%02d%s" % (n, S, i, S))
    assert call(a, "smsPhone.html", "phone_book", "[null]", "1", "5") == (
        '<table class="box">\n<tr><th>Address Book</th></tr>\n<tr><td>\n'
        '<input type="button" value="Add" onclick="window.location.href=\'smsAddno.html?4242\'">\n'
        '</td></tr>\n</table>\n')


def test_groups_pages(book):
    a = book
    assert ask(a, "add-sms groups fr<i>ends%sAlice%s+4911%s%s%s%s%s" % (S, S, S, HOSTILE_NAME, S, HOSTILE_NUMBER, S)) \
        == "SUCCESS"
    try:
        groups = call(a, "smsGroups.html", "group_list", "0", "1")
        assert groups == (
            '<table class="list">\n<tr><th>Name</th><th>Edit/View</th><th>Delete</th></tr>\n' + row(1) +
            "<td>fr&lt;i&gt;ends</td>\n<td><input type=\"radio\" name=\"rd1\" id=\"rd1\" "
            "onclick=\"editgrp('fr\\x3ci\\x3eends')\"></td>\n"
            "<td><input type=\"checkbox\" name=\"list\" id=\"list1\" value=\"fr&lt;i&gt;ends\"></td></tr>\n"
            "</table>\n<input type=\"hidden\" name=\"no_elements\" value=\"2\">\n<div class=\"buttons\">\n"
            "<input type=\"button\" value=\"Create\" onclick=\"window.location.href='smsAddgrp.html?4242'\">\n"
            "<input type=\"button\" value=\"Delete\" onclick=\"delfrm()\">\n</div>\n")
        members = call(a, "smsEditgrp.html", "group", "fr<i>ends", "1")
        assert members.startswith('<input type="hidden" name="groupname" value="fr&lt;i&gt;ends">\n'
                                  '<form name="frm1" method="post" action="/cgi-bin/formpost.cgi">\n')
        assert ('<input type="hidden" name="fileName" value="smsGroups.html?4242&amp;0&amp;1">\n') in members
        assert "<p>The Members of the Group are:</p>\n" in members
        assert (row(2) + "<td>Alice</td><td>+4911</td>\n<td><input type=\"checkbox\" name=\"list\" id=\"list2\" "
                "value=\"Alice\">\n") in members
        assert "<td>%s</td><td>%s</td>" % (HOSTILE_NAME_HTML, HOSTILE_NUMBER_HTML) in members
        assert HOSTILE_NAME not in members
        empty = call(a, "smsEditgrp.html", "group", "nosuch", "1")
        assert empty.endswith("<p>No Members in the group.</p>\n</form>\n")
        pop = call(a, "viewGrp.html", "group_display", "0", "1")
        assert (row(1) + '<td><input type="checkbox" name="list" id="list1" value="fr&lt;i&gt;ends"> 1</td>'
                '<td>fr&lt;i&gt;ends</td></tr>\n') in pop
        assert '<input type="hidden" name="no_pgelements" value="1">\n' in pop
    finally:
        ask(a, "del-sms groups fr<i>ends%s" % S)
    assert call(a, "viewGrp.html", "group_display", "0", "1") == (
        "<p>No groups present.</p>\n<input type=\"button\" value=\"Close\" onclick=\"self.close()\">\n")


def test_csv_import_and_export_helpers(board):
    a = board
    a.write("/var/run/max_filled_row", 'a,"b,c","d""e",</script>\r\n')
    assert call(a, "ieImportfmt.html", "csv_format_file") == (
        'selarr[i++]="a";\nselarr[i++]="b,c";\nselarr[i++]="d\\x22e";\nselarr[i++]="\\x3c\\x2fscript\\x3e";\n')
    assert not a.exists("/var/run/max_filled_row")
    a.write("/var/run/csv_format", "")
    assert call(a, "ieImport.html", "csv_format_file_status") == '<input type="hidden" name="csvfrmt" value="1">\n'
    assert call(a, "ieImport.html", "csv_format_file_status") == '<input type="hidden" name="csvfrmt" value="0">\n'
    a.write("/var/run/csv_export", "")
    a.run("rm -f /var/run/ab_csv.tar.gz")
    assert call(a, "ieExport.html", "get_csv_file_name") == 'csvFileflag = "1";\ncsvFileName = "0";\n'
    assert call(a, "ieExport.html", "get_csv_file") == ""
    assert not a.exists("/var/run/csv_export")


# --------------------------------------------------------- inbox and sent

def be32(v):
    return struct.pack(">i", v)


def inbox_report(idx, sender, date, time_, text, enc=0):
    head = b"SMSG" + (bytes([idx]) if idx else b"")
    fields = [sender, date, time_, text, str(enc)]
    return head + b"^|^" + b"".join(f.encode("latin-1") + b"^|^" for f in fields)


def test_inbox_page(board):
    a = board
    gw = a.unix("/var/run/PGTEST_SMSTEMP")
    msgs = [("+4911", "09/12/31", "10:00:00", "<script>x()</script>", 0),
            ("+4922", "10/01/05", "11:00:00", "00410042", 2)]
    for m in msgs:
        text = inbox_report(0, *m)
        assert gw.send("/var/run/INBOXSQL_SMS", be32(1) + be32(len(text) + 1)) is None
        assert gw.send("/var/run/INBOXSQL_SMS", text + b"\0") is None
    a.wait_for(lambda: struct.unpack(">8i", a.read_bytes("/var/run/inbox_count"))[0] == 2
               if a.exists("/var/run/inbox_count") else False, what="two inbox rows")
    a.write("/var/config/date_format", "yyyy-mm-dd\n")
    year = a.run("date +%G", check=True).stdout.strip()
    try:
        page = call(a, "smsInbox.html", "get_sms_inbox", "1", "1")
        expected = ('<table class="title"><tr><td>SMS Services &gt;&gt; Inbox</td></tr></table>\n'
                    '<table class="box">\n<tr><th>Clear Inbox</th></tr>\n<tr><td>'
                    '<input type="button" value="Clear" onclick="cleanInbox(1)"></td></tr>\n</table>\n'
                    '<table class="list">\n<tr><th>From</th><th>SMS</th><th colspan="2">Date and Time</th></tr>\n' +
                    row(1) + '<td><textarea rows="2" cols="40" readonly>+4922</textarea></td>\n'
                    '<td><textarea rows="2" cols="50" readonly>&#x0041;&#x0042;</textarea></td>\n'
                    '<td>%s-01-05</td><td>11:00:00</td></tr>\n' % year +
                    row(2) + '<td><textarea rows="2" cols="40" readonly>+4911</textarea></td>\n'
                    '<td><textarea rows="2" cols="50" readonly>&lt;script&gt;x()&lt;/script&gt;</textarea></td>\n'
                    '<td>%s-12-31</td><td>10:00:00</td></tr>\n</table>\n' % year)
        assert page == expected
        assert a.read("/var/run/system_year") == year + "\n"
        # The listing file the store wrote for the page is gone.
        assert a.run("ls /var/tmp").stdout.split() == ["pgt"]
        a.write("/var/config/date_format", "dd/mm/yyyy\n")
        assert "<td>31/12/%s</td>" % year in call(a, "smsInbox.html", "get_sms_inbox", "1", "1")
        assert call(a, "smsInbox.html", "get_sms_inbox", "1", "2").endswith("<p>Inbox is Empty.</p>\n")
    finally:
        a.write("/var/config/date_format", "dd/mm/yyyy\n")
        a.unix("/var/run/INBOXSQL_CMTEMP").send("/var/run/INBOXSQL_HTML_CM", b"clear 1\0")
        a.wait_for(lambda: struct.unpack(">8i", a.read_bytes("/var/run/inbox_count"))[0] == 0, what="inbox cleared")


def test_inbox_page_when_the_store_is_busy(board):
    a = board
    pid = int(a.run("pidof inboxstore", check=True).stdout.split()[0])
    a.run("kill -STOP %d" % pid, check=True)
    try:
        page = call(a, "smsInbox.html", "get_sms_inbox", "1", "1")
    finally:
        a.run("kill -CONT %d" % pid, check=True)
    assert page == ('<table class="title"><tr><td>SMS Services &gt;&gt; Inbox</td></tr></table>\n'
                    '<p>System is busy processing Inbox. Please retry after few secs...</p>\n')


def outbox_record(recipients, handler, enc, msgid, text, user):
    return (be32(len(recipients)) + recipients + be32(handler) + be32(enc) + be32(msgid) +
            be32(len(text)) + text + be32(len(user)) + user)


def test_sent_page_by_role(board):
    a = board
    gw = a.unix("/var/run/PGTEST_SQLTEMP")
    cases = [(b",+4911", 0, 0, 7, b"<b>sent</b>", b"alice"), (b",+4922", 1, 3, 8, b"00410042", b"admin")]
    for k, (to, handler, enc, msgid, text, user) in enumerate(cases):
        path = "/var/tmp/pgtest_rec%d" % k
        a.write(path, outbox_record(to, handler, enc, msgid, text, user))
        assert gw.send("/var/run/SQL_SMS", b"add " + path.encode() + b"\0") is None
        a.wait_for(lambda: not a.exists(path), what="record file %d taken" % k)
    a.wait_for(lambda: a.exists("/var/run/outbox_count") and a.read("/var/run/outbox_count") == "2",
               what="two outbox rows")
    a.write("/var/config/date_format", "mm/dd/yyyy\n")
    try:
        a.write("/var/run/tmp_ses_file", "RADDR=127.0.0.1\nusername=alice\n")
        mine = call(a, "smsSent.html", "get_sms_outbox", "1")
        assert mine.startswith('<table class="box">\n<tr><th>Clear Outbox</th></tr>\n<tr><td><input type="button" '
                               'value="Clear" onclick="cleanOutbox(\'alice\')"></td></tr>\n</table>\n'
                               '<table class="list">\n<tr><th>Msg ID</th><th>Handled By</th><th>To</th><th>SMS</th>'
                               '<th>Date</th><th>Time</th></tr>\n')
        assert '<td><textarea rows="2" cols="50" readonly>&lt;b&gt;sent&lt;/b&gt;</textarea></td>' in mine
        assert '<td align="right">   7</td><td>Local</td>' in mine
        assert "+4922" not in mine and mine.count("<tr bgcolor") == 1
        a.write("/var/run/tmp_ses_file", "RADDR=127.0.0.1\nusername=admin\n")
        everyone = call(a, "smsSent.html", "get_sms_outbox", "1")
        assert ("<th>Msg ID</th><th>Handled By</th><th>User</th><th>To</th><th>SMS</th><th>Date</th><th>Time</th>"
                in everyone)
        assert everyone.count("<tr bgcolor") == 2
        assert '<textarea rows="2" cols="50" readonly>65;66</textarea>' in everyone  # decimal list
        stamp = a.run("date +%m/%d/%G", check=True).stdout.strip()
        assert "<td>%s</td>" % stamp in everyone
        # An SMS user is sent away from administrator pages.
        a.write("/var/run/tmp_ses_file", "RADDR=127.0.0.1\nusername=alice\n")
        assert call(a, "smsPhone.html", "check_user_level") == \
            "<script language=\"JavaScript\">window.location.href='accessError.html';</script>"
        assert a.read("/var/run/tmp") == "username=alice\n"
        inbox_head = call(a, "smsInbox.html", "disp_smsinbox")
        assert inbox_head == ('<script language="JavaScript" src="header_usr.js"></script>\n'
                              '<script language="JavaScript" src="links/sms_usr.js"></script>\n'
                              '<script language="JavaScript" src="js/general.js"></script>\n'
                              '<script language="JavaScript">\nmainlinks("");\n'
                              'sublinks("SMS Services","helpSmsusr_5");\ndispsmslinks("Inbox");\n</script>\n')
        a.write("/var/run/tmp_ses_file", "RADDR=127.0.0.1\nusername=admin\n")
        assert call(a, "smsPhone.html", "check_user_level") == ""
        assert call(a, "smsSend.html", "disp_smssend") == (
            '<script language="JavaScript" src="header.js"></script>\n'
            '<script language="JavaScript" src="links/sms.js"></script>\n'
            '<script language="JavaScript" src="js/smsSend.js"></script>\n'
            '<script language="JavaScript" src="js/jsFilesIncludes.js"></script>\n'
            '<script language="JavaScript">\nmainlinks("SMS Services");\nsublinks("","helpSmsserv_4");\n'
            'dispsmslinks("Send SMS");\n</script>\n')
    finally:
        a.write("/var/config/date_format", "dd/mm/yyyy\n")
        a.unix("/var/run/SQL_CMTEMP").send("/var/run/SQL_HTML_CM", b"clear admin\0")
        a.wait_for(lambda: a.read("/var/run/outbox_count") == "0", what="outbox cleared")


def test_send_page_selection_rows_follow_the_api_settings(board):
    a = board
    conf = a.read("/var/config/api.conf")
    try:
        for text, selected, script in [("unicode-status=enable\n", 2, "getUnicodeLink();"),
                                       ("extendedAscii-status=enable\n", 1, "getextLink();"),
                                       ("", 0, "get7bitLink();")]:
            a.write("/var/config/api.conf", text)
            names = ["ASCII", "ExtendedASCII", "Unicode"]
            assert call(a, "smsSend.html", "disp_encoding_styles") == (
                '<tr><td><b>Encoding</b></td><td><select name="enctypes" id="enctypes" onchange="handleOnChange()">\n' +
                "".join('<option value="%d"%s>%s</option>\n' % (i, " selected" if i == selected else "", n)
                        for i, n in enumerate(names)) +
                '</select>\n<span id="enc"></span>\n<script language="JavaScript">%s</script>\n</td></tr>\n' % script)
    finally:
        a.write("/var/config/api.conf", conf)
    assert call(a, "smsSend.html", "disp_priority_options") == (
        '<tr><td><b>Priority</b></td><td><select name="priorityopt" id="priorityopt">\n<option value="1">Low</option>\n'
        '<option value="2" selected>Normal</option>\n<option value="3">High</option>\n</select></td></tr>\n')


# ----------------------------------------------------------------- triggers

def test_broadcast_trigger_list_and_edit_form(board):
    a = board
    saved = a.read_bytes("/var/config/trigger_broadcast")
    recs = [record(["enc=0", "3", "KEY%d" % k, "message %d" % k, "g1]|[", "NO", "[null]]|["]) for k in range(1, 6)]
    recs.append(record(["enc=0", "9", "<kw>", "x" * 161, "fr<i>ends]|[g2]|[", "YES",
                        "Ann]|[+4911]|[" + HOSTILE_NAME + "]|[+4922]|["]))
    a.write("/var/config/trigger_broadcast", "".join(recs))
    try:
        first = call(a, "trigSms.html", "sms_trigger_list", "1")
        assert first.count("<tr bgcolor") == 5
        assert (row(1) + '<td><textarea name="trig1" rows="2" cols="20" readonly> KEY1 </textarea></td>\n'
                '<td><textarea name="smstxt1" rows="2" cols="30" readonly> message 1 </textarea></td>\n'
                '<td>ASCII</td><td>High</td><td>Disabled</td>\n'
                "<td><input type=\"radio\" name=\"rd\" id=\"rd1\" "
                "onclick=\"replace_space('trigSmsedit.html?4242','&1')\"></td>\n"
                "<td><input type=\"checkbox\" name=\"del\" id=\"del1\" onclick=\"deltrig('1')\"></td></tr>\n") in first
        assert first.endswith("</table>\n<input type=\"button\" value=\"Add\" "
                              "onclick=\"window.location.href='trigSmsadd.html?4242'\">\n"
                              "Pages:&nbsp;\n<b>1</b>\n<a href=\"trigSms.html?4242&amp;6\">2</a>\n")
        sixth = call(a, "trigSms.html", "sms_trigger_list", "6")
        assert sixth.count("<tr bgcolor") == 1
        assert "<td>Normal</td><td>Enabled</td>" in sixth  # an unknown priority shows Normal
        assert '> &lt;kw&gt; </textarea>' in sixth and "<kw>" not in sixth
        edit = call(a, "trigSmsedit.html", "edit_broadcast_trigger", "6")
        assert edit.startswith('<input type="hidden" name="indexno" value="6">\n')
        assert 'Spanned <input type="text" name="sms_in" size="2" value="2" readonly>' in edit
        assert 'Typed <input type="text" name="char_in" size="4" value="161" readonly>' in edit
        assert '<option value="fr&lt;i&gt;ends">fr&lt;i&gt;ends</option>' in edit
        assert ('<option value="%s^|^+4922^|^">%s</option>' % (HOSTILE_NAME_HTML, HOSTILE_NAME_HTML)) in edit
        assert '<input type="hidden" name="nousrs" value="2">' in edit
        assert "[Authentic Users]" in edit and 'onclick="authlistval()" checked>' in edit
        assert '<script language="JavaScript">edit_get7bitLink(0);</script>' in edit
        assert '<option value="2" selected>Normal</option>' in edit
        one = call(a, "trigSmsedit.html", "edit_broadcast_trigger", "1")
        assert "[Authentic Users]" not in one and 'onclick="authlistval()">' in one
        assert call(a, "trigSmsedit.html", "edit_broadcast_trigger", "7") == ""
        a.write("/var/config/trigger_broadcast", "")
        assert call(a, "trigSms.html", "sms_trigger_list", "1") == (
            '<table class="box">\n<tr><th>Broadcast Triggers</th></tr>\n<tr><td><input type="button" value="Add" '
            'onclick="window.location.href=\'trigSmsadd.html?4242\'">\n</td></tr>\n</table>\n')
    finally:
        a.write("/var/config/trigger_broadcast", saved)


def test_preconfigured_action_and_authentication_pages(board):
    a = board
    saved = {p: a.read_bytes(p) for p in ("/var/config/preconf_sms", "/var/config/authenticate_list")}
    a.write("/var/config/preconf_sms", record(["enc=2", "00410042", "[null]]|["]) +
            record(["enc=0", "<b>hi</b>", "g1]|["]))
    a.write("/var/config/authenticate_list", record(["Ann", "+4911"]) + record([HOSTILE_NAME, HOSTILE_NUMBER]))
    try:
        pre = call(a, "trigPreconfsms.html", "pre_conf_sms", "1")
        assert (row(1) + '<td><textarea rows="2" cols="30" readonly>41;42</textarea></td>\n'
                '<td>Unicode Hexadecimal</td>\n<td><select disabled></select></td>\n') in pre
        assert '>&lt;b&gt;hi&lt;/b&gt;</textarea>' in pre
        pop = call(a, "viewPreconfsms.html", "pop_up_pre_conf_sms")
        assert '<input type="hidden" name="enctype1" value="2">' in pop and "post_values('2')" in pop
        edit = call(a, "trigPreconfedit.html", "edit_pre_conf_sms", "1")
        assert '<script language="JavaScript">edit_getUnicodeLink(2);</script>' in edit
        assert 'Typed <input type="text" name="char_in" size="4" value="2" readonly>' in edit
        actions = call(a, "trigTriggers.html", "action_triggers_list")
        assert actions.count("<tr bgcolor") == 5
        assert ('<td><input type="hidden" name="actn1" value="Add Number to Address Book">'
                'Add Number to Address Book</td>') in actions
        assert '<td class="last" id="td5"><a href="trigTriggersedit.html?4242&amp;5">Edit</a></td></tr>' in actions
        auth = call(a, "trigAuthlist.html", "auth_users_list", "1")
        assert (row(1) + '<td><input type="hidden" name="usrnm1" value="Ann"><input type="hidden" name="phno1" '
                'value="+4911">Ann</td><td>+4911</td><td><input type="checkbox" name="list" id="list1"></td></tr>\n') \
            in auth
        assert '<input type="hidden" name="no_usrs" value="2">' in auth
        assert HOSTILE_NAME not in auth and HOSTILE_NUMBER not in auth
        opts = call(a, "trigSmsadd.html", "auth_list_broadcast")
        assert opts == ('<option value="Ann^|^+4911^|^">Ann</option>\n<option value="%s^|^%s^|^">%s</option>\n'
                        % (HOSTILE_NAME_HTML, HOSTILE_NUMBER_HTML, HOSTILE_NAME_HTML))
    finally:
        for p, data in saved.items():
            a.write(p, data)


# ---------------------------------------------------------------- bad input

BAD_ARGS = [
    [],
    ["-5", "-1", "-3"],
    ["99999999999999999999", "1", "5"],
    ["..", "../../etc/passwd", ".."],
    ["x" * 300, "y" * 300, "1"],
    ["a^|^b^|^", "1^|^", "5^|^"],
    ["'\"<>&;|`$(reboot)", "%00", "\n"],
    ["[null]", "", ""],
]

PAGES = [("smsPhone.html", "phone_book"), ("viewPhone.html", "phone_book_display_add"),
         ("smsEditno.html", "phone_book_edit"), ("smsEditgrp.html", "group"), ("smsGroups.html", "group_list"),
         ("smsInbox.html", "get_sms_inbox"), ("smsSent.html", "get_sms_outbox"),
         ("trigSms.html", "sms_trigger_list"), ("trigSmsedit.html", "edit_broadcast_trigger"),
         ("trigAuthlist.html", "auth_users_list"), ("trigTriggersedit.html", "edit_action_trigger"),
         ("viewDescription.html", "phone_book_name")]


def test_query_arguments_of_every_shape(board):
    a = board
    a.write("/var/run/tmp_ses_file", "RADDR=127.0.0.1\nusername=admin\n")
    before = a.read("/var/log/board.log") if a.exists("/var/log/board.log") else ""
    for page, generator in PAGES:
        for args in BAD_ARGS:
            out = call(a, page, generator, *args)
            for arg in args:
                if any(c in arg for c in "<>\"'"):
                    assert arg not in out, (page, args)
            assert "<script>" not in out.lower(), (page, args)
    # Nothing ran a command line, and every daemon still answers.
    after = a.read("/var/log/board.log") if a.exists("/var/log/board.log") else ""
    assert "reboot" not in after[len(before):]
    assert ask(a, "get-sms total-entries phone_book^|^").isdigit()
    assert call(a, "smsPhone.html", "phone_book", "[null]", "1", "5").startswith('<table class="box">')


def test_template_faults_are_reported_and_the_rest_renders(board):
    a = board
    path = "%s/home.html" % TPL
    a.write(path, "one ~webscript no_such_thing~ two\nthree ~ four\n" + "x" * 300 + "~get user_id~\nend\n")
    r = a.run(["/bin/pagegen", path])
    assert r.returncode == 0
    assert r.stdout == "one  two\nthree ~ four\n" + "x" * 300 + "4242\nend\n"
    assert "unknown generator \"no_such_thing\"" in r.stderr
    assert "directive without its closing \"~\"" in r.stderr
