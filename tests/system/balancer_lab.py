"""A balancing group in the lab for the system tests and the benchmarks: a
master (a four-modem model) and its slaves, each an emulated appliance with
its own modem simulator in a network namespace of the lab (emulator/lab),
set up as the lab sets them up.

    g = Group(base_dir, rootfs, slaves=3)       # boots and sets up the slaves
    g.boot_master(time_scale=0.05)              # a fresh master, role disabled
    g.enable_master()                           # its slave lines, role on
    g.master, g.slaves[0] ... (conftest.Appliance handles)
    g.stop()

The slaves stay up for a whole module; a test boots the master it needs
(each boot is a fresh board: empty job database, no balancer state) and may
restore a slave it took down (restore_slave). While the group runs it is
registered as a lab (/run/gwlab), so "gwctl --board NAME" finds its boards.
"""

import json
import os
import secrets
import subprocess

import pytest

import conftest
import gwwire
from conftest import PYTHON

lab = conftest.load_lab()
PENDING_JOBS = "/var/Jobs/PendingJobs.db"
LOAD_TABLE = "/var/run/load_table_file"
LB_STATS = "/var/tmp/ld_n_job_stats"
LB_LOG = "spreader_live.log"
TCP_LOG = "send_tcp_api_live.log"

LISTENING = "import socket,sys\ns=socket.socket()\nsys.exit(s.connect_ex(('127.0.0.1',int(sys.argv[1]))))"

# Run inside the master: one send request per line of standard input, a JSON
# list [COUNT, FIRST, TEXT] (COUNT numbers from FIRST up, the numbers' width
# kept; COUNT "all" for the whole address book), written as a request file
# and sent with "send-sms"; prints one JSON line per request with gatewayd's
# reply ("" when it went to the driver, "OK" when it was queued).
QUEUE = r"""
import json, os, sys
sys.path.insert(0, "/emulator")
import gwwire
with gwwire.UdpClient() as c:
    for k, line in enumerate(sys.stdin.read().splitlines()):
        count, first, text = json.loads(line)
        if count == "all":
            data = gwwire.request_text("admin", 0, text, names=gwwire.ALL_ENTRIES)
        else:
            start = int(first[1:])
            data = gwwire.request_text("admin", 0, text, numbers=[
                "+%0*d" % (len(first) - 1, start + i) for i in range(count)])
        path = "/tmp/" + gwwire.request_file_name("lab%dx%d" % (os.getpid(), k), 0, 0, 2)
        with open(path, "wb") as f:
            f.write(data)
        reply = gwwire.ask(c, b"send-sms " + path.encode(), timeout=30)
        print(json.dumps(None if reply is None else reply.decode("latin-1")), flush=True)
"""


def numbers(first, count):
    """count numbers from first up ("+4915100000000" style), as QUEUE makes them."""
    width = len(first) - 1
    start = int(first[1:])
    return ["+%0*d" % (width, start + i) for i in range(count)]


def sent(a, prefix=""):
    """Destinations of the messages a's simulated network took ("sent"
    entries of its journal), those beginning with prefix."""
    return [e["destination"] for e in a.modem("journal")["entries"]
            if e.get("status") == "sent" and str(e.get("destination", "")).startswith(prefix)]


def wait_modem_ready(a, timeout=60):
    r = a.run([PYTHON, "/emulator/gwctl", "wait-ready", "--timeout", str(timeout)], timeout=timeout + 30)
    if r.returncode != 0:
        pytest.fail("%s: modem not ready: %s%s" % (a.name, r.stdout, r.stderr))


def configure(a, commands):
    """Runs configuration-daemon commands inside a (commands on standard
    input, as the lab does); fails the test on a refusal."""
    r = a.run([PYTHON, "-c", lab.CONFIGURE], input=lab.command_input(commands), timeout=120)
    try:
        return lab.check_replies(r.stdout, commands)
    except (lab.LabError, ValueError) as e:
        pytest.fail("%s: %s %s" % (a.name, e, r.stderr[-500:]))


def daemon_signal(a, name, sig):
    """Sends sig ("STOP", "CONT", "KILL") to every process called name inside."""
    pids = a.daemon_pids(name)
    assert pids, "%s: no %s runs" % (a.name, name)
    a.run("kill -%s %s" % (sig, " ".join(map(str, pids))), check=True)
    return pids


def load_table(a):
    """The master's load table dump: {slave number: {field: value}}."""
    if not a.exists(LOAD_TABLE):
        return {}
    table, current = {}, None
    for line in a.read(LOAD_TABLE).splitlines():
        if line.startswith("*********Slave "):
            current = table.setdefault(int(line.split()[1].strip("*")), {})
        elif current is not None and ":" in line and not line.startswith("*"):
            key, value = line.split(":", 1)
            current[key.strip()] = value.strip()
    return table


