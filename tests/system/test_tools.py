"""The board's one-shot tools in an emulated appliance: the service watchdog
(which daemons it starts, and that it starts nothing twice), the route and
interface set-up (the exact command lines the board's route and ifconfig
tools record, for tables of settings, with bad values refused) and the
delayed web-server stop. The daemons the watchdog looks after are stand-ins
that note each start, so that a start can be counted."""

import os
import shutil

import pytest

from conftest import build_dir

# A daemon stand-in: notes its start (and whether the programs that must be
# gone by then still run) in /var/log/starts, then stays until killed.
STUB = r'''#!/usr/bin/python3
import os, sys, time
name = os.path.basename(sys.argv[0])
def running(comm):
    for pid in os.listdir("/proc"):
        try:
            if pid.isdigit() and open("/proc/%s/comm" % pid).read().strip() == comm:
                return True
        except OSError:
            pass
    return False
with open("/var/log/starts", "a") as f:
    f.write("%s %s\n" % (name, " ".join(c for c in ("pagegen", "formpost.cgi", "modemd") if running(c))))
while True:
    time.sleep(60)
'''
WATCHED = ("gatewayd", "inboxstore", "outboxstore", "forwarder", "spreader")
CHECKER = "/bin/watchdog-check"


def make_stub_board(rootfs_factory, appliance_factory, modemd=STUB):
    """An appliance whose SMS daemons are stand-ins and whose periodic
    watchdog does nothing; the real watchdog is CHECKER, run by the test."""
    stubs = {name: STUB for name in WATCHED + ("pagegen", "formpost.cgi")}
    stubs["modemd"] = modemd
    stubs["watchdog"] = "#!/bin/sh\nexit 0\n"
    rootfs = rootfs_factory(programs=stubs)
    shutil.copyfile(os.path.join(build_dir(), "tools", "watchdog"), rootfs + CHECKER)
    os.chmod(rootfs + CHECKER, 0o755)
    return appliance_factory(rootfs=rootfs)


@pytest.fixture
def stub_board(rootfs_factory, appliance_factory):
    return make_stub_board(rootfs_factory, appliance_factory)


def starts(a):
    """The starts noted so far: a list of (name, programs still running)."""
    return [(l.split()[0], l.split()[1:]) for l in a.log("starts").splitlines() if l.strip()]


def started_names(a):
    return [name for name, _ in starts(a)]


def new_board_lines(a, before):
    """The board tools' command lines since the first before ones, leaving
    out the super-server, which the boot keeps running."""
    return [l for l in a.board_log()[before:] if l[0] != "inetd"]


def run_checker(a):
    r = a.run(CHECKER)
    assert r.returncode == 0, r.stderr
    return r


def test_watchdog_starts_each_missing_daemon_once(stub_board):
    a = stub_board
    # The boot started the three stand-ins; the forwarder is not running
    # (forwarding is off) and the balancer's master role is disabled.
    a.wait_for(lambda: sorted(started_names(a)) == ["gatewayd", "inboxstore", "outboxstore"],
               what="the boot's daemons")
    board = len(a.board_log())
    run_checker(a)
    assert a.wait_for(lambda: started_names(a)[3:] == ["forwarder"], what="the forwarder's start")
    assert new_board_lines(a, board) == []          # no flash restore, no logger start

    # Everything runs: a second pass starts nothing.
    run_checker(a)
    run_checker(a)
    assert started_names(a)[3:] == ["forwarder"]
    assert new_board_lines(a, board) == []

    # Everything gone, the master role enabled, a page generator, a form post
    # and a driver still running: each missing program is started once, the
    # server after the three others were killed and the address book read
    # back from flash.
    a.write("/var/config/lb_conf", "master enable\n")
    for name in ("pagegen", "formpost.cgi", "modemd"):
        a.run("(/bin/%s >/dev/null 2>&1 &)" % name, check=True)
    a.wait_for(lambda: sorted(started_names(a)[4:]) == ["formpost.cgi", "modemd", "pagegen"], what="the helpers")
    a.run("killall -9 gatewayd inboxstore outboxstore forwarder; pkill -9 -f /sbin/syslogd", check=True)
    a.wait_for(lambda: a.run("ps | grep -v grep | grep -E '/bin/(gatewayd|inboxstore|outboxstore|forwarder)"
                             "|/sbin/syslogd'").returncode == 1, what="the daemons to end")
    board = len(a.board_log())
    run_checker(a)
    expected = ["gatewayd", "forwarder", "outboxstore", "inboxstore", "spreader"]
    got = a.wait_for(lambda: starts(a)[7:] if len(starts(a)) >= 12 else None, what="five starts")
    assert sorted(name for name, _ in got) == sorted(expected)
    assert dict(got)["gatewayd"] == []               # nothing of pagegen, formpost.cgi, modemd left
    lines = new_board_lines(a, board)
    assert ["syslogd", "-n"] in lines
    assert ["flash", "-r", "-c", "-f", "/var/AddressBook.tar", "-d", "/dev/mtd7"] in lines

    # And once more: all run again, nothing is started.
    board = len(a.board_log())
    run_checker(a)
    run_checker(a)
    assert len(starts(a)) == 12
    assert new_board_lines(a, board) == []


