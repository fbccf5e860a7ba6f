"""The configuration migration in an emulated appliance, with real archives
made by the test: keep, factory install and migration for each version pair
the rules tell apart, the old single-modem firmware, an uploaded archive,
and missing, corrupt or hostile archives (the current configuration stays as
it was and nothing lands outside the directory an archive is unpacked in).

The firmware's factory archive is the test's own (a root file system per
firmware version); the board's reboot tool only notes its call, so that the
state the migration leaves can be read before the board restarts; and the
configuration daemon is replaced by a recorder of the replayed lines."""

import io
import json
import os
import subprocess
import tarfile
import threading

import pytest

FACTORY_FILES = {"routes": b"", "networks": b"LAN 198.18.0.0 255.254.0.0\n", "modem_conf": b"baudrate=115200\n",
                 "api.conf": b"extendedAscii-status=disable\n", "custom_def": b"default_ip=198.18.0.1\n",
                 "lb_conf": b"master disable\n", "buildrun": b"", "factory-only": b"from the factory\n"}
INDEX = (b"routes\nmodem_conf\nmdm*_initstrings\n\nlb_conf\n../../etc/shadow\nno-such-file\n"
         b"routes;touch /tmp/pwned\n$(touch${IFS}/tmp/pwned)*\n")
IDLE = "#!/bin/sh\nwhile :; do sleep 1000; done\n"
RECORDER = r'''
import json, socket, sys, threading, os
threading.Thread(target=lambda: (sys.stdin.read(), os._exit(0)), daemon=True).start()
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("127.0.0.1", 32000))
print(json.dumps("ready"), flush=True)
while True:
    data, peer = s.recvfrom(65536)
    print(json.dumps(data.decode("latin-1")), flush=True)
    s.sendto(b"SUCCESS", peer)
'''


def tar_bytes(members, gz=False):
    """A tar image of members: (name, bytes) for files, or TarInfo-making
    tuples ("sym"|"hard"|"dir"|"fifo", name, target)."""
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w:gz" if gz else "w", format=tarfile.GNU_FORMAT) as tar:
        for m in members:
            if m[0] in ("sym", "hard", "dir", "fifo"):
                info = tarfile.TarInfo(m[1])
                info.type = {"sym": tarfile.SYMTYPE, "hard": tarfile.LNKTYPE, "dir": tarfile.DIRTYPE,
                             "fifo": tarfile.FIFOTYPE}[m[0]]
                info.linkname = m[2] if len(m) > 2 else ""
                info.mode = 0o755 if m[0] == "dir" else 0o644
                tar.addfile(info)
            else:
                info = tarfile.TarInfo(m[0])
                info.size = len(m[1])
                info.mode = 0o644
                tar.addfile(info, io.BytesIO(m[1]))
    return buf.getvalue()


def config_tree(version, files, index=INDEX):
    """config.tar.gz of a configuration directory."""
    members = [("dir", "config")] + [("config/" + n, d) for n, d in sorted(files.items())]
    members += [("config/version", b"Version : %s\n" % version.encode()), ("config/upgradeindex", index)]
    return tar_bytes(members, gz=True)


def factory_archive(version, files=FACTORY_FILES, index=INDEX):
    return tar_bytes([("config.tar.gz", config_tree(version, files, index)),
                      ("dhcpd.tar.gz", tar_bytes([("dir", "dhcpd")], gz=True)),
                      ("pptpd.tar.gz", tar_bytes([("dir", "pptpd")], gz=True))])


def uploaded_archive(config_gz, address_book=b"AB-DATA"):
    inner = tar_bytes([("config.tar.gz", config_gz)])
    return tar_bytes([("TG010-config.tar", inner), ("AddressBook.tar", address_book)])


