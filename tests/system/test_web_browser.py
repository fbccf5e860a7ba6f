"""The web interface in a real browser: headless Chromium driven by selenium
against one booted appliance (boa, pagegen, formpost and the daemons behind
them). Every wait is on an element, an address or a file; none is a sleep.

One appliance and one browser serve the whole module; each test logs in
itself and leaves the book, groups and triggers it made behind only where a
later test does not look at them.
"""

import csv
import json
import os
import re

import pytest

from web_util import (PASSWORD, WAIT, By, Select, Web, browser, site, web)  # noqa: F401 (fixtures)


def gatewayd(a, text):
    import gwwire
    reply = gwwire.ask(a.udp(), text)
    return reply.decode("latin-1") if isinstance(reply, bytes) else reply


# ---------------------------------------------------------------- tests

def test_login_home_status_logout_and_ended_session(site, browser):
    w = Web(site, browser)
    # A wrong password stays on the login page with the reason.
    browser.get(site.base + "/login.html")
    w.loaded("login.html")
    w.type("userName", "admin")
    w.type("password", "wrong")
    refused = w.post(lambda: w.el(By.ID, "loginButton").click(), "login.html")
    assert refused == ["Authentication Failed, Relogin"]

    w.login()
    modem = w.el(By.ID, "modem1")
    assert "ready" in modem.get_attribute("class").split()
    assert w.el(By.ID, "modemState1").text == "Ready"
    assert w.el(By.ID, "modemSim1").text == "SIM: Enabled"
    assert w.el(By.ID, "statsChart").tag_name == "svg"
    assert [e.text for e in browser.find_elements(By.CSS_SELECTOR, "nav.menu > ul > li > span")] == [
        "Home", "SMS Services", "Triggers", "Statistics & Logs", "Network Setup", "Administration"]

    # A page of an unknown session leads to the login page.
    browser.get("%s/smsPhone.html?%d&[null]&1&5" % (site.base, int(w.session) + 1))
    w.loaded("login.html")
    # Log out: the session is gone, its pages lead to the login page too.
    w.go("home.html")
    w.el(By.ID, "logoutLink").click()
    w.loaded("login.html")
    browser.get("%s/home.html?%s" % (site.base, w.session))
    w.loaded("login.html")


def add_contact(w, name, number, description):
    w.go("smsAddno.html")
    w.type("newname", name)
    w.type("newphno", number)
    w.type("newdescrp", description)
    return w.post(lambda: w.el(By.ID, "saveEntry").click(), "smsPhone.html")


def book_rows(w):
    """(name, number) of the rows the address book page shows."""
    return w.js("""
        var out = [], k;
        for (k = 1; k < 100000; k++) {
          var n = document.getElementsByName('usrnm' + k)[0], p = document.getElementsByName('phno' + k)[0];
          if (n) out.push([n.value, p.value]);
          if (!n && out.length && k > 20010) break;
        }
        return out;""")


def test_contacts_add_edit_search_delete(web):
    w = web
    for name, number in (("Alice Archer", "+15550001"), ("Bob Baker", "+15550002"), ("Carol Cook", "+15550003")):
        assert add_contact(w, name, number, "desk of " + name) == []
    assert [r for r in book_rows(w) if r[0] in ("Alice Archer", "Bob Baker", "Carol Cook")] == [
        ["Alice Archer", "+15550001"], ["Bob Baker", "+15550002"], ["Carol Cook", "+15550003"]]
    # A second entry of the same name and number is refused with the reason.
    refused = add_contact(w, "Alice Archer", "+15550001", "again")
    assert len(refused) == 1 and refused[0].strip() != ""

    # Search.
    w.go("smsPhone.html", "[null]", 1, 5)
    w.type("searchtxt", "bo")
    w.js("searchval()")
    w.until(lambda: "Bob" in w.d.current_url or "bo&" in w.d.current_url, "search address")
    w.loaded("smsPhone.html")
    assert book_rows(w) == [["Bob Baker", "+15550002"]]

    # Edit Bob through his radio button.
    w.go("smsPhone.html", "[null]", 1, 5)
    k = [r[0] for r in book_rows(w)].index("Bob Baker") + 1
    w.field("rd%d" % k).click()
    w.loaded("smsEditno.html")
    assert w.el(By.NAME, "newname").get_attribute("value") == "Bob Baker"
    w.type("newname", "Bob Brewer")
    w.type("newphno", "+15550022")
    assert w.post(lambda: w.el(By.ID, "saveEntry").click(), "smsPhone.html") == []
    rows = book_rows(w)
    assert ["Bob Brewer", "+15550022"] in rows and ["Bob Baker", "+15550002"] not in rows

    # Delete Carol.
    k = [r[0] for r in rows].index("Carol Cook") + 1
    w.el(By.ID, "list%d" % k).click()
    w.confirm_next()
    assert w.post(lambda: w.js("delelem()"), "smsPhone.html") == []
    assert "Carol Cook" not in [r[0] for r in book_rows(w)]
    reply = gatewayd(w.a, "get-sms phone_number +15550003^|^")
    assert "ERROR" in reply


