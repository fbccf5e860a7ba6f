"""The configuration daemon in a booted appliance: started at boot, its
replies on UDP 32000, the running configuration and its replay, bad input,
gwctl config, and the command reference generated from the command file."""

import os
import subprocess

import pytest

from confd_util import ask, confd_tool_runs, snapshot, tool_runs

TOP = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def test_command_reference_is_generated_from_the_command_file():
    r = subprocess.run(["/usr/bin/python3", os.path.join(TOP, "scripts", "configuration_doc.py"), "--check"],
                       capture_output=True, text=True)
    assert r.returncode == 0, r.stderr
    with open(os.path.join(TOP, "etc", "cmsemantics.conf")) as f:
        entries = [l for l in f if not l.startswith("#")]
    assert len(entries) == 83  # with the named networks and static routes
    # The labels name the handler-table entries in order.
    with open(os.path.join(TOP, "confd", "confd.cpp")) as f:
        table = f.read().split("confd_handlers[CONFD_HANDLER_COUNT] = {", 1)[1].split("};", 1)[0]
    names = [part.split('"')[1] for part in table.split("{")[1:]]
    assert [e.split(",")[1].strip() for e in entries] == names


def test_started_at_boot_and_answers_with_1024_byte_replies(appliance):
    a = appliance
    a.wait_log("system.log", "confd")
    ep = a.udp()
    assert ep.send(("127.0.0.1", 32000), b"get version") is None
    data, sender = ep.recv(10)
    assert sender == ("127.0.0.1", 32000)
    assert data == b"2.10".ljust(1024, b"\0")
    # A pagegen-style query: 1024 bytes, zero padded; a newline ends the text.
    assert ep.send(("127.0.0.1", 32000), b"get http timeout\nset http timeout 1".ljust(1024, b"\0")) is None
    assert ep.recv(10)[0] == b"600".ljust(1024, b"\0")
    # A datagram of 1024 bytes without a terminator is its first 1023; a
    # longer one is no command of this port.
    full = b"set http timeout 9" + b"9" * (1024 - 18)
    assert ep.send(("127.0.0.1", 32000), full) is None
    assert ep.recv(10)[0].split(b"\0")[0] == b"ERROR: the time-out is a number of seconds"
    assert ep.send(("127.0.0.1", 32000), full + b"9") is None
    assert ep.recv(10)[0].split(b"\0")[0] == b"ERROR: the command is longer than 1023 bytes"
    # No path: ERROR, nothing recorded.
    assert ask(ep, "set nothing here") == "ERROR"
    assert a.read("/var/config/buildrun") == ""


def test_gwctl_config_sends_a_command_and_shows_the_running_configuration(appliance):
    a = appliance
    r = a.run("/emulator/gwctl config set sntp general pool.ntp.org 60 CET +01:00 enable +60")
    assert (r.returncode, r.stdout) == (0, "SUCCESS\n")
    r = a.run("/emulator/gwctl config get sntp general time-zone-offset")
    assert r.stdout == "+01:00\n"
    r = a.run("/emulator/gwctl config set sntp general pool.ntp.org 60 CENTRAL +01:00 enable +60")
    assert (r.returncode, r.stdout) == (1, "ERROR\n")
    r = a.run("/emulator/gwctl config --running")
    assert r.stdout == "set sntp general pool.ntp.org 60 CET +01:00 enable +60\n"


def test_recording_keeps_one_line_per_key_and_del_removes_it(appliance):
    a = appliance
    ep = a.udp()
    assert ask(ep, "set admin email ops@example.org") == "SUCCESS"
    assert ask(ep, "set admin email noc@example.org") == "SUCCESS"
    assert ask(ep, "set http timeout 900") == "SUCCESS"
    assert ask(ep, "set http timeout 1200") == "SUCCESS"
    assert ask(ep, "get http timeout") == "1200"
    assert ask(ep, "del admin email ops@example.org") == "SUCCESS"
    assert a.read("/var/config/buildrun") == "set admin email noc@example.org\nset http timeout 1200\n"
    assert a.read("/var/config/admin_emailid") == "noc@example.org\n"


