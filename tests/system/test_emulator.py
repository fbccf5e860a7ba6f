"""The appliance emulator itself: isolation of the sandbox, the board tools,
the platform logger, reboot and persistence, the launcher's refusals."""

import ctypes
import json
import os
import re
import select
import shutil
import socket
import subprocess
import tarfile
import tempfile
import time
import io
import urllib.request

import pytest

from conftest import LAUNCHER, PYTHON, EMULATOR, free_port, processes_mentioning, alive

# A stand-in for the SMS server: binds the command port and answers every
# datagram with the appliance's host name and the datagram.
ECHO_20205 = """#!/usr/bin/python3
import socket
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("127.0.0.1", 20205))
name = socket.gethostname().encode()
while True:
    data, peer = s.recvfrom(4096)
    s.sendto(name + b":" + data, peer)
"""

STAMP = r"[A-Z][a-z]{2} [ \d]\d \d\d:\d\d:\d\d "


@pytest.fixture
def bare_rootfs(rootfs_factory):
    """The board without the appliance programs: only what a test adds runs."""
    return lambda programs=None: rootfs_factory(programs, bare=True)


@pytest.fixture
def appliance(appliance_factory, bare_rootfs):
    """An appliance booted from the bare board (overrides the shared one)."""
    return appliance_factory(rootfs=bare_rootfs())


def one_line(text):
    lines = [l for l in text.splitlines() if l.strip()]
    return len(lines) == 1


# ---------------------------------------------------------------- isolation

def test_two_appliances_bind_the_same_udp_port(appliance_factory, bare_rootfs):
    rootfs = bare_rootfs({"gatewayd": ECHO_20205})
    a = appliance_factory("alpha", rootfs=rootfs)
    b = appliance_factory("beta", rootfs=rootfs)
    for app in (a, b):
        ep = app.udp()
        reply = app.wait_for(lambda: ep.request(("127.0.0.1", 20205), b"ping", 1.0),
                             what="reply from port 20205")
        assert reply == app.name.encode() + b":ping"
        assert "/bin/gatewayd" in app.run("ps").stdout


def test_killall_inside_kills_nothing_outside(appliance, tmp_path):
    name = "gwvictim%d" % os.getpid()
    host_copy = tmp_path / name
    shutil.copyfile("/usr/bin/sleep", host_copy)
    os.chmod(host_copy, 0o755)
    outside = subprocess.Popen([str(host_copy), "300"])
    try:
        inside_copy = os.path.join(appliance.board, name)
        shutil.copyfile("/usr/bin/sleep", inside_copy)
        os.chmod(inside_copy, 0o755)
        appliance.run("/board/%s 300 >/dev/null 2>&1 &" % name, check=True)
        appliance.wait_for(lambda: name in appliance.run("ps").stdout, what="inside sleeper")
        r = appliance.run("killall -9 %s" % name)
        assert r.returncode == 0
        appliance.wait_for(lambda: name not in appliance.run("ps").stdout,
                           what="inside sleeper gone")
        time.sleep(0.2)
        assert outside.poll() is None, "killall inside the appliance killed a host process"
    finally:
        outside.kill()
        outside.wait()


def test_sysv_shared_memory_key_99_is_private(appliance):
    libc = ctypes.CDLL(None, use_errno=True)
    IPC_CREAT, IPC_EXCL, IPC_RMID = 0o1000, 0o2000, 0
    host_id = libc.shmget(99, 64, IPC_CREAT | IPC_EXCL | 0o600)
    created_here = host_id >= 0
    try:
        probe = ("import ctypes, sys; libc = ctypes.CDLL(None, use_errno=True); "
                 "print(libc.shmget(99, 0, 0), ctypes.get_errno()); "
                 "print(libc.shmget(99, 64, 0o1600))")
        r = appliance.run([PYTHON, "-c", probe], check=True)
        first, second = r.stdout.splitlines()
        assert first.split()[0] == "-1" and int(first.split()[1]) == 2   # ENOENT
        assert int(second) >= 0
        if created_here:
            # The segment made inside did not appear on the host.
            assert libc.shmget(99, 0, 0) == host_id
    finally:
        if created_here:
            libc.shmctl(host_id, IPC_RMID, None)


