"""System-test harness: emulated appliances booted in the sandbox.

Fixtures
    appliance            one booted appliance, stopped after the test; it runs
                         at GW_TIME_SCALE 0.02 (the environment variable
                         GW_TEST_TIME_SCALE or make(time_scale=...) change it)
    appliance_factory    make(...) boots further appliances; all are stopped
                         after the test. make() takes name, time_scale, model,
                         rootfs, web_port (0: none), serial, netns, args,
                         watchdog (False: the boot does not run the service
                         watchdog every scaled minute, so that a test that
                         ends or restarts a daemon meets no second restarter)
    rootfs_factory       make(programs={"gatewayd": "#!/usr/bin/python3 ..."},
                         bare=False) copies the installed root file system,
                         without the appliance programs when bare, and adds
                         stand-in programs to its /bin; returns its path
    appliance_rootfs     the installed root file system (session wide)
    lab_factory          make(count=2, **make_args) boots count appliances on
                         one lab network (root only): appliance i has the
                         address 198.18.0.i on its interface lab0, 1 = master

The handle (class Appliance) in a test
    a.run("cmd", check=False, timeout=60, input=None)
                         runs a shell line inside (all the appliance's
                         namespaces, its root, its environment); a list runs
                         a program without a shell; gives CompletedProcess
    a.path("/var/x")     the host path of a file inside (through /proc; the
                         appliance's own /proc is not readable this way: use
                         a.run("cat /proc/net/udp"))
    a.read("/var/x"), a.read_bytes(...), a.write("/var/x", data), a.exists(...)
    a.db_bytes("/var/x.db")  the bytes of a database file, read while no write
                         is under way (copy them to query with sqlite3)
    a.log("system.log")  text of /var/log/<name> ("" while it is missing)
    a.board_log()        the board tools' invocations: a list of argv lists
    a.wait_for(fn, timeout=10, what="...")   polls fn until it gives a truthy
                         value and returns it; fails the test at the time-out
    a.wait_log(name, text, timeout=10)       waits for text in /var/log/<name>
    a.udp(bind=None)     a UDP endpoint inside (bind "127.0.0.1:40403", or
                         an ephemeral port on all addresses): ep.send(("127.0.0.1", 20205),
                         b"..."), ep.recv(timeout) -> (data, sender) or None,
                         ep.request(to, data, timeout) -> reply bytes or None
    a.unix(bind=None)    the same for a Unix datagram socket (bind a path
                         inside, e.g. "/var/run/SQL_HTML_CMTEMP")
    a.modem(cmd, **fields)  one request to the modem simulator's control
                         socket; returns its JSON reply
    a.reboot()           reboots the board and waits until it is ready again
                         (/var is new, the board directory is kept)
    a.stop()             stops it; nothing of it stays running
    a.board              the board directory on the host (flash partitions
                         mtd5..mtd7, redboot.conf, board.conf, saved config/)
    a.pid                host pid of the sandbox's first process

Crash reports of the sanitizers go to the board's crash/ folder (ASAN_OPTIONS
and UBSAN_OPTIONS log_path); any report there fails the test at tear-down.
When a test fails, the regular files of each running appliance's /var (logs,
spools, databases) are copied to <board>/var-kept, and the modem's line log
to <board>/modem-line-log.json, before it is stopped.
"""

import base64
import json
import os
import re
import shlex
import shutil
import signal
import socket
import stat
import subprocess
import sys
import tempfile
import time

import pytest

TOP = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
EMULATOR = os.path.join(TOP, "emulator")
# The tests speak the request text form and the command port through the
# clients' one module: "import gwwire" (ask(a.udp(), text), request_text()).
sys.path.insert(0, EMULATOR)
LAUNCHER = os.path.join(EMULATOR, "appliance")
PYTHON = "/usr/bin/python3"
DEFAULT_SCALE = os.environ.get("GW_TEST_TIME_SCALE", "0.02")
BOOT_TIMEOUT = 60


def build_dir():
    return os.environ.get("GW_BUILD_DIR") or os.path.join(TOP, "build", "test")


