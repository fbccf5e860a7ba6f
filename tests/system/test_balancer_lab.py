"""The load balancer in the lab: a master (a four-modem model) and three
slaves, each an emulated appliance with its own modem simulator on the lab
network 198.18.0.0/15, set up as emulator/lab sets them up. What is checked
is what the peers see: the messages each simulated network took, the
slaves' send-interface logs, the master's load table and statistics files,
its balancer log, gatewayd's job statistics.

The slaves are booted once for the module (time scale 0.02); each test
boots a fresh master at the time scale it needs and restores a slave it took
down. The master's own modem driver is held (SIGSTOP) while a backlog is
queued and forwarded, so that the queue is served by the balancer alone and
the master sends exactly the one job it was handed before; it is let go at
the end of the test.
"""

import collections
import json
import os
import re
import subprocess

import pytest

import conftest
from balancer_lab import (LB_LOG, LB_STATS, LOAD_TABLE, TCP_LOG, Group, configure, daemon_signal, lab,
                          load_table, numbers, sent)
from conftest import PYTHON

GWCTL = os.path.join(conftest.EMULATOR, "gwctl")
NEEDED = ("gatewayd", "modemd", "inboxstore", "outboxstore", "confd", "boa")
# One request over a fresh TCP connection from inside an appliance, as the
# balancer sends it; the answer on standard output.
TCP_REQUEST = r"""
import socket, sys
s = socket.create_connection((sys.argv[1], int(sys.argv[2])), timeout=30)
s.sendall(sys.argv[3].encode("latin-1") + b"\r\n")
sys.stdout.buffer.write(s.recv(400))
"""
ANSWER = re.compile(r"^OK (\d+) (\d+)$")


@pytest.fixture(scope="module")
def group(tmp_path_factory):
    rootfs = conftest.install_rootfs()
    missing = [p for p in NEEDED if not os.path.exists(os.path.join(rootfs, "bin", p))]
    if missing:
        pytest.skip("not built: %s" % " ".join(missing))
    # A registry of its own: "gwctl --board ADDRESS" then names this lab's
    # appliance even while other labs run on the machine.
    before = os.environ.get("GW_LAB_REGISTRY")
    os.environ["GW_LAB_REGISTRY"] = str(tmp_path_factory.mktemp("registry"))
    g = None
    try:
        g = Group(str(tmp_path_factory.mktemp("balancer")), rootfs, slaves=3)
        g.spreader = os.path.exists(os.path.join(rootfs, "bin", "spreader"))
        yield g
    finally:
        if g:
            g.stop()
        if before is None:
            os.environ.pop("GW_LAB_REGISTRY", None)
        else:
            os.environ["GW_LAB_REGISTRY"] = before


@pytest.fixture
def balancer(group):
    if not group.spreader:
        pytest.skip("not built: spreader")
    for a in group.slaves:
        a.modem("journal_clear")
    return group


def gwctl(*args):
    r = subprocess.run([PYTHON, GWCTL] + list(args), capture_output=True, text=True, timeout=120)
    return r


def tcp_request(a, address, port, line):
    return a.run([PYTHON, "-c", TCP_REQUEST, address, str(port), line], check=True, text=False).stdout


def job_stats(a):
    """gatewayd's job statistics: queued now, per priority 1-3, handed to
    the balancer, handed to the driver."""
    if not a.exists("/var/run/job_stats_file"):
        return [0] * 6
    return [int(v) for v in a.read("/var/run/job_stats_file").split()]


def sent_everywhere(g, prefix):
    """Counter of the destinations beginning with prefix over every
    appliance's simulated network."""
    c = collections.Counter()
    for a in g.everyone():
        c.update(sent(a, prefix))
    return c


def wait_sent(g, prefix, total, timeout):
    g.master.wait_for(lambda: sum(sent_everywhere(g, prefix).values()) >= total, timeout=timeout,
                      what="%d messages to %s... on the lab's networks" % (total, prefix))
    return sent_everywhere(g, prefix)


def hold_driver(a):
    """Holds the master's modem driver: gatewayd hands it the next job and
    queues the rest."""
    daemon_signal(a, "modemd", "STOP")


