"""The configuration daemon's handlers, one table per family: each row is a
command, the reply, and what a peer then sees (settings files, the running
configuration, notices received, board tools started)."""

import os

import pytest

from confd_util import IDLE, ask, check_files, keys, mode, snapshot, tool_runs

MODEM1 = "/var/config/mdm0_initstrings"
API = "/var/config/api.conf"
RUN = "/var/config/buildrun"


def lines(text):
    return text.splitlines()


def has_line(line):
    return lambda text: line in text.splitlines()


def lacks(fragment):
    return lambda text: fragment not in text


# ---------------------------------------------------------------- SMS, API and modem settings

# (command, reply, files) in order: later rows build on earlier ones.
SMS_ROWS = [
    ("set modem init-strings 1 ATZ ATE0 NULL AT+CMEE=1 AT", "SUCCESS",
     {MODEM1: {"initstring1": "ATZ", "initstring2": "ATE0", "initstring3": "", "initstring4": "AT+CMEE=1",
               "initstring5": "AT"}}),
    ("set modem init-strings 9 a b c d e", "ERROR", {}),
    # Settings that the driver writes to the line as commands stay one
    # printable command each: Ctrl-Z, ESC, a tab or a byte outside ASCII in
    # any of them refuses the whole command and leaves the file as it was; a
    # line end ends the command (the rest never becomes a second command).
    *[("set modem init-strings 1 ATZ AT%sE1 NULL NULL AT" % bad, "ERROR: only printable ASCII characters are accepted",
       {MODEM1: {"initstring1": "ATZ", "initstring2": "ATE0", "initstring5": "AT"}})
      for bad in ("\x1a", "\x1b", "\t", "\x7f", "\xe9")],
    ("set modem init-strings 1 ATZ ATE0 NULL AT\nAT+CMGD=1,4 NULL", "ERROR",
     {MODEM1: lambda t: "CMGD" not in t and "initstring4=AT+CMEE=1\n" in t}),
    ("set modem signal_strength_cmd 1 AT+CSQ\x1a", "ERROR: only printable ASCII characters are accepted",
     {MODEM1: {"signal_strength_cmd": "AT+CSQ"}}),
    ("get modem init-strings 1 a b c d e", "SUCCESS", {}),
    ("set modem sim_number 1 +4917012345678", "SUCCESS", {MODEM1: {"sim_number": "+4917012345678"}}),
    ("set sms-settings unicode status enable", "SUCCESS",
     {MODEM1: {"initstringx": "AT+CSMP=1,167,0,8", "initstringy": 'AT+CSCS="HEX"'},
      API: {"unicode-status": "enable"}}),
    ("get sms-settings unicode status", "checked", {}),
    ("set sms-settings ext-ascii status enable",
     "ERROR:Disable Unicode to enable Extended ASCII (Both cannot be enabled).",
     {API: {"extendedAscii-status": "disable"}, MODEM1: {"initstringx": "AT+CSMP=1,167,0,8"}}),
    ("set sms-settings unicode status disable", "SUCCESS",
     {MODEM1: {"initstringx": "AT+CSMP=1,167,0,0", "initstringy": 'AT+CSCS="PCCP437"'},
      API: {"unicode-status": "disable"}}),
    ("set sms-settings ext-ascii status enable", "SUCCESS",
     {MODEM1: {"initstringx": "AT+CSMP=1,167,0,4", "initstringy": 'AT+CSCS="GSM"'}}),
    ("set sms-settings unicode status enable",
     "ERROR:Disable Extended ASCII to enable Unicode (Both cannot be enabled).", {}),
    ("set sms-settings ext-ascii asdefault enable", "SUCCESS", {API: {"extascii-asdefault": "enable"}}),
    ("set sms-settings unicode asdefault enable",
     "ERROR:Disable Extended ASCII Configuration as a Factory Default (Both cannot be enabled).",
     {API: {"unicode-asdefault": "disable"}}),
    ("set spanned-sms 6", "error", {API: {"spanned-sms": "0"}}),
    ("set spanned-sms 3", "success", {API: {"spanned-sms": "3"}}),
    ("set spanned-sms 4", "success", {RUN: lambda t: [l for l in lines(t) if l.startswith("set spanned-sms")]
                                      == ["set spanned-sms 4"]}),
    ("get spanned-sms", "4", {}),
    ("get sms-settings spanned", "4", {}),
    # Send-API ports against the administrative ports and each other.
    ("set api-config api-port port 23", "ERROR:Port already in use for admin access (Telnet/Dialout)",
     {API: {"api-port": "81"}, "/var/tmp/admin_access_err": ""}),
    ("set api-config api-port status enable", "SUCCESS", {API: {"api-status": "disable"}}),
    ("set api-config tcp-port port 2001", "ERROR:Port already in use for admin access (HTTP/Telnet/Dialout)", {}),
    ("set api-config tcp-port port 2041", "SUCCESS", {API: {"tcp-port": "2041"}}),
    ("set api-config api-port port 2041", "ERROR:Port already in use by Send API", {API: {"api-port": "81"}}),
    ("set api-config api-port port 80", "SUCCESS", {API: {"api-port": "80"}}),
    ("get api-config tcp-port port", "2041", {}),
    ("get api-config tcp-port status", "", {}),
    # Serial options and dial-out authentication.
    ("set serial flow-control0 rts-cts", "SUCCESS", {"/var/config/modem_conf": {"flow-control0": "rts-cts"}}),
    ("set serial flow-control0 xon", "ERROR: Possible values are <rts-cts/none> ",
     {"/var/config/modem_conf": {"flow-control0": "rts-cts"}}),
    ("get serial flow-control0", "rts-cts", {}),
    ("set telnet-dialout auth 1 enable", "SUCCESS", {"/var/config/admin_dialout_auth": {"auth0": "enable"}}),
    ("get telnet-dialout auth 1", "checked", {}),
    ("set telnet-dialout auth 9 enable", "ERROR", {}),
    # Per-modem commands, recorded by the handler.
    ("set signal_strength_cmd 1 AT+CSQ", "success",
     {MODEM1: {"signal_strength_cmd": "AT+CSQ"}, RUN: has_line("set signal_strength_cmd 1 AT+CSQ")}),
    ("set signal_strength_cmd 9 AT+CSQ", "error", {}),
    *[("set signal_strength_cmd 1 AT+CSQ%sAT+CMGD=1,4" % bad, "ERROR: only printable ASCII characters are accepted",
       {MODEM1: {"signal_strength_cmd": "AT+CSQ"}, RUN: lacks("CMGD")}) for bad in ("\x1a", "\x1b", "\r")],
    ("set signal_strength_cmd 0 AT+CSQ", "error", {}),
    ("set cell_modem_status 1 NULL", "success", {MODEM1: {"status": ""}}),
    ("set modem-log modemval 2", "SUCCESS", {"/var/run/modem_log": "2"}),
    ("get modem-log modemval", "2", {}),
    ("get sms inbox", "/var/Inbox/smsinbox.dat", {}),
    ("get sms-count inbox", "0", {}),
    ("get sms-count other", "0", {}),
    ("set mung_incoming_sms_plus 32", "SUCCESS", {"/var/config/mung.conf": {"mung_incoming_sms_plus": "32"}}),
    ("get mung_incoming_sms_plus", "32", {}),
    ("set mung_outgoing_sms_plus 0x20", "SUCCESS", {"/var/config/mung.conf": {"mung_outgoing_sms_plus": "0x20"}}),
    ("set mung_outgoing_sms_plus x", "ERROR: the replacement of '+' is a character code (e.g. 32 or 0x20)",
     {"/var/config/mung.conf": {"mung_outgoing_sms_plus": "0x20"}}),
    ("set reregister_timeout 5", "SUCCESS", {"/var/config/reregister.conf": {"reregister_timeout": "5"}}),
    ("get reregister_timeout", "5", {}),
    # SMS users: sorted by name, at most twenty, secrets kept from the log.
    ("set sms-user bob pw1 Sender", "SUCCESS", {"/var/config/user-sms": "bob^|^pw1^|^Sender^|^\n",
                                                "/var/config/sms-users": "bob^|^\n"}),
    ("set sms-user alice pw2 Sender", "SUCCESS",
     {"/var/config/user-sms": "alice^|^pw2^|^Sender^|^\nbob^|^pw1^|^Sender^|^\n"}),
    ("set sms-user bob other Sender", "ERROR:User Already Exists", {"/var/config/sms-users": "bob^|^\nalice^|^\n"}),
    ("del sms-user bob", "SUCCESS", {"/var/config/user-sms": "alice^|^pw2^|^Sender^|^\n",
                                     "/var/config/sms-users": "alice^|^\n"}),
    ("get sms-user", "/var/config/user-sms", {}),
    # The load balancer's list.
    ("set lb-conf-set master enable", "success",
     {"/var/config/lb_conf": "master enable\n", "/var/tmp/lb_mod_conf": "master enable\n",
      RUN: has_line("set lb-conf-set master enable")}),
    ("get lb-conf master", "checked", {}),
    ("set lb-conf-set slave1 enable lbuser lbpass 198.18.0.2 81", "success",
     {"/var/config/lb_conf": "master enable\nslave1 enable lbuser lbpass 198.18.0.2 81\n",
      "/var/tmp/lb_mod_conf": "slave1 enable lbuser lbpass 198.18.0.2 81\n"}),
    ("set lb-conf-set slave2 disable u2 p2 198.18.0.3 81", "success", {}),
    ("set lb-conf-set slave1 disable lbuser lbpass 198.18.0.2 82", "success",
     {"/var/config/lb_conf": "master enable\nslave1 disable lbuser lbpass 198.18.0.2 82\n"
                             "slave2 disable u2 p2 198.18.0.3 81\n"}),
    ("set lb-conf-set slave9 enable u p 198.18.0.2 81", "error", {}),
    ("set lb-conf-set master disable", "success", {RUN: has_line("set lb-conf-set master disable")}),
    # The receive interface (each change also told to the forwarder).
    ("set recv-api status enable", "SUCCESS", {"/var/config/http_server_conf": {"status": "enable"}}),
    ("get recv-api status", "checked", {}),
    ("set recv-api hostname customer.example.org", "SUCCESS",
     {"/var/config/http_server_conf_1": {"hostname": "customer.example.org"}}),
    ("set recv-api port 8081", "SUCCESS", {"/var/config/http_server_conf_1": {"port": "8081"}}),
    ("get recv-api port", "8081", {}),
    ("set recv-api info default-page ]NULL[", "SUCCESS", {"/var/config/http_server_conf_1": {"default-page": ""}}),
    ("set recv-api info protocol 0", "SUCCESS", {"/var/config/http_server_conf": {"protocol": "0"}}),
    ("get recv-api info protocol", "TCP", {}),
    ("set recv-api info authentication enable fwuser fwsecret", "SUCCESS",
     {"/var/config/http_server_conf_1": {"authentication": "1", "username": "fwuser", "password": "fwsecret"},
      RUN: lacks("fwsecret")}),
    ("get recv-api info authentication", "checked", {}),
    ("get recv-api info authentication - username", "fwuser", {}),
    ("get recv-api info timeout", "30", {}),
    ("set recv-api info authentication disable", "SUCCESS",
     {"/var/config/http_server_conf_1": {"authentication": "0"}}),
    ("set modem reset now", "SUCCESS", {}),
]