class Recorder:
    """Stands in for the configuration daemon on UDP 32000: answers each
    line with SUCCESS and keeps it."""

    def __init__(self, a):
        a.run("killall -9 confd", check=True)
        a.wait_for(lambda: not a.daemon_pids("confd"), what="the configuration daemon to end")
        self.proc = subprocess.Popen(a.enter_command(["/usr/bin/python3", "-c", RECORDER]),
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        assert json.loads(self.proc.stdout.readline() or b'"ended"') == "ready", self.proc.stderr.read()
        self.lines = []
        self.reader = threading.Thread(target=lambda: [self.lines.append(json.loads(l)) for l in self.proc.stdout],
                                       daemon=True)
        self.reader.start()

    def stop(self):
        self.proc.stdin.close()
        self.proc.wait(10)
        self.reader.join(10)
        self.proc.stdout.close()
        self.proc.stderr.close()


@pytest.fixture
def firmware(rootfs_factory, appliance_factory):
    """boot(version): an appliance whose firmware carries the factory
    configuration of that version and whose reboot tool only notes the call.
    Its /var/config then holds that factory configuration."""
    recorders = []

    def boot(version, files=FACTORY_FILES, index=INDEX):
        # The SMS daemons and the watchdog stay away: nothing but the
        # migration writes /var/config or runs the board's tools.
        stubs = {name: IDLE for name in ("gatewayd", "inboxstore", "outboxstore", "boa")}
        stubs["watchdog"] = "#!/bin/sh\nexit 0\n"
        rootfs = rootfs_factory(programs=stubs)
        os.unlink(rootfs + "/etc/QKZNET-config.tar")
        with open(rootfs + "/etc/QKZNET-config.tar", "wb") as f:
            f.write(factory_archive(version, files, index))
        os.unlink(rootfs + "/sbin/reboot")
        with open(rootfs + "/sbin/reboot", "w") as f:
            f.write("#!/bin/sh\necho reboot \"$@\" >> /var/log/board.log\n")
        os.chmod(rootfs + "/sbin/reboot", 0o755)
        a = appliance_factory(rootfs=rootfs)

        def record():
            r = Recorder(a)
            recorders.append(r)
            return r

        return a, record

    yield boot
    for r in recorders:
        r.stop()


def snapshot(a, top="/var/config"):
    """{relative path: bytes or link target} of everything below top."""
    root = a.path(top)
    out = {}
    for d, dirs, files in os.walk(root):
        for n in dirs + files:
            p = os.path.join(d, n)
            rel = os.path.relpath(p, root)
            out[rel] = ("->" + os.readlink(p)) if os.path.islink(p) else (None if os.path.isdir(p) else open(p, "rb").read())
    return out


def set_current(a, version, files):
    a.write("/var/config/version", "Version : %s\n" % version)
    for name, data in files.items():
        a.write("/var/config/" + name, data)


def tools_run(a, before, names=("flash", "save_config", "reboot")):
    return [l for l in a.board_log()[before:] if l[0] in names]


def cfgmigrate(a, *args):
    return a.run(["/bin/cfgmigrate"] + list(args), timeout=120)


# ---------------------------------------------------------------- start-up mode

def test_same_version_copies_only_the_version(firmware):
    a, _ = firmware("2.10")
    a.write("/var/config/routes", "static LAN 10.0.0.1\n")
    a.write("/var/config/version", "Version : 2.10\n")
    before, log = snapshot(a), len(a.board_log())
    assert cfgmigrate(a).returncode == 0
    after = snapshot(a)
    assert after == dict(before, version=b"Version : 2.10\n")
    assert tools_run(a, log) == []


@pytest.mark.parametrize("new, flash", [
    ("2.5", []),
    ("1.0", [["flash", "-r", "-c", "-f", "/var/AddressBook.tar", "-d", "/dev/mtd7"],
             ["flash", "-w", "-c", "-f", "/var/AddressBook.tar.gz", "-d", "/dev/mtd7"]]),
])
def test_downgrade_installs_the_factory_configuration(firmware, new, flash):
    a, _ = firmware(new)
    set_current(a, "2.10", {"routes": b"static LAN 10.0.0.1\n", "custom_def": b"default_ip=10.1.1.1\n",
                            "user-file": b"mine\n"})
    a.run("rm -rf /var/config/factory-only && mkdir -p /var/upgrade/leftover", check=True)
    log = len(a.board_log())
    assert cfgmigrate(a).returncode == 0
    conf = snapshot(a)
    assert conf["version"] == b"Version : %s\n" % new.encode()
    assert conf["routes"] == b"" and conf["factory-only"] == b"from the factory\n"
    assert "user-file" not in conf
    assert a.read("/var/run/custom_def") == "default_ip=10.1.1.1\n"
    assert os.listdir(a.path("/var/upgrade")) == []
    assert tools_run(a, log) == flash


def test_upgrade_carries_the_indexed_files_and_replays_the_running_configuration(firmware):
    a, record = firmware("2.12", dict(FACTORY_FILES, **{"mdm0_initstrings": b"factory\n"}))
    set_current(a, "2.10", {"routes": b"static LAN 10.0.0.1\n", "modem_conf": b"baudrate=9600\n",
                            "mdm0_initstrings": b"AT+MINE\n", "mdm1_initstrings": b"AT+TWO\n",
                            "networks": b"LAN 10.0.0.0 255.0.0.0\n", "user-file": b"mine\n",
                            "upgradeindex": INDEX,
                            "buildrun": b"set telnet-dialout port 1 2005\nset lb-conf-set master enable\n"
                                        + b"x" * 2000 + b"\nset api-config api-port 81\n"})
    rec = record()
    log = len(a.board_log())
    r = cfgmigrate(a)
    assert r.returncode == 0, r.stderr
    # The running configuration, line by line as stored (the overlong one left out).
    assert rec.lines == ["set telnet-dialout port 1 2005\n", "set lb-conf-set master enable\n",
                         "set api-config api-port 81\n"]
    assert "longer than 1022 characters, skipped" in r.stderr
    assert "../../etc/shadow is not a file name" in r.stderr
    assert not a.exists("/tmp/pwned")
    conf = snapshot(a)
    assert conf["version"] == b"Version : 2.12\n"
    assert (conf["routes"], conf["modem_conf"]) == (b"static LAN 10.0.0.1\n", b"baudrate=9600\n")
    assert (conf["mdm0_initstrings"], conf["mdm1_initstrings"]) == (b"AT+MINE\n", b"AT+TWO\n")
    # The networks file comes along only when the index names it.
    assert conf["networks"] == FACTORY_FILES["networks"]
    assert conf["factory-only"] == b"from the factory\n" and "user-file" not in conf
    assert os.listdir(a.path("/var/upgrade")) == []
    assert tools_run(a, log) == [["save_config"], ["reboot"]]
    # The saved configuration is the migrated one.
    with open(os.path.join(a.board, "config", "routes"), "rb") as f:
        assert f.read() == b"static LAN 10.0.0.1\n"


OLD_INDEX = b"modem_conf\napi.conf\nlb_conf\ntrigger_broadcast\npreconf_sms\ntrigger_ctrl\n"


def test_old_single_modem_firmware(firmware):
    a, record = firmware("2.10", index=OLD_INDEX)
    broadcast = b"^|^x^|^hello"
    triggers = b"%d%s" % (len(broadcast), broadcast)
    already = b"^|^enc=1^|^2^|^x"
    preconf = b"5^|^ab" + b"%d%s" % (len(already), already)
    set_current(a, "1.39", {
        "modem_conf": b"baudrate=115200\nsignal_strength_cmd=AT+CSQ\nsim_number=+4917\n",
        "api.conf": b"extendedAscii-status=enable\n",
        "lb_conf": b"master enable\nslave1 10.0.0.2 80\n",
        "upgradeindex": OLD_INDEX,
        "buildrun": b"set telnet-dialout port 2005\nset lb master enable\nset slave 1 10.0.0.2\n"
                    b"set modem init-strings AT+A AT+B AT+C AT+D\nset modem sim_number +4917\n"
                    b"set api-config api-port 81\nset api-config tcp-port status enable\nset hostname gw\n"})
    a.write("/var/config/trigger_broadcast", triggers)
    a.write("/var/config/preconf_sms", preconf)
    a.write("/var/config/trigger_ctrl", b"")
    rec = record()
    assert cfgmigrate(a).returncode == 0
    assert rec.lines == [
        "set telnet-dialout port 1 2005",
        "set modem init-strings 1 AT+A AT+B AT+C AT+D",
        "set modem sim_number 1 +4917",
        "set api-config api-port port 81",
        "set api-config tcp-port status enable\n",
        "set hostname gw\n",
        "set lb-conf-set master enable\n",
        "set lb-conf-set slave1 10.0.0.2 80\n",
        "set signal_strength_cmd 1 AT+CSQ"]
    assert a.read_bytes("/var/config/trigger_broadcast") == b"%d^|^enc=1^|^2%s" % (len(broadcast) + 12, broadcast)
    assert a.read_bytes("/var/config/preconf_sms") == b"13^|^enc=1^|^ab" + b"%d%s" % (len(already), already)
    assert a.read_bytes("/var/config/trigger_ctrl") == b""


def test_old_outbox_records_get_the_new_head(firmware):
    a, record = firmware("2.11")
    records = [b"first record", b"\x00\x01binary\xff", b"x" * 300]
    old = b"".join(len(r).to_bytes(4, "big") + r for r in records) + b"\0\0\0\0trailing"
    with open(os.path.join(a.board, "mtd6"), "wb") as f:
        f.write(tar_bytes([("dir", "Outbox"), ("Outbox/smsoutbox.dat", old)], gz=True))
    set_current(a, "1.15", {"upgradeindex": b"", "buildrun": b""})
    record()
    log = len(a.board_log())
    assert cfgmigrate(a).returncode == 0
    with open(os.path.join(a.board, "mtd6"), "rb") as f:
        with tarfile.open(fileobj=io.BytesIO(f.read()), mode="r:gz") as tar:
            names = tar.getnames()
            new = tar.extractfile("Outbox/smsoutbox_new.dat").read()
    assert "Outbox/smsoutbox.dat" not in names
    assert new == b"".join(len(r).to_bytes(4, "big") + b"\0\0\0\0" + r for r in records)
    assert tools_run(a, log, ("flash",))[:2] == [["flash", "-r", "-c", "-f", "/var/Outbox.tar.gz", "-d", "/dev/mtd6"],
                                                 ["flash", "-w", "-c", "-f", "/var/Outbox.tar.gz", "-d", "/dev/mtd6"]]


def test_missing_or_unreadable_versions(firmware):
    a, _ = firmware("2.10")
    a.write("/var/config/version", "Version : two\n")
    a.write("/var/config/user-file", "mine\n")
    before = snapshot(a)
    assert cfgmigrate(a).returncode == 255
    assert snapshot(a) == before
    a.run("rm /var/config/version", check=True)
    assert cfgmigrate(a).returncode == 255
    conf = snapshot(a)
    assert "user-file" not in conf and conf["version"] == b"Version : 2.10\n"


# ---------------------------------------------------------------- restore mode

def test_restore_of_a_newer_archive_discards_it(firmware):
    a, _ = firmware("2.10")
    a.write("/var/config/version", "Version : 2.10\n")
    a.write("/var/upgrade/TG010-config-AB.tar", uploaded_archive(config_tree("2.12", {"routes": b"new\n"})))
    before, log = snapshot(a), len(a.board_log())
    r = cfgmigrate(a, "restore")
    assert r.returncode == 1 and "newer than the firmware" in r.stderr
    assert snapshot(a) == before
    assert os.listdir(a.path("/var/upgrade")) == []
    assert tools_run(a, log) == []


def test_restore_of_an_older_archive(firmware):
    a, record = firmware("2.10")
    a.write("/var/config/version", "Version : 2.10\n")
    a.write("/var/config/upgradeindex", b"routes\nnetworks\n")
    upload = config_tree("2.8", {"routes": b"static LAN 10.9.9.9\n", "networks": b"LAN 10.0.0.0 255.0.0.0\n",
                                 "buildrun": b"set hostname restored\n", "user-file": b"uploaded\n"},
                         index=b"ignored\n")
    a.write("/var/upgrade/TG010-config-AB.tar", uploaded_archive(upload, b"THE-BOOK"))
    rec = record()
    log = len(a.board_log())
    r = cfgmigrate(a, "restore")
    assert r.returncode == 0, r.stderr
    assert rec.lines == ["set hostname restored\n"]
    conf = snapshot(a)
    assert conf["routes"] == b"static LAN 10.9.9.9\n" and conf["networks"] == b"LAN 10.0.0.0 255.0.0.0\n"
    assert conf["version"] == b"Version : 2.10\n" and "user-file" not in conf
    assert tools_run(a, log) == [["flash", "-w", "-c", "-f", "/var/upgrade/AddressBook.tar", "-d", "/dev/mtd7"],
                                 ["save_config"], ["reboot"]]
    with open(os.path.join(a.board, "mtd7"), "rb") as f:
        assert f.read() == b"THE-BOOK"


HOSTILE = [
    ("dotdot", [("config/../../evil", b"x")]),
    ("absolute", [("/tmp/absolute-evil", b"x")]),
    ("symlink out", [("sym", "config/link", "/var/tmp"), ("config/link/evil", b"x")]),
    ("symlink up", [("sym", "config/up", "../../tmp")]),
    ("symlink chain", [("sym", "config/here", "."), ("sym", "config/here/up", "..")]),
    ("hard link", [("hard", "config/passwd", "/etc/passwd")]),
    ("fifo", [("fifo", "config/pipe")]),
]


@pytest.mark.parametrize("what, members", HOSTILE, ids=[h[0] for h in HOSTILE])
def test_hostile_uploads_are_never_unpacked(firmware, what, members):
    a, _ = firmware("2.10")
    a.write("/var/config/version", "Version : 2.10\n")
    config = tar_bytes([("dir", "config"), ("config/version", b"Version : 2.8\n")] + members, gz=True)
    a.write("/var/upgrade/TG010-config-AB.tar", uploaded_archive(config))
    before, log = snapshot(a), len(a.board_log())
    r = cfgmigrate(a, "restore")
    assert r.returncode == 255 and "refused" in r.stderr
    assert snapshot(a) == before
    assert os.listdir(a.path("/var/upgrade")) == []
    for outside in ("/var/evil", "/evil", "/tmp/absolute-evil", "/var/tmp/evil"):
        assert not a.exists(outside)
    assert tools_run(a, log) == []


@pytest.mark.parametrize("what", ["missing", "corrupt gzip", "truncated", "not a tar", "no inner config"])
def test_missing_and_damaged_uploads_leave_the_configuration(firmware, what):
    a, _ = firmware("2.10")
    a.write("/var/config/version", "Version : 2.10\n")
    good = uploaded_archive(config_tree("2.8", {"routes": b"new\n"}))
    data = {"missing": None,
            "corrupt gzip": uploaded_archive(config_tree("2.8", {"routes": b"new\n"})[:40] + b"garbage" * 40),
            "truncated": good[:len(good) // 2 + 100],
            "not a tar": b"hello " * 300,
            "no inner config": tar_bytes([("TG010-config.tar", tar_bytes([("other", b"x")]))])}[what]
    if data is not None:
        a.write("/var/upgrade/TG010-config-AB.tar", data)
    before, log = snapshot(a), len(a.board_log())
    r = cfgmigrate(a, "x", "y")
    assert r.returncode == 255
    assert snapshot(a) == before
    assert tools_run(a, log) == []


def test_hostile_archive_left_in_var_is_removed(firmware):
    a, _ = firmware("2.10")
    a.write("/var/config/version", "Version : 2.10\n")
    a.write("/var/QKZNET-config.tar", tar_bytes([("config.tar.gz", tar_bytes([("../evil", b"x")], gz=True))]))
    before = snapshot(a)
    assert cfgmigrate(a).returncode == 0
    assert not a.exists("/var/QKZNET-config.tar") and not a.exists("/evil") and not a.exists("/var/evil")
    assert snapshot(a) == before


# ---------------------------------------------------------------- hardware and arguments

def test_hardware_detection_and_argument_count(firmware):
    a, _ = firmware("2.10")
    assert cfgmigrate(a, "-am").returncode == 0
    # The board has no PCI list: one WAN port, cellular, no wireless.
    assert a.read("/var/config/model-number") == "420-W1-CM-XX\n"
    before = snapshot(a)
    assert cfgmigrate(a, "a", "b", "c", "d").returncode == 255
    assert snapshot(a) == before


# ---------------------------------------------------------------- at boot

def test_boot_migrates_an_older_saved_configuration_before_the_daemons(appliance):
    a = appliance
    a.write("/var/config/version", "Version : 2.9\n")
    a.write("/var/config/routes", "static LAN 10.0.0.1\n")
    a.write("/var/config/user-file", "mine\n")
    a.run("/sbin/save_config", check=True)
    boots = a.state()["boots"]
    a.reboot()                      # the boot migrates, saves and reboots once more
    assert a.state()["boots"] >= boots + 2
    assert a.read("/var/config/version") == "Version : 2.10\n"
    assert a.read("/var/config/routes") == "static LAN 10.0.0.1\n"
    assert not a.exists("/var/config/user-file")
    assert a.exists("/var/config/password")
    assert a.daemon_pids("gatewayd") and a.daemon_pids("confd")
