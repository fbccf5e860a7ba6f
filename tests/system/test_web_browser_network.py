"""The router and access pages in a real browser: IP aliases, WINS servers
and the host name (netAlias.html), named networks and static routes
(netRoutes.html), the service ports and the networks that
may administer the appliance (adminAccess.html), and the page the browser
lands on after an address change (ip_redirection.html). Each change goes
through the form, is checked in the file the configuration daemon writes and
on the page after a reload; bad values are refused with their message, and
values from outside show as text. Every wait is on an element, an address or
a file.
"""

import re
import urllib.parse

from web_util import By, Select, Web, browser, site, web  # noqa: F401 (fixtures)


def options(w, list_id):
    """(value, text) of the options of a select, as the page shows them."""
    return [(o.get_attribute("value"), o.text.strip()) for o in Select(w.el(By.ID, list_id)).options]


def choose(w, list_id, value):
    Select(w.el(By.ID, list_id)).select_by_value(value)


def refused_on_page(w, button, message):
    """Clicking button shows message on the page and posts nothing (the
    page's post builds a form to the form-post program first)."""
    w.js("var b = document.getElementById('gwMessage'); b.textContent = ''; b.style.display = 'none';"
         "window.__gwMarked = 1;")
    w.el(By.ID, button).click()
    w.until(lambda: w.el(By.ID, "gwMessage").text == message, "the message %r" % message)
    assert w.js("return window.__gwMarked === 1 && !document.querySelector('form[action$=\"formpost.cgi\"]')"), \
        "the page posted"


def file_becomes(a, path, expected):
    a.wait_for(lambda: a.exists(path) and a.read_bytes(path) == expected, timeout=30,
               what="%s holding %r" % (path, expected))


PAGES = ("netAlias.html", "netRoutes.html", "adminAccess.html", "ip_redirection.html", "netLan.html")


def test_pages_load_from_the_menu_without_script_errors(web):
    w = web
    w.go("home.html")
    menu = {a.get_attribute("href").split("/")[-1].split("?")[0]: a.get_attribute("href")
            for a in w.d.find_elements(By.CSS_SELECTOR, "nav.menu a")}
    for page in PAGES[:3] + PAGES[4:]:
        assert menu.get(page) == "%s/%s?%s" % (w.a.base, page, w.session), page
    w.d.get_log("browser")  # what came before
    for page in PAGES:
        w.go(page)
        assert w.el(By.ID, "gwMessage").text == "", page
        errors = [e["message"] for e in w.d.get_log("browser") if e["level"] == "SEVERE"]
        assert errors == [], page


# ---------------------------------------------------------------- IP aliases, WINS, host name

ALIASES = "/var/config/if-aliases"