# Driver stand-ins for the watchdog's restart of gatewayd: one that, told to
# end, first finishes what it is doing (a dialogue with the modem) and notes
# that it ended so; one that does not answer SIGTERM at all.
DRIVER_FINISHING = r'''#!/usr/bin/python3
import signal, sys, time
def finish(signum, frame):
    time.sleep(0.2)
    with open("/var/log/driver-ends", "a") as f:
        f.write("finished\n")
    sys.exit(0)
signal.signal(signal.SIGTERM, finish)
open("/var/log/driver-ready", "w").close()
while True:
    time.sleep(60)
'''
DRIVER_DEAF = r'''#!/usr/bin/python3
import signal, time
signal.signal(signal.SIGTERM, signal.SIG_IGN)
open("/var/log/driver-ready", "w").close()
while True:
    time.sleep(60)
'''


@pytest.mark.parametrize("driver, ends", [(DRIVER_FINISHING, "finished\n"), (DRIVER_DEAF, "")],
                         ids=["finishes", "deaf"])
def test_watchdog_lets_a_left_driver_finish_before_gatewayd_starts(rootfs_factory, appliance_factory, driver, ends):
    """The driver of a gatewayd that died may be in a dialogue or hold bytes
    read from the line: the watchdog asks it to end and waits for it before
    it starts gatewayd (a SIGKILL would lose them); one that does not end is
    killed all the same. Either way gatewayd starts with no driver left."""
    a = make_stub_board(rootfs_factory, appliance_factory, modemd=driver)
    a.wait_for(lambda: len(starts(a)) == 3, what="the boot's daemons")
    a.run("(/bin/modemd >/dev/null 2>&1 &)", check=True)
    a.wait_for(lambda: a.exists("/var/log/driver-ready"), what="the driver")
    a.run("killall -9 gatewayd", check=True)
    a.wait_for(lambda: a.run("pidof gatewayd").returncode == 1, what="gatewayd to end")
    run_checker(a)
    got = a.wait_for(lambda: [s for s in starts(a)[3:] if s[0] == "gatewayd"], what="gatewayd's start")
    assert got == [("gatewayd", [])]
    assert a.log("driver-ends") == ends