FORWARDER_NOTICES = [
    b"set-sms 1 status enable^|^", b"set-sms 1 hostname customer.example.org^|^", b"set-sms 1 port 8081^|^",
    b"set-sms 1 default_page ]NULL[^|^", b"set-sms 1 protocol 0^|^", b"set-sms 1 authentication 1^|^",
    b"set-sms 1 username fwuser^|^", b"set-sms 1 password fwsecret^|^", b"set-sms 1 authentication 0^|^",
]


@pytest.fixture
def sms_board(rootfs_factory, appliance_factory):
    """An appliance whose driver and stores are stand-ins, so that the test
    holds their ports."""
    rootfs = rootfs_factory(programs={"modemd": IDLE, "inboxstore": IDLE, "outboxstore": IDLE})
    return appliance_factory(rootfs=rootfs)


def drain(ep, timeout=0.5):
    got = []
    while True:
        d = ep.recv(timeout)
        if d is None:
            return got
        got.append(d)


def test_sms_api_and_modem_settings(sms_board):
    a = sms_board
    modem1 = a.udp("127.0.0.1:40403")
    forwarder = a.unix("/var/run/UNIXSOCKETHTTP")
    ep = a.udp()
    for command, reply, files in SMS_ROWS:
        assert ask(ep, command) == reply, command
        check_files(a, files, command)
    # Each encoding status change made resets modem 1 (three were made, two refused).
    resets = [d for d, _ in drain(modem1)]
    assert resets == [b"cmd reset_modem"] * 3
    assert [d for d, _ in drain(forwarder)] == FORWARDER_NOTICES
    # The refused API port suppressed the status change after it; a port
    # change that goes through starts no restart, a status change does.
    assert ask(ep, "set api-config tcp-port status enable") == "SUCCESS"
    assert keys(a, API)["tcp-status"] == "enable"
    a.wait_for(lambda: tool_runs(a, "boa_restart"), what="web-server restart")
    assert tool_runs(a, "boa_restart") == [["80", "80"]]
    assert tool_runs(a, "reset-modem") == [[]]
    assert tool_runs(a, "auto_reregister") == [[]]
    # Passwords stay in files only their owner reads, never in the log.
    for path in ("/var/config/user-sms", "/var/config/http_server_conf_1", "/var/config/lb_conf",
                 "/var/tmp/lb_mod_conf"):
        assert mode(a, path) == 0o600, path
    for secret in ("pw1", "pw2", "lbpass", "fwsecret"):
        assert secret not in a.read(RUN)
        assert secret not in a.log("system.log")


