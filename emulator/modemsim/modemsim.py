#!/usr/bin/python3
"""GSM modem simulator: a modem on a pseudo-terminal with a control socket.

Owns the process: the command line, the single-threaded select loop with its
timers (every delay multiplied by GW_TIME_SCALE), the pty that stands for the
modem's serial line, the control socket (one JSON object per line each way,
several clients at once) and its command table, and the clean exit on
SIGTERM. What the modem does with the line is atengine.py's; the network
behind it is smsnet.py's.
"""

import argparse
import base64
import errno
import heapq
import itertools
import json
import os
import selectors
import signal
import socket
import sys
import time
import traceback
import tty

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import atengine  # noqa: E402
import gsmtext  # noqa: E402
import smsnet  # noqa: E402


def time_scale():
    try:
        scale = float(os.environ.get("GW_TIME_SCALE", "1"))
    except ValueError:
        return 1.0
    return scale if scale > 0 else 1.0


class Timer:
    __slots__ = ("deadline", "fn", "cancelled")

    def __init__(self, deadline, fn):
        self.deadline = deadline
        self.fn = fn
        self.cancelled = False

    def cancel(self):
        self.cancelled = True


class Timers:
    """One-shot timers on the monotonic clock; after() takes unscaled seconds."""

    def __init__(self, scale):
        self.scale = scale
        self.heap = []
        self.order = itertools.count()

    def after(self, seconds, fn):
        t = Timer(time.monotonic() + max(0.0, seconds) * self.scale, fn)
        heapq.heappush(self.heap, (t.deadline, next(self.order), t))
        return t

    def timeout(self):
        while self.heap and self.heap[0][2].cancelled:
            heapq.heappop(self.heap)
        if not self.heap:
            return None
        return max(0.0, self.heap[0][0] - time.monotonic())

    def run_due(self):
        now = time.monotonic()
        while self.heap and self.heap[0][0] <= now:
            _, _, t = heapq.heappop(self.heap)
            if not t.cancelled:
                t.fn()


class Client:
    def __init__(self, sock):
        self.sock = sock
        self.rbuf = bytearray()
        self.wbuf = bytearray()