# Commands that change many settings files; replayed into a fresh appliance
# they must leave the same bytes.
CHANGES = [
    "set sntp status enable",
    "set sntp general pool.ntp.org 120 CET +01:00 enable +60",
    "set sntp dst-rule last Mar Sun 2:00 last Oct Sun 3:00",
    "set modem init-strings 1 ATZ ATE0 AT+CMEE=1 NULL AT",
    "set modem sim_number 1 +4917012345678",
    "set allowed-network 10.20.0.0 255.255.0.0",
    "set implicit_save_period 12",
    "set implicit-save status enable",
    "set interface LAN 10.1.1.1 255.255.255.0 10.1.1.254",
    "set host hostname gw-replay",
    "set dns server LAN 9.9.9.9 1.1.1.1",
    "set wins server 10.1.1.5",
    "set ip alias eth0 10.9.0.1 255.255.255.0",
    "set default_ip lan 192.168.100.1 255.255.255.0",
    "set telnet-dialout port 1 2002",
    "set telnet port 2323 1",
    "set serial flow-control0 rts-cts",
    "set telnet-dialout auth 1 enable",
    "set http timeout 900",
    "set http tmp-timeout 300",
    "set admin from-email gw@example.org",
    "set admin access-network 10.1.1.0/24",
    "set admin email ops@example.org",
    "set admin smtp mail.example.org 587",
    "set admin notify Invalid_Web_Login",
    "set admin logo enable",
    "set syslog status enable",
    "set syslog hostip 10.1.1.9",
    "set log-source ipsec enable",
    "set recv-api hostname customer.example.org",
    "set recv-api port 8081",
    "set recv-api info default-page inbox.cgi",
    "set recv-api info protocol 0",
    "set api-config tcp-port port 2041",
    "set lb-conf-set master disable",
    "set spanned-sms 3",
    "set signal_strength_cmd 1 AT+CSQ",
    "set sms-settings unicode status enable",
    "set sms-settings unicode asdefault enable",
    "set dateformat format mm/dd/yyyy",
    "set reregister_timeout 0",
    "set mung_incoming_sms_plus 32",
    "set mung_outgoing_sms_plus 0x20",
    "del admin email ops@example.org",
    "set admin email noc@example.org",
]
# The administrator's password is each board's own; it is not replayed.
NOT_REPLAYED = {"password"}


def test_running_configuration_replayed_into_a_fresh_appliance_gives_the_same_files(appliance_factory):
    a = appliance_factory(name="changed")
    ep = a.udp()
    for command in CHANGES:
        assert ask(ep, command) in ("SUCCESS", "success"), command
    running = a.read("/var/config/buildrun")
    assert "password" not in running
    b = appliance_factory(name="fresh")
    epb = b.udp()
    for line in running.splitlines():
        assert ask(epb, line + "\n") in ("SUCCESS", "success"), line
    want, got = snapshot(a), snapshot(b)
    for name in NOT_REPLAYED:
        want.pop(name, None)
        got.pop(name, None)
    assert sorted(got) == sorted(want)
    differing = [name for name in want if want[name] != got[name]]
    assert differing == []


BAD = [
    ("set http timeout " + "9" * 2000, "ERROR: the command is longer than 1023 bytes"),
    (" ".join(["set"] + ["w"] * 199), "ERROR: too many words (at most 16)"),
    ("set  http timeout 5", "ERROR: empty word (words are separated by one blank)"),
    ("", "ERROR: empty command"),
    ("set http timeout 5\tx", "ERROR: only printable ASCII characters are accepted"),
    ("set admin email b\xe9b@example.org", "ERROR: only printable ASCII characters are accepted"),
    ("set ping 1.2.3.4;reboot 1 56 5", "ERROR: ping needs an address or a host name"),
    ("set traceroute $(reboot)", "ERROR: traceroute needs an address or a host name"),
    ("set ping `reboot` 1 56 5", "ERROR: ping needs an address or a host name"),
    ("set sms-user a^|^b pw Sender", "ERROR: the separators ^|^ ]|[ )|( are not accepted in a value"),
    ("set serial flow=0 rts-cts", "ERROR"),
    ("set admin notify a=b", "ERROR: an event name is letters, digits, '-', '_' and '.'"),
    ("set interface LAN 10.0.0.1 255.0.255.0 NULL", "ERROR: not a network mask"),
    ("set interface LAN 10.0.0.255;reboot 255.0.0.0 NULL", "ERROR: not a host address"),
    ("set host hostname a;reboot", "ERROR: a host name is letters, digits, '-' and '.' (at most 63)"),
    ("set telnet port 99999 1", "ERROR: the port must be a number from 1 to 65535"),
    ("set http port 80x", "ERROR: the port must be a number from 1 to 65535"),
    ("set unknown path entirely", "ERROR"),
    ("get", "ERROR"),
    ("set admin password NULL pa:ss", "ERROR: a password cannot hold ':'"),
]


def test_bad_input_is_refused_clearly_and_changes_nothing(appliance):
    a = appliance
    ep = a.udp()
    before, runs_before = snapshot(a), len(a.board_log())
    for command, reply in BAD:
        data = command.encode("latin-1")
        assert ep.send(("127.0.0.1", 32000), data) is None
        got = ep.recv(10)
        assert got is not None, command[:40]
        assert got[0].split(b"\0", 1)[0].decode("latin-1") == reply, command[:40]
    assert snapshot(a) == before
    assert confd_tool_runs(a, runs_before) == []
    # Still serving, and a valid ping reaches the tool as its own arguments.
    assert ask(ep, "set ping 198.18.0.7 3 56 5") == "SUCCESS"
    assert tool_runs(a, "tools.sh") == [["ping", "198.18.0.7", "3", "56", "5"]]