def test_group_create_with_members(web):
    w = web
    add_contact(w, "Dora Dunn", "+15550004", "")
    w.go("smsAddgrp.html")
    w.type("grpnm", "Night Shift")
    w.js("gwAddMembers([['Dora Dunn', '+15550004'], ['Alice Archer', '+15550001']])")
    assert w.post(lambda: w.el(By.ID, "saveGroup").click(), "smsGroups.html") == []
    assert "Night Shift" in w.text()
    w.go("smsEditgrp.html", "Night*^*Shift", 1)
    body = w.text()
    assert "Dora Dunn" in body and "Alice Archer" in body


def test_send_reaches_network_and_outbox(web):
    w = web
    w.a.modem("journal_clear")
    w.go("smsSend.html")
    w.type("numbers", "+15557777")
    w.type("message", "web hello 1")
    w.post(lambda: w.el(By.ID, "sendButton").click(), "smsSend.html")
    entries = w.a.wait_for(lambda: [e for e in w.a.modem("journal")["entries"] if e["text"] == "web hello 1"],
                           timeout=60, what="the message at the simulator")
    assert entries[0]["destination"] == "+15557777"
    w.until(lambda: (w.go("smsSent.html", 1), "web hello 1" in w.d.page_source)[1], "the message in the outbox")
    assert "+15557777" in w.d.page_source


def test_delivered_message_shows_in_inbox(web):
    w = web
    assert w.a.modem("deliver", sender="+15558888", text="incoming web 2")["delivered"]
    w.a.wait_for(lambda: "incoming web 2" in w.a.log("modem0_recv.log"), timeout=30, what="the received log line")
    w.until(lambda: (w.go("smsInbox.html", 1, 1), "incoming web 2" in w.d.page_source)[1], "the message in the inbox")
    assert "+15558888" in w.d.page_source


def test_broadcast_trigger_fired_from_simulator(web):
    w = web
    w.go("trigSmsadd.html")
    w.type("trigmsg", "NIGHTCALL")
    w.type("sms", "night shift starts")
    w.js("gwAddGroups(['Night Shift'])")
    assert w.post(lambda: w.el(By.ID, "saveTrigger").click(), "trigSms.html") == []
    assert "NIGHTCALL" in w.d.page_source
    w.a.modem("journal_clear")
    assert w.a.modem("deliver", sender="+15559999", text="NIGHTCALL")["delivered"]
    members = {"+15550001", "+15550004"}
    got = w.a.wait_for(lambda: (lambda to: members <= to and to)(
        {e["destination"] for e in w.a.modem("journal")["entries"] if e["text"] == "night shift starts"}),
        timeout=60, what="the broadcast to both members at the simulator")
    # Nobody outside the group but the trigger's sender gets it.
    assert got - members <= {"+15559999"}


def test_setting_change_lands_in_its_file(web):
    w = web
    w.go("smsIntlmsg.html", 1)
    box = w.el(By.ID, "intldial")
    if not box.is_selected():
        box.click()
    w.type("maxdigits", "14")
    assert w.post(lambda: w.el(By.ID, "saveIntl").click(), "smsIntlmsg.html") == []
    w.a.wait_for(lambda: "max-digits=14" in w.a.read("/var/config/international_dialing"), what="max-digits=14")
    assert "int-dialing=enable" in w.a.read("/var/config/international_dialing")
    assert w.el(By.ID, "maxdigits").get_attribute("value") == "14"
    # A refused value is reported on the page and sends nothing.
    w.type("maxdigits", "1x")
    w.el(By.ID, "saveIntl").click()
    assert w.el(By.ID, "gwMessage").text == "Maximum Digits is a number."


