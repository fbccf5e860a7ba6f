#!/usr/bin/python3
# Lays out the emulated board's root file system from a build directory:
#   DEST/bin      the appliance programs found in the build tree, the board's
#                 bare-name tools and links to the host tools called by path
#   DEST/sbin     the board's scripts, the platform logger, the super-server
#   DEST/etc      cmsemantics.conf and the other files of etc/, and the factory
#                 configuration archive QKZNET-config.tar made from etc/factory/
#   DEST/xscale   the web root (copied to /var/xscale at every boot)
#   DEST/emulator the boot process and its helpers; with --cross-build also
#                 target/ (the board build's programs and their qemu-user
#                 launch names, see install_cross)
# The new tree is assembled beside DEST and DEST (a symbolic link) is then
# pointed at it; appliances booted from an earlier tree keep it until they stop.
#
# Usage: install.py [--build DIR] [--dest DIR] [--cross-build DIR [--cross-programs A,B]]
#        (build default: $GW_BUILD_DIR or build/test; dest default: BUILD/rootfs)

import argparse
import fcntl
import io
import os
import shutil
import stat
import subprocess
import sys
import tarfile
import tempfile

TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

PROGRAMS = ("gatewayd", "modemd", "inboxstore", "outboxstore", "forwarder", "spreader",
            "pagegen", "formpost", "formpost.cgi", "confd", "webstop", "routesetup",
            "ifsetup", "watchdog", "mailer", "cfgmigrate", "dialbridge", "boa")
# Host tools some command lines name by their /bin path.
HOST_BIN_LINKS = ("bash", "cat", "cp", "mv", "rm", "mkdir", "touch", "echo", "grep",
                  "egrep", "tar", "gzip", "gunzip", "zcat", "sort", "sleep", "kill", "ln",
                  "ls", "chmod", "sed", "true", "false", "pidof", "killall", "cut", "head")
# Host tools that must not be reachable by their /bin path (they act on the host).
NO_LINKS = {"systemctl"}
EMULATOR_FILES = ("boot", "portrelay.py", "nsprobe.py", "gwctl", "gwwire.py")
SKIP_DIRS = {"CMakeFiles", "rootfs", "boards", "Testing", "_deps"}
# DEST is a symbolic link to the current tree DEST.v<suffix>; earlier trees
# stay while a launcher holds IN_USE_LOCK in them.
VERSION_MARK = ".v"
IN_USE_LOCK = ".in-use"


def die(text):
    sys.stderr.write("install: %s\n" % text)
    sys.exit(1)


def find_programs(build):
    """name -> path of the first executable regular file of that name below
    the build directory (a program directory decides where it builds)."""
    found = {}
    for root, dirs, files in os.walk(build):
        dirs[:] = sorted(d for d in dirs if d not in SKIP_DIRS and not d.startswith("rootfs"))
        for name in sorted(files):
            if name in PROGRAMS and name not in found:
                path = os.path.join(root, name)
                st = os.stat(path)
                if stat.S_ISREG(st.st_mode) and st.st_mode & 0o111:
                    found[name] = path
    return found


def find_file(build, name):
    """The first executable regular file called name below the build directory."""
    for root, dirs, files in os.walk(build):
        dirs[:] = sorted(d for d in dirs if d not in SKIP_DIRS and not d.startswith("rootfs"))
        if name in files:
            path = os.path.join(root, name)
            if os.path.isfile(path) and os.access(path, os.X_OK):
                return path
    return None


def board_tool_names():
    out = subprocess.run(["/usr/bin/python3", os.path.join(TOP, "board", "boardtools"),
                          "--list"], check=True, capture_output=True, text=True).stdout
    return [line.split() for line in out.splitlines() if line.strip()]


def copy_exec(src, dst):
    shutil.copyfile(src, dst)
    os.chmod(dst, 0o755)


def link_host_paths(dest):
    """Links the absolute /bin and /sbin paths that host tools use among
    themselves (e.g. pidof -> /sbin/killall5) back to the host's /usr."""
    for d in ("/usr/bin", "/usr/sbin"):
        for name in os.listdir(d):
            path = os.path.join(d, name)
            if not os.path.islink(path):
                continue
            target = os.readlink(path)
            for prefix, sub in (("/bin/", "bin"), ("/sbin/", "sbin")):
                if target.startswith(prefix):
                    tool = target[len(prefix):]
                    link = os.path.join(dest, sub, tool)
                    real = os.path.join("/usr", sub, tool)
                    if "/" not in tool and tool not in NO_LINKS and not os.path.lexists(link) \
                            and os.path.exists(real):
                        os.symlink(real, link)