def test_the_twenty_first_sms_user_is_refused(sms_board):
    a = sms_board
    ep = a.udp()
    for i in range(20):
        assert ask(ep, "set sms-user user%02d pw Sender" % i) == "SUCCESS"
    before = snapshot(a)
    assert ask(ep, "set sms-user user20 pw Sender") == "MAX_ALLOWED_USERS Reached\n"
    assert snapshot(a) == before
    assert len(a.read("/var/config/user-sms").splitlines()) == 20


def test_store_clean_up_requests(sms_board):
    a = sms_board
    outbox = a.unix("/var/run/SQL_HTML_CM")
    inbox = a.unix("/var/run/INBOXSQL_HTML_CM")
    ep = a.udp()
    assert ask(ep, "set clean outbox user admin") == "SUCCESS"
    assert outbox.recv(5) == (b"clear admin\0", "/var/run/SQL_CMTEMP")
    assert ask(ep, "set clean inbox modem 1") == "SUCCESS"
    assert inbox.recv(5) == (b"clear 1\0", "/var/run/INBOXSQL_CMTEMP")
    assert ask(ep, "set clean inbox modem") == "ERROR"
    assert not a.exists("/var/run/SQL_CMTEMP") and not a.exists("/var/run/INBOXSQL_CMTEMP")