def test_ip_aliases_wins_servers_and_host_name(web):
    w = web
    a = w.a
    a.write(ALIASES, "")
    a.write("/var/config/wins", "")
    w.go("netAlias.html")
    assert options(w, "aliasList") == []
    assert [t for _, t in options(w, "aliasIf")][:1] == ["LAN"]

    # Two aliases of the LAN: the second gets the alias number 1.
    for k, ip in enumerate(("192.0.2.10", "192.0.2.11")):
        Select(w.el(By.ID, "aliasIf")).select_by_visible_text("LAN")
        w.type("aliasIp", ip)
        w.type("aliasMask", "255.255.255.0")
        assert w.post(lambda: w.el(By.ID, "addAlias").click(), "netAlias.html") == []
    want = b"eth0:0:192.0.2.10:255.255.255.0\neth0:0:192.0.2.11:255.255.255.0\n"
    file_becomes(a, ALIASES, want)
    file_becomes(a, "/var/run/if-aliases", want)
    w.go("netAlias.html")
    assert options(w, "aliasList") == [("eth0:0:192.0.2.10:255.255.255.0", "eth0 : 0 : 192.0.2.10 : 255.255.255.0"),
                                       ("eth0:1:192.0.2.11:255.255.255.0", "eth0 : 1 : 192.0.2.11 : 255.255.255.0")]

    # Bad values are refused on the page; the file stays as it is.
    for ip, mask, message in (("192.0.2.300", "255.255.255.0", "Enter the alias address, e.g. 192.0.2.10."),
                              ("192.0.2.12", "255.0.255.0", "Enter the subnet mask, e.g. 255.255.255.0."),
                              ("192.0.2.12 ; reboot", "255.255.255.0", "Enter the alias address, e.g. 192.0.2.10.")):
        w.type("aliasIp", ip)
        w.type("aliasMask", mask)
        refused_on_page(w, "addAlias", message)
    assert a.read_bytes(ALIASES) == want

    # Deleting the first leaves the second.
    choose(w, "aliasList", "eth0:0:192.0.2.10:255.255.255.0")
    w.confirm_next()
    assert w.post(lambda: w.el(By.ID, "delAlias").click(), "netAlias.html") == []
    file_becomes(a, ALIASES, b"eth0:0:192.0.2.11:255.255.255.0\n")
    w.go("netAlias.html")
    assert [v for v, _ in options(w, "aliasList")] == ["eth0:0:192.0.2.11:255.255.255.0"]

    # WINS servers: two are kept, a third is refused with the daemon's reason.
    for ip in ("192.0.2.20", "192.0.2.21"):
        w.type("winsIp", ip)
        assert w.post(lambda: w.el(By.ID, "addWins").click(), "netAlias.html") == []
    file_becomes(a, "/var/config/wins", b"192.0.2.20\n192.0.2.21\n")
    w.type("winsIp", "192.0.2.22")
    assert w.post(lambda: w.el(By.ID, "addWins").click(), "netAlias.html") == [
        "More than 2 wins server entries is not allowed"]
    assert a.read_bytes("/var/config/wins") == b"192.0.2.20\n192.0.2.21\n"
    assert [v for v, _ in options(w, "winsList")] == ["192.0.2.20", "192.0.2.21"]
    w.type("winsIp", "wins.example")
    refused_on_page(w, "addWins", "A WINS server is an IPv4 address.")
    choose(w, "winsList", "192.0.2.20")
    assert w.post(lambda: w.el(By.ID, "delWins").click(), "netAlias.html") == []
    file_becomes(a, "/var/config/wins", b"192.0.2.21\n")

    # The host name: the 127.0.0.1 line of the hosts file keeps its alias.
    before = a.read("/var/config/hosts")
    m = re.search(r"^127\.0\.0\.1\t([^\t\n]*)\t([^\n]*)$", before, re.M)
    assert m, before
    w.type("hostName", "gw-lab.example")
    assert w.post(lambda: w.el(By.ID, "saveHost").click(), "netAlias.html") == []
    want_hosts = before.replace(m.group(0), "127.0.0.1\tgw-lab.example\t" + m.group(2))
    file_becomes(a, "/var/config/hosts", want_hosts.encode())
    assert w.field("hostName").get_attribute("value") == "gw-lab.example"
    w.type("hostName", "gw lab;reboot")
    refused_on_page(w, "saveHost", "A host name is letters, digits, '-' and '.' (at most 63).")
    assert a.read("/var/config/hosts") == want_hosts


def test_alias_list_shows_hostile_file_values_as_text(web):
    """An aliases file changed behind the daemon's back: its fields land in
    option values and texts, escaped."""
    w = web
    hostile = '"><img src=x onerror="window.__gwx=1">'
    w.a.write(ALIASES, "eth0:0:%s:255.255.255.0\n" % hostile)
    w.a.write("/var/config/wins", "<script>window.__gwx=2</script>\n")
    try:
        w.go("netAlias.html")
        assert options(w, "aliasList") == [("eth0:0:%s:255.255.255.0" % hostile,
                                            "eth0 : 0 : %s : 255.255.255.0" % hostile)]
        assert options(w, "winsList") == [("<script>window.__gwx=2</script>",) * 2]
        assert w.js("return window.__gwx === undefined")
        assert not w.d.find_elements(By.CSS_SELECTOR, "img[src=x]")
    finally:
        w.a.write(ALIASES, "")
        w.a.write("/var/config/wins", "")


# ---------------------------------------------------------------- named networks and static routes

NETWORKS = "/var/config/networks"
ROUTES = "/var/config/routes"


def route_rows(w):
    """(network, address / mask, gateway) of each row of the routes table."""
    rows = w.d.find_elements(By.CSS_SELECTOR, "#routeTable tr")[1:]
    return [tuple(c.text for c in r.find_elements(By.TAG_NAME, "td")[:3]) for r in rows]