def install_rootfs(dest=None):
    cmd = [PYTHON, os.path.join(EMULATOR, "install.py"), "--build", build_dir(), "--quiet"]
    if dest:
        cmd += ["--dest", dest]
    r = subprocess.run(cmd, capture_output=True, text=True)
    if r.returncode != 0:
        pytest.fail("rootfs install failed: %s" % r.stderr.strip())
    return dest or os.path.join(build_dir(), "rootfs")


def processes_mentioning(path):
    """Host pids whose command line names path or a file below it."""
    needles = [path.encode() + b"\0", path.encode() + b"/"]
    found = []
    for pid in os.listdir("/proc"):
        if not pid.isdigit() or int(pid) == os.getpid():
            continue
        try:
            with open("/proc/%s/cmdline" % pid, "rb") as f:
                cmdline = f.read() + b"\0"
                if any(n in cmdline for n in needles):
                    found.append(int(pid))
        except OSError:
            pass
    return found


def alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        return True
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().split(") ", 1)[1][0] != "Z"
    except OSError:
        return False


class Endpoint:
    """A datagram socket inside an appliance, served by emulator/nsprobe.py."""

    def __init__(self, appliance, kind, bind):
        argv = [PYTHON, "/emulator/nsprobe.py", kind] + ([bind] if bind else [])
        self.proc = subprocess.Popen(appliance.enter_command(argv), stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        first = self.proc.stdout.readline()
        if not first:
            err = self.proc.stderr.read()
            self.proc.wait()
            pytest.fail("cannot open %s endpoint %s inside: %s" % (kind, bind, err.strip()))
        self.address = json.loads(first)["address"]

    def _ask(self, req):
        self.proc.stdin.write(json.dumps(req) + "\n")
        self.proc.stdin.flush()
        line = self.proc.stdout.readline()
        if not line:
            pytest.fail("endpoint helper ended: %s" % self.proc.stderr.read())
        return json.loads(line)

    def send(self, to, data):
        """Sends one datagram to ("host", port) or a socket path; returns
        None, or the error text when the send failed."""
        if isinstance(data, str):
            data = data.encode()
        to = list(to) if isinstance(to, tuple) else to
        r = self._ask({"op": "send", "to": to, "data": base64.b64encode(data).decode()})
        return r.get("error")

    def recv(self, timeout=5.0):
        """(data, sender) of the next datagram, or None after timeout."""
        r = self._ask({"op": "recv", "timeout": timeout})
        if "data" not in r:
            return None
        sender = tuple(r["from"]) if isinstance(r["from"], list) else r["from"]
        return base64.b64decode(r["data"]), sender

    def request(self, to, data, timeout=5.0):
        """Sends data and returns the first datagram that comes back (bytes)
        or None."""
        error = self.send(to, data)
        if error:
            return None
        got = self.recv(timeout)
        return got[0] if got else None

    def close(self):
        if self.proc.poll() is None:
            self.proc.stdin.close()
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        for stream in (self.proc.stdout, self.proc.stderr):
            stream.close()


class Appliance:
    def __init__(self, board, rootfs, name, time_scale, web_port, extra):
        self.board = board
        self.rootfs = rootfs
        self.name = name
        self.time_scale = float(time_scale)
        self.web_port = web_port
        self.endpoints = []
        self.console_path = os.path.join(board + ".console")
        cmd = [PYTHON, LAUNCHER, "--board", board, "--rootfs", rootfs,
               "--web-port", str(web_port), "--time-scale", str(time_scale)] + list(extra)
        self.console = open(self.console_path, "ab")
        self.launcher = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=self.console,
                                         stderr=subprocess.STDOUT, start_new_session=True)

    # ------------------------------------------------------------ state

    def state(self):
        try:
            with open(os.path.join(self.board, "run", "state.json")) as f:
                return json.load(f)
        except (OSError, ValueError):
            return {}

    @property
    def pid(self):
        pid = self.state().get("sandbox")
        if not pid:
            pytest.fail("appliance %s is not running" % self.name)
        return pid

    def console_text(self):
        with open(self.console_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def _wait_ready(self, boots_before):
        deadline = time.monotonic() + BOOT_TIMEOUT
        while time.monotonic() < deadline:
            if self.launcher.poll() is not None:
                pytest.fail("launcher of %s ended (%s):\n%s" % (
                    self.name, self.launcher.returncode, self.console_text()))
            st = self.state()
            pid = st.get("sandbox")
            if pid and st.get("boots", 0) > boots_before and \
                    os.path.exists("/proc/%d/root/var/run/board-ready" % pid):
                return
            time.sleep(0.05)
        pytest.fail("appliance %s not ready in %d s:\n%s" % (self.name, BOOT_TIMEOUT,
                                                            self.console_text()))

    # ------------------------------------------------------------ inside

    def enter_command(self, argv):
        st = self.state()
        pid = st.get("sandbox")
        if not pid:
            pytest.fail("appliance %s is not running" % self.name)
        ns = ["-m", "-u", "-i", "-n", "-p"] + (["-U", "--preserve-credentials"] if st.get("userns") else [])
        with open("/proc/%d/environ" % pid, "rb") as f:
            env = [e.decode() for e in f.read().split(b"\0") if e]
        return ["/usr/bin/nsenter", "-t", str(pid)] + ns + ["-r", "-w", "/usr/bin/env", "-i"] + \
            env + list(argv)

    def run(self, cmd, check=False, timeout=60, input=None, text=True):
        argv = ["/bin/sh", "-c", cmd] if isinstance(cmd, str) else list(cmd)
        # Output goes through files, not pipes: a command that leaves a
        # background process holding its output still returns when it ends.
        with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
            if isinstance(input, str):
                input = input.encode()
            p = subprocess.run(self.enter_command(argv), input=input,
                               stdin=None if input is not None else subprocess.DEVNULL,
                               stdout=out, stderr=err, timeout=timeout)
            out.seek(0)
            err.seek(0)
            stdout, stderr = out.read(), err.read()
        if text:
            stdout = stdout.decode("utf-8", "replace")
            stderr = stderr.decode("utf-8", "replace")
        r = subprocess.CompletedProcess(p.args, p.returncode, stdout, stderr)
        if check and r.returncode != 0:
            pytest.fail("inside %s: %r failed (%d): %s" % (self.name, cmd, r.returncode, r.stderr))
        return r

    def path(self, inside):
        return "/proc/%d/root%s" % (self.pid, inside)

    def exists(self, inside):
        return os.path.lexists(self.path(inside))

    def read_bytes(self, inside):
        with open(self.path(inside), "rb") as f:
            return f.read()

    def read(self, inside):
        return self.read_bytes(inside).decode("utf-8", "replace")

    def write(self, inside, data):
        if isinstance(data, str):
            data = data.encode()
        with open(self.path(inside), "wb") as f:
            f.write(data)

    def db_bytes(self, inside, timeout=2.0):
        """The bytes of a database file inside, read while no write is under
        way: SQLite rewrites pages of the file in place while its rollback
        journal exists, so a copy taken then can be torn. Two equal reads with
        no journal before, between or after them are one state of the file. A
        journal that stays (left by a killed writer) is the next opener's to
        roll back: then the file is taken as two equal reads show it."""
        journal = inside + "-journal"
        deadline = time.monotonic() + timeout
        while True:
            quiet = not self.exists(journal)
            data = self.read_bytes(inside)
            quiet = quiet and not self.exists(journal)
            again = self.read_bytes(inside)
            if data == again and (quiet and not self.exists(journal) or time.monotonic() > deadline):
                return data
            time.sleep(0.01)

    def log(self, name="system.log"):
        try:
            return self.read("/var/log/" + name)
        except FileNotFoundError:
            return ""

    def board_log(self):
        return [shlex.split(line) for line in self.log("board.log").splitlines() if line.strip()]

    def wait_for(self, fn, timeout=10.0, what="condition"):
        deadline = time.monotonic() + timeout
        while True:
            value = fn()
            if value:
                return value
            if time.monotonic() > deadline:
                pytest.fail("%s: no %s within %.1f s" % (self.name, what, timeout))
            time.sleep(0.05)

    def daemon_pids(self, name):
        """The pids of the processes called name, leaving out a child that a
        daemon has just forked to run a command (until its exec it carries
        the daemon's name, and it is gone a moment later)."""
        out = self.run("for p in $(pidof %s); do echo $p $(cut -d' ' -f4 /proc/$p/stat 2>/dev/null); done"
                       % name).stdout.split("\n")
        pairs = [line.split() for line in out if len(line.split()) == 2]
        pids = {int(p) for p, _ in pairs}
        return sorted(int(p) for p, parent in pairs if int(parent) not in pids)

    def fill_var(self, room_kb=4096):
        """Makes /var a small file system and fills it: the tmpfs gets a size
        limit a little above what it holds, and one file (/var/fill) takes the
        rest. Without the limit the tmpfs would take half the host's memory."""
        used = int(self.run("df -k /var | tail -1", check=True).stdout.split()[2])
        self.run("mount -o remount,size=%dk /var" % (used + room_kb), check=True)
        self.run("dd if=/dev/zero of=/var/fill bs=4k 2>/dev/null; true", check=True, timeout=60)
        assert self.run("echo x > /var/probe").returncode != 0, "/var is not full"

    def wait_log(self, name, text, timeout=10.0):
        return self.wait_for(lambda: text in self.log(name), timeout,
                             "%r in /var/log/%s" % (text, name))

    def udp(self, bind=None):
        ep = Endpoint(self, "udp", bind)
        self.endpoints.append(ep)
        return ep

    def unix(self, bind=None):
        ep = Endpoint(self, "unix", bind)
        self.endpoints.append(ep)
        return ep

    def modem(self, cmd, **fields):
        path = os.path.join(self.board, "modem0.ctl")
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
            s.settimeout(10)
            s.connect(path)
            s.sendall((json.dumps(dict(fields, cmd=cmd)) + "\n").encode())
            buf = b""
            while not buf.endswith(b"\n"):
                chunk = s.recv(65536)
                if not chunk:
                    break
                buf += chunk
        return json.loads(buf) if buf.strip() else None

    # ------------------------------------------------------------ life cycle

    def close_endpoints(self):
        for ep in self.endpoints:
            ep.close()
        self.endpoints = []

    def reboot(self):
        boots = self.state().get("boots", 0)
        self.close_endpoints()
        self.run("reboot")
        self._wait_ready(boots)

    def crash_reports(self):
        crash = os.path.join(self.board, "crash")
        reports = []
        for name in sorted(os.listdir(crash)) if os.path.isdir(crash) else []:
            with open(os.path.join(crash, name), errors="replace") as f:
                reports.append((name, f.read()))
        return reports

    def keep_var(self, limit=64 << 20):
        """Copies the regular files of the appliance's /var (logs, spools,
        databases) to <board>/var-kept and the modem's line log to
        <board>/modem-line-log.json, for a failed test to be examined after
        the appliance is gone; files past limit bytes are left out."""
        top = self.path("/var")
        dest = os.path.join(self.board, "var-kept")
        for root, dirs, files in os.walk(top):
            for name in files:
                src = os.path.join(root, name)
                try:
                    st = os.lstat(src)
                    if not stat.S_ISREG(st.st_mode) or st.st_size > limit:
                        continue
                    out = os.path.join(dest, os.path.relpath(src, top))
                    os.makedirs(os.path.dirname(out), exist_ok=True)
                    shutil.copyfile(src, out)
                except OSError:
                    continue        # gone meanwhile
        # The modem's side: what it read and wrote on the line.
        try:
            with open(os.path.join(self.board, "modem-line-log.json"), "w") as f:
                json.dump(self.modem("line_log"), f, indent=0)
        except (OSError, ValueError):
            pass

    def stop(self):
        """Stops the launcher; fails when anything of the appliance is left."""
        self.close_endpoints()
        if self.launcher.poll() is None:
            pid = self.state().get("sandbox")
            self.launcher.send_signal(signal.SIGTERM)
            try:
                self.launcher.wait(30)
            except subprocess.TimeoutExpired:
                os.killpg(self.launcher.pid, signal.SIGKILL)
                self.launcher.wait()
                pytest.fail("launcher of %s did not stop" % self.name)
            if pid and alive(pid):
                pytest.fail("sandbox of %s still runs after stop" % self.name)
        self.console.close()
        left = processes_mentioning(self.board)
        if left:
            pytest.fail("processes of %s left after stop: %s" % (self.name, left))


def boot_appliance(board, rootfs, name, time_scale=DEFAULT_SCALE, web_port=0, extra=(), watchdog=False):
    """Boots one appliance outside a test (the benchmarks use the same
    boards): returns its handle once it is ready; stop() it when done."""
    a = Appliance(board, rootfs, name, time_scale, web_port,
                  list(extra) + watchdog_args(watchdog) + ["--hostname", name])
    try:
        a._wait_ready(0)
    except BaseException:
        a.stop()
        raise
    return a


def watchdog_args(watchdog):
    """Boards of the tests run without the board's watchdog unless a test
    asks for it: tests stop and start daemons themselves, and a watchdog
    starting the same daemon beside them would make two."""
    return [] if watchdog else ["--no-watchdog"]


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@pytest.fixture(scope="session")
def appliance_rootfs():
    return install_rootfs()


def make_rootfs(base, dest, programs=None, bare=False):
    """A root file system at dest made of hard links to base (the installed
    tree), without the appliance programs when bare, with stand-in programs
    (name: text) in its /bin; returns dest. Files are links to the
    installed tree: replace, never rewrite them."""
    shutil.copytree(base, dest, symlinks=True, copy_function=os.link)
    if bare:
        with open(os.path.join(dest, "programs")) as f:
            for name in f.read().split():
                os.unlink(os.path.join(dest, "bin", name))
        os.unlink(os.path.join(dest, "programs"))     # a link to the original
        open(os.path.join(dest, "programs"), "w").close()
    for name, text in (programs or {}).items():
        path = os.path.join(dest, "bin", name)
        if os.path.lexists(path):
            os.unlink(path)
        with open(path, "w") as f:
            f.write(text)
        os.chmod(path, 0o755)
    return dest


@pytest.fixture
def rootfs_factory(appliance_rootfs, tmp_path):
    count = [0]

    def make(programs=None, bare=False):
        count[0] += 1
        return make_rootfs(appliance_rootfs, str(tmp_path / ("rootfs%d" % count[0])), programs, bare)

    return make


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):
    """Notes on the test item whether its call failed (the fixtures' tear-down
    keeps the appliances' files then)."""
    outcome = yield
    report = outcome.get_result()
    if report.when == "call" and report.failed:
        item.call_failed = True