def test_shell_redirects_both_outputs_with_ampersand(appliance):
    # The watchdog's check "ps | grep ... &>/dev/null" needs the pipeline's
    # own status, which a shell that reads "&>" as "&" and ">" would lose.
    assert appliance.run(["/bin/sh", "-c", "ls /nonexistent &>/dev/null"]).returncode != 0
    r = appliance.run(["/bin/sh", "-c", "echo out; echo err >&2"], check=True)
    assert (r.stdout, r.stderr) == ("out\n", "err\n")
    r = appliance.run(["/bin/sh", "-c", "(echo hidden &>/dev/null); echo shown"], check=True)
    assert r.stdout == "shown\n" and r.stderr == ""


def test_network_is_private_loopback_only(appliance):
    r = appliance.run("ip -o link show", check=True)
    names = [line.split(":")[1].strip() for line in r.stdout.splitlines()]
    assert names == ["lo"]
    assert "127.0.0.1/8" in appliance.run("ip -o addr show lo", check=True).stdout


# ---------------------------------------------------------------- board tools

BOARD_TOOL_CASES = [
    # command line as the programs run it, argv expected in board.log
    ("/bin/route add -net 198.18.4.0 netmask 255.255.255.0 gw 198.18.0.9 1>/dev/null 2>/dev/null",
     ["route", "add", "-net", "198.18.4.0", "netmask", "255.255.255.0", "gw", "198.18.0.9"]),
    ("(/bin/ifconfig eth0 198.18.0.1 netmask 255.254.0.0 up 1>/dev/null 2>/dev/null)",
     ["ifconfig", "eth0", "198.18.0.1", "netmask", "255.254.0.0", "up"]),
    ("/bin/msntp &", ["msntp"]),
    ("api_stats_cleanup 2 &", ["api_stats_cleanup", "2"]),
    ("/sbin/msntp_init restart 1>/dev/null 2>/dev/null", ["msntp_init", "restart"]),
    ("/sbin/inetd_conf 1>/dev/null 2>/dev/null", ["inetd_conf"]),
    ("/sbin/tools.sh 198.18.0.2 4 64 1 0", ["tools.sh", "198.18.0.2", "4", "64", "1", "0"]),
]


@pytest.mark.parametrize("command,argv", BOARD_TOOL_CASES)
def test_board_tool_invocation_lands_in_board_log(appliance, command, argv):
    before = len(appliance.board_log())
    assert appliance.run(command).returncode == 0
    appliance.wait_for(lambda: argv in appliance.board_log()[before:],
                       what="board.log line %r" % argv)
    # The stand-ins touch no interface: the sandbox still has loopback only.
    assert "198.18" not in appliance.run("ip -o addr", check=True).stdout
    assert "198.18" not in appliance.run("ip route", check=True).stdout


def test_flash_writes_and_reads_partitions(appliance):
    data = os.urandom(3000)
    appliance.write("/var/Inbox.tar.gz", data)
    r = appliance.run("flash -w -c -f /var/Inbox.tar.gz -d /dev/mtd5")
    assert r.returncode == 0, r.stderr
    with open(os.path.join(appliance.board, "mtd5"), "rb") as f:
        assert f.read() == data
    r = appliance.run("cd /var; rm -f Inbox.tar.gz; flash -r -c -f /var/Inbox.tar.gz -d /dev/mtd5")
    assert r.returncode == 0, r.stderr
    assert appliance.read_bytes("/var/Inbox.tar.gz") == data
    # An empty partition cannot be read: no file, a failure status.
    r = appliance.run("flash -r -c -f /var/Outbox.tar.gz -d /dev/mtd6")
    assert r.returncode != 0 and not appliance.exists("/var/Outbox.tar.gz")
    assert ["flash", "-w", "-c", "-f", "/var/Inbox.tar.gz", "-d", "/dev/mtd5"] in appliance.board_log()


def test_redboot_config_and_model_file(appliance_factory, bare_rootfs):
    a = appliance_factory(model="TG040-G", rootfs=bare_rootfs())
    r = a.run("redboot_config -r -n model_number > /var/run/config-model")
    assert r.returncode == 0
    assert a.read("/var/run/config-model") == "AUTO\n"
    assert a.read("/var/run/model-no") == "TG040-G\n"
    assert a.run("redboot_config -r -n no_such_key").returncode != 0