def test_named_networks_and_static_routes(web):
    w = web
    a = w.a
    a.write(ROUTES, "")
    networks = a.read(NETWORKS)
    w.go("netRoutes.html")
    assert route_rows(w) == []

    # A network and a host get names; both become route destinations.
    for name, addr, mask in (("office", "192.0.2.0", "255.255.255.0"), ("printer", "198.18.0.9", "255.255.255.255")):
        w.type("netName", name)
        w.type("netAddr", addr)
        w.type("netMask", mask)
        assert w.post(lambda: w.el(By.ID, "saveNet").click(), "netRoutes.html") == []
    networks_now = networks + "office 192.0.2.0 255.255.255.0\nprinter 198.18.0.9 255.255.255.255\n"
    file_becomes(a, NETWORKS, networks_now.encode())
    file_becomes(a, "/var/run/networks", networks_now.encode())
    assert [v for v, _ in options(w, "netList")] == ["office", "printer"]
    assert {"office", "printer"} <= {v for v, _ in options(w, "routeNet")}
    for name, addr, mask, message in (
            ("9lives", "192.0.2.0", "255.255.255.0",
             "A network name is a letter, then letters, digits, '-' and '_' (at most 31)."),
            ("lab", "192.0.2.1", "255.255.255.0", "The address has bits outside the mask."),
            ("lab", "192.0.2.0", "255.0.255.0", "Enter the subnet mask, e.g. 255.255.255.0."),
            ("lab", "192.0.2", "255.255.255.0", "Enter the network address, e.g. 192.0.2.0.")):
        w.type("netName", name)
        w.type("netAddr", addr)
        w.type("netMask", mask)
        refused_on_page(w, "saveNet", message)
    # The interface networks are the appliance's own.
    w.type("netName", "LAN")
    w.type("netAddr", "10.0.0.0")
    w.type("netMask", "255.0.0.0")
    assert w.post(lambda: w.el(By.ID, "saveNet").click(), "netRoutes.html") == [
        " the interface networks and Any are kept by the appliance"]
    assert a.read(NETWORKS) == networks_now

    # A route to the office network: in the routes file, applied, in the table.
    choose(w, "routeNet", "office")
    w.type("routeGw", "198.18.0.254")
    assert w.post(lambda: w.el(By.ID, "addRoute").click(), "netRoutes.html") == []
    file_becomes(a, ROUTES, b"static office 198.18.0.254\n")
    a.wait_for(lambda: ["route", "add", "-net", "192.0.2.0", "netmask", "255.255.255.0", "gw", "198.18.0.254"] in a.board_log(), what="the route tool run")
    assert route_rows(w) == [("office", "192.0.2.0 / 255.255.255.0", "198.18.0.254")]
    choose(w, "routeNet", "office")
    w.type("routeGw", "198.18.0.254")
    assert w.post(lambda: w.el(By.ID, "addRoute").click(), "netRoutes.html") == ["Route already exists"]
    w.type("routeGw", "gateway.example")
    refused_on_page(w, "addRoute", "The gateway is an IPv4 address, e.g. 198.18.0.254.")
    # A network in use stays until its routes go.
    choose(w, "netList", "office")
    w.confirm_next()
    assert w.post(lambda: w.el(By.ID, "delNet").click(), "netRoutes.html") == ["Network is used by a static route"]
    assert a.read(NETWORKS) == networks_now
    assert a.read_bytes(ROUTES) == b"static office 198.18.0.254\n"

    w.confirm_next()
    assert w.post(lambda: w.el(By.LINK_TEXT, "Delete").click(), "netRoutes.html") == []
    file_becomes(a, ROUTES, b"")
    a.wait_for(lambda: ["route", "del", "-net", "192.0.2.0", "netmask", "255.255.255.0", "gw", "198.18.0.254"] in a.board_log(), what="the route tool run")
    assert route_rows(w) == []
    for name in ("office", "printer"):
        choose(w, "netList", name)
        w.confirm_next()
        assert w.post(lambda: w.el(By.ID, "delNet").click(), "netRoutes.html") == []
    file_becomes(a, NETWORKS, networks.encode())
    assert options(w, "netList") == []

    # A routes file written behind the daemon's back shows as text (its
    # fields are blank-separated words).
    hostile = '"><img/src=x/onerror=window.__gwx=1>'
    a.write(ROUTES, "static %s <script>window.__gwx=2</script>\n" % hostile)
    try:
        w.go("netRoutes.html")
        assert route_rows(w) == [(hostile, "(not defined)", "<script>window.__gwx=2</script>")]
        assert w.js("return window.__gwx === undefined")
        assert not w.d.find_elements(By.CSS_SELECTOR, "img, #routeTable script")
        # Its Delete link refuses a name that is no network name.
        w.el(By.LINK_TEXT, "Delete").click()
        w.until(lambda: w.el(By.ID, "gwMessage").text == "This route cannot be deleted here.", "the refusal")
    finally:
        a.write(ROUTES, "")


