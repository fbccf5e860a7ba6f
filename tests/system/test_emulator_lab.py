"""Lab appliances reach each other over the lab network, and only there."""

from conftest import PYTHON

TCP_SERVER = """
import socket, sys
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("198.18.0.2", 7000))
s.listen(1)
print("listening", flush=True)
c, peer = s.accept()
data = c.recv(100)
c.sendall(b"slave got " + data + b" from " + peer[0].encode())
c.close()
"""

TCP_CLIENT = """
import socket, time
for attempt in range(100):
    try:
        c = socket.create_connection(("198.18.0.2", 7000), timeout=5)
        break
    except ConnectionRefusedError:
        time.sleep(0.05)
c.sendall(b"hello")
print(c.recv(100).decode())
"""


def test_lab_appliances_exchange_tcp_and_udp(lab_factory, rootfs_factory):
    master, slave = lab_factory(2, rootfs=rootfs_factory(bare=True))
    assert "198.18.0.1/15" in master.run("ip -o addr show lab0", check=True).stdout
    assert "198.18.0.2/15" in slave.run("ip -o addr show lab0", check=True).stdout

    slave.write("/var/tmp/server.py", TCP_SERVER)
    slave.run("%s /var/tmp/server.py > /var/tmp/server.out 2>&1 &" % PYTHON, check=True)
    # The shell in the background makes the output file: it may not be there yet.
    slave.wait_for(lambda: slave.exists("/var/tmp/server.out") and "listening" in slave.read("/var/tmp/server.out"),
                   what="TCP server")
    r = master.run([PYTHON, "-c", TCP_CLIENT], check=True, timeout=60)
    assert r.stdout.strip() == "slave got hello from 198.18.0.1"

    inbox = slave.udp("198.18.0.2:7001")
    sender = master.udp("198.18.0.1:7002")
    assert sender.send(("198.18.0.2", 7001), b"job for slave") is None
    got = inbox.recv(5)
    assert got == (b"job for slave", ("198.18.0.1", 7002))
    assert inbox.send(got[1], b"OK") is None
    assert sender.recv(5) == (b"OK", ("198.18.0.2", 7001))


def test_lab_appliance_keeps_its_own_loopback(lab_factory, rootfs_factory):
    master, slave = lab_factory(2, rootfs=rootfs_factory(bare=True))
    listener = slave.udp("127.0.0.1:20205")
    probe = master.udp()
    assert probe.send(("127.0.0.1", 20205), b"x") is None
    assert listener.recv(0.5) is None          # the master's loopback is its own
    master_listener = master.udp("127.0.0.1:20205")   # the same port is free there
    assert probe.send(("127.0.0.1", 20205), b"y") is None
    assert master_listener.recv(5)[0] == b"y"
    # No route leaves the lab network.
    r = master.run("ip route", check=True).stdout
    assert "default" not in r and "198.18.0.0/15" in r