@pytest.mark.parametrize("argv,shown", [
    (["date", "010203041999.05"], None),             # setting the clock: only recorded
    (["date", "-s", "2001-01-01 00:00"], None),
    (["date", "-u", "-d", "@0", "+%Y-%m-%d"], "1970-01-01"),   # display forms run as usual
    (["date", "-u", "-d", "@86400", "+%G"], "1970"),
])
def test_date_never_sets_the_clock(appliance, argv, shown):
    r = appliance.run(argv)
    assert r.returncode == 0
    assert argv in appliance.board_log()
    if shown is not None:
        assert r.stdout == shown + "\n"
    else:
        assert int(r.stdout.split()[-1]) >= time.gmtime().tm_year   # prints the real time
    assert int(appliance.run("date +%Y", check=True).stdout) >= time.gmtime().tm_year


MAILER_STANDIN = "#!/bin/sh\necho \"$@\" >> /var/tmp/mailer.argv\n"
IDLE_BOA = "#!/usr/bin/python3\nimport time\ntime.sleep(300)\n"


def test_platform_scripts_effects(bare_rootfs, appliance_factory):
    a = appliance_factory(rootfs=bare_rootfs({"mailer": MAILER_STANDIN, "boa": IDLE_BOA}))
    # boa_restart: a new web server, the pending-restart mark cleared.
    old_boa = a.wait_for(lambda: a.run("pidof -x boa").stdout.strip(), what="web server")
    a.write("/var/config/api.conf", a.read("/var/config/api.conf") + "boa-status=reboot\n")
    a.run("/sbin/boa_restart 8081 8081 & 1>/dev/null 2>/dev/null", check=True)
    new_boa = a.wait_for(lambda: (a.run("pidof -x boa").stdout.strip() or old_boa) != old_boa
                         and a.run("pidof -x boa").stdout.strip(), what="restarted web server")
    assert new_boa != old_boa
    a.wait_for(lambda: "boa-status" not in a.read("/var/config/api.conf"), what="mark cleared")
    # mail_script: the mailer runs only for events the administrator chose.
    a.run("/sbin/mail_script Invalid_Web_Login 198.18.0.7 guest", check=True)
    assert not a.exists("/var/tmp/mailer.argv")
    a.write("/var/config/email_notify", "Invalid_Web_Login=1\nLog_File_Full=0\n")
    a.run("/sbin/mail_script Invalid_Web_Login 198.18.0.7 guest", check=True)
    assert a.read("/var/tmp/mailer.argv") == "Invalid_Web_Login 198.18.0.7 guest\n"
    # create_address_book_tar: the exported file packed for download.
    a.write("/var/run/ab_export.csv", "First Name,Last Name\nAda,Lovelace\n")
    a.write("/var/run/csv_export_file_location_file", "/var/run/ab_export.csv\n")
    a.run("/sbin/create_address_book_tar", check=True)
    with tarfile.open(fileobj=io.BytesIO(a.read_bytes("/var/run/ab_csv.tar.gz"))) as tar:
        assert tar.extractfile("ab_export.csv").read() == b"First Name,Last Name\nAda,Lovelace\n"
    assert a.exists("/var/run/csv_export")
    # auto_reboot stays until killed by name.
    a.run("/sbin/auto_reboot & 1>/dev/null 2>/dev/null", check=True)
    a.wait_for(lambda: "/sbin/auto_reboot" in a.run("ps").stdout, what="auto_reboot running")
    a.run("killall -9 auto_reboot 1>/dev/null 2>/dev/null", check=True)
    a.wait_for(lambda: "/sbin/auto_reboot" not in a.run("ps").stdout, what="auto_reboot gone")
    assert a.state()["boots"] == 1


def test_reset_modem_pulses_the_simulator_reset_line(appliance):
    if appliance.state().get("modem") != "simulator":
        pytest.skip("no modem simulator installed")
    before = appliance.modem("status")["status"]["resets"]
    assert appliance.run("/bin/reset-modem").returncode == 0
    appliance.wait_for(lambda: appliance.modem("status")["status"]["resets"] == before + 1,
                       what="modem reset")
    assert ["reset-modem"] in appliance.board_log()