@pytest.mark.parametrize("lb_conf, rsyslog, spreader, logger", [
    ("master disable\n", "status=disable\nhostip=\n", False, ["syslogd", "-n"]),
    (None, "status=enable\nhostip=10.9.8.7\n", False, ["syslogd", "-R", "10.9.8.7:514"]),
    ("master enable\n", "status=enable\nhostip=$(touch /tmp/pwned)\n", True,
     ["syslogd", "-R", "$(touch /tmp/pwned):514"]),
])
def test_watchdog_logger_and_balancer_settings(stub_board, lb_conf, rsyslog, spreader, logger):
    a = stub_board
    a.wait_for(lambda: len(starts(a)) == 3, what="the boot's daemons")
    if lb_conf is None:
        a.run("rm -f /var/config/lb_conf", check=True)
    else:
        a.write("/var/config/lb_conf", lb_conf)
    a.write("/var/run/configfiles/rsyslog.conf", rsyslog)
    a.run("pkill -9 -f /sbin/syslogd", check=True)
    a.wait_for(lambda: a.run("ps | grep -v grep | grep /sbin/syslogd").returncode == 1, what="the logger to end")
    board = len(a.board_log())
    r = run_checker(a)
    a.wait_for(lambda: "forwarder" in started_names(a), what="the forwarder's start")
    assert a.wait_for(lambda: logger in new_board_lines(a, board), what="the logger's start")
    assert [l for l in new_board_lines(a, board) if l[0] == "syslogd"] == [logger]
    assert ("/var/config/lb_conf is not found\n" in r.stderr) == (lb_conf is None)
    if spreader:
        a.wait_for(lambda: "spreader" in started_names(a), what="the balancer's start")
    run_checker(a)
    assert started_names(a).count("spreader") == (1 if spreader else 0)
    assert not a.exists("/tmp/pwned")


# ---------------------------------------------------------------- routes and interfaces

LONG = "static LAN " + "1" * 10000 + "\n"

# (routes, networks in /var/run, def_gateway, route command lines expected)
ROUTE_CASES = [
    ("static LAN 10.0.0.1\n", "LAN 192.168.2.0 255.255.255.0\n", "WAN1=\nWAN2=\n",
     [["add", "-net", "192.168.2.0", "netmask", "255.255.255.0", "gw", "10.0.0.1"],
      ["add", "default", "gw"], ["add", "default", "gw"]]),
    ("dynamic LAN 10.0.0.1\n#static LAN 10.0.0.2\nstatic LAN\n", "LAN 192.168.2.0 255.255.255.0\n",
     "WAN1=10.1.1.1\nWAN2=10.2.2.2\n",
     [["add", "default", "gw", "10.1.1.1"], ["add", "default", "gw", "10.2.2.2"]]),
    # Several routes, looked up by name (first match), one through each kind of bad value.
    ("static OFFICE 10.0.0.1\nstatic LAB 10.0.0.2\nstatic NOWHERE 10.0.0.3\n"
     "static LAN 10.0.0.1;reboot\nstatic BADMASK 10.0.0.4\nstatic HOSTBITS 10.0.0.5\n"
     "static $(touch${IFS}/tmp/pwned) 10.0.0.6\nstatic LAN 10.0.0.255\n" + LONG + "static LAN 10.0.0.7\n",
     "# names\nLAN 192.168.2.0 255.255.255.0\nOFFICE 172.16.0.0 255.240.0.0\nLAB 10.20.0.0 255.255.0.0\n"
     "OFFICE 1.1.1.0 255.255.255.0\nBADMASK 10.30.0.0 255.0.255.0\nHOSTBITS 10.40.0.1 255.255.0.0\n",
     "WAN1=10.1.1.1;reboot\nWAN2=\n",
     [["add", "-net", "172.16.0.0", "netmask", "255.240.0.0", "gw", "10.0.0.1"],
      ["add", "-net", "10.20.0.0", "netmask", "255.255.0.0", "gw", "10.0.0.2"],
      ["add", "-net", "192.168.2.0", "netmask", "255.255.255.0", "gw", "10.0.0.7"],
      ["add", "default", "gw"]]),
]


@pytest.fixture
def plain_board(appliance_factory):
    """An appliance whose boot runs the service watchdog every scaled minute."""
    return appliance_factory(watchdog=True)


def tool_lines(a, before, tools=("route", "ifconfig")):
    return [l for l in a.board_log()[before:] if l[0] in tools]


