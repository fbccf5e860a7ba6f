"""The trigger pages in a real browser: action triggers, pre-configured SMS
and the authentication list edited through their pages and pop-ups, seen in
the stores gatewayd keeps and on the pages again, and acted on by messages
the simulator delivers. Also the address book searched with a blank and a
non-ASCII name, typed and as an encoded address.

One appliance and one browser serve the module; the tests run in file order
and each leaves the stores as the next one expects them.
"""

import re

import pytest

from web_util import Web, browser, site, web  # noqa: F401 (fixtures)

try:
    from selenium.webdriver.common.by import By
except ImportError:  # the set-up installs python3-selenium; the fixtures skip without it
    pass

S = "^|^"
GROUP = "Trig Crew"
CREW = (("Tia Trent", "+15554001"), ("Uma Usher", "+15554002"))
HOSTILE = ['<script>window.__gwx=1</script>', '"><img src=x onerror="window.__gwx=2">']


def gatewayd(a, text):
    import gwwire
    reply = gwwire.ask(a.udp(), text)
    return reply.decode("latin-1") if isinstance(reply, bytes) else reply


def records(a, path):
    """The record texts of a trigger store, checked against their framing:
    each a decimal length and that many bytes beginning with the separator."""
    data = a.read_bytes(path).decode("latin-1") if a.exists(path) else ""
    out, pos = [], 0
    while pos < len(data):
        m = re.match(r"[0-9]+", data[pos:])
        assert m, "no record length at byte %d of %s: %r" % (pos, path, data)
        n = int(m.group(0))
        if n == 0:
            break
        pos += len(m.group(0))
        text = data[pos:pos + n]
        assert len(text) == n and text.startswith(S), "torn record in %s: %r" % (path, data)
        out.append(text)
        pos += n
    return out


def store_text(a, path):
    """The bytes of a store: gatewayd moves a whole new file in place, so any
    read is one state of it."""
    return a.read_bytes(path).decode("latin-1")


def framed(*texts):
    return "".join("%d%s" % (len(t), t) for t in texts)


@pytest.fixture(scope="module")
def crew(site):
    """Two entries in one group: the recipients and senders of the tests."""
    for name, number in CREW:
        assert gatewayd(site, "add-sms phone_book %s%s%s%s%s" % (name, S, number, S, S)) is not None
    reply = gatewayd(site, "add-sms groups %s%s%s" % (GROUP, S, "".join(n + S + p + S for n, p in CREW)))
    assert reply is not None
    members = gatewayd(site, "get-sms group %s%s1%s" % (GROUP, S, S))
    assert members and "ERROR" not in members, members
    return CREW


def popup(w, open_it, page, act):
    """Opens a pop-up from the page shown, runs act in it (which closes it)
    and comes back to the page."""
    main = w.d.current_window_handle
    before = set(w.d.window_handles)
    open_it()
    handle = w.until(lambda: (set(w.d.window_handles) - before or {None}).pop(), "the pop-up window")
    w.d.switch_to.window(handle)
    w.loaded(page)
    act()
    w.until(lambda: handle not in w.d.window_handles, "the pop-up to close")
    w.d.switch_to.window(main)


def ticked_post(w, box_id, call, page):
    """Ticks a box (whose click may itself post) and runs call if any,
    confirming the question; the alerts on the way to page."""
    w.confirm_next()

    def act():
        w.el(By.ID, box_id).click()
        if call:
            w.js(call)
    return w.post(act, page)


def inbox_holds(w, text):
    """Waits until the inbox page shows text: gatewayd hands a message to the
    inbox store and then acts on it in the same step, so every later command
    sees what the message did."""
    w.until(lambda: (w.go("smsInbox.html", 1, 1), text in w.text())[1], "%r in the inbox" % text)


def number_known(a, number):
    reply = gatewayd(a, "get-sms phone_number %s%s" % (number, S))
    assert reply is not None, "gatewayd did not answer"
    return "ERROR" not in reply