# ---------------------------------------------------------------- network and access settings

NET_ROWS = [
    ("get interface LAN ipaddress", "198.18.0.1", {}),
    ("get interface LAN mask", "255.254.0.0", {}),
    ("set allowed-network 10.1.2.3 255.255.255.255", "SUCCESS",
     {"/var/config/allowed_networks": "198.18.0.0 255.254.0.0\n10.1.2.3 255.255.255.255\n"}),
    ("set allowed-network 10.1.0.0 255.255.0.0", "SUCCESS",
     {"/var/config/allowed_networks": "198.18.0.0 255.254.0.0\n10.1.0.0 255.255.0.0\n"}),
    ("set allowed-network 10.1.0.0 255.255.0.0", "ERROR:Network already exists", {}),
    ("set allowed-network 172.16.5.0 255.255.255.0", "SUCCESS", {}),
    ("set allowed-network 172.16.5.9 255.255.255.255", "ERROR:Network already exists", {}),
    ("edit allowed-network 10.1.0.0 255.255.0.0 10.2.0.0 255.255.0.0", "SUCCESS",
     {"/var/config/allowed_networks": "198.18.0.0 255.254.0.0\n10.2.0.0 255.255.0.0\n172.16.5.0 255.255.255.0\n",
      RUN: has_line("set allowed-network 10.2.0.0 255.255.0.0")}),
    ("del allowed-network 172.16.5.0 255.255.255.0", "SUCCESS",
     {"/var/config/allowed_networks": "198.18.0.0 255.254.0.0\n10.2.0.0 255.255.0.0\n",
      RUN: lacks("172.16.5.0")}),
    ("set host hostname gw-01", "SUCCESS", {"/var/config/hosts": "127.0.0.1\tgw-01\tgateway\n"}),
    ("get host hostname", "gw-01", {}),
    ("set dns server LAN 9.9.9.9 NULL", "SUCCESS",
     {"/var/config/resolv.conf": "nameserver 9.9.9.9\n",
      "/var/config/resolv.static": {"lanprimary": "9.9.9.9", "lansecondary": ""}}),
    ("get dns server LAN pri_dns", "9.9.9.9", {}),
    ("set dns server 8.8.8.8", "ERROR", {"/var/config/resolv.static": {"wan1primary": "8.8.8.8"},
                                          RUN: has_line("set dns server WAN1 8.8.8.8 NULL")}),
    ("set dns server 8.8.4.4", "ERROR", {"/var/config/resolv.static": {"wan1secondary": "8.8.4.4"},
                                          RUN: has_line("set dns server WAN1 8.8.8.8 8.8.4.4")}),
    ("set wins server 10.0.0.5", "SUCCESS", {"/var/config/wins": "10.0.0.5\n"}),
    ("set wins server 10.0.0.6", "SUCCESS", {}),
    ("set wins server 10.0.0.7", "ERROR:More than 2 wins server entries is not allowed",
     {"/var/config/wins": "10.0.0.5\n10.0.0.6\n"}),
    ("del wins server 10.0.0.9", "ERROR", {}),
    ("del wins server 10.0.0.5", "SUCCESS", {"/var/config/wins": "10.0.0.6\n", RUN: lacks("10.0.0.5")}),
    ("set ip alias eth0 10.9.0.1 255.255.255.0", "SUCCESS",
     {"/var/config/if-aliases": "eth0:0:10.9.0.1:255.255.255.0\n",
      "/var/run/if-aliases": "eth0:0:10.9.0.1:255.255.255.0\n"}),
    ("set ip alias eth0 10.9.1.1 255.255.255.0", "SUCCESS", {}),
    ("del ip alias eth0 10.9.0.1 255.255.255.0", "SUCCESS",
     {"/var/config/if-aliases": "eth0:0:10.9.1.1:255.255.255.0\n"}),
    ("set default_ip lan 192.168.100.1 255.255.255.0", "SUCCESS",
     {"/var/config/custom_def": {"default_ip": "192.168.100.1", "mask": "255.255.255.0"}}),
    ("get default_ip", "SUCCESS", {}),
    ("set interface-routes LAN 198.18.0.1 255.254.0.0", "SUCCESS", {}),
    ("set admin access-network 10.1.1.0/24", "SUCCESS", {"/var/config/admin_networks": "LAN\n10.1.1.0/24\n"}),
    ("del admin access-network 10.1.1.0/24", "SUCCESS", {"/var/config/admin_networks": "LAN\n"}),
    # Administrative ports and their conflicts.
    ("set telnet port 2001 1", "ERROR:Port already in use for admin access (HTTP/Telnet/Dialout)", {}),
    ("set telnet port 81 1", "ERROR:Port already in use by Send API", {}),
    ("set telnet port 2323", "ERROR: Insufficient no of arguments", {}),
    ("set telnet port 2323 1 x", "ERROR: Too many arguments", {}),
    ("set telnet-dialout port 1 2001", "SUCCESS", {}),
    ("set telnet-dialout port 1 2002", "SUCCESS",
     {"/var/config/inetd.conf": has_line("telnet-dialout,2002 stream tcp nowait root /bin/dialbridge dialbridge"),
      "/var/config/admin_access_ports": {"dialout-port0": "2002"}}),
    ("set telnet port 2323 1", "SUCCESS",
     {"/var/config/inetd.conf": has_line("telnet,2323 stream tcp nowait root /usr/sbin/telnetd telnetd"),
      "/var/config/admin_access_ports": {"telnet-port": "2323"}}),
    ("get telnet port 0", "2323", {}),
    ("get telnet-dialout port 0", "2002", {}),
    ("set http port 2323", "ERROR:Port already in use for admin access (HTTP/Telnet/Dialout)",
     {"/var/config/boa.conf": has_line("Port 80")}),
    ("set http port 80", "SUCCESS", {"/var/config/boa.conf": has_line("Port 80")}),
    ("set http port 8080", "SUCCESS",
     {"/var/config/boa.conf": has_line("Port 8080"), "/var/config/admin_access_ports": {"http-port": "8080"}}),
    ("get http port", "8080", {}),
    ("set http redirect 198.18.0.9 8080 index.html", "SUCCESS",
     {"/var/run/ip-redirect": {"ip-address": "198.18.0.9", "port": "8080", "page": "index.html"}}),
    ("set traceroute 198.18.0.9", "SUCCESS", {}),
    ("set ping gateway.example.org 1 56 5", "SUCCESS", {}),
]