def release_driver(a):
    daemon_signal(a, "modemd", "CONT")


# ---------------------------------------------------------------- the lab itself

def test_lab_slaves_take_the_masters_requests_and_gwctl_finds_each_board(group):
    """The lab's set-up without the balancer: each slave takes a request in
    the form the balancer sends, from the master's address, with the user
    and password the lab gave both sides, and sends it on its own network;
    a wrong password is refused with 601. The master has the multi-modem
    model and a slave line per slave. gwctl reaches each appliance by its
    address, its name and its role."""
    m = group.boot_master(conftest.DEFAULT_SCALE)
    assert m.read("/var/run/model-no").strip() == lab.MASTER_MODEL
    for k, s in enumerate(group.slaves, 1):
        address = lab.node_address(k + 1)
        number = "+491400000%03d" % k
        line = '/sendmsg?user=%s&passwd=%s&cat=4&enc=0&priority=2&to="%s"&text=lab check %d' % (
            group.user, group.password, number, k)
        assert ANSWER.match(tcp_request(m, address, group.port, line).decode()), line
        bad = line.replace("passwd=" + group.password, "passwd=x" + group.password)
        assert tcp_request(m, address, group.port, bad) == b"Err: 601"
        s.wait_for(lambda: sent(s, "+4914"), timeout=60, what="the lab message on slave %d" % k)
        # The interface logs each request with the sender's address and no password.
        log = s.wait_for(lambda: (lambda t: t.count(" : 198.18.0.1 : ") == 2 and t)(s.log(TCP_LOG)),
                         what="both requests in the interface's log")
        assert group.password not in log and log.count("passwd=&") == 2
    assert [sent(a, "+4914") for a in group.everyone()] == \
        [[]] + [["+491400000%03d" % k] for k in range(1, 4)]

    configure(m, lab.master_commands(3, group.user, group.password, group.port, enable=True))
    assert m.read("/var/config/lb_conf") == "master enable\n" + "".join(
        "slave%d enable %s %s 198.18.0.%d %d\n" % (k, group.user, group.password, k + 1, group.port)
        for k in range(1, 4))
    assert oct(os.stat(m.path("/var/config/lb_conf")).st_mode & 0o777) == "0o600"

    nodes = [("master", lab.node_address(1), lab.node_name(group.name, 1), [])] + [
        ("slave%d" % k, lab.node_address(k + 1), lab.node_name(group.name, k + 1), ["+491400000%03d" % k])
        for k in range(1, 4)]
    for role, address, name, numbers_sent in nodes:
        for key in (address, name, role):
            r = gwctl("--board", key, "--raw", "journal")
            assert r.returncode == 0, (key, r.stderr)
            assert [json.loads(l)["destination"] for l in r.stdout.splitlines()[1:]] == numbers_sent, key
    r = gwctl("--board", "198.18.0.9", "journal")
    assert r.returncode == 1 and "no running lab has an appliance called 198.18.0.9" in r.stderr


# ---------------------------------------------------------------- the balancer

JOB = 320               # recipients of each queued job: one request to a slave (within 5,120 bytes)
HELD = 80               # recipients of the job the master's own driver holds