class Simulator:
    """Process state: the loop, the line, the control clients and the modem."""

    def __init__(self, args):
        self.args = args
        self.sel = selectors.DefaultSelector()
        self.timers = Timers(time_scale())
        self.linelog = atengine.LineLog()
        self.net = smsnet.Network(self.timers, args.journal, args.number)
        self.out_queue = bytearray()
        self.clients = {}
        self.stopping = False
        self.master = self.slave = None
        self.server = None
        self.link_made = False
        self.modem = None
        # Data mode (a raw session on the line, as through the dial-out
        # bridge): every byte read is kept instead of being taken as AT input.
        self.data_mode = False
        self.data_in = bytearray()
        self.data_first = self.data_last = None     # times of the first and last byte kept

    # -- set-up and tear-down ------------------------------------------------

    def start(self):
        self.master, self.slave = os.openpty()
        tty.setraw(self.slave)
        os.set_blocking(self.master, False)
        self.slave_path = os.ttyname(self.slave)
        self.sel.register(self.master, selectors.EVENT_READ, "line")

        ctl = self.args.control
        if os.path.exists(ctl) or os.path.islink(ctl):
            os.unlink(ctl)
        self.server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.server.bind(ctl)
        self.server.listen(16)
        self.server.setblocking(False)
        self.sel.register(self.server, selectors.EVENT_READ, "accept")

        self.modem = atengine.Modem(self.timers, self.line_out, self.linelog, self.net,
                                    sim=self.args.sim, quiet=self.args.quiet_time,
                                    ready=self.args.ready_delay)
        self.net.loopback_delay = self.args.loopback_delay

        # A stop request wakes the loop through the wake pipe, which the
        # interpreter's own C-level handler writes the moment the signal
        # arrives (set_wakeup_fd). A write from the Python-level handler
        # alone is not enough: that handler runs only between bytecodes, so
        # a signal that lands after the loop's last check and before the
        # select call would wait for the next event, with no timer pending
        # forever. Installed before the link appears, so that whoever sees
        # the link may stop the simulator cleanly.
        self.wake_r, self.wake_w = os.pipe()
        os.set_blocking(self.wake_r, False)
        os.set_blocking(self.wake_w, False)
        self.sel.register(self.wake_r, selectors.EVENT_READ, "signal")
        signal.set_wakeup_fd(self.wake_w, warn_on_full_buffer=False)
        signal.signal(signal.SIGTERM, self.on_signal)
        signal.signal(signal.SIGINT, self.on_signal)
        signal.signal(signal.SIGPIPE, signal.SIG_IGN)

        # The link is made last: whoever waits for it may use everything.
        link = self.args.link
        if os.path.islink(link) or os.path.exists(link):
            os.unlink(link)
        os.symlink(self.slave_path, link)
        self.link_made = True

    def on_signal(self, signum, frame):
        # Only note the request; the wake pipe has already woken the loop,
        # which ends cleanly.
        self.stopping = True

    def stop(self):
        if self.link_made and os.path.islink(self.args.link):
            os.unlink(self.args.link)
        if self.server is not None:
            self.server.close()
            if os.path.exists(self.args.control):
                os.unlink(self.args.control)
        for client in list(self.clients.values()):
            client.sock.close()
        self.net.close()

    # -- the line --------------------------------------------------------------

    def line_out(self, data, kind):
        if self.data_mode:              # the AT side is quiet during a raw session
            return
        self.linelog.add("out", kind, data)
        self.out_queue += data
        self.flush_line()

    def inject(self, data):
        self.linelog.add("out", "injected", data)
        self.out_queue += data
        self.flush_line()

    def flush_line(self):
        while self.out_queue:
            try:
                n = os.write(self.master, self.out_queue[:65536])
            except BlockingIOError:
                break
            except OSError as e:
                if e.errno == errno.EIO:
                    break
                raise
            del self.out_queue[:n]
        events = selectors.EVENT_READ | (selectors.EVENT_WRITE if self.out_queue else 0)
        self.sel.modify(self.master, events, "line")

    def read_line(self):
        try:
            data = os.read(self.master, 65536)
        except (BlockingIOError, InterruptedError):
            return
        except OSError as e:
            if e.errno == errno.EIO:
                return
            raise
        if data and self.data_mode:
            now = time.time()
            if self.data_first is None:
                self.data_first = now
            self.data_last = now
            self.data_in += data
        elif data:
            self.modem.feed(data)

    # -- control clients ---------------------------------------------------

    def accept(self):
        try:
            sock, _ = self.server.accept()
        except (BlockingIOError, InterruptedError):
            return
        sock.setblocking(False)
        client = Client(sock)
        self.clients[sock.fileno()] = client
        self.sel.register(sock, selectors.EVENT_READ, client)

    def drop(self, client):
        self.sel.unregister(client.sock)
        del self.clients[client.sock.fileno()]
        client.sock.close()

    def client_read(self, client):
        try:
            data = client.sock.recv(65536)
        except (BlockingIOError, InterruptedError):
            return
        except OSError:
            data = b""
        if not data:
            self.drop(client)
            return
        client.rbuf += data
        while True:
            nl = client.rbuf.find(b"\n")
            if nl < 0:
                break
            raw = bytes(client.rbuf[:nl])
            del client.rbuf[:nl + 1]
            if raw.strip():
                reply = self.control(raw)
                client.wbuf += json.dumps(reply).encode() + b"\n"
        self.client_flush(client)

    def client_flush(self, client):
        while client.wbuf:
            try:
                n = client.sock.send(client.wbuf)
            except (BlockingIOError, InterruptedError):
                break
            except OSError:
                self.drop(client)
                return
            del client.wbuf[:n]
        events = selectors.EVENT_READ | (selectors.EVENT_WRITE if client.wbuf else 0)
        self.sel.modify(client.sock, events, client)

    def control(self, raw):
        """Run one control request; every failure becomes an error reply."""
        req = None
        try:
            req = json.loads(raw)
            if not isinstance(req, dict):
                raise ValueError("a request is a JSON object")
            cmd = req.get("cmd")
            handler = CONTROL.get(cmd)
            if handler is None:
                raise ValueError("unknown cmd %r" % (cmd,))
            reply = handler(self, req) or {}
            reply["ok"] = True
        except (ValueError, TypeError, KeyError) as e:
            reply = {"ok": False, "error": str(e)}
        except Exception as e:          # a bad request must not stop the modem
            traceback.print_exc()
            reply = {"ok": False, "error": "%s: %s" % (type(e).__name__, e)}
        if isinstance(req, dict) and "id" in req:
            reply["id"] = req["id"]
        return reply

    # -- the loop ----------------------------------------------------------

    def run(self):
        while not self.stopping:
            timeout = self.timers.timeout()
            try:
                events = self.sel.select(timeout)
            except InterruptedError:
                events = []
            for key, mask in events:
                what = key.data
                if what == "line":
                    if mask & selectors.EVENT_READ:
                        self.read_line()
                    if mask & selectors.EVENT_WRITE:
                        self.flush_line()
                elif what == "accept":
                    self.accept()
                elif what == "signal":
                    try:
                        os.read(self.wake_r, 64)
                    except BlockingIOError:
                        pass
                elif isinstance(what, Client) and what.sock.fileno() in self.clients:
                    if mask & selectors.EVENT_READ:
                        self.client_read(what)
                    if mask & selectors.EVENT_WRITE and what.sock.fileno() in self.clients:
                        self.client_flush(what)
            self.timers.run_due()