NETWORKS = "/var/config/networks"
RUN_NETWORKS = "/var/run/networks"
ROUTES = "/var/config/routes"
FACTORY_NETWORKS = "LAN 198.18.0.0 255.254.0.0\nLANInterface 198.18.0.1 255.255.255.255\n"

# Named networks and the static routes to them; the routes file begins with
# "static LAN 198.18.0.254".
ROUTE_ROWS = [
    ("set network office 192.0.2.0 255.255.255.0", "SUCCESS",
     {NETWORKS: FACTORY_NETWORKS + "office 192.0.2.0 255.255.255.0\n",
      RUN_NETWORKS: FACTORY_NETWORKS + "office 192.0.2.0 255.255.255.0\n",
      RUN: has_line("set network office 192.0.2.0 255.255.255.0")}),
    ("set network printer 198.18.0.9 255.255.255.255", "SUCCESS", {}),
    # An existing name takes the new values in its place.
    ("set network office 192.0.3.0 255.255.255.0", "SUCCESS",
     {NETWORKS: FACTORY_NETWORKS + "office 192.0.3.0 255.255.255.0\nprinter 198.18.0.9 255.255.255.255\n",
      RUN_NETWORKS: FACTORY_NETWORKS + "office 192.0.3.0 255.255.255.0\nprinter 198.18.0.9 255.255.255.255\n",
      RUN: lambda t: [l for l in lines(t) if l.startswith("set network office")]
      == ["set network office 192.0.3.0 255.255.255.0"]}),
    ("set network lab 192.0.2.1 255.255.255.0", "ERROR: the address has bits outside the mask", {}),
    ("set network lab 192.0.2.0 255.0.255.0", "ERROR: a network is an address and a mask", {}),
    ("set network LAN 10.0.0.0 255.0.0.0", "ERROR: the interface networks and Any are kept by the appliance", {}),
    ("set network WAN1Interface 10.0.0.1 255.255.255.255",
     "ERROR: the interface networks and Any are kept by the appliance", {}),
    ("set network 9lives 10.0.0.0 255.0.0.0",
     "ERROR: a network name is a letter, then letters, digits, '-' and '_' (at most 31)", {}),
    ("set network lab 10.0.0.0", "ERROR", {}),
    ("set static-route office 198.18.0.254", "SUCCESS",
     {ROUTES: "static LAN 198.18.0.254\nstatic office 198.18.0.254\n",
      RUN: has_line("set static-route office 198.18.0.254")}),
    ("set static-route office 198.18.0.254", "ERROR:Route already exists", {}),
    ("set static-route nowhere 198.18.0.254", "ERROR:No such network", {}),
    ("set static-route office 198.18.0.300", "ERROR: the gateway is an address", {}),
    ("set static-route Any 198.18.0.254", "ERROR: a route goes to a named network", {}),
    ("set static-route printer 198.18.0.253", "SUCCESS",
     {ROUTES: "static LAN 198.18.0.254\nstatic office 198.18.0.254\nstatic printer 198.18.0.253\n"}),
    ("del network office", "ERROR:Network is used by a static route", {}),
    ("set network office 192.0.4.0 255.255.255.0", "ERROR:Network is used by a static route", {}),
    ("del static-route office 198.18.0.254", "SUCCESS",
     {ROUTES: "static LAN 198.18.0.254\nstatic printer 198.18.0.253\n", RUN: lacks("static-route office")}),
    ("del static-route office 198.18.0.254", "ERROR:No such route", {}),
    ("del network office", "SUCCESS",
     {NETWORKS: FACTORY_NETWORKS + "printer 198.18.0.9 255.255.255.255\n",
      RUN_NETWORKS: FACTORY_NETWORKS + "printer 198.18.0.9 255.255.255.255\n", RUN: lacks("set network office")}),
    ("del network office", "ERROR:No such network", {}),
]