def test_save_then_reboot_keeps_flash_and_config_and_loses_var(appliance):
    a = appliance
    a.run("mkdir -p /var/AddressBook && echo 'Alice^|^+12025550123^|^' > /var/AddressBook/Address_Book",
          check=True)
    a.write("/var/config/date_format", "yyyy-mm-dd")
    a.write("/var/tmp/scratch", "gone after reboot")
    inbox = os.urandom(500)
    a.write("/var/Inbox.tar.gz", inbox)
    a.run("flash -w -c -f /var/Inbox.tar.gz -d /dev/mtd5", check=True)
    a.run("(/sbin/save)", check=True)
    old_pid = a.pid
    a.reboot()
    assert a.pid != old_pid and a.state()["boots"] == 2
    assert not a.exists("/var/tmp/scratch")
    assert a.read("/var/config/date_format") == "yyyy-mm-dd"
    assert a.read_bytes("/var/Inbox.tar.gz") == inbox
    with tarfile.open(fileobj=io.BytesIO(a.read_bytes("/var/AddressBook.tar"))) as tar:
        book = tar.extractfile("AddressBook/Address_Book").read()
    assert book == b"Alice^|^+12025550123^|^\n"
    assert not a.exists("/var/Outbox.tar.gz")      # its partition is empty
    assert ["save"] not in a.board_log()          # board.log went with the old /var


def test_reboot_from_tools_script(appliance):
    appliance.run("(/sbin/tools.sh reboot &)")
    appliance._wait_ready(1)
    assert appliance.state()["boots"] == 2


def test_defaults_untar_restores_factory_configuration(appliance):
    a = appliance
    factory = a.read("/var/config/date_format")
    assert factory == "dd/mm/yyyy"
    a.write("/var/config/date_format", "mm/dd/yyyy")
    a.write("/var/config/extra_file", "x")
    assert a.run("(/sbin/defaults_untar)").returncode == 0
    assert a.read("/var/config/date_format") == factory
    assert not a.exists("/var/config/extra_file")
    conf = dict(l.split("=", 1) for l in open(os.path.join(a.board, "board.conf")).read().split("\n") if "=" in l)
    assert a.read("/var/config/password") == "admin:%s:\n" % conf["admin-password"]
    assert len(conf["admin-password"]) >= 10


def test_busybox_style_ps_lists_full_command_lines(bare_rootfs, appliance_factory):
    idle = "#!/bin/sh\nexec sleep 300\n"
    a = appliance_factory(rootfs=bare_rootfs({"inboxstore": "#!/usr/bin/python3\nimport time\ntime.sleep(300)\n",
                                                 "outboxstore": idle}))
    assert a.run('ps | grep -v grep | grep "/bin/inboxstore" 1>/dev/null 2>/dev/null').returncode == 0
    assert a.run('ps | grep -v grep | grep "/sbin/syslogd" 1>/dev/null 2>/dev/null').returncode == 0
    assert a.run('ps | grep -v grep | grep "/bin/gatewayd" 1>/dev/null 2>/dev/null').returncode != 0


IDLE = "#!/usr/bin/python3\nimport time\ntime.sleep(300)\n"


def test_boot_starts_the_installed_daemons(bare_rootfs, appliance_factory):
    daemons = ("confd", "inboxstore", "outboxstore", "gatewayd", "boa")
    a = appliance_factory(rootfs=bare_rootfs({name: IDLE for name in daemons}))
    listing = a.run("ps", check=True).stdout
    for name in daemons:
        assert "/bin/%s" % name in listing
    a.wait_log("system.log", "boot complete; running: confd inboxstore outboxstore gatewayd boa")
    # The fresh /var holds the factory configuration, the web root copy and
    # the model file.
    assert a.read("/var/config/version") == "Version : 2.10\n"
    assert a.read("/var/run/model-no") == "TG-010G\n"
    assert a.exists("/var/xscale") and a.exists("/var/run/board-ready")


def test_watchdog_runs_every_scaled_minute(bare_rootfs, appliance_factory):
    counter = "#!/bin/sh\necho run >> /var/tmp/watchdog-runs\n"
    a = appliance_factory(rootfs=bare_rootfs({"watchdog": counter}), time_scale=0.02, watchdog=True)
    a.wait_for(lambda: a.exists("/var/tmp/watchdog-runs") and
               a.read("/var/tmp/watchdog-runs").count("run") >= 2, timeout=20,
               what="two watchdog runs")