# -- control commands ------------------------------------------------------
# Each takes (simulator, request) and returns a dict of reply fields or None;
# ValueError, TypeError and KeyError become {"ok": false, "error": ...}.

def ctl_ping(sim, req):
    return {"pong": True}


def ctl_status(sim, req):
    s = sim.modem.status()
    s["link"] = sim.slave_path
    return {"status": s}


def ctl_deliver(sim, req):
    """Deliver an incoming message: sender, text (or hex user data), coding
    0/4/8 or named, route "auto" (by AT+CNMI), "line" or "storage"."""
    sender = str(req["sender"])
    coding = req.get("coding")
    if coding is None:
        try:
            gsmtext.gsm_encode(str(req.get("text", "")))
            coding = 0
        except ValueError:
            coding = 8
    dcs = atengine.coding_dcs(coding)
    alphabet = gsmtext.alphabet_of(dcs)
    if "hex" in req:
        payload = bytes.fromhex(str(req["hex"]))
    else:
        payload = gsmtext.payload_from_text(str(req["text"]), alphabet)
    if not req.get("allow_long") and not gsmtext.payload_fits(payload, alphabet):
        raise ValueError("text does not fit one message")
    route = req.get("route", "auto")
    if route not in ("auto", "line", "storage"):
        raise ValueError('route is "auto", "line" or "storage"')
    no_sca = req.get("no_sca")
    if no_sca not in (None, "omitted", "empty"):
        raise ValueError('no_sca is "omitted" or "empty"')
    msg = smsnet.Incoming(sender, dcs, payload, scts=req.get("time"),
                          sca=str(req.get("sca", smsnet.DEFAULT_SCA)),
                          pid=int(req.get("pid", 0)), fo=int(req.get("fo", 4)),
                          route=route, announce=req.get("announce"), no_sca=no_sca)
    taken = sim.net.deliver(msg)
    return {"delivered": taken, "queued": not taken}


def ctl_journal(sim, req):
    return {"entries": sim.net.read_journal(bool(req.get("clear")))}


def ctl_journal_clear(sim, req):
    sim.net.read_journal(True)


def ctl_line_log(sim, req):
    entries = sim.linelog.read(int(req.get("since", 0)), bool(req.get("clear")))
    return {"entries": entries, "last": sim.linelog.seq}


def ctl_line_log_clear(sim, req):
    sim.linelog.read(0, True)
    return {"last": sim.linelog.seq}


def ctl_set_sim(sim, req):
    sim.modem.set_sim(str(req["state"]))


def ctl_set_signal(sim, req):
    rssi = int(req["rssi"])
    ber = int(req.get("ber", 99))
    if not (0 <= rssi <= 31 or rssi == 99) or not (0 <= ber <= 7 or ber == 99):
        raise ValueError("rssi is 0..31 or 99, ber 0..7 or 99")
    sim.modem.rssi, sim.modem.ber = rssi, ber


def ctl_signal_command(sim, req):
    """Make another command answer like AT+CSQ ("+NAME: rssi,ber")."""
    cmd = str(req["command"]).strip().upper()
    if cmd.startswith("AT"):
        cmd = cmd[2:]
    name = cmd.split("=")[0].split("?")[0]
    if not name.startswith("+") or not name[1:].isalnum():
        raise ValueError("a command like AT+CSQ")
    sim.modem.signal_commands.add(name)
    return {"signal_commands": sorted(sim.modem.signal_commands)}


def ctl_set_number(sim, req):
    sim.net.own_number = str(req["number"])


def ctl_reset_line(sim, req):
    sim.modem.reset("reset line")


def ctl_fault(sim, req):
    name = str(req["name"])
    params = {k: v for k, v in req.items() if k not in ("cmd", "name", "id")}
    if name == "silence":
        sim.modem.set_silent(str(params.get("until", "reset_line")))
        return {"fault": {"name": "silence", "until": sim.modem.silent}}
    return {"fault": sim.modem.add_fault(name, params)}