def tar_tree(src, arcname):
    """A gzip-compressed tar of directory src (an empty directory when src is
    missing) under arcname, as bytes."""
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w:gz", format=tarfile.GNU_FORMAT) as tar:
        if os.path.isdir(src):
            tar.add(src, arcname=arcname)
        else:
            info = tarfile.TarInfo(arcname)
            info.type = tarfile.DIRTYPE
            info.mode = 0o755
            tar.addfile(info)
    return buf.getvalue()


def factory_archive(dest_etc):
    """QKZNET-config.tar holding config.tar.gz, dhcpd.tar.gz and pptpd.tar.gz
    made from etc/factory/{config,dhcpd,pptpd}."""
    factory = os.path.join(TOP, "etc", "factory")
    with tarfile.open(os.path.join(dest_etc, "QKZNET-config.tar"), "w",
                      format=tarfile.GNU_FORMAT) as outer:
        for part in ("config", "dhcpd", "pptpd"):
            data = tar_tree(os.path.join(factory, part), part)
            info = tarfile.TarInfo("%s.tar.gz" % part)
            info.size = len(data)
            info.mode = 0o644
            outer.addfile(info, io.BytesIO(data))


def assemble(build, new):
    for sub in ("bin", "sbin", "etc", "xscale", "emulator"):
        os.makedirs(os.path.join(new, sub))
    programs = find_programs(build)
    for name, path in sorted(programs.items()):
        copy_exec(path, os.path.join(new, "bin", name))

    board = os.path.join(TOP, "board")
    copy_exec(os.path.join(board, "boardtools"), os.path.join(new, "sbin", "boardtools"))
    for sub, name in board_tool_names():
        target = "boardtools" if sub == "sbin" else "../sbin/boardtools"
        os.symlink(target, os.path.join(new, sub, name))
    # The process lister: the native build when there is one, else the script.
    native_ps = find_file(build, "board_ps")
    copy_exec(native_ps or os.path.join(board, "ps"), os.path.join(new, "bin", "ps"))
    copy_exec(os.path.join(board, "syslogd"), os.path.join(new, "sbin", "syslogd"))
    copy_exec(os.path.join(board, "inetd"), os.path.join(new, "sbin", "inetd"))
    # The board's shell understands "&>" (some checks rely on its status), as
    # bash does and dash does not.
    os.symlink("/usr/bin/bash", os.path.join(new, "bin", "sh"))
    for name in HOST_BIN_LINKS:
        link = os.path.join(new, "bin", name)
        if not os.path.lexists(link) and os.path.exists("/usr/bin/" + name):
            os.symlink("/usr/bin/" + name, link)
    link_host_paths(new)

    etc = os.path.join(TOP, "etc")
    for name in sorted(os.listdir(etc)) if os.path.isdir(etc) else []:
        path = os.path.join(etc, name)
        if os.path.isfile(path) and not name.startswith("README"):
            shutil.copyfile(path, os.path.join(new, "etc", name))
    factory_archive(os.path.join(new, "etc"))

    webroot = os.path.join(TOP, "webroot")
    if os.path.isdir(webroot):
        shutil.copytree(webroot, os.path.join(new, "xscale"), symlinks=True, dirs_exist_ok=True)
    for name in EMULATOR_FILES:
        src = os.path.join(TOP, "emulator", name)
        if os.path.exists(src):
            copy_exec(src, os.path.join(new, "emulator", name))
    with open(os.path.join(new, "programs"), "w") as f:
        f.write("".join(name + "\n" for name in sorted(programs)))
    return sorted(programs)


# The board's build (scripts/cross.sh): its programs run under qemu-user with
# the cross compiler's C library.
QEMU = "/usr/bin/qemu-ppc-static"
CROSS_SYSROOT = "/usr/powerpc-linux-gnu"
CROSS_LAUNCHER = """#!/bin/sh
# %(name)s of the board's build, run by qemu-user. The process keeps the name
# %(name)s (qemu is started through a link of that name) and sees argv[0] as
# given, so killall, pidof and the daemons' own checks find it as on the board.
exec /emulator/target/run/%(name)s -L %(sysroot)s -0 "$0" /emulator/target/bin/%(name)s "$@"
"""