def test_syslogd_restart_by_name(appliance):
    a = appliance
    a.run("killall -9 syslogd 1>/dev/null 2>/dev/null &", check=True)
    a.wait_for(lambda: "/sbin/syslogd" not in a.run("ps").stdout, what="logger gone")
    a.run("/sbin/syslogd -n 1>/dev/null 2>/dev/null &", check=True)
    line = "sentlog: [SENT TO] : +1555 : [MSG] : after restart"

    def logged():
        # Until the new logger has bound /dev/log the line goes nowhere.
        a.run(["logger", "-t", "modem", line], check=True)
        return "[SENT TO] : +1555 : [MSG] : after restart" in a.log("modem0_sent.log")
    a.wait_for(logged, what="line logged by the restarted logger")


BRIDGE_STANDIN = """#!/bin/sh
read line
echo "bridge got $line"
"""

TCP_ASK = """
import socket, sys, time
for attempt in range(100):
    try:
        c = socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=5)
        break
    except ConnectionRefusedError:
        time.sleep(0.05)
c.sendall(b"hello\\n")
print(c.makefile().readline().strip())
"""


def test_inetd_starts_a_program_per_connection_and_respawns(bare_rootfs, appliance_factory):
    a = appliance_factory(rootfs=bare_rootfs({"dialbridge": BRIDGE_STANDIN}))
    assert a.run([PYTHON, "-c", TCP_ASK, "2001"], check=True).stdout.strip() == "bridge got hello"
    conf = a.read("/var/config/inetd.conf").replace("telnet-dialout,2001", "telnet-dialout,2002")
    a.write("/var/config/inetd.conf", conf)
    a.run("killall -9 inetd 1>/dev/null 2>/dev/null", check=True)
    assert a.run([PYTHON, "-c", TCP_ASK, "2002"], check=True).stdout.strip() == "bridge got hello"


# ---------------------------------------------------------------- platform logger

LOGGER_CASES = [
    # ident, message, file that gets it, text written there after the stamp
    ("modem", "sentlog: [SENT TO] : +12025550123 : [MSG] : Hello",
     "modem0_sent.log", "[SENT TO] : +12025550123 : [MSG] : Hello"),
    ("modem", "recvlog: [RECV FROM] : +12025550123 : [MSG] : Hi there",
     "modem0_recv.log", "[RECV FROM] : +12025550123 : [MSG] : Hi there"),
    ("modem", "livelog: [SEND] : AT+CMGS=\"+12025550123\"",
     "modem0_live.log", "[SEND] : AT+CMGS=\"+12025550123\""),
    ("modem", "faillog: [FAILED TO] : AT+CMGR=3 : [MSG] : AT+CMGR=3 failed",
     "modem0_fail.log", "[FAILED TO] : AT+CMGR=3 : [MSG] : AT+CMGR=3 failed"),
    ("modemd2-modem", "sentlog: [SENT TO] : 555 : [MSG] : third modem",
     "modem2_sent.log", "[SENT TO] : 555 : [MSG] : third modem"),
    ("recvapi", "livelog: Tessera Hub to HTTP Server:\n<xml/>",
     "recv_api_live.log", "livelog: Tessera Hub to HTTP Server:\n<xml/>"),
    ("recvapi", "faillog: FAILED: Unknown HOST,Couldn't able to resolve",
     "recv_api_fail.log", "faillog: FAILED: Unknown HOST,Couldn't able to resolve"),
    ("lb", "lblog: Tessera Hub to Slave(198.18.0.2): \nrequest",
     "spreader_live.log", "lblog: Tessera Hub to Slave(198.18.0.2): \nrequest"),
]


@pytest.mark.parametrize("ident,message,name,written", LOGGER_CASES)
def test_platform_logger_raw_datagrams(appliance, ident, message, name, written):
    ep = appliance.unix()
    datagram = "<134>Dec 20 10:26:26 %s[321]: %s" % (ident, message)
    assert ep.send("/dev/log", datagram) is None
    appliance.wait_log(name, written)
    assert appliance.log(name) == "Dec 20 10:26:26 %s\n" % written
    appliance.wait_log("system.log", "Dec 20 10:26:26 %s[321]: %s\n" % (ident, message))