def ctl_faults(sim, req):
    return {"faults": sim.modem.faults, "silent": sim.modem.silent}


def ctl_clear_faults(sim, req):
    sim.modem.clear_faults(req.get("name"))


def ctl_storage(sim, req):
    return {"messages": [dict(index=i, **s.msg.describe())
                         for i, s in sorted(sim.modem.storage.items())],
            "pending": [m.describe() for m in sim.net.pending]}


def ctl_timing(sim, req):
    m = sim.modem
    if "quiet" in req:
        m.quiet_time = float(req["quiet"])
    if "ready" in req:
        m.ready_delay = float(req["ready"])
    if "loopback" in req:
        sim.net.loopback_delay = float(req["loopback"])
    return {"timing": m.status()["timing"]}


def ctl_data_mode(sim, req):
    """Data mode on ("on": true, the default) or off; the bytes kept so far
    are dropped."""
    sim.data_mode = bool(req.get("on", True))
    sim.data_in.clear()
    sim.data_first = sim.data_last = None


def ctl_data_read(sim, req):
    """The bytes read in data mode (base64), with the times of the first and
    the last; "clear" drops them."""
    reply = {"data": base64.b64encode(bytes(sim.data_in)).decode(), "count": len(sim.data_in),
             "first": sim.data_first, "last": sim.data_last}
    if req.get("clear"):
        sim.data_in.clear()
        sim.data_first = sim.data_last = None
    return reply


def ctl_data_send(sim, req):
    """Writes the bytes of "data" (base64) to the line: at once, or paced at
    "rate" bytes a second of real time (the line speed is not scaled), in
    chunks every 10 ms."""
    data = base64.b64decode(req["data"])
    rate = float(req.get("rate", 0))
    if rate <= 0:
        sim.inject(data)
        return {"queued": len(data)}
    step = max(1, int(rate / 100))
    state = {"pos": 0, "start": time.monotonic()}

    def tick():
        due = int((time.monotonic() - state["start"]) * rate) + step
        end = min(len(data), max(due, state["pos"]))
        if end > state["pos"]:
            sim.inject(data[state["pos"]:end])
            state["pos"] = end
        if state["pos"] < len(data):
            sim.timers.after(0.01 / sim.timers.scale, tick)     # 10 ms of real time

    tick()
    return {"queued": len(data)}


def ctl_inject(sim, req):
    """Write raw bytes (given as ISO-8859-1 text) to the line."""
    sim.inject(str(req["data"]).encode("latin-1"))


CONTROL = {
    "ping": ctl_ping, "status": ctl_status, "deliver": ctl_deliver,
    "journal": ctl_journal, "journal_clear": ctl_journal_clear,
    "line_log": ctl_line_log, "line_log_clear": ctl_line_log_clear,
    "set_sim": ctl_set_sim, "set_signal": ctl_set_signal,
    "signal_command": ctl_signal_command, "set_number": ctl_set_number,
    "reset_line": ctl_reset_line, "fault": ctl_fault, "faults": ctl_faults,
    "clear_faults": ctl_clear_faults, "storage": ctl_storage,
    "timing": ctl_timing, "inject": ctl_inject, "data_mode": ctl_data_mode,
    "data_read": ctl_data_read, "data_send": ctl_data_send,
}


def parse_args(argv):
    p = argparse.ArgumentParser(description="GSM modem simulator on a pseudo-terminal")
    p.add_argument("--link", required=True, help="symlink to create to the pty slave")
    p.add_argument("--control", required=True, help="Unix stream socket for control clients")
    p.add_argument("--number", default="", help="the SIM's own number")
    p.add_argument("--sim", default="ready", choices=atengine.SIM_STATES)
    p.add_argument("--journal", help="also append submitted messages to this file (JSON lines)")
    p.add_argument("--quiet-time", type=float, default=1.0,
                   help="seconds the line stays quiet after a reset (scaled)")
    p.add_argument("--ready-delay", type=float, default=15.0,
                   help="seconds from a reset to the SIM indication (scaled)")
    p.add_argument("--loopback-delay", type=float, default=5.0,
                   help="seconds until a message to the own number comes back (scaled)")
    p.add_argument("--verbose", action="store_true", help="trace state changes on stderr")
    return p.parse_args(argv)


def main(argv=None):
    args = parse_args(argv)
    atengine.debug.enabled = args.verbose
    sim = Simulator(args)
    try:
        sim.start()
        sim.run()
    finally:
        sim.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