def test_backlog_is_sent_once_and_spread_by_load(balancer):
    """A master with a 2,000-recipient backlog and three slaves: every
    recipient is sent exactly once across the four appliances, and the
    slaves' shares keep within one job of each other.

    Why one job: each queued job fits one request to a slave (320 numbers of
    15 characters with the request head stay under 5,120), so a slave's share
    is a whole number of jobs. The balancer gives a job to the slave with the
    least load in its table, and among equal loads to the next one after the
    slave it chose last (lowest number first). A slave's load is the one it
    reported in its answer, its job database's size / 3328; a slave's first
    job goes straight to its idle driver and leaves its database at its empty
    size, each further job while its driver is busy adds a row of over 4 KB
    (a page of its own), which raises the load by at least one. So the loads
    are ordered as the counts of jobs the slaves took, a job always goes to a
    slave with the fewest, and no slave gets a second job more than any
    other: the counts stay within one. (The master's own load, its database
    with the backlog, stays above every slave's, so the master is never the
    better choice while jobs wait; no slave goes four minutes without an
    answer, the only other way to be chosen.)
    """
    g = balancer
    m = g.boot_master(0.05)
    hold_driver(m)
    firsts = ["+49151%06d" % (100000 * k) for k in range(7)]
    replies = g.queue([(HELD, firsts[0], "lab backlog")] + [(JOB, f, "lab backlog") for f in firsts[1:]])
    assert replies == [""] + ["OK"] * 6          # one to the held driver, six in the queue
    assert HELD + 6 * JOB == 2000
    g.enable_master()
    m.wait_for(lambda: job_stats(m)[4] == 6 and job_stats(m)[0] == 0, timeout=120,
               what="the six queued jobs handed to the balancer")
    on_slaves = wait_sent(g, "+49151", 6 * JOB, timeout=240)
    release_driver(m)
    every = wait_sent(g, "+49151", 2000, timeout=120)

    wanted = [n for k, f in enumerate(firsts) for n in numbers(f, HELD if k == 0 else JOB)]
    assert sorted(every) == sorted(wanted) and set(every.values()) == {1}
    assert sorted(sent(m, "+49151")) == numbers(firsts[0], HELD)
    assert sum(on_slaves.values()) == 6 * JOB
    jobs = []
    for s in g.slaves:
        got = set(sent(s, "+49151"))
        whole = [f for f in firsts[1:] if set(numbers(f, JOB)) <= got]
        assert len(got) == JOB * len(whole), "slave %s sent part of a job" % s.name
        jobs.append(len(whole))
    assert sum(jobs) == 6 and max(jobs) - min(jobs) <= 1, jobs

    # The table and the statistics as the master keeps them, and gwctl's view.
    table = load_table(m)
    assert [int(table[k]["Job Statstics"]) for k in (1, 2, 3)] == jobs
    assert [table[k]["IP Address"] for k in (1, 2, 3)] == ["198.18.0.2", "198.18.0.3", "198.18.0.4"]
    stats = m.read(LB_STATS).splitlines()
    assert [line.split()[2] for line in stats[:3]] == [str(n) for n in jobs] and stats[3] == "Slave4 Disabled 0"
    r = gwctl("--board", lab.node_name(g.name, 1), "lb")
    assert r.returncode == 0, r.stderr
    rows = {line.split()[0]: line.split() for line in r.stdout.splitlines()[3:]}
    assert [rows[str(k)][1] for k in (1, 2, 3)] == ["198.18.0.%d:2040" % (k + 1) for k in (1, 2, 3)]
    assert [rows[str(k)][4] for k in (1, 2, 3)] == [str(n) for n in jobs]
    assert "balancer:      running" in r.stdout and "master role enabled" in r.stdout
    raw = gwctl("--board", "master", "lb", "--raw")
    assert raw.stdout == "%s:\n%s%s:\n%s" % (LOAD_TABLE, m.read(LOAD_TABLE), LB_STATS, m.read(LB_STATS))


def test_refusing_slave_is_skipped_and_its_chunk_offered_to_the_next(balancer):
    """Slave 1 configured on the master with a wrong password answers
    "Err: 601": the balancer marks it with load 1000 (not used until it is
    probed again) and offers the same request to the next slave, slave 2
    (the least loaded, lowest number first); slave 1 and slave 3 send none
    of it, slave 2 all of it, once."""
    g = balancer
    m = g.boot_master(0.05)
    hold_driver(m)
    assert g.queue([(1, "+4915200000000", "held"), (50, "+4915200001000", "refused once")]) == ["", "OK"]
    g.enable_master(passwords={1: "x" + g.password})
    wait_sent(g, "+491520000", 50, timeout=120)
    release_driver(m)
    every = wait_sent(g, "+49152", 51, timeout=60)
    assert set(every.values()) == {1}
    assert sorted(sent(g.slaves[1], "+49152")) == numbers("+4915200001000", 50)
    assert sent(g.slaves[0], "+49152") == [] and sent(g.slaves[2], "+49152") == []
    refused = [l for l in g.slaves[0].log(TCP_LOG).splitlines() if "+4915200001000" in l]
    assert len(refused) == 1 and refused[0].endswith(": Err: 601"), refused
    m.wait_for(lambda: load_table(m).get(1, {}).get("Load") == "1000", what="slave 1 at load 1000")
    one = load_table(m)[1]
    assert (one["Error Status"], one["Job Statstics"]) == ("0", "0")     # refusing, not unreachable
    assert m.read(LB_STATS).splitlines()[0] == "Slave1 1000 0"
    log = m.log(LB_LOG)
    assert "Slave(198.18.0.2)" in log and "Err: 601" in log and g.password not in log


