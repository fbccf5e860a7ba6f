"""Helpers of the configuration daemon's system tests: commands on UDP
32000, settings files as a peer reads them, snapshots of /var/config."""

import os
import stat

import gwwire

IDLE = "#!/bin/sh\nexec sleep 1000000\n"


def ask(ep, command):
    """The reply text (str) of one command through endpoint ep."""
    reply = gwwire.config_ask(ep, command, timeout=30)
    assert reply is not None, "no reply from confd to %r" % command
    return reply.decode("latin-1")


def keys(a, path):
    """key=value lines of a settings file inside the appliance as a dict."""
    out = {}
    for line in a.read(path).splitlines():
        if "=" in line:
            k, v = line.split("=", 1)
            out.setdefault(k, v)
    return out


def mode(a, path):
    return stat.S_IMODE(os.stat(a.path(path)).st_mode)


# Files of /var/config that the SMS server and the driver keep (statistics,
# the send interface's status), written whenever they run.
OTHERS_FILES = {"sms_stats_file", "signal_strength", "api_stat.st", "api_slavemsgid_stat.st"}
# Board tools that other processes start on their own timers whenever they
# run: the time client (gatewayd, shortly after its start, while the clock is
# not set) and the super-server (the boot, again whenever it ends).
OTHERS_TOOLS = {"msntp", "inetd"}


def confd_tool_runs(a, since=0):
    """The board tools' command lines from the first since on, without those
    of OTHERS_TOOLS."""
    return [argv for argv in a.board_log()[since:] if argv and argv[0] not in OTHERS_TOOLS]


def snapshot(a, directory="/var/config"):
    """name -> bytes of every regular file of a directory inside (for
    /var/config without the files other daemons keep)."""
    out = {}
    base = a.path(directory)
    for name in sorted(os.listdir(base)):
        if directory == "/var/config" and name in OTHERS_FILES:
            continue
        p = os.path.join(base, name)
        if os.path.isfile(p) and not os.path.islink(p):
            with open(p, "rb") as f:
                out[name] = f.read()
    return out


def tool_runs(a, name):
    """The argument lists of the board tool name in board.log."""
    return [argv[1:] for argv in a.board_log() if argv and argv[0] == name]


def check_files(a, checks, where):
    """checks: path -> expected bytes/str of the whole file, or a dict of
    key=value pairs the file must hold, or a callable(text) -> bool."""
    for path, want in checks.items():
        if isinstance(want, dict):
            got = keys(a, path)
            for k, v in want.items():
                assert got.get(k) == v, "%s: %s in %s is %r, not %r" % (where, k, path, got.get(k), v)
        elif callable(want):
            assert want(a.read(path)), "%s: %s holds %r" % (where, path, a.read(path))
        else:
            assert a.read(path) == want, "%s: %s" % (where, path)