def test_network_and_access_settings(appliance):
    a = appliance
    a.write("/var/config/routes", "static LAN 198.18.0.254\n")
    ep = a.udp()
    for command, reply, files in NET_ROWS:
        assert ask(ep, command) == reply, command
        check_files(a, files, command)
    runs = a.board_log()
    assert ["ifconfig", "eth0:0", "10.9.0.1", "netmask", "255.255.255.0", "up"] in runs
    assert ["ifconfig", "eth0:1", "10.9.1.1", "netmask", "255.255.255.0", "up"] in runs
    assert ["ifconfig", "eth0:0", "10.9.0.1", "netmask", "255.255.255.0", "down"] in runs
    assert ["route", "add", "-net", "198.18.0.0", "netmask", "255.254.0.0", "gw", "198.18.0.254"] in runs
    assert tool_runs(a, "inetd_conf") == [[]]
    assert tool_runs(a, "tools.sh") == [["traceroute", "198.18.0.9"], ["ping", "gateway.example.org", "1", "56", "5"]]
    assert a.read("/var/tmp/admin_access_err") == ""
    a.wait_for(lambda: tool_runs(a, "boa_restart"), what="web-server restart")
    assert tool_runs(a, "boa_restart") == [["80", "8080"]]
    # The restart tool clears confd's pending mark in api.conf once the
    # server is up again: wait for that before comparing snapshots below.
    a.wait_for(lambda: "boa-status" not in keys(a, "/var/config/api.conf"),
               what="the web-server restart's end")
    # Named networks and static routes; a refusal changes no file.
    assert a.read(NETWORKS) == FACTORY_NETWORKS
    a.write(RUN_NETWORKS, FACTORY_NETWORKS)
    for command, reply, files in ROUTE_ROWS:
        before = (snapshot(a), a.read(RUN_NETWORKS))
        assert ask(ep, command) == reply, command
        if reply != "SUCCESS":
            assert (snapshot(a), a.read(RUN_NETWORKS)) == before, command
        check_files(a, files, command)
    routes = [argv[1:] for argv in a.board_log() if argv and argv[0] == "route"]
    assert routes[-3:] == [["add", "-net", "192.0.3.0", "netmask", "255.255.255.0", "gw", "198.18.0.254"],
                           ["add", "-net", "198.18.0.9", "netmask", "255.255.255.255", "gw", "198.18.0.253"],
                           ["del", "-net", "192.0.3.0", "netmask", "255.255.255.0", "gw", "198.18.0.254"]]


def test_lan_address_change(appliance):
    a = appliance
    a.write("/var/config/routes", "static LAN 198.18.0.254\n")
    a.write("/var/run/networks", "LAN 198.18.0.0 255.254.0.0\nLANInterface 198.18.0.1 255.255.255.255\n"
                                 "WAN1 10.2.0.0 255.255.0.0\n")
    a.write("/var/run/.session_file", "4000 admin\n")
    ep = a.udp()
    # Only the host part changes: the sessions stay.
    assert ask(ep, "set interface LAN 198.18.0.2 255.254.0.0 NULL") == "SUCCESS"
    assert a.read("/var/run/.session_file") == "4000 admin\n"
    # The network of WAN1 is refused while WAN1 has a fixed address.
    before = snapshot(a)
    assert ask(ep, "set interface LAN 10.2.0.1 255.255.0.0 NULL") == \
        "ERROR:Network Already Present with same IP and Mask"
    assert snapshot(a) == before
    a.write("/var/config/dhcpcd_conf", "WAN1=enable\n")
    assert ask(ep, "set interface LAN 10.2.0.1 255.255.0.0 10.2.0.254") == "SUCCESS"
    assert a.read("/var/config/interface") == "eth0 10.2.0.1 255.255.0.0\n"
    assert a.read("/var/config/networks") == "LAN 10.2.0.0 255.255.0.0\nLANInterface 10.2.0.1 255.255.255.255\n"
    assert a.read("/var/config/allowed_networks") == "10.2.0.0 255.255.0.0\n"
    assert keys(a, "/var/config/net-ip-details.conf") == {"ip-address": "10.2.0.1", "subnet-mask": "255.255.0.0"}
    assert keys(a, "/var/config/def_gateway")["LAN"] == "10.2.0.254"
    assert a.read("/var/run/.session_file") == ""
    assert ask(ep, "get interface default_gw LAN") == "10.2.0.254"
    runs = a.board_log()
    for argv in (["route", "del", "-net", "198.18.0.0", "netmask", "255.254.0.0"],
                 ["ifconfig", "eth0", "10.2.0.1", "netmask", "255.255.0.0", "up"],
                 ["route", "add", "-net", "10.2.0.0", "netmask", "255.255.0.0", "gw", "198.18.0.254"],
                 ["route", "add", "default", "gw", "10.2.0.254"]):
        assert argv in runs, argv