# page, its arguments, fields to fill, the script call that saves, the file and the lines it then holds
SETTINGS = [
    ("smsRecvapi.html", (), {}, "document.getElementById('serverStat').checked = true; setrecvHttpStatus()",
     "/var/config/http_server_conf", ["status=enable", "protocol=1"]),
    ("smsRecvapi.html", (), {"httpServer": "collector.example", "Port": "8088"}, "setrecvHttpServer()",
     "/var/config/http_server_conf_1", ["hostname=collector.example", "port=8088"]),
    ("lbdetails.html", (2,), {"username": "u2", "password": "p2", "ipaddress": "198.18.0.3", "port": "2041"},
     "document.getElementById('status').checked = true; gwSaveSlave()",
     "/var/config/lb_conf", ["slave2 enable u2 p2 198.18.0.3 2041"]),
    ("netCellmodem.html", (1,), {"SimInitString5": "+15551112222"}, "setSimno()",
     "/var/config/mdm0_initstrings", ["sim_number=+15551112222"]),
    ("smsSettings.html", (), {"spanned": "3"}, "gwSaveSettings()", "/var/config/api.conf", ["spanned-sms=3"]),
    ("smsAdduser.html", (), {"smsuser": "carl", "smspass": "pw-1", "smspass2": "pw-1"}, "gwAddUser()",
     "/var/config/user-sms", ["carl^|^pw-1^|^Sender^|^"]),
    ("netLan.html", (), {"dns1": "192.0.2.53"}, "gwSaveDns()", "/var/config/resolv.conf", ["nameserver 192.0.2.53"]),
    ("adminSettings.html", (), {"netAddr": "192.0.2.0", "netMask": "255.255.255.0"}, "gwSaveNet()",
     "/var/config/allowed_networks", ["192.0.2.0 255.255.255.0"]),
]


@pytest.mark.parametrize("page,args,fields,save,path,lines", SETTINGS, ids=[c[0] + ":" + c[4] for c in SETTINGS])
def test_settings_pages_write_their_files(web, page, args, fields, save, path, lines):
    w = web
    w.go(page, *args)
    for name, value in fields.items():
        w.type(name, value)
    after = {"smsAdduser.html": "smsUsers.html"}.get(page, page)
    assert w.post(lambda: w.js(save), after) == []
    w.a.wait_for(lambda: w.a.exists(path) and all(l in w.a.read(path).split("\n") for l in lines),
                 what="%s in %s" % (lines, path))
    # The page shows the stored values again (the allowed networks in their table).
    if page == "adminSettings.html":
        assert "192.0.2.0" in w.el(By.ID, "allowedNets").text
    elif page != "smsAdduser.html":
        for name, value in fields.items():
            if name not in ("password",):
                assert w.field(name).get_attribute("value") == value, name
    else:
        assert "carl" in w.text()


HOSTILE = ['<script>window.__gwx=1</script>', '"><img src=x onerror="window.__gwx=2">']


def test_hostile_texts_show_as_text_on_every_page(web):
    w = web
    for k, text in enumerate(HOSTILE):
        assert w.a.modem("deliver", sender="+1555000%d" % k, text=text)["delivered"]
    for text in HOSTILE:
        w.a.wait_for(lambda: text in w.a.log("modem0_recv.log"), timeout=30, what="the received log line")
    # The same texts as an address-book name and as a sent message.
    assert add_contact(w, HOSTILE[1], "+15550777", HOSTILE[0]) == []
    w.go("smsSend.html")
    w.type("numbers", "+15550778")
    w.type("message", HOSTILE[1])
    w.post(lambda: w.el(By.ID, "sendButton").click(), "smsSend.html")
    w.a.wait_for(lambda: [e for e in w.a.modem("journal")["entries"] if e["text"] == HOSTILE[1]], timeout=60,
                 what="the hostile text at the simulator")
    pages = [("smsInbox.html", (1, 1), HOSTILE), ("statsRecvlog.html", (1,), HOSTILE),
             ("statsLivelog.html", (1,), HOSTILE), ("smsPhone.html", ("[null]", 1, 5), HOSTILE[1:]),
             ("smsSent.html", (1,), HOSTILE[1:])]
    for page, args, texts in pages:
        w.until(lambda: (w.go(page, *args), all(t in w.text() for t in texts))[1],
                "the hostile texts as text on %s" % page)
        assert w.js("return window.__gwx === undefined"), page
        assert not w.d.find_elements(By.CSS_SELECTOR, "img[src=x]"), page
    # The edit form holds the name as the value of its field.
    w.go("smsPhone.html", "[null]", 1, 5)
    k = [r[0] for r in book_rows(w)].index(HOSTILE[1]) + 1
    w.field("rd%d" % k).click()
    w.loaded("smsEditno.html")
    assert w.field("newname").get_attribute("value") == HOSTILE[1]
    assert w.js("return window.__gwx === undefined")


BOOK = 20000


def fetch(w, path):
    """GET path with the browser's session cookie; (status, bytes)."""
    import urllib.request
    cookie = "; ".join("%s=%s" % (c["name"], c["value"]) for c in w.d.get_cookies())
    req = urllib.request.Request(w.a.base + path, headers={"Cookie": cookie})
    with urllib.request.urlopen(req, timeout=WAIT) as r:
        return r.status, r.read()