def test_preconfigured_sms_add_edit_send_and_delete(web, crew):
    w = web
    store = "/var/config/preconf_sms"
    w.go("trigPreconfadd.html")
    w.type("sms", "shift swap at noon")
    popup(w, lambda: w.d.find_element(By.LINK_TEXT, "[Groups]").click(), "viewGrp.html",
          lambda: (w.el(By.CSS_SELECTOR, "input[name=list][value='%s']" % GROUP).click(), w.js("post_value()")))
    assert [o.get_attribute("value") for o in w.d.find_elements(By.CSS_SELECTOR, "#togrps option")] == [GROUP]
    assert w.post(lambda: w.el(By.ID, "savePreconf").click(), "trigPreconfsms.html") == []
    assert store_text(w.a, store) == framed("^|^enc=0^|^shift swap at noon^|^%s]|[^|^" % GROUP)
    assert "shift swap at noon" in w.el(By.CSS_SELECTOR, "textarea").get_attribute("value")
    assert GROUP in w.text()

    # The same message in other letters is refused with the reason; the store stays.
    w.go("trigPreconfadd.html")
    w.type("sms", "SHIFT SWAP AT NOON")
    w.js("gwAddGroups(['%s'])" % GROUP)
    assert w.post(lambda: w.el(By.ID, "savePreconf").click(), "trigPreconfsms.html") == [
        "Pre Configured message already exists."]
    assert records(w.a, store) == ["^|^enc=0^|^shift swap at noon^|^%s]|[^|^" % GROUP]

    # Edit it through its radio button.
    w.go("trigPreconfsms.html", 1)
    w.field("rd1").click()
    w.loaded("trigPreconfedit.html")
    assert w.field("sms").get_attribute("value").strip() == "shift swap at noon"
    w.type("sms", "shift swap at one")
    edited = w.post(lambda: w.el(By.ID, "savePreconf").click(), "trigPreconfsms.html")
    assert edited == [], edited
    assert store_text(w.a, store) == framed("^|^enc=0^|^shift swap at one^|^%s]|[^|^" % GROUP)
    assert "shift swap at one" in w.el(By.CSS_SELECTOR, "textarea").get_attribute("value")

    # Sent: a broadcast trigger takes it from the pop-up, the simulator fires it.
    w.go("trigSmsadd.html")
    w.type("trigmsg", "SWAPNOW")
    popup(w, lambda: w.d.find_element(By.LINK_TEXT, "[Pre Configured Message]").click(), "viewPreconfsms.html",
          lambda: w.js("post_values('1')"))
    assert w.field("sms").get_attribute("value") == "shift swap at one"
    assert [o.get_attribute("value") for o in w.d.find_elements(By.CSS_SELECTOR, "#togrps option")] == [GROUP]
    assert w.post(lambda: w.el(By.ID, "saveTrigger").click(), "trigSms.html") == []
    w.a.modem("journal_clear")
    assert w.a.modem("deliver", sender="+15554999", text="swapnow")["delivered"]
    members = {p for _, p in crew}
    got = w.a.wait_for(lambda: (lambda to: members <= to and to)(
        {e["destination"] for e in w.a.modem("journal")["entries"] if e["text"] == "shift swap at one"}),
        timeout=60, what="the pre-configured text at both members")
    assert got - members <= {"+15554999"}

    # Delete it: the store and the page are empty again.
    w.go("trigPreconfsms.html", 1)
    assert ticked_post(w, "list1", None, "trigPreconfsms.html") == []
    w.a.wait_for(lambda: records(w.a, store) == [], what="the empty pre-configured store")
    assert "shift swap at one" not in w.d.page_source
    assert "Pre-Configured SMS" in w.el(By.CSS_SELECTOR, "main").text