# ---------------------------------------------------------------- administration, time, logging

SNTP = "/var/config/sntp_config"
ADMIN_ROWS = [
    ("get sntp status", "", {}),
    ("set sntp status enable", "SUCCESS", {"/var/config/process_status": "SNTP_CLIENT\n", SNTP: {"sntp-status": "enable"}}),
    ("get sntp status", "checked", {}),
    ("set sntp status d", "SUCCESS", {"/var/config/process_status": "", SNTP: {"sntp-status": "disable"}}),
    ("set sntp status enabled", "ERROR", {}),
    ("set sntp general pool.ntp.org 120 IST +5:30 enable +120", "SUCCESS",
     {SNTP: {"ntp-server-name": "pool.ntp.org", "polling-time": "120", "time-zone": "IST",
             "time-zone-offset": "+5:30", "daylight-saving": "enable", "offset": "+120"}}),
    ("get sntp general daylight-saving", "checked", {}),
    ("get sntp setting time-zone", "IST", {}),
    ("set sntp general ntp2.example.org 60 LONGZ 5:30 disable +121", "ERROR",
     {SNTP: {"ntp-server-name": "ntp2.example.org", "polling-time": "60", "time-zone": "IST",
             "time-zone-offset": "+5:30", "daylight-saving": "disable", "offset": "+120"}}),
    ("set sntp general ntp2.example.org 60 CET +24:00 disable ++1", "ERROR",
     {SNTP: {"time-zone": "CET", "time-zone-offset": "+5:30", "offset": "+120"}}),
    ("set sntp general ntp2.example.org 60 CET +5:60 disable -+1", "ERROR", {SNTP: {"time-zone-offset": "+5:30"}}),
    ("set sntp dst-rule last Mar Sun 2:00 last Oct Sun 3:00", "SUCCESS",
     {SNTP: {"start-ordinal": "last", "start-month": "Mar", "start-time": "2:00", "end-time": "3:00"}}),
    ("set sntp dst-rule last Mar Sun +2:00 last Oct Sun 3:00", "ERROR", {SNTP: {"start-time": "2:00"}}),
    ("get sntp dst-rule end-month", "Oct", {}),
    ("set sntp restart enable", "SUCCESS", {}),
    ("set implicit_save_period 0", "ERROR", {}),
    ("set implicit_save_period 12", "SUCCESS", {"/var/config/implicit_save": {"hours": "12", "elapsed": "1"}}),
    ("get implicit_save_period", "12", {}),
    ("set implicit-save status enable", "SUCCESS", {"/var/config/implicit_save": {"status": "enable"}}),
    ("get version", "2.10", {}),
    ("get debugversion", "", {}),
    ("set http timeout 900", "SUCCESS", {"/var/config/httptimeout": "900"}),
    ("set http tmp-timeout 300", "SUCCESS", {"/var/config/tmp_httptimeout": "300"}),
    ("set admin from-email gw@example.org", "SUCCESS", {"/var/config/admin_from_emailid": "gw@example.org\n"}),
    ("get admin from-email", "gw@example.org", {}),
    ("set admin password wrong n3w", "ERROR:Invalid Old Password", {}),
    ("set admin password NULL n3w", "SUCCESS", {"/var/config/password": "admin:n3w:\n"}),
    ("set admin password n3w n4w", "SUCCESS", {"/var/config/password": "admin:n4w:\n"}),
    ("set admin email a@example.org", "SUCCESS", {}),
    ("set admin email b@example.org", "SUCCESS", {}),
    ("set admin email c@example.org", "SUCCESS", {}),
    ("set admin email d@example.org", "ERROR: More than 3 email addresses is not allowed",
     {"/var/config/admin_emailid": "a@example.org\nb@example.org\nc@example.org\n"}),
    ("set admin smtp mail.example.org 587", "SUCCESS",
     {"/var/config/admin_email.conf": {"host": "mail.example.org", "port": "587"}}),
    ("get admin smtp port", "587", {}),
    ("set admin smtp-auth enable mailer m41l", "SUCCESS",
     {"/var/config/admin_email.conf": {"auth": "enable", "username": "mailer", "password": "m41l"}}),
    ("get admin smtp-auth status", "checked", {}),
    ("set admin notify Invalid_Web_Login", "SUCCESS", {"/var/config/email_notify": {"Invalid_Web_Login": "1"}}),
    ("del admin notify Invalid_Web_Login", "SUCCESS", {"/var/config/email_notify": {"Invalid_Web_Login": "0"}}),
    ("set admin logo enable", "SUCCESS", {"/var/config/adminlogo": {"logo": "enable"}}),
    ("get admin logo", "checked", {}),
    ("set syslog status enable", "SUCCESS", {"/var/config/rsyslog.conf": {"status": "enable"}}),
    ("get syslog status", "checked", {}),
    ("set syslog status disable", "SUCCESS", {}),
    ("get syslog status", " ", {}),
    ("set syslog hostip 198.18.0.9", "SUCCESS", {"/var/config/rsyslog.conf": {"hostip": "198.18.0.9"}}),
    ("get syslog hostip", "198.18.0.9", {}),
    ("set syslog hostip NULL", "ERROR", {"/var/config/rsyslog.conf": {"hostip": "198.18.0.9"}}),
    ("set log-source ipsec enable", "SUCCESS",
     {"/var/config/syslogd.conf": lambda t: t.splitlines()[:4] == ["ipsec enable", "pluto enable", "netbios enable",
                                                                   "pppdbk-pppd disable"]}),
    ("get log-source ipsec", "checked", {}),
    ("get log-source pptp", " ", {}),
    ("get log-source nosuch", "SUCCESS", {}),
    ("set log-source nosuch enable", "ERROR", {}),
    ("set log-source restart now", "SUCCESS", {}),
    ("set auto-reboot 24", "SUCCESS", {"/var/config/general_conf": {"reboot_timer": "24"}}),
    ("get auto-reboot", "24", {}),
    ("set dateformat format mm/dd/yyyy", "SUCCESS", {"/var/config/date_format": "mm/dd/yyyy"}),
    ("get dateformat format", "mm/dd/yyyy", {}),
    ("get upgrade-status", "1", {}),
    ("get user_id", "ERROR", {}),
]


