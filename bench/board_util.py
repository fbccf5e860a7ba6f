"""Helpers the benchmarks on an emulated appliance share: the board's
processes as the host sees them, their memory from /proc, stopping a board,
and real-time scheduling for the latency phases."""

import os
import sys

# Python source to run inside the board: bare_round_trips(n) gives the
# seconds of n UDP round trips to an echo socket in a child process, the
# baseline of every latency over loopback UDP.
BARE_ROUND_TRIPS = r"""
import os, socket, time
def bare_round_trips(n):
    r, w = os.pipe()
    pid = os.fork()
    if pid == 0:
        e = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        e.bind(("127.0.0.1", 0))
        os.write(w, str(e.getsockname()[1]).encode())
        while True:
            d, a = e.recvfrom(65536)
            e.sendto(d, a)
    port = int(os.read(r, 16))
    c = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    out = []
    for _ in range(n):
        t0 = time.perf_counter()
        c.sendto(b"35", ("127.0.0.1", port))
        c.recvfrom(600)
        out.append(time.perf_counter() - t0)
    os.kill(pid, 9)
    os.waitpid(pid, 0)
    return out
"""


def board_processes(root, leave_out=()):
    """(host pid, name) of every process below the host pid root (root
    itself included), by name; a Python program goes by its script's name.
    Processes whose name is in leave_out are not listed."""
    children = {}
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % pid) as f:
                ppid = int(f.read().rsplit(") ", 1)[1].split()[1])
        except (OSError, IndexError, ValueError):
            continue
        children.setdefault(ppid, []).append(int(pid))
    out, todo = [], [root]
    while todo:
        pid = todo.pop()
        todo += children.get(pid, [])
        try:
            with open("/proc/%d/cmdline" % pid, "rb") as f:
                argv = [a.decode() for a in f.read().split(b"\0") if a]
        except OSError:
            continue
        if not argv:
            continue
        name = os.path.basename(argv[1] if os.path.basename(argv[0]).startswith("python") and len(argv) > 1
                                else argv[0])
        if name not in leave_out:
            out.append((pid, name))
    return sorted(out, key=lambda p: p[1])


def status_kb(pid, field):
    """A kB field of /proc/PID/status (VmRSS, VmHWM, ...); 0 when absent."""
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def stop_board(a):
    """Stops the appliance a; what it leaves behind is reported, not raised."""
    try:
        a.stop()
    except BaseException as e:        # the fixture reports leftovers this way
        print("bench: stopping the board: %s" % e, file=sys.stderr)


def idlest_cpu(seconds=0.5):
    """The CPU of this process's set that was idle longest over the next
    seconds (from /proc/stat), or None."""
    import time

    def idle_times():
        out = {}
        with open("/proc/stat") as f:
            for line in f:
                head = line.split()
                if head and head[0].startswith("cpu") and head[0] != "cpu":
                    out[int(head[0][3:])] = int(head[4]) + int(head[5])
        return out
    try:
        allowed = os.sched_getaffinity(0)
        before = idle_times()
        time.sleep(seconds)
        after = idle_times()
    except (OSError, AttributeError, ValueError, IndexError):
        return None
    gains = [(after[c] - before[c], c) for c in allowed if c in before and c in after]
    return max(gains)[1] if gains else None


class realtime:
    """While in force, this process (and so every client it starts inside
    the board) and the host pids given run under SCHED_FIFO and, when a CPU
    is given, on that CPU alone: a request and its answer then pass between
    processes on one CPU without waking another, and the other load of a
    shared machine does not decide the tail of a latency. The baselines
    measured meanwhile get the same treatment. Gives whether it could be
    set."""

    def __init__(self, pids, cpu=None):
        self.pids = [0] + list(pids)
        self.cpu = cpu
        self.saved = {}

    def __enter__(self):
        try:
            for pid in self.pids:
                if self.cpu is not None:
                    self.saved[pid] = os.sched_getaffinity(pid)
                    os.sched_setaffinity(pid, {self.cpu})
                os.sched_setscheduler(pid, os.SCHED_FIFO, os.sched_param(10))
            return True
        except (OSError, AttributeError):
            self.__exit__()
            return False

    def __exit__(self, *_):
        for pid in self.pids:
            try:
                os.sched_setscheduler(pid, os.SCHED_OTHER, os.sched_param(0))
                if pid in self.saved:
                    os.sched_setaffinity(pid, self.saved[pid])
            except OSError:
                pass