def test_action_trigger_and_authentication_list(web, crew):
    w = web
    auth, ctrl = "/var/config/authenticate_list", "/var/config/trigger_ctrl"
    (tia, tia_no), (uma, uma_no) = crew

    # Add Tia to the authentication list through the address-book pop-up,
    # found there by a search with a blank.
    w.go("trigAuthlist.html", 1)

    def tick_tia():
        w.type("searchtxt", "Tia T")
        w.js("window.__gwMarked = 1; searchval()")
        w.loaded("viewPhAuthusrs.html", fresh=True)
        assert [w.field("usrnm1").get_attribute("value"), w.field("phno1").get_attribute("value")] == [tia, tia_no]
        assert not w.d.find_elements(By.NAME, "usrnm2")
        w.el(By.ID, "list1").click()
        w.js("post_value()")
    w.js("window.__gwMarked = 1;")
    popup(w, lambda: w.d.find_element(By.CSS_SELECTOR, "input[value=Add]").click(), "viewPhAuthusrs.html", tick_tia)
    w.loaded("trigAuthlist.html", fresh=True)
    assert records(w.a, auth) == ["^|^%s^|^%s^|^" % (tia, tia_no)]
    assert [w.field("usrnm1").get_attribute("value"), w.field("phno1").get_attribute("value")] == [tia, tia_no]

    # Action 1 (add an entry) gets the keyword WEBADD and asks for authentication.
    w.go("trigTriggers.html")
    w.el(By.CSS_SELECTOR, "#td1 a").click()
    w.loaded("trigTriggersedit.html")
    w.type("sms", "WEBADD")
    box = w.field("authenticate")
    if not box.is_selected():
        box.click()
    edited = w.post(lambda: w.el(By.ID, "saveAction").click(), "trigTriggers.html")
    assert edited == [], edited
    assert records(w.a, ctrl)[0] == "^|^enc=0^|^WEBADD^|^ADDENTRY^|^YES^|^"
    assert records(w.a, ctrl)[1:] == ["^|^enc=0^|^ADDGROUP^|^ADDGROUP^|^YES^|^",
                                      "^|^enc=0^|^ADDPRECONFSMS^|^ADDPRECONFSMS^|^YES^|^",
                                      "^|^enc=0^|^DELENTRY^|^DELENTRY^|^YES^|^",
                                      "^|^enc=0^|^DELGROUP^|^DELGROUP^|^YES^|^"]
    assert w.field("txt1").get_attribute("value").strip() == "WEBADD"
    assert w.el(By.ID, "auth1").text == "Enabled"

    # Uma is not on the list: her trigger is only stored. Tia's adds the entry.
    assert w.a.modem("deliver", sender=uma_no, text="WEBADD:Vic Vale;+15554111")["delivered"]
    inbox_holds(w, "WEBADD:Vic Vale;+15554111")
    assert not number_known(w.a, "+15554111")
    assert w.a.modem("deliver", sender=tia_no, text="webadd:Wes West;+15554222")["delivered"]
    w.a.wait_for(lambda: number_known(w.a, "+15554222"), timeout=60, what="the entry Tia's trigger adds")
    w.go("smsPhone.html", "Wes*^*West", 1, 5)
    assert "Wes West" in w.text() and "+15554222" in w.text()

    # Removed from the list, Tia is refused too.
    w.go("trigAuthlist.html", 1)
    assert ticked_post(w, "list1", "delelem()", "trigAuthlist.html") == []
    assert records(w.a, auth) == []
    assert "Authentic List" in w.el(By.CSS_SELECTOR, "main").text
    assert w.a.modem("deliver", sender=tia_no, text="WEBADD:Xan Xu;+15554333")["delivered"]
    inbox_holds(w, "WEBADD:Xan Xu;+15554333")
    assert not number_known(w.a, "+15554333")


# page, its arguments, fields to type, the save call, the message shown
REFUSED = [
    ("trigTriggersedit.html", (2,), {"sms": "GRP:X"}, "gwEditAction()", "The trigger message may not contain : or ;."),
    ("trigTriggersedit.html", (2,), {"sms": "   "}, "gwEditAction()", "The trigger message is empty."),
    ("trigPreconfadd.html", (), {"sms": ""}, "gwAddPreconf()", "The message is empty."),
    ("trigSmsadd.html", (), {"trigmsg": "NOGROUP", "sms": "text"}, "gwAddTrigger()", "Choose at least one group."),
]


@pytest.mark.parametrize("page,args,fields,save,message", REFUSED, ids=["%s:%s" % (c[0], c[4]) for c in REFUSED])
def test_bad_values_refused_with_their_message(web, page, args, fields, save, message):
    w = web
    stores = ["/var/config/trigger_ctrl", "/var/config/preconf_sms", "/var/config/trigger_broadcast"]
    before = [w.a.read_bytes(p) if w.a.exists(p) else None for p in stores]
    w.go(page, *args)
    for name, value in fields.items():
        w.type(name, value)
    w.js(save)
    assert w.el(By.ID, "gwMessage").text == message
    assert w.d.current_url.split("?")[0].endswith("/" + page)
    assert [w.a.read_bytes(p) if w.a.exists(p) else None for p in stores] == before


def test_keyword_of_another_action_refused_by_gatewayd(web):
    w = web
    ctrl = "/var/config/trigger_ctrl"
    before = w.a.read_bytes(ctrl)
    w.go("trigTriggersedit.html", 4)
    w.type("sms", "DELGROUP")  # the keyword of action 5
    said = w.post(lambda: w.el(By.ID, "saveAction").click(), "trigTriggers.html")
    assert said == ["Action Trigger already exists."], said
    assert w.a.read_bytes(ctrl) == before