@pytest.fixture
def appliance_factory(appliance_rootfs, tmp_path, request):
    made = []

    def make(name=None, time_scale=DEFAULT_SCALE, model=None, rootfs=None, web_port=0,
             serial=None, netns=None, args=(), watchdog=False):
        name = name or "board%d" % (len(made) + 1)
        extra = list(args) + watchdog_args(watchdog)
        if model:
            extra += ["--model", model]
        if serial:
            extra += ["--serial", serial]
        if netns:
            extra += ["--netns", netns]
        a = Appliance(str(tmp_path / name), rootfs or appliance_rootfs, name, time_scale,
                      web_port, extra + ["--hostname", name])
        made.append(a)              # stopped at tear-down even when it never gets ready
        a._wait_ready(0)
        return a

    yield make
    problems = []
    for a in made:
        if getattr(request.node, "call_failed", False) and a.launcher.poll() is None:
            a.keep_var()
        try:
            a.stop()
        except pytest.fail.Exception as e:
            problems.append(str(e))
        for name, text in a.crash_reports():
            problems.append("%s: sanitizer report %s:\n%s" % (a.name, name, text[:4000]))
    if problems:
        pytest.fail("\n".join(problems))


@pytest.fixture
def appliance(appliance_factory):
    return appliance_factory()


def load_lab():
    import importlib.machinery
    import importlib.util
    loader = importlib.machinery.SourceFileLoader("gwlab", os.path.join(EMULATOR, "lab"))
    loader_spec = importlib.util.spec_from_loader("gwlab", loader)
    module = importlib.util.module_from_spec(loader_spec)
    loader.exec_module(module)
    return module


@pytest.fixture
def lab_factory(appliance_factory):
    if os.geteuid() != 0:
        pytest.skip("the lab needs root")
    lab = load_lab()
    made = []

    def make(count=2, **kwargs):
        name = "gwt%dl%d" % (os.getpid(), len(made))
        paths = lab.create_network(name, count)
        made.append((name, count, []))
        for i, netns in enumerate(paths, 1):
            made[-1][2].append(appliance_factory("%s-%d" % (name, i), netns=netns, **kwargs))
        return made[-1][2]

    yield make
    for name, count, appliances in made:
        for a in appliances:
            a.stop()
        lab.destroy_network(name, count)