def test_import_export_and_a_20000_entry_book(web, tmp_path):
    w = web
    # Fill the book up to its limit of 20,000 entries.
    before = int(gatewayd(w.a, "get-sms total-entries phone_book^|^"))
    rows = BOOK - before
    path = tmp_path / "book.csv"
    with open(path, "w", newline="") as f:
        out = csv.writer(f, lineterminator="\n")
        out.writerow(["First", "Last", "Phone", "Note"])
        for k in range(rows):
            # Numbers run against the names, so sorting by number reverses the order.
            out.writerow(["P%05d" % k, "Imported", "+1%09d" % (rows - k), "row %d" % k])
    w.go("ieImport.html")
    w.el(By.ID, "csvfile").send_keys(str(path))
    assert w.post(lambda: w.el(By.ID, "uploadButton").click(), "ieImportfmt.html") == []
    assert "P00000" in w.el(By.ID, "sampleCells").text or "First" in w.el(By.ID, "sampleCells").text
    for field, column in (("csvFilefrm1", "1"), ("csvFilefrm2", "2"), ("csvFilefrm3", "3"), ("csvFilefrm4", "4")):
        Select(w.el(By.ID, field)).select_by_value(column)
    assert w.post(lambda: w.el(By.ID, "importButton").click(), "ieImporting.html") == []
    w.a.wait_for(lambda: int(gatewayd(w.a, "get-sms total-entries phone_book^|^") or 0) >= BOOK,
                 timeout=120, what="%d entries in the book" % BOOK)

    # Paging: the first page, then the last through the page field.
    w.go("smsPhone.html", "[null]", 1, 5)
    total = int(gatewayd(w.a, "get-sms total-entries phone_book^|^"))
    pages = (total + 9) // 10
    assert total == BOOK and "Page 1 of %d" % pages in w.text()
    # At the limit the Add button only says so.
    w.js("window.alert = function (t) { window.__said = t; };")
    w.el(By.CSS_SELECTOR, "input[value=Add]").click()
    assert w.js("return window.__said") == "Maximum of 20,000 entries in Address Book has reached."
    w.type("pg_no", str(pages))
    w.js("document.getElementsByName('pg_no')[0].parentNode.querySelector('input[value=Go]').click()")
    w.until(lambda: "&%d&" % (10 * pages - 9) in w.d.current_url, "the last page's address")
    w.loaded("smsPhone.html")
    assert "Page %d of %d" % (pages, pages) in w.text()
    assert len(book_rows(w)) == total - 10 * (pages - 1)

    # Sort by number: the smallest number comes first.
    w.go("smsPhone.html", "[null]", 1, 5)
    w.confirm_next()
    w.post(lambda: Select(w.el(By.NAME, "sortopt")).select_by_value("1"), "smsPhone.html")
    w.until(lambda: w.a.exists("/var/AddressBook/sort_status") and w.a.read("/var/AddressBook/sort_status")[:1] == "1",
            "the sort state by number")
    w.go("smsPhone.html", "[null]", 1, 5)
    assert book_rows(w)[0] == ["P%05d Imported" % (rows - 1), "+1000000001"]
    assert "Starting with Number:" in w.text()

    # Export: formpost asks gatewayd, the page offers the file.
    w.go("ieExport.html")
    assert w.post(lambda: w.el(By.ID, "exportButton").click(), "ieExport.html") == []
    w.until(lambda: w.el(By.ID, "exportReady").is_displayed() or (w.go("ieExport.html"), False)[1],
            "the export link")
    status, data = fetch(w, "/TG_Address_Book.csv?%s" % w.session)
    assert status == 200
    lines = data.decode("latin-1").split("\r\n")
    assert lines[0] == "Firstname,Lastname,Description,Phone-Number"
    assert "P00007,Imported,row 7,+1%09d" % (rows - 7) in lines
    assert len([l for l in lines if l.startswith("P")]) == rows
    assert len(lines) == 1 + BOOK + 1  # the head, the entries, the empty rest after the last line end


def test_links_carry_session_numbers_of_ten_digits(site):
    # formpost draws session numbers from 2985 to 2^30 + 2985: every link a
    # generator writes carries the number whole.
    a = site
    session = 1073741000
    a.write("/var/run/user_id", "id=%d\n" % session)
    a.write("/var/config/user-sms", "")
    pages = ["/var/xscale/smsUsers.html 1", "/var/xscale/smsPhone.html [null] 1 5", "/var/xscale/smsGroups.html 0 1",
             "/var/xscale/trigSms.html 1", "/var/xscale/trigAuthlist.html 1"]
    for args in pages:
        out = a.run("/bin/pagegen " + args, timeout=60).stdout
        links = re.findall(r"\.html\?([0-9]{4,})", out)  # session numbers, not the pages' own "?1"
        assert links and set(links) == {str(session)}, (args, set(links))