def test_hostile_values_show_as_text(web, crew):
    w = web
    name, number = HOSTILE[1], "+15554777"
    assert gatewayd(w.a, "add-sms phone_book %s%s%s%s%s" % (name, S, number, S, S)) is not None
    assert gatewayd(w.a, "add-sms trigger auth-list %s%s%s%s" % (name, S, number, S)) is not None
    assert gatewayd(w.a, "add-sms trigger preconf_sms enc=0%s%s%s%s]|[%s" % (S, HOSTILE[0], S, GROUP, S)) is not None
    reply = gatewayd(w.a, "edit-sms trigger ctrl_data enc=0%sDELGROUP%s%s%sNO%s" % (S, S, HOSTILE[0], S, S))
    assert reply is not None and "SUCCESS" in reply, reply
    pages = [("trigPreconfsms.html", (1,), [HOSTILE[0]]), ("viewPreconfsms.html", (1,), [HOSTILE[0]]),
             ("trigPreconfedit.html", (1,), [HOSTILE[0]]), ("trigAuthlist.html", (1,), [name]),
             ("viewAuthlist.html", (1,), [name]), ("trigTriggers.html", (), [HOSTILE[0]]),
             ("trigTriggersedit.html", (5,), [HOSTILE[0]])]
    for page, args, texts in pages:
        w.go(page, *args)
        shown = w.text() + "\n".join(
            e.get_attribute("value") or "" for e in w.d.find_elements(By.CSS_SELECTOR, "textarea, input"))
        for t in texts:
            assert t in shown, (page, t)
        assert w.js("return window.__gwx === undefined"), page
        assert not w.d.find_elements(By.CSS_SELECTOR, "img[src=x]"), page
        assert not w.d.find_elements(By.XPATH, "//script[contains(., '__gwx=1')]"), page


def test_search_with_a_blank_and_a_non_ascii_name(web):
    w = web
    people = [("Zo\u00eb Brown", "+15556001"), ("Zo\u00eb Black", "+15556002"), ("Zoe Brown", "+15556003")]
    for name, number in people:
        w.go("smsAddno.html")
        w.type("newname", name)
        w.type("newphno", number)
        assert w.post(lambda: w.el(By.ID, "saveEntry").click(), "smsPhone.html") == []

    def rows():
        return w.js("""var out = [], k; for (k = 1; k <= 10; k++) {
                         var n = document.getElementsByName('usrnm' + k)[0], p = document.getElementsByName('phno' + k)[0];
                         if (n) out.push([n.value, p.value]); } return out;""")
    # Typed into the search field: the page carries the blank as its mark.
    w.go("smsPhone.html", "[null]", 1, 5)
    w.type("searchtxt", "Zo\u00eb Br")
    w.js("window.__gwMarked = 1; searchval()")
    w.loaded("smsPhone.html", fresh=True)
    assert rows() == [["Zo\u00eb Brown", "+15556001"]]
    # An address with the blank and the letter percent-encoded.
    w.go("smsPhone.html", "Zo%C3%AB%20Bl", 1, 5)
    assert rows() == [["Zo\u00eb Black", "+15556002"]]
    w.go("smsPhone.html", "Zoe%20", 1, 5)
    assert rows() == [["Zoe Brown", "+15556003"]]
    # The page generator's arguments as its trace file holds them: decoded
    # one by one after the split, an encoded "&" inside its argument; a NUL or
    # a line end refused by the web server before the generator runs.
    for arg, status, argv in (("A%26B", 200, "A&B 1 5"), ("Zo%C3%AB%20Bl", 200, "Zo\u00eb Bl 1 5"),
                              ("Zo%0Ae", 400, None), ("Zo%00e", 400, None)):
        w.a.write("/var/run/pagegen_test", "")
        code, _ = fetch(w, "/smsPhone.html?%s&%s&1&5" % (w.session, arg))
        assert code == status, arg
        trace = w.a.read("/var/run/pagegen_test").split("\n")
        if argv is None:
            assert trace == [""], arg
        else:
            assert trace[0] == "argc - 5" and trace[1].endswith("/smsPhone.html %s " % argv), (arg, trace)


def fetch(w, path):
    """GET path with the browser's session cookie: (status, body bytes)."""
    import urllib.error
    import urllib.request
    cookie = "; ".join("%s=%s" % (c["name"], c["value"]) for c in w.d.get_cookies())
    req = urllib.request.Request(w.a.base + path, headers={"Cookie": cookie})
    try:
        with urllib.request.urlopen(req, timeout=60) as r:
            return r.status, r.read()
    except urllib.error.HTTPError as e:
        return e.code, e.read()