# ---------------------------------------------------------------- administrator access

INETD = "/var/config/inetd.conf"
PORTS = "/var/config/admin_access_ports"


def kv(text):
    return dict(l.split("=", 1) for l in text.splitlines() if "=" in l)


def test_admin_access_ports_and_networks(web):
    w = web
    a = w.a
    w.go("adminAccess.html")
    inetd = a.read(INETD)
    telnet = re.search(r"^telnet,([0-9]+) ", inetd, re.M).group(1)
    dialout = re.search(r"^telnet-dialout,([0-9]+) ", inetd, re.M).group(1)
    web_port = re.search(r"^Port ([0-9]+)$", a.read("/var/config/boa.conf"), re.M).group(1)
    assert w.field("telnetPort").get_attribute("value") == telnet
    assert w.field("dialoutPort1").get_attribute("value") == dialout
    assert w.field("httpPort").get_attribute("value") == web_port
    # One dial-out row per modem of the model.
    assert w.el(By.ID, "dialoutRow1").is_displayed()
    assert not w.el(By.ID, "dialoutRow8").is_displayed()

    # The telnet port moves: its inetd line and its key, nothing else.
    w.type("telnetPort", "2323")
    assert w.post(lambda: w.el(By.ID, "saveTelnet").click(), "adminAccess.html") == []
    want = inetd.replace("telnet,%s " % telnet, "telnet,2323 ", 1)
    file_becomes(a, INETD, want.encode())
    a.wait_for(lambda: kv(a.read(PORTS)).get("telnet-port") == "2323", what="telnet-port=2323")
    assert w.field("telnetPort").get_attribute("value") == "2323"

    # The dial-out port of modem 1.
    w.type("dialoutPort1", "2002")
    assert w.post(lambda: w.el(By.ID, "saveDialout1").click(), "adminAccess.html") == []
    want = want.replace("telnet-dialout,%s " % dialout, "telnet-dialout,2002 ", 1)
    file_becomes(a, INETD, want.encode())
    a.wait_for(lambda: kv(a.read(PORTS)).get("dialout-port0") == "2002", what="dialout-port0=2002")
    assert w.field("dialoutPort1").get_attribute("value") == "2002"

    # Ports in use are refused with the daemon's reason and change nothing:
    # telnet on the dial-out port, the web server on the telnet port.
    w.type("telnetPort", "2002")
    assert w.post(lambda: w.el(By.ID, "saveTelnet").click(), "adminAccess.html") == [
        "Port already in use for admin access (HTTP/Telnet/Dialout)"]
    w.type("httpPort", "2323")
    w.confirm_next()
    assert w.post(lambda: w.el(By.ID, "saveHttp").click(), "adminAccess.html") == [
        "Port already in use for admin access (HTTP/Telnet/Dialout)"]
    assert a.read_bytes(INETD) == want.encode()
    assert re.search(r"^Port ([0-9]+)$", a.read("/var/config/boa.conf"), re.M).group(1) == web_port
    assert not a.exists("/var/tmp/admin_access_err")
    assert w.field("httpPort").get_attribute("value") == web_port
    # Values that are not ports never leave the page.
    for field, button, value, message in (
            ("telnetPort", "saveTelnet", "70000", "The telnet port is a number from 1 to 65535."),
            ("httpPort", "saveHttp", "8o", "The web port is a number from 1 to 65535."),
            ("dialoutPort1", "saveDialout1", "0", "The dial-out port of modem 1 is a number from 1 to 65535.")):
        w.type(field, value)
        refused_on_page(w, button, message)
    assert a.read_bytes(INETD) == want.encode()

    # Networks that may administer the appliance: one moves from the other
    # list to the allowed one and back.
    allowed = [v for v, _ in options(w, "adminAllowed")]
    assert allowed == [l for l in a.read("/var/config/admin_networks").splitlines() if l]
    others = [v for v, _ in options(w, "adminAvailable")]
    assert others and not set(others) & set(allowed)
    net = others[0]
    choose(w, "adminAvailable", net)
    assert w.post(lambda: w.el(By.ID, "allowNet").click(), "adminAccess.html") == []
    file_becomes(a, "/var/config/admin_networks", ("".join(l + "\n" for l in allowed + [net])).encode())
    assert [v for v, _ in options(w, "adminAllowed")] == allowed + [net]
    assert net not in [v for v, _ in options(w, "adminAvailable")]
    choose(w, "adminAllowed", net)
    assert w.post(lambda: w.el(By.ID, "denyNet").click(), "adminAccess.html") == []
    file_becomes(a, "/var/config/admin_networks", ("".join(l + "\n" for l in allowed)).encode())
    assert net in [v for v, _ in options(w, "adminAvailable")]