class Group:
    def __init__(self, base, rootfs, slaves=3, time_scale=conftest.DEFAULT_SCALE, name=None):
        if os.geteuid() != 0:
            pytest.skip("the lab needs root")
        self.base, self.rootfs = base, rootfs
        self.name = name or "gwb%d" % os.getpid()
        self.count = slaves + 1
        self.slave_scale = time_scale
        self.user = lab.BALANCER_USER
        self.password = secrets.token_urlsafe(9)
        self.port = lab.SEND_PORT
        self.master = None
        self.slaves = []
        self.boots = 0
        self.paths = lab.create_network(self.name, self.count)
        try:
            self.slaves = [None] * slaves
            for k in range(1, slaves + 1):
                self.slaves[k - 1] = self.boot(k + 1, time_scale, lab.SLAVE_MODEL)
            for k in range(1, slaves + 1):
                self.set_up_slave(k)
            self.register()
        except BaseException:
            self.stop()
            raise

    # ------------------------------------------------------------ boards

    def boot(self, index, time_scale, model):
        self.boots += 1
        board = os.path.join(self.base, "%s-%d.%d" % (self.name, index, self.boots))
        return conftest.boot_appliance(board, self.rootfs, lab.node_name(self.name, index), time_scale,
                                       extra=["--netns", self.paths[index - 1], "--model", model,
                                              "--modem-number", lab.modem_number(index)])

    def register(self):
        boards = [self.master.board if self.master else os.path.join(self.base, "none")] + \
            [s.board for s in self.slaves]
        lab.register(self.name, boards, True)

    def set_up_slave(self, k):
        """Slave k (from 1): its modem ready, the master's SMS user and the
        TCP send interface, which then listens."""
        a = self.slaves[k - 1]
        wait_modem_ready(a)
        configure(a, lab.slave_commands(self.user, self.password, self.port))
        a.wait_for(lambda: a.run([PYTHON, "-c", LISTENING, str(self.port)]).returncode == 0,
                   timeout=60, what="the TCP send interface on port %d" % self.port)
        a.modem("journal_clear")

    def restore_slave(self, k):
        """Boots slave k anew (a fresh board) and sets it up again."""
        old = self.slaves[k - 1]
        self.slaves[k - 1] = None
        self.check_stop(old)
        self.slaves[k - 1] = self.boot(k + 1, self.slave_scale, lab.SLAVE_MODEL)
        self.set_up_slave(k)
        self.register()

    def boot_master(self, time_scale):
        """A fresh master (the previous one stopped), modem ready, its
        master role still disabled."""
        if self.master:
            old, self.master = self.master, None
            self.check_stop(old)
        self.master = self.boot(1, time_scale, lab.MASTER_MODEL)
        wait_modem_ready(self.master)
        self.master.modem("journal_clear")
        self.register()
        return self.master

    def slave_line(self, k, state="enable", password=None):
        return "set lb-conf-set slave%d %s %s %s %s %d" % (
            k, state, self.user, password or self.password, lab.node_address(k + 1), self.port)

    def enable_master(self, passwords=None):
        """The master's slave lines (slave k's password from passwords[k]
        when given) and its master role, which starts the balancer."""
        passwords = passwords or {}
        m = self.master
        configure(m, [self.slave_line(k, password=passwords.get(k)) for k in range(1, self.count)])
        # Each slave line starts a balancer, which ends at once while the
        # master role is off; the role goes on once none runs, so that the
        # configuration daemon starts exactly one.
        m.wait_for(lambda: not m.daemon_pids("spreader"), timeout=30, what="no balancer before the master role")
        configure(m, ["set lb-conf-set master enable"])
        m.wait_for(lambda: m.daemon_pids("spreader"), timeout=30, what="the balancer")

    def queue(self, requests):
        """Sends requests (COUNT, FIRST, TEXT) to the master's gatewayd, one
        after the other; gatewayd's replies."""
        text = "".join(json.dumps(list(r)) + "\n" for r in requests)
        r = self.master.run([PYTHON, "-c", QUEUE], input=text, timeout=300)
        replies = [json.loads(line) for line in r.stdout.splitlines() if line.strip()]
        assert len(replies) == len(requests), "gatewayd answered %d of %d requests: %s" % (
            len(replies), len(requests), r.stderr[-1000:])
        return replies

    def everyone(self):
        return [self.master] + self.slaves

    # ------------------------------------------------------------ end

    @staticmethod
    def check_stop(a):
        a.stop()
        reports = a.crash_reports()
        assert not reports, "%s: sanitizer reports: %s" % (a.name, [(n, t[:3000]) for n, t in reports])

    def stop(self):
        problems = []
        for a in [self.master] + self.slaves:
            if a is None:
                continue
            try:
                self.check_stop(a)
            except (AssertionError, pytest.fail.Exception) as e:
                problems.append(str(e))
        lab.unregister(self.name)
        lab.destroy_network(self.name, self.count)
        if problems:
            pytest.fail("\n".join(problems))