def test_platform_logger_from_syslog_calls(appliance):
    """The forms glibc's syslog(3) sends, with and without LOG_PID."""
    script = ("import syslog\n"
              "syslog.openlog('modem', 0, syslog.LOG_LOCAL0)\n"
              "syslog.syslog(syslog.LOG_INFO, 'sentlog: [SENT TO] : +1 : [MSG] : one')\n"
              "syslog.syslog(syslog.LOG_INFO, 'debug: a.cpp: 7: f: trace only')\n"
              "syslog.openlog('recvapi', syslog.LOG_PID, syslog.LOG_USER)\n"
              "syslog.syslog(syslog.LOG_INFO, 'faillog: FAILED: Cannot bind port 80 TCP')\n")
    appliance.run([PYTHON, "-c", script], check=True)
    appliance.wait_log("recv_api_fail.log", "faillog: FAILED: Cannot bind port 80 TCP")
    sent = appliance.wait_log("modem0_sent.log", "one") and appliance.log("modem0_sent.log")
    assert re.fullmatch(STAMP + r"\[SENT TO\] : \+1 : \[MSG\] : one\n", sent)
    assert re.search(STAMP + r"recvapi\[\d+\]: faillog: FAILED: Cannot bind port 80 TCP\n",
                     appliance.log("system.log"))
    appliance.wait_log("system.log", "modem: debug: a.cpp: 7: f: trace only")
    for name in ("modem0_live.log", "modem0_fail.log", "modem0_recv.log"):
        assert "trace only" not in appliance.log(name)


# ---------------------------------------------------------------- web port

WEB_STANDIN = """#!/usr/bin/python3
import http.server
class H(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        body = ("page " + self.path).encode()
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
http.server.HTTPServer(("0.0.0.0", 80), H).serve_forever()
"""


def test_web_port_is_forwarded(appliance_factory, bare_rootfs):
    port = free_port()
    a = appliance_factory(rootfs=bare_rootfs({"boa": WEB_STANDIN}), web_port=port)

    def fetch():
        try:
            with urllib.request.urlopen("http://127.0.0.1:%d/index.html" % port, timeout=2) as r:
                return r.read()
        except OSError:
            return None
    assert a.wait_for(fetch, what="web page") == b"page /index.html"


# ---------------------------------------------------------------- life cycle

def test_ten_appliances_in_a_row_leave_nothing_behind(appliance_factory, bare_rootfs):
    rootfs = bare_rootfs()
    for i in range(10):
        a = appliance_factory("row%d" % i, rootfs=rootfs)
        pid = a.pid
        a.stop()
        assert not alive(pid)
        assert processes_mentioning(a.board) == []
        with open("/proc/self/mountinfo") as f:
            assert a.board not in f.read()
        assert not os.path.exists(os.path.join(a.board, "run", "state.json"))