def tcp_connections(a, port):
    """(remote address, bytes waiting unread) of the TCP connections to
    port inside a."""
    out = []
    for line in a.run("cat /proc/net/tcp", check=True).stdout.splitlines()[1:]:
        f = line.split()
        local, remote, state, queues = f[1], f[2], f[3], f[4]
        if int(local.split(":")[1], 16) == port and state == "01":
            raw = bytes.fromhex(remote.split(":")[0])[::-1]
            out.append((".".join(str(b) for b in raw), int(queues.split(":")[1], 16)))
    return out


def test_slave_killed_in_the_middle_of_a_chunk(balancer):
    """A job to the whole address book (600 entries) goes out in two
    requests: the first to slave 1 (the lowest number among equal loads),
    the second to slave 2, whose web server is killed while the request waits
    unread on its connection. The master counts that request as not delivered
    (the connection is reset), puts slave 2 in back-off and sends the same
    recipients to another slave (slave 3 by its load; slave 1 when its answer
    came too late to count and it has gone four minutes without one). Every
    recipient is sent once, by slaves 1 and 3 between them, none by slave 2."""
    g = balancer
    m = g.boot_master(0.2)         # the master waits 6 s for an answer: time to see the request and kill
    book = "".join("lab%03d,+49154%06d\n" % (i, i) for i in range(600))
    r = subprocess.run([PYTHON, GWCTL, "--board", m.board, "book", "import"], input=book,
                       capture_output=True, text=True, timeout=300)
    assert r.returncode == 0 and r.stdout.strip() == "600 entries added", r.stderr
    hold_driver(m)
    assert g.queue([(1, "+4915500000000", "held"), ("all", "", "to the whole book")]) == ["", "OK"]
    s2 = g.slaves[1]
    try:
        daemon_signal(s2, "boa", "STOP")
        g.enable_master()
        s2.wait_for(lambda: any(peer == "198.18.0.1" and unread > 0
                                for peer, unread in tcp_connections(s2, g.port)),
                    timeout=60, what="the master's request waiting unread on slave 2")
        daemon_signal(s2, "boa", "KILL")
        every = wait_sent(g, "+49154", 600, timeout=180)
        assert set(every.values()) == {1}
        first, third = sent(g.slaves[0], "+49154"), sent(g.slaves[2], "+49154")
        assert sent(s2, "+49154") == [] and len(first) + len(third) == 600
        assert set(first) | set(third) == set("+49154%06d" % i for i in range(600))
        assert len(first) > 0           # the first request, delivered before the kill
        m.wait_for(lambda: sum(int(load_table(m)[k]["Job Statstics"]) for k in (1, 3)) == 2,
                   what="two requests delivered in the table")
        two = load_table(m)[2]
        assert (two["Error Status"], two["Retries"], two["Load"], two["Job Statstics"]) == ("-1", "1", "1000", "0")
        release_driver(m)
        wait_sent(g, "+49155", 1, timeout=60)
    finally:
        g.restore_slave(2)


def test_slave_down_backs_off_and_comes_back(balancer):
    """Slave 1's send interface is down (nothing listens on its port): each
    attempt fails to connect and doubles its back-off, 1, 2, 4, 8, 16 minutes,
    then 30 for every further failure (the master at time scale 0.02: a
    minute is 1.2 s); the jobs taken for it go to the other slaves meanwhile.
    Once its interface is back, the next attempt after the back-off succeeds
    and the slave is normal again. No recipient is sent twice."""
    g = balancer
    m = g.boot_master(conftest.DEFAULT_SCALE)
    s1 = g.slaves[0]
    try:
        slave_down_and_back(g, m, s1)
    finally:
        if not s1.daemon_pids("boa"):
            s1.run("/sbin/boa_restart 80 80", check=True)