# ---------------------------------------------------------------- address change

REDIRECT = "/var/run/ip-redirect"


def test_ip_redirection_after_an_address_change(web):
    w = web
    a = w.a
    port = urllib.parse.urlsplit(a.base).port
    # The form formpost moves to the address and port it was given, the
    # daemon keeps the redirection the page then shows.
    w.go("netAlias.html")
    w.js("window.__gwMarked = 1;")
    w.js("gwPost('ip_redirection.html', ['set http redirect 127.0.0.1 %d netAlias.html'], "
         "{ipAddress: '127.0.0.1', httpPort: '%d'});" % (port, port))
    w.loaded("ip_redirection.html", fresh=True)
    assert w.d.current_url == "http://127.0.0.1:%d/ip_redirection.html?%s" % (port, w.session)
    a.wait_for(lambda: a.exists(REDIRECT) and kv(a.read(REDIRECT)) == {
        "ip-address": "127.0.0.1", "port": str(port), "page": "netAlias.html"}, timeout=30, what="the redirection file")
    w.go("ip_redirection.html")
    assert w.el(By.ID, "redirectIp").text == "127.0.0.1"
    assert w.el(By.ID, "redirectPort").text == str(port)
    assert w.el(By.ID, "redirectPage").text == "netAlias.html"
    link = w.el(By.ID, "continueLink")
    assert link.get_attribute("href") == "http://127.0.0.1:%d/netAlias.html?%s" % (port, w.session)
    link.click()
    w.loaded("netAlias.html")

    # Values from outside show as text and never steer the link.
    hostile = '"><img src=x onerror="window.__gwx=1">'
    a.write(REDIRECT, "ip-address=<script>window.__gwx=2</script>\nport=1 onmouseover=x\npage=%s\n" % hostile)
    w.go("ip_redirection.html")
    assert w.el(By.ID, "redirectIp").text == "<script>window.__gwx=2</script>"
    assert w.el(By.ID, "redirectPage").text == hostile
    assert w.js("return window.__gwx === undefined")
    assert not w.d.find_elements(By.CSS_SELECTOR, "img[src=x]")
    assert w.el(By.ID, "continueLink").get_attribute("href") == "http://127.0.0.1:%d/home.html?%s" % (port, w.session)


def test_lan_form_posts_through_the_redirection_page(web):
    """The LAN form sends the browser after the appliance's new address:
    what it would post, caught before it leaves, and a bad value refused."""
    w = web
    w.go("netLan.html")
    for ip, mask, message in (("198.18.0.256", "255.254.0.0", "Enter the LAN address, e.g. 192.168.2.1."),
                              ("198.18.0.1", "255.254.0", "Enter the subnet mask, e.g. 255.255.255.0.")):
        w.type("lanIp", ip)
        w.type("lanMask", mask)
        refused_on_page(w, "saveLan", message)
    web_port = re.search(r"^Port ([0-9]+)$", w.a.read("/var/config/boa.conf"), re.M).group(1)
    assert w.el(By.ID, "webPort").text == web_port
    w.js("HTMLFormElement.prototype.submit = function () {"
         " window.__gwPosted = Array.from(new FormData(this).entries()); };")
    w.confirm_next()
    w.type("lanIp", "198.18.0.7")
    w.type("lanMask", "255.254.0.0")
    w.el(By.ID, "saveLan").click()
    posted = w.until(lambda: w.js("return window.__gwPosted || null"), "the LAN form's fields")
    assert posted == [["userid", w.session], ["fileName", "ip_redirection.html"],
                      ["command1", "set http redirect 198.18.0.7 %s netLan.html" % web_port],
                      ["command2", "set interface LAN 198.18.0.7 255.254.0.0 NULL"],
                      ["ipAddress", "198.18.0.7"], ["httpPort", web_port]]