def install_cross(cross_build, new, wanted):
    """Replaces the programs named in wanted (None: every one) by those of the
    board's build in cross_build: each target program goes to
    emulator/target/bin/, a link of its name to qemu to emulator/target/run/,
    and /bin/NAME becomes a launcher script. The names installed."""
    if not os.access(QEMU, os.X_OK):
        die("%s not found (bash scripts/setup.sh installs qemu-user-static)" % QEMU)
    found = find_programs(cross_build)
    names = sorted(found if wanted is None else wanted)
    missing = [n for n in names if n not in found]
    if missing:
        die("not in the board's build %s: %s (bash scripts/cross.sh builds it)"
            % (cross_build, " ".join(missing)))
    target = os.path.join(new, "emulator", "target")
    os.makedirs(os.path.join(target, "bin"))
    os.makedirs(os.path.join(target, "run"))
    for name in names:
        copy_exec(found[name], os.path.join(target, "bin", name))
        os.symlink(QEMU, os.path.join(target, "run", name))
        launcher = os.path.join(new, "bin", name)
        if os.path.lexists(launcher):
            os.unlink(launcher)
        with open(launcher, "w") as f:
            f.write(CROSS_LAUNCHER % {"name": name, "sysroot": CROSS_SYSROOT})
        os.chmod(launcher, 0o755)
    with open(os.path.join(new, "programs")) as f:
        programs = set(f.read().split()) | set(names)
    with open(os.path.join(new, "programs"), "w") as f:
        f.write("".join(n + "\n" for n in sorted(programs)))
    with open(os.path.join(target, "programs"), "w") as f:
        f.write("".join(n + "\n" for n in names))
    return names


def collect_old_trees(dest):
    """Removes the earlier trees of dest that no launcher uses any more (a
    launcher holds a shared lock on the tree's lock file while it runs)."""
    parent, base = os.path.split(dest)
    current = os.path.realpath(dest)
    for name in os.listdir(parent):
        path = os.path.join(parent, name)
        if not name.startswith(base + VERSION_MARK) or path == current or os.path.islink(path):
            continue
        if not os.path.isdir(path):
            continue
        lock_path = os.path.join(path, IN_USE_LOCK)
        try:
            fd = os.open(lock_path, os.O_RDONLY)
        except OSError:
            fd = None
        try:
            if fd is not None:
                fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
            shutil.rmtree(path, ignore_errors=True)
        except BlockingIOError:
            pass                        # still booted somewhere
        finally:
            if fd is not None:
                os.close(fd)


class OneLineParser(argparse.ArgumentParser):
    """Reports a bad command line as one line."""

    def error(self, message):
        sys.stderr.write("install: %s (see --help)\n" % message)
        sys.exit(2)


def main():
    p = OneLineParser(description="Lay out the emulated board's root file system.")
    p.add_argument("--build", default=os.environ.get("GW_BUILD_DIR") or os.path.join(TOP, "build", "test"))
    p.add_argument("--dest")
    p.add_argument("--cross-build", help="the board's build (scripts/cross.sh): its programs "
                   "replace the host build's and run under qemu-user")
    p.add_argument("--cross-programs", help="comma-separated: only these from the board's build")
    p.add_argument("--quiet", action="store_true")
    args = p.parse_args()
    cross = os.path.abspath(args.cross_build) if args.cross_build else None
    if cross and not os.path.isdir(cross):
        die("board's build %s not found (bash scripts/cross.sh builds it)" % cross)
    if args.cross_programs and not cross:
        die("--cross-programs needs --cross-build")
    wanted = [n for n in args.cross_programs.split(",") if n] if args.cross_programs else None
    build = os.path.abspath(args.build)
    if not os.path.isdir(build):
        die("build directory %s not found (build first, e.g. cmake -S . -B build/test -G Ninja "
            "&& cmake --build build/test)" % build)
    dest = os.path.abspath(args.dest or os.path.join(build, "rootfs"))
    parent = os.path.dirname(dest)
    os.makedirs(parent, exist_ok=True)
    with open(dest + ".lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        new = tempfile.mkdtemp(prefix=os.path.basename(dest) + VERSION_MARK, dir=parent)
        try:
            programs = assemble(build, new)
            if cross:
                targets = install_cross(cross, new, wanted)
                programs = sorted(set(programs) | set(targets))
            open(os.path.join(new, IN_USE_LOCK), "w").close()
            os.chmod(new, 0o755)
            if os.path.isdir(dest) and not os.path.islink(dest):
                # A tree laid out in place: move it aside to be collected.
                os.rename(dest, tempfile.mkdtemp(prefix=os.path.basename(dest) + VERSION_MARK,
                                                 dir=parent) + ".moved")
            link = new + ".link"
            os.symlink(os.path.basename(new), link)
            os.replace(link, dest)
        except BaseException:
            shutil.rmtree(new, ignore_errors=True)
            raise
        collect_old_trees(dest)
    if not args.quiet:
        print("install: %s (programs: %s)" % (dest, " ".join(programs) or "none"))
    return 0


if __name__ == "__main__":
    sys.exit(main())