def test_boot_sets_up_the_network_and_runs_the_watchdog(plain_board):
    a = plain_board
    # The factory LAN, its (empty) gateway and the two empty WAN gateways.
    assert tool_lines(a, 0) == [["ifconfig", "eth0", "198.18.0.1", "netmask", "255.254.0.0", "up"],
                                ["route", "add", "default", "gw"],
                                ["route", "add", "default", "gw"], ["route", "add", "default", "gw"]]
    assert a.read("/var/run/networks") == a.read("/var/config/networks")
    # The periodic watchdog brings back a store that ended.
    [old] = a.daemon_pids("inboxstore")
    a.run("kill -9 %d" % old, check=True)
    new = a.wait_for(lambda: [p for p in a.daemon_pids("inboxstore") if p != old], timeout=20,
                     what="a new inbox store")
    assert len(new) == 1


@pytest.mark.parametrize("routes, networks, gateways, expected", ROUTE_CASES)
def test_routesetup_command_lines(plain_board, routes, networks, gateways, expected):
    a = plain_board
    a.write("/var/config/routes", routes)
    a.write("/var/run/networks", networks)
    a.write("/var/config/def_gateway", gateways)
    before = len(a.board_log())
    r = a.run("/bin/routesetup")
    assert r.returncode == 0
    assert tool_lines(a, before) == [["route"] + e for e in expected]
    assert not a.exists("/tmp/pwned")
    # The networks of the run-time copy, else the stored ones.
    a.run("rm /var/run/networks", check=True)
    a.write("/var/config/networks", networks)
    before = len(a.board_log())
    assert a.run("/bin/routesetup").returncode == 0
    assert tool_lines(a, before) == [["route"] + e for e in expected]


def test_routesetup_reports_refused_routes(plain_board):
    a = plain_board
    a.write("/var/config/routes", ROUTE_CASES[2][0])
    a.write("/var/run/networks", ROUTE_CASES[2][1])
    a.write("/var/config/def_gateway", ROUTE_CASES[2][2])
    err = a.run("/bin/routesetup").stderr
    assert "network NOWHERE is not in /var/run/networks" in err
    assert "through 10.0.0.1;reboot refused: the gateway is not a host address" in err
    assert "(10.30.0.0 255.0.255.0) through 10.0.0.4 refused: not a network mask" in err
    assert "(10.40.0.1 255.255.0.0) through 10.0.0.5 refused: the network has bits outside its mask" in err
    assert "default gateway WAN1 10.1.1.1;reboot refused" in err
    assert "longer than 255 characters, skipped" in err
    # Without a routes file only the default routes are added.
    a.run("rm /var/config/routes", check=True)
    before = len(a.board_log())
    assert a.run("/bin/routesetup").returncode == 0
    assert tool_lines(a, before) == [["route", "add", "default", "gw"]]