NOBODY = ["/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]


def test_ordinary_user_boots_in_a_user_namespace(appliance_rootfs):
    probe = subprocess.run(NOBODY + ["/usr/bin/bwrap", "--unshare-user", "--ro-bind", "/", "/",
                                     "/usr/bin/true"], capture_output=True)
    if probe.returncode != 0:
        pytest.skip("this kernel allows no user namespaces for ordinary users")
    work = tempfile.mkdtemp(prefix="gw-user-")
    os.chmod(work, 0o777)
    board = os.path.join(work, "board")
    proc = subprocess.Popen(NOBODY + [PYTHON, LAUNCHER, "--board", board, "--rootfs", appliance_rootfs,
                                      "--web-port", "0", "--time-scale", "0.02"],
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    try:
        state_path = os.path.join(board, "run", "state.json")
        deadline = time.monotonic() + 60
        ready = False
        while time.monotonic() < deadline and proc.poll() is None and not ready:
            try:
                with open(state_path) as f:
                    pid = json.load(f)["sandbox"]
                ready = bool(pid) and os.path.exists("/proc/%d/root/var/run/board-ready" % pid)
            except (OSError, ValueError, KeyError):
                pass
            time.sleep(0.05)
        assert ready, proc.communicate(timeout=30)[0] if proc.poll() is not None else "not ready"
        with open(state_path) as f:
            assert json.load(f)["userns"] is True
        r = subprocess.run(NOBODY + [PYTHON, LAUNCHER, "shell", "--board", board, "--",
                                     "sh", "-c", "id -u; flash -w -c -f /etc/passwd -d /dev/mtd7"],
                           capture_output=True, text=True, timeout=60)
        assert r.stdout.split() == ["0"], r.stderr
        assert os.stat(os.path.join(board, "mtd7")).st_uid == 65534
    finally:
        proc.terminate()
        proc.wait(30)
        shutil.rmtree(work, ignore_errors=True)
    assert proc.returncode == 0
    assert processes_mentioning(board) == []


def test_host_serial_device_is_bound_as_ttyS0(appliance_factory, bare_rootfs):
    master, slave = os.openpty()
    try:
        a = appliance_factory(rootfs=bare_rootfs(), serial=os.ttyname(slave))
        assert a.state()["modem"] == "serial"
        a.run("stty -F /dev/ttyS0 raw -echo && printf 'AT\\r' > /dev/ttyS0", check=True)
        got = b""
        deadline = time.monotonic() + 10
        while not got.endswith(b"AT\r") and time.monotonic() < deadline:
            ready, _, _ = select.select([master], [], [], 0.5)
            if ready:
                got += os.read(master, 100)
        assert got.endswith(b"AT\r")
    finally:
        os.close(master)
        os.close(slave)


def test_stop_command_ends_everything(appliance_factory, bare_rootfs):
    a = appliance_factory(rootfs=bare_rootfs())
    pid = a.pid
    r = subprocess.run([PYTHON, LAUNCHER, "stop", "--board", a.board], capture_output=True,
                       text=True, timeout=60)
    assert r.returncode == 0, r.stderr
    assert a.launcher.wait(30) == 0
    assert not alive(pid) and processes_mentioning(a.board) == []
    r = subprocess.run([PYTHON, LAUNCHER, "stop", "--board", a.board], capture_output=True,
                       text=True, timeout=60)
    assert r.returncode != 0 and one_line(r.stderr)


def launcher(args, tmp_path):
    board = str(tmp_path / "badboard")
    r = subprocess.run([PYTHON, LAUNCHER, "--board", board, "--time-scale", "0.02"] + args,
                       capture_output=True, text=True, timeout=60)
    return r, board


def test_missing_serial_device_is_refused(tmp_path, appliance_rootfs):
    r, board = launcher(["--rootfs", appliance_rootfs, "--web-port", "0",
                         "--serial", "/dev/ttyNOSUCH9"], tmp_path)
    assert r.returncode != 0 and one_line(r.stderr) and "/dev/ttyNOSUCH9" in r.stderr
    assert processes_mentioning(board) == []


def test_busy_web_port_is_refused(tmp_path, appliance_rootfs):
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        s.listen(1)
        port = s.getsockname()[1]
        r, board = launcher(["--rootfs", appliance_rootfs, "--web-port", str(port)], tmp_path)
    assert r.returncode != 0 and one_line(r.stderr) and "busy" in r.stderr
    assert str(port) in r.stderr
    assert processes_mentioning(board) == []


def test_missing_build_is_refused(tmp_path):
    missing = str(tmp_path / "no-build")
    r = subprocess.run([PYTHON, os.path.join(EMULATOR, "install.py"), "--build", missing],
                       capture_output=True, text=True)
    assert r.returncode != 0 and one_line(r.stderr) and missing in r.stderr
    r, board = launcher(["--rootfs", str(tmp_path / "no-rootfs"), "--web-port", "0"], tmp_path)
    assert r.returncode != 0 and one_line(r.stderr) and "no-rootfs" in r.stderr
    assert processes_mentioning(board) == []


@pytest.mark.parametrize("args,mentions", [
    (["--bogus"], "--bogus"),
    (["--web-port", "http"], "http"),
    (["--web-port", "70000"], "70000"),
    (["--time-scale", "0"], "time scale"),
])
def test_bad_launcher_arguments_are_refused(tmp_path, appliance_rootfs, args, mentions):
    r, board = launcher(["--rootfs", appliance_rootfs] + args, tmp_path)
    assert r.returncode != 0 and one_line(r.stderr) and mentions in r.stderr
    assert processes_mentioning(board) == []