def test_administration_time_and_logging_settings(appliance):
    a = appliance
    ep = a.udp()
    for command, reply, files in ADMIN_ROWS:
        assert ask(ep, command) == reply, command
        check_files(a, files, command)
    a.write("/var/run/user_id", "id=4000\n")
    assert ask(ep, "get user_id") == "4000"
    a.write("/var/run/init_address_book_upgrade", "")
    assert ask(ep, "get upgrade-status") == "0"
    now = ask(ep, "get sntp time")
    assert now.endswith(" CET %s\n" % now.split()[-1]) and len(now.split()) == 6
    assert tool_runs(a, "msntp_init") == [["restart"]]
    assert tool_runs(a, "syslog_init") == [["restart"]]
    a.wait_for(lambda: tool_runs(a, "auto_reboot"), what="automatic reboot tool")
    assert tool_runs(a, "auto_reboot") == [[]]
    assert a.run("pidof -x auto_reboot").returncode == 0
    assert ask(ep, "set auto-reboot NULL") == "SUCCESS"
    assert keys(a, "/var/config/general_conf")["reboot_timer"] == ""
    a.wait_for(lambda: a.run("pidof -x auto_reboot").returncode != 0, what="automatic reboot stopped")
    for path in ("/var/config/password", "/var/config/admin_email.conf"):
        assert mode(a, path) == 0o600, path
    for secret in ("n3w", "n4w", "m41l"):
        assert secret not in a.read(RUN)
        assert secret not in a.log("system.log")


def test_save_handshake_with_gatewayd(appliance):
    a = appliance
    ep = a.udp()
    assert ask(ep, "set system save now") == "SUCCESS"
    # gatewayd wrote the book out and removed the flag before the save ran.
    assert not a.exists("/var/run/save_flag_file")
    assert "save_flag==1" in a.read("/var/run/save_flg_file")
    assert tool_runs(a, "save") == [[]]
    with open(os.path.join(a.board, "config", "version")) as f:
        assert f.read() == a.read("/var/config/version")


def test_restore_defaults_keeps_the_default_encoding_and_reboots(appliance):
    a = appliance
    ep = a.udp()
    boots = a.state()["boots"]
    assert ask(ep, "set http timeout 900") == "SUCCESS"
    assert ask(ep, "set sms-settings ext-ascii asdefault enable") == "SUCCESS"
    assert ask(ep, "set system restore-defaults now") == "SUCCESS"
    a._wait_ready(boots)       # the reboot the command started
    a.wait_for(lambda: a.exists("/var/config/buildrun"), what="configuration")
    assert a.read("/var/config/buildrun").splitlines()[-2:] == [
        "set sms-settings ext-ascii status enable", "set sms-settings ext-ascii asdefault enable"]
    assert a.read("/var/config/httptimeout") == "600"
    assert keys(a, API)["extendedAscii-status"] == "enable"
    assert keys(a, MODEM1)["initstringx"] == "AT+CSMP=1,167,0,4"