# (interface file, LAN gateway, command lines expected, debug log expected after its first line)
IFSETUP_CASES = [
    ("eth1 10.1.1.2 255.255.255.0\n", "10.0.0.9",
     [], [" fgets = eth1 10.1.1.2 255.255.255.0\n \n", "interface = eth1, mask = 255.255.255.0\n"]),
    ("# LAN twice\neth0 10.0.0.2 255.255.255.0\neth0 10.0.0.3 255.255.0.0\n", "10.0.0.9",
     [["ifconfig", "eth0", "10.0.0.2", "netmask", "255.255.255.0", "up"], ["route", "add", "default", "gw", "10.0.0.9"],
      ["ifconfig", "eth0", "10.0.0.3", "netmask", "255.255.0.0", "up"], ["route", "add", "default", "gw", "10.0.0.9"]],
     [" fgets = # LAN twice\n \n",
      " fgets = eth0 10.0.0.2 255.255.255.0\n \n", "interface = eth0, mask = 255.255.255.0\n",
      "buf = /bin/ifconfig eth0 10.0.0.2 netmask 255.255.255.0 up 1>/dev/null 2>/dev/null\n",
      " fgets = eth0 10.0.0.3 255.255.0.0\n \n", "interface = eth0, mask = 255.255.0.0\n",
      "buf = /bin/ifconfig eth0 10.0.0.3 netmask 255.255.0.0 up 1>/dev/null 2>/dev/null\n"]),
    ("eth0 10.0.0.2;reboot 255.255.255.0\neth0 10.0.0.4 255.0.255.0\neth0 10.0.0.5\neth0 10.0.0.6 255.255.255.0\n",
     "",
     [["ifconfig", "eth0", "10.0.0.6", "netmask", "255.255.255.0", "up"], ["route", "add", "default", "gw"]],
     [" fgets = eth0 10.0.0.2;reboot 255.255.255.0\n \n", "interface = eth0, mask = 255.255.255.0\n",
      "interface = eth0: 10.0.0.2;reboot 255.255.255.0 refused: not a host address\n",
      " fgets = eth0 10.0.0.4 255.0.255.0\n \n", "interface = eth0, mask = 255.0.255.0\n",
      "interface = eth0: 10.0.0.4 255.0.255.0 refused: not a network mask\n",
      " fgets = eth0 10.0.0.5\n \n",
      " fgets = eth0 10.0.0.6 255.255.255.0\n \n", "interface = eth0, mask = 255.255.255.0\n",
      "buf = /bin/ifconfig eth0 10.0.0.6 netmask 255.255.255.0 up 1>/dev/null 2>/dev/null\n"]),
    ("eth0 10.0.0.2 255.255.255.0\n", "$(reboot)",
     [["ifconfig", "eth0", "10.0.0.2", "netmask", "255.255.255.0", "up"]],
     [" fgets = eth0 10.0.0.2 255.255.255.0\n \n", "interface = eth0, mask = 255.255.255.0\n",
      "buf = /bin/ifconfig eth0 10.0.0.2 netmask 255.255.255.0 up 1>/dev/null 2>/dev/null\n",
      "LAN gateway = $(reboot) refused: the gateway is not a host address\n"]),
    (None, "10.0.0.9", [], [" fopen failed \n"]),
]


@pytest.mark.parametrize("interfaces, gateway, expected, debug", IFSETUP_CASES)
def test_ifsetup_command_lines_and_trace(plain_board, interfaces, gateway, expected, debug):
    a = plain_board
    if interfaces is None:
        a.run("rm /var/config/interface", check=True)
    else:
        a.write("/var/config/interface", interfaces)
    a.write("/var/config/def_gateway", "LAN=%s\nWAN1=\n" % gateway)
    a.run("rm -f /var/run/debug.log", check=True)
    before = len(a.board_log())
    assert a.run("/bin/ifsetup").returncode == 0
    assert tool_lines(a, before) == expected
    assert a.read("/var/run/debug.log") == "".join(
        ["Before set_interface_address\n"] + debug + ["After set_interface_address\n"])


def test_ifsetup_skips_an_overlong_line(plain_board):
    a = plain_board
    a.write("/var/config/interface", "eth0 10.0.0.2 255.255.255.0" + " 10.9.9.9" * 1300 + "\n"
            "eth0 10.0.0.3 255.255.255.0\n")
    a.write("/var/config/def_gateway", "LAN=10.0.0.1\n")
    before = len(a.board_log())
    assert a.run("/bin/ifsetup").returncode == 0
    assert tool_lines(a, before) == [["ifconfig", "eth0", "10.0.0.3", "netmask", "255.255.255.0", "up"],
                                     ["route", "add", "default", "gw", "10.0.0.1"]]
    assert "line longer than 255 characters skipped\n" in a.read("/var/run/debug.log")


# ---------------------------------------------------------------- webstop

def test_webstop_stops_the_web_server_only_with_two_arguments(stub_board):
    a = stub_board
    a.run("cp /bin/pagegen /var/tmp/boa && (/var/tmp/boa >/dev/null 2>&1 &)", check=True)
    a.wait_for(lambda: "boa" in started_names(a), what="the web server stand-in")
    for args in ("", "one", "one two three"):
        assert a.run("/bin/webstop " + args).returncode == 1
        assert a.run("pgrep -x boa").returncode == 0
    assert a.run("/bin/webstop one two").returncode == 1
    a.wait_for(lambda: a.run("pgrep -x boa").returncode == 1, what="the web server to end")