def slave_down_and_back(g, m, s1):
    daemon_signal(s1, "boa", "KILL")
    s1.wait_for(lambda: s1.run([PYTHON, "-c", "import socket,sys\ns=socket.socket()\n"
                                "sys.exit(s.connect_ex(('127.0.0.1',%d)))" % g.port]).returncode != 0,
                what="the send interface down")
    hold_driver(m)
    # Jobs of one recipient each, enough to outlast the back-offs: the
    # balancer takes at most one every five scaled seconds.
    g.queue([(1, "+4915600000000", "held")] + [(1, "+49156%08d" % (k + 1), "while down") for k in range(1000)])
    g.enable_master()
    seen = []

    def back_off_states():
        e = load_table(m).get(1, {})
        if e.get("Error Status") == "-1":
            state = (int(e["Retries"]), int(e["Age"]))
            if not seen or seen[-1] != state:
                seen.append(state)
        return seen and seen[-1][0] >= 6

    m.wait_for(back_off_states, timeout=180, what="six failed attempts to reach slave 1")
    assert seen == [(1, 1), (2, 2), (3, 4), (4, 8), (5, 16), (6, 30)]
    m.wait_for(lambda: m.log(LB_LOG).count("ERROR(198.18.0.2)") >= 6, what="the failures logged")
    assert m.log(LB_LOG).count("Failed to Connect") == 6
    assert m.read(LB_STATS).splitlines()[0] == "Slave1 NA 0"
    s1.run("/sbin/boa_restart 80 80", check=True)
    m.wait_for(lambda: load_table(m).get(1, {}).get("Error Status") == "0", timeout=120,
               what="slave 1 answering again")
    assert load_table(m)[1]["Retries"] == "0"
    s1.wait_for(lambda: sent(s1, "+49156"), timeout=60, what="a job sent by slave 1 after it came back")
    assert set(sent_everywhere(g, "+49156").values()) == {1}
    release_driver(m)


@pytest.mark.parametrize("how", ["change file", "master disabled", "every slave disabled"])
def test_reload_that_disables_ends_the_balancer(balancer, how):
    """The balancer ends when its settings take the master role away or
    leave no slave: a change file with the master line "master disable"
    and SIGUSR1 (the reload), the configuration daemon's master disable
    (SIGTERM: the load table dump is removed), or the configuration daemon
    disabling the slaves one by one (it keeps running until the last)."""
    g = balancer
    m = g.master if getattr(g, "reload_master", None) is g.master else None
    if m is None:
        m = g.boot_master(conftest.DEFAULT_SCALE)
        g.reload_master = m
        g.enable_master()
    pid = m.wait_for(lambda: m.daemon_pids("spreader"), what="the balancer")
    m.wait_for(lambda: m.exists(LOAD_TABLE), what="the load table")
    if how == "change file":
        m.write("/var/tmp/lb_mod_conf", "master disable\n")
        m.run("kill -USR1 %d" % pid[0], check=True)
    elif how == "master disabled":
        configure(m, ["set lb-conf-set master disable"])
    else:
        for k in (1, 2):
            configure(m, [g.slave_line(k, "disable")])
            m.wait_for(lambda: load_table(m).get(k, {}).get("Status") == "0", what="slave %d disabled" % k)
            assert m.daemon_pids("spreader") == pid
        assert m.read(LB_STATS).splitlines()[:2] == ["Slave1 Disabled 0", "Slave2 Disabled 0"]
        configure(m, [g.slave_line(3, "disable")])
    m.wait_for(lambda: not m.daemon_pids("spreader"), timeout=30, what="the balancer ended")
    if how == "master disabled":
        assert not m.exists(LOAD_TABLE)
    # Enabled again, it starts again (and the next case has one to end).
    configure(m, ["set lb-conf-set master disable"])
    g.enable_master()
    m.wait_for(lambda: m.exists(LOAD_TABLE), what="the load table of the balancer started again")
