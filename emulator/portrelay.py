#!/usr/bin/python3
# Stream relay between a listening socket and a target, used for the web port:
# on the host it takes TCP connections on 127.0.0.1:<web port> (a socket the
# launcher bound and passes in) and relays each to a Unix socket in the board
# directory; inside the appliance that Unix socket is relayed to 127.0.0.1:80.
# Unix sockets cross network namespaces, so no process has to enter one.
#
# Usage: portrelay.py (--listen-fd N | --listen-unix PATH | --listen-tcp H:P)
#                     (--connect-unix PATH | --connect-tcp H:P)

import argparse
import errno
import os
import selectors
import signal
import socket
import sys

CHUNK = 65536


def long_unix_path(path):
    """A name for connect/bind that fits sun_path: a long path goes through the
    directory's descriptor in /proc/self/fd (the descriptor is kept open)."""
    if len(path.encode()) < 100:
        return path, None
    dirfd = os.open(os.path.dirname(path) or ".", os.O_RDONLY | os.O_DIRECTORY)
    return "/proc/self/fd/%d/%s" % (dirfd, os.path.basename(path)), dirfd


def host_port(text):
    host, _, port = text.rpartition(":")
    return host, int(port)


class Relay:
    """Two sockets and the bytes waiting to go from each to the other."""

    def __init__(self, sel, a, b):
        self.sel = sel
        self.ends = {a: b, b: a}
        self.pending = {a: b"", b: b""}     # bytes waiting to be written to key
        self.eof = {a: False, b: False}     # key has sent its end of stream
        for s in (a, b):
            s.setblocking(False)
            sel.register(s, selectors.EVENT_READ, self)

    def update(self, s):
        if s.fileno() < 0:
            return
        events = 0
        if not self.eof[s] and len(self.pending[self.ends[s]]) < CHUNK * 4:
            events |= selectors.EVENT_READ
        if self.pending[s]:
            events |= selectors.EVENT_WRITE
        try:
            if events:
                self.sel.modify(s, events, self)
            else:
                self.sel.unregister(s)
        except (KeyError, ValueError):
            if events:
                self.sel.register(s, events, self)

    def close(self):
        for s in self.ends:
            try:
                self.sel.unregister(s)
            except (KeyError, ValueError):
                pass
            s.close()

    def event(self, s, mask):
        other = self.ends[s]
        try:
            if mask & selectors.EVENT_READ:
                data = s.recv(CHUNK)
                if data:
                    self.pending[other] += data
                else:
                    self.eof[s] = True
                    if not self.pending[other]:
                        other.shutdown(socket.SHUT_WR)
            if mask & selectors.EVENT_WRITE and self.pending[s]:
                sent = s.send(self.pending[s])
                self.pending[s] = self.pending[s][sent:]
                if not self.pending[s] and self.eof[other]:
                    s.shutdown(socket.SHUT_WR)
        except BlockingIOError:
            pass
        except OSError:
            self.close()
            return
        if all(self.eof.values()) and not any(self.pending.values()):
            self.close()
            return
        self.update(s)
        self.update(other)


def connect(args):
    if args.connect_unix:
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        name, dirfd = long_unix_path(args.connect_unix)
        try:
            s.connect(name)
        finally:
            if dirfd is not None:
                os.close(dirfd)
    else:
        s = socket.create_connection(host_port(args.connect_tcp), timeout=10)
    return s


def listener(args):
    if args.listen_fd is not None:
        return socket.socket(fileno=args.listen_fd)
    if args.listen_unix:
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        try:
            os.unlink(args.listen_unix)
        except OSError:
            pass
        name, dirfd = long_unix_path(args.listen_unix)
        s.bind(name)
        if dirfd is not None:
            os.close(dirfd)
    else:
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind(host_port(args.listen_tcp))
    s.listen(64)
    return s


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--listen-fd", type=int)
    p.add_argument("--listen-unix")
    p.add_argument("--listen-tcp")
    p.add_argument("--connect-unix")
    p.add_argument("--connect-tcp")
    args = p.parse_args()
    if [args.listen_fd, args.listen_unix, args.listen_tcp].count(None) != 2 or \
            [args.connect_unix, args.connect_tcp].count(None) != 1:
        p.error("one listen and one connect option are needed")
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    signal.signal(signal.SIGPIPE, signal.SIG_IGN)
    server = listener(args)
    server.setblocking(False)
    sel = selectors.DefaultSelector()
    sel.register(server, selectors.EVENT_READ, None)
    while True:
        for key, mask in sel.select():
            if key.data is None:
                try:
                    client, _ = server.accept()
                except OSError as e:
                    if e.errno not in (errno.EAGAIN, errno.ECONNABORTED):
                        raise
                    continue
                try:
                    target = connect(args)
                except OSError:
                    client.close()      # nothing listens on the far side yet
                    continue
                Relay(sel, client, target)
            else:
                key.data.event(key.fileobj, mask)


if __name__ == "__main__":
    main()
