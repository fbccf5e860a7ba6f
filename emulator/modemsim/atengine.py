"""AT command engine of the simulated GSM modem.

Owns what the modem does with the bytes it reads from its serial line: echo,
command parsing and the command table (GSM 07.05/07.07 text-mode SMS commands
and the vendor commands AT+WIND and AT+WUSS), the message submission dialogue,
the message storage, the power and reset states, the SIM indications and the
injected faults. The event loop, the pty and the control socket live in
modemsim.py; the network and the journal in smsnet.py; character sets in
gsmtext.py.

All output goes through `out(data, kind)`; all delays through
`timers.after(seconds, fn)`, which applies the time scale.
"""

import collections
import sys
import time

import gsmtext
import smsnet

CR, LF, BS, CTRL_Z, ESC = 0x0D, 0x0A, 0x08, 0x1A, 0x1B
LINE_LIMIT = 2048
TEXT_LIMIT = 4096
LOG_LIMIT = 200000
STORAGE_SLOTS = 30

OK = b"\r\nOK\r\n"
PROMPT = b"\r\n> "

# Session settings as a reset or ATZ leaves them. AT+WIND is kept in the
# modem's non-volatile memory and survives both.
DEFAULTS = {
    "echo": 1, "cmee": 0, "cmgf": 0, "csdh": 0, "cnmi": (0, 1, 0, 0, 0),
    "cscs": "PCCP437", "csmp": (17, 167, 0, 0), "wuss": 0, "csms": 0, "creg": 0,
}

SIM_STATES = ("absent", "inactive", "ready")
FAULTS = ("no_prompt", "error", "slow", "split", "no_sca", "unsolicited",
          "late_ok", "cms_error")

# Default parameters of each fault; "count" 0 keeps a fault until cleared.
FAULT_DEFAULTS = {
    "no_prompt": {"reply": "ERROR"},
    "error": {"reply": "ERROR"},
    "slow": {"delay": 2.0},
    "split": {"gap": 1.0},
    "no_sca": {"form": "omitted"},
    "unsolicited": {"kind": "cmt", "position": "before_final",
                    "sender": "+15550000001", "text": "unsolicited"},
    "late_ok": {"delay": 3.0},
    "cms_error": {"code": 500},
}


def debug(msg):
    if debug.enabled:
        sys.stderr.write("modemsim: %s\n" % msg)


debug.enabled = False


class LineLog:
    """Every command and text the modem read and every byte it wrote, in
    order, with a sequence number so that readers can follow it."""

    def __init__(self):
        self.entries = collections.deque(maxlen=LOG_LIMIT)
        self.seq = 0

    def add(self, direction, kind, data, **extra):
        self.seq += 1
        entry = {"seq": self.seq, "t": time.time(), "dir": direction, "kind": kind,
                 "text": data.decode("latin-1") if isinstance(data, bytes) else data}
        entry.update(extra)
        self.entries.append(entry)
        return entry

    def read(self, since=0, clear=False):
        entries = [e for e in self.entries if e["seq"] > since]
        if clear:
            self.entries.clear()
        return entries


class CommandError(Exception):
    """Ends a command line with the final result code `final` (bytes)."""

    def __init__(self, final):
        super().__init__(final)
        self.final = final


class Stored:
    def __init__(self, index, msg):
        self.index = index
        self.msg = msg


def parse_args(text):
    """Split a parameter list at commas outside double quotes; returns a list
    of (value, quoted) pairs. An empty text gives an empty list."""
    if text == "":
        return []
    args, cur, quoted, inq = [], [], False, False
    for ch in text:
        if ch == '"':
            inq = not inq
            quoted = True
        elif ch == "," and not inq:
            args.append(("".join(cur).strip() if not quoted else "".join(cur), quoted))
            cur, quoted = [], False
        else:
            cur.append(ch)
    if inq:
        raise ValueError("unterminated string")
    args.append(("".join(cur).strip() if not quoted else "".join(cur), quoted))
    return args


def split_commands(body):
    """Split what follows "AT" into (name, kind, args) triples: kind is
    "exec", "read", "test" or "set". Raises ValueError on a syntax error."""
    cmds = []
    i, n = 0, len(body)
    while i < n:
        c = body[i]
        if c in "; ":
            i += 1
            continue
        if c in "+^%$":
            j = i + 1
            while j < n and body[j].isalnum():
                j += 1
            if j == i + 1:
                raise ValueError("empty command name")
            name = c + body[i + 1:j].upper()
            k, inq = j, False
            while k < n and (inq or body[k] != ";"):
                if body[k] == '"':
                    inq = not inq
                k += 1
            rest = body[j:k]
            if rest == "":
                cmds.append((name, "exec", ""))
            elif rest.strip() == "?":
                cmds.append((name, "read", ""))
            elif rest.strip() == "=?":
                cmds.append((name, "test", ""))
            elif rest.startswith("="):
                cmds.append((name, "set", rest[1:]))
            else:
                raise ValueError("bad suffix %r" % rest)
            i = k
        elif c == "&" or c.isalpha():
            j = i + 1 if c.isalpha() else i + 2
            if j > n:
                raise ValueError("truncated command")
            name = body[i:j].upper()
            if name == "S":
                k = j
                while k < n and body[k].isdigit():
                    k += 1
                reg = body[j:k]
                if k < n and body[k] == "?":
                    cmds.append(("S" + reg, "read", ""))
                    k += 1
                elif k < n and body[k] == "=":
                    m = k + 1
                    while m < n and body[m].isdigit():
                        m += 1
                    cmds.append(("S" + reg, "set", body[k + 1:m]))
                    k = m
                else:
                    raise ValueError("bad S register access")
                i = k
                continue
            k = j
            while k < n and body[k].isdigit():
                k += 1
            cmds.append((name, "exec", body[j:k]))
            i = k
        else:
            raise ValueError("unexpected %r" % c)
    return cmds


def _setting_handler(key, lo, hi, test):
    """Return the handler of a numeric setting with read and test forms."""
    def handler(self, name, kind, args, line):
        if kind == "read":
            return [b"%s: %d" % (name.encode(), self.settings[key])]
        if kind == "test":
            return [b"%s: %s" % (name.encode(), test)]
        if kind != "set":
            raise ValueError()
        self.settings[key] = _int(args, lo, hi)
    return handler


def _int(value, lo, hi):
    v = int(value)
    if not lo <= v <= hi:
        raise ValueError("out of range")
    return v


class Modem:
    """The modem: power state, session settings, SIM, storage and faults.

    Power states: "quiet" (just reset, the line is ignored), "booting"
    (commands are answered, the SIM is not yet reported) and "ready" (the SIM
    state was indicated; messages can flow)."""

    def __init__(self, timers, out, linelog, net, sim="ready", quiet=1.0, ready=15.0):
        self.timers = timers
        self._out = out
        self.log = linelog
        self.net = net
        net.modem = self
        self.sim = sim
        self.quiet_time = quiet
        self.ready_delay = ready
        self.wind = 9
        self.rssi, self.ber = 20, 99
        self.signal_commands = {"+CSQ", "+CCED"}
        self.storage = {}
        self.slots = STORAGE_SLOTS
        self.reference = 0
        self.resets = 0
        self.faults = []
        self.silent = None           # None, or what ends the silence: "reset_line" or "reset"
        self.settings = dict(DEFAULTS)
        self.power = None
        self._reset_state()
        self._set_power("quiet")
        self._boot_timers()

    # -- state ---------------------------------------------------------------

    def _reset_state(self):
        self.mode = "command"
        self.linebuf = bytearray()
        self.textbuf = bytearray()
        self.skip_lf = False
        self.last_line = b""
        self.busy = False
        self.held_input = bytearray()
        self.held_urc = []
        self._echo = bytearray()
        self._pending = []           # timers of delayed output and of booting
        self.cmgs = None             # (destination, toda, line) during text entry
        self._after = None           # what a command line does once answered

    def _set_power(self, state):
        if state != self.power:
            debug("power %s -> %s" % (self.power, state))
            self.power = state

    def _timer(self, delay, fn):
        handle = self.timers.after(delay, fn)
        self._pending.append(handle)
        return handle

    def _boot_timers(self):
        self._timer(self.quiet_time, self._end_quiet)
        self._timer(max(self.quiet_time, self.ready_delay), self._boot_done)

    def _end_quiet(self):
        if self.power == "quiet":
            self.linebuf.clear()
            self._set_power("booting")

    def _boot_done(self):
        self._set_power("ready")
        self._indicate()
        self.net.retry_pending()

    def reset(self, cause):
        """Restart the modem: pending output and text entry are lost, session
        settings return to their defaults, the line goes quiet and the SIM
        state is indicated once the modem has booted. Stored messages stay."""
        debug("reset by %s" % cause)
        for handle in self._pending:
            handle.cancel()
        self._reset_state()
        self.silent = None
        self.settings = dict(DEFAULTS)
        self.resets += 1
        self._set_power("quiet")
        self._boot_timers()

    def set_sim(self, state):
        if state not in SIM_STATES:
            raise ValueError("SIM state must be one of %s" % ", ".join(SIM_STATES))
        self.sim = state
        if self.power == "ready":
            self._indicate()
            self.net.retry_pending()

    def _indicate(self):
        if self.sim == "ready" and self.wind & 8:
            self._urc(b"\r\n+WIND: 4\r\n")
        elif self.sim == "absent" and self.wind & 1:
            self._urc(b"\r\n+WIND: 0\r\n")
        elif self.sim == "inactive" and self.wind & 1:
            self._urc(b"\r\n+WIND: 1\r\n")

    def set_silent(self, until):
        if until not in ("reset_line", "reset"):
            raise ValueError('silence ends at "reset_line" or "reset"')
        self.silent = until

    def add_fault(self, name, params):
        if name not in FAULTS:
            raise ValueError("unknown fault %r" % name)
        fault = dict(FAULT_DEFAULTS[name])
        fault.update(params)
        fault["name"] = name
        fault["count"] = int(fault.get("count", 1))
        fault["match"] = str(fault.get("match", "")).upper()
        if name == "unsolicited":
            self._fault_message(fault)       # reject bad parameters now
        self.faults.append(fault)
        return fault

    def clear_faults(self, name=None):
        self.faults = [f for f in self.faults if name and f["name"] != name]
        if name in (None, "silence"):
            self.silent = None

    def _take_fault(self, name, line=b""):
        up = line.decode("latin-1").upper()
        for fault in self.faults:
            if fault["name"] == name and up.startswith(fault["match"]):
                if fault["count"] > 0:
                    fault["count"] -= 1
                    if fault["count"] == 0:
                        self.faults.remove(fault)
                return fault
        return None

    def sim_usable(self):
        return self.power == "ready" and self.sim == "ready" and not self.silent

    def status(self):
        s = dict(self.settings)
        s["cnmi"] = list(s["cnmi"])
        s["csmp"] = list(s["csmp"])
        s.update({
            "power": self.power, "sim": self.sim, "silent": self.silent,
            "wind": self.wind, "number": self.net.own_number, "rssi": self.rssi,
            "ber": self.ber, "signal_commands": sorted(self.signal_commands),
            "stored": len(self.storage), "slots": self.slots,
            "network_pending": len(self.net.pending), "busy": self.busy,
            "mode": self.mode, "resets": self.resets, "faults": self.faults,
            "reference": self.reference,
            "timing": {"quiet": self.quiet_time, "ready": self.ready_delay,
                       "loopback": self.net.loopback_delay},
        })
        return s

    # -- output --------------------------------------------------------------

    def _flush_echo(self):
        if self._echo:
            data = bytes(self._echo)
            self._echo.clear()
            self._out(data, "echo")

    def _emit(self, data, kind):
        self._flush_echo()
        if data:
            self._out(data, kind)

    def _urc(self, data):
        """Write an unsolicited result code, or hold it while the line is
        reserved (text entry, a response still being written). A silent
        modem writes nothing."""
        if self.silent:
            return
        if self.busy or self.mode == "text":
            self.held_urc.append(data)
        else:
            self._emit(data, "unsolicited")

    def _release(self):
        """The line is free again: write held indications, then go on with
        input that arrived meanwhile."""
        if self.busy or self.mode == "text":
            return
        held, self.held_urc = self.held_urc, []
        for data in held:
            self._emit(data, "unsolicited")
        if self.held_input:
            data = bytes(self.held_input)
            self.held_input.clear()
            self.feed(data)

    def _respond(self, info, final, line, then=None):
        """Write a command's response, applying the response faults."""
        fault = self._take_fault("unsolicited", line)
        if fault:
            urc = self._fault_urc(fault)
            pos = fault.get("position")
            if pos == "before":
                info = urc + info
            elif pos == "after":
                final = final + urc
            else:
                info = info + urc
        start = 0.0
        fault = self._take_fault("slow", line)
        if fault:
            start = float(fault["delay"])
        chunks = [(start, info + final)]
        fault = self._take_fault("late_ok", line) if final else None
        if fault:
            chunks = [(start, info), (start + float(fault["delay"]), final)]
        else:
            fault = self._take_fault("split", line)
            whole = info + final
            if fault and len(whole) > 1:
                at = int(fault.get("at", len(whole) // 2))
                at = min(max(at, 1), len(whole) - 1)
                chunks = [(start, whole[:at]), (start + float(fault["gap"]), whole[at:])]
        if len(chunks) == 1 and chunks[0][0] == 0:
            self._emit(chunks[0][1], "response")
            if then:
                then()
            return
        self._flush_echo()
        self.busy = True
        last = len(chunks) - 1
        for i, (delay, data) in enumerate(chunks):
            def fire(data=data, final_chunk=(i == last)):
                self._emit(data, "response")
                if final_chunk:
                    self.busy = False
                    if then:
                        then()
                    self._release()
            if delay <= 0:
                fire()
            else:
                self._timer(delay, fire)

    def _cme(self, code):
        if self.settings["cmee"] == 0:
            return b"\r\nERROR\r\n"
        return b"\r\n+CME ERROR: %d\r\n" % code

    def _cms(self, code):
        return b"\r\n+CMS ERROR: %d\r\n" % code

    def _reply(self, text):
        return b"\r\n" + text.encode("latin-1") + b"\r\n" if text else b""

    # -- input ---------------------------------------------------------------

    def feed(self, data):
        """Take bytes read from the line."""
        i = 0
        n = len(data)
        while i < n:
            if self.busy:
                self.held_input += data[i:]
                break
            b = data[i]
            i += 1
            if self.skip_lf:
                self.skip_lf = False
                if b == LF:
                    continue
            if self.power == "quiet" or self.silent:
                self._feed_ignored(b)
            elif self.mode == "text":
                self._feed_text(b)
            else:
                self._feed_command(b)
        self._flush_echo()

    def _feed_ignored(self, b):
        if b == CR:
            line = bytes(self.linebuf)
            self.linebuf.clear()
            self.skip_lf = True
            if line:
                self.log.add("in", "command", line, ignored=True)
            if (self.silent == "reset" and self.power != "quiet"
                    and line.upper().startswith(b"AT+CFUN=")):
                self.reset("AT+CFUN")
        elif b != LF and len(self.linebuf) < LINE_LIMIT:
            self.linebuf.append(b)

    def _feed_command(self, b):
        echo = self.settings["echo"]
        if b == CR:
            if echo:
                self._echo.append(b)
            line = bytes(self.linebuf)
            self.linebuf.clear()
            self.skip_lf = True
            self._command_line(line)
        elif b == LF:
            pass
        elif b == BS:
            if self.linebuf:
                self.linebuf.pop()
            if echo:
                self._echo.append(b)
        else:
            if len(self.linebuf) < LINE_LIMIT:
                self.linebuf.append(b)
            if echo:
                self._echo.append(b)
            if bytes(self.linebuf).upper() == b"A/":
                self.linebuf.clear()
                self._command_line(self.last_line, repeat=True)

    def _feed_text(self, b):
        if b == CTRL_Z:
            self._submit()
        elif b == ESC:
            text = bytes(self.textbuf)
            self.log.add("in", "text", text, end="esc")
            self.mode = "command"
            line = self.cmgs[2]
            self.cmgs = None
            self.textbuf.clear()
            self._respond(b"", OK, line)
            self._release()
        elif b == BS:
            if self.textbuf:
                self.textbuf.pop()
            if self.settings["echo"]:
                self._echo.append(b)
        else:
            if len(self.textbuf) < TEXT_LIMIT:
                self.textbuf.append(b)
            if self.settings["echo"]:
                self._echo.append(b)
            if b == CR:
                self.skip_lf = True
                self._emit(PROMPT, "prompt")

    # -- command lines -------------------------------------------------------

    def _command_line(self, line, repeat=False):
        self.log.add("in", "command", line, **({"repeat": True} if repeat else {}))
        text = line.decode("latin-1").strip()
        if len(text) < 2 or text[:2].upper() != "AT":
            return                       # not a command line: a modem ignores it
        self.last_line = line
        fault = self._take_fault("error", line)
        if fault:
            self._respond(b"", self._reply(fault["reply"]), line)
            return
        try:
            cmds = split_commands(text[2:])
        except ValueError:
            self._respond(b"", b"\r\nERROR\r\n", line)
            return
        info = b""
        final = OK
        self._after = None
        for name, kind, args in cmds:
            try:
                result = self._execute(name, kind, args, line)
            except CommandError as e:
                final = e.final
                break
            if result == "prompt":
                return
            if result:
                info += b"\r\n" + b"\r\n".join(result) + b"\r\n"
        self._respond(info, final, line, self._after)

    def _execute(self, name, kind, args, line):
        handler = self.COMMANDS.get(name)
        if handler is None and name in self.signal_commands:
            handler = Modem._cmd_signal
        if handler is None:
            raise CommandError(self._cme(4))
        try:
            return handler(self, name, kind, args, line)
        except ValueError:
            raise CommandError(self._param_error(name))

    def _param_error(self, name):
        if name in ("+CMGS", "+CSMP"):
            return self._cms(305)
        if name in ("+CMGF", "+CNMI", "+CSDH", "+CSMS", "+CMGL", "+CPMS"):
            return self._cms(303)
        if name in ("+CMGR", "+CMGD"):
            return self._cms(321)
        return self._cme(3)

    def _need_sim(self, sms):
        """Raise the error a command that needs the SIM gets when it is not usable."""
        if self.power != "ready":
            code = (515, 515)
        elif self.sim == "absent":
            code = (10, 310)
        elif self.sim == "inactive":
            code = (11, 311)
        else:
            return
        raise CommandError(self._cms(code[1]) if sms else self._cme(code[0]))

    def _need_text_mode(self):
        if self.settings["cmgf"] != 1:
            raise CommandError(self._cms(303))

    # -- command handlers: basic ---------------------------------------------
    # Each takes (name, kind, args, line) and returns a list of information
    # lines (bytes), None for none, or "prompt"; errors raise CommandError,
    # bad parameters ValueError.

    def _cmd_e(self, name, kind, args, line):
        self.settings["echo"] = _int(args or "0", 0, 1)

    def _cmd_v(self, name, kind, args, line):
        if _int(args or "0", 0, 1) != 1:
            raise CommandError(b"\r\nERROR\r\n")

    def _cmd_q(self, name, kind, args, line):
        if _int(args or "0", 0, 1) != 0:
            raise CommandError(b"\r\nERROR\r\n")

    def _cmd_z(self, name, kind, args, line):
        self.settings = dict(DEFAULTS)

    def _cmd_nop(self, name, kind, args, line):
        return None

    def _cmd_i(self, name, kind, args, line):
        return [b"GSM modem simulator"]

    def _cmd_s(self, name, kind, args, line):
        if kind == "read":
            return [b"000"]
        _int(args or "0", 0, 255)

    def _cmd_ident(self, name, kind, args, line):
        if kind == "test":
            return None
        if kind != "exec":
            raise ValueError()
        if name == "+CIMI":
            self._need_sim(False)
        return [self.IDENTITY[name]]

    IDENTITY = {"+CGMI": b"LABSIM", "+CGMM": b"GSM900/1800 text-mode modem",
                "+CGMR": b"modemsim 1.0", "+CGSN": b"490154203237518",
                "+CIMI": b"001010123456789"}

    # -- command handlers: settings ------------------------------------------

    def _cmd_csms(self, name, kind, args, line):
        if kind == "read":
            return [b"+CSMS: %d,1,1,1" % self.settings["csms"]]
        if kind == "test":
            return [b"+CSMS: (0,1)"]
        if kind != "set":
            raise ValueError()
        self.settings["csms"] = _int(args, 0, 1)
        return [b"+CSMS: 1,1,1"]

    def _cmd_wind(self, name, kind, args, line):
        if kind == "read":
            return [b"+WIND: %d" % self.wind]
        if kind == "test":
            return [b"+WIND: (0-4095)"]
        if kind != "set":
            raise ValueError()
        self.wind = _int(args, 0, 4095)

    def _cmd_cnmi(self, name, kind, args, line):
        if kind == "read":
            return [b"+CNMI: %d,%d,%d,%d,%d" % self.settings["cnmi"]]
        if kind == "test":
            return [b"+CNMI: (0-3),(0-3),(0-3),(0-2),(0,1)"]
        if kind != "set":
            raise ValueError()
        values = [v for v, _ in parse_args(args)]
        if not 1 <= len(values) <= 5:
            raise ValueError()
        limits = (3, 3, 3, 2, 1)
        cur = list(self.settings["cnmi"])
        for i, v in enumerate(values):
            if v != "":
                cur[i] = _int(v, 0, limits[i])
        self.settings["cnmi"] = tuple(cur)

    def _cmd_cscs(self, name, kind, args, line):
        if kind == "read":
            return [b'+CSCS: "%s"' % self.settings["cscs"].encode()]
        if kind == "test":
            return [b'+CSCS: ("GSM","PCCP437","HEX")']
        if kind != "set":
            raise ValueError()
        values = parse_args(args)
        if len(values) != 1 or values[0][0].upper() not in gsmtext.CHARSETS:
            raise CommandError(self._cme(3))
        self.settings["cscs"] = values[0][0].upper()

    def _cmd_csmp(self, name, kind, args, line):
        if kind == "read":
            return [b"+CSMP: %d,%d,%d,%d" % self.settings["csmp"]]
        if kind == "test":
            return None
        if kind != "set":
            raise ValueError()
        values = [v for v, _ in parse_args(args)]
        if not 1 <= len(values) <= 4:
            raise ValueError()
        cur = list(self.settings["csmp"])
        for i, v in enumerate(values):
            if v != "":
                cur[i] = _int(v, 0, 255)
        self.settings["csmp"] = tuple(cur)

    def _cmd_cfun(self, name, kind, args, line):
        if kind == "read":
            return [b"+CFUN: 1"]
        if kind == "test":
            return [b"+CFUN: (0,1)"]
        if kind != "set":
            raise ValueError()
        _int(parse_args(args)[0][0], 0, 1)
        self._after = lambda: self.reset("AT+CFUN")

    def _cmd_cpin(self, name, kind, args, line):
        if kind != "read":
            raise CommandError(self._cme(3))
        if self.power != "ready":
            raise CommandError(self._cme(515))
        if self.sim == "absent":
            raise CommandError(self._cme(10))
        return [b"+CPIN: READY" if self.sim == "ready" else b"+CPIN: SIM PIN"]

    def _cmd_creg(self, name, kind, args, line):
        if kind == "read":
            stat = 1 if self.sim_usable() else 0
            return [b"+CREG: %d,%d" % (self.settings["creg"], stat)]
        if kind == "test":
            return [b"+CREG: (0-2)"]
        if kind != "set":
            raise ValueError()
        self.settings["creg"] = _int(args, 0, 2)

    def _cmd_cops(self, name, kind, args, line):
        if kind == "read":
            return [b'+COPS: 0,0,"LAB GSM"' if self.sim_usable() else b"+COPS: 0"]
        if kind == "test":
            return [b'+COPS: (2,"LAB GSM","LAB","00101")']
        return None

    def _cmd_signal(self, name, kind, args, line):
        if kind == "test" and name == "+CSQ":
            return [b"+CSQ: (0-31,99),(0-7,99)"]
        return [b"%s: %d,%d" % (name.encode(), self.rssi, self.ber)]

    # -- command handlers: messages ------------------------------------------

    def _cmd_cmgs(self, name, kind, args, line):
        if kind == "test":
            return None
        if kind != "set":
            raise ValueError()
        self._need_text_mode()
        values = parse_args(args)
        if not 1 <= len(values) <= 2:
            raise ValueError()
        dest = values[0][0].strip()
        body = dest[1:] if dest.startswith("+") else dest
        if not body or not all(c.isdigit() or c in "*#" for c in body):
            raise ValueError()
        toda = _int(values[1][0], 0, 255) if len(values) == 2 else smsnet.number_type(dest)
        self._need_sim(True)
        fault = self._take_fault("no_prompt", line)
        if fault:
            raise CommandError(self._reply(fault["reply"]))
        self.mode = "text"
        self.cmgs = (dest, toda, line)
        self.textbuf.clear()
        self._respond(PROMPT, b"", line)
        return "prompt"

    def _submit(self):
        dest, toda, line = self.cmgs
        raw = bytes(self.textbuf)
        self.textbuf.clear()
        self.cmgs = None
        self.mode = "command"
        self.log.add("in", "text", raw, end="ctrl-z")
        dcs = self.settings["csmp"][3]
        charset = self.settings["cscs"]
        alphabet = gsmtext.alphabet_of(dcs)
        try:
            payload = gsmtext.payload_from_line(raw, alphabet, charset)
        except ValueError:
            payload = None
        if payload is None or not gsmtext.payload_fits(payload, alphabet):
            self._respond(b"", self._cms(305), line)
            self._release()
            return
        if not self.sim_usable():
            self._respond(b"", self._cms(310 if self.sim == "absent" else 311), line)
            self._release()
            return
        fault = self._take_fault("cms_error", line)
        refused = smsnet.refusal(dest, toda)
        if fault or refused is not None:
            code = int(fault["code"]) if fault else refused
            self.net.submit(dest, toda, dcs, charset, payload, raw, None,
                            status="rejected", error=code)
            self._respond(b"", self._cms(code), line)
        else:
            self.reference = self.reference % 255 + 1
            self.net.submit(dest, toda, dcs, charset, payload, raw, self.reference)
            self._respond(b"\r\n+CMGS: %d\r\n" % self.reference, OK, line)
        self._release()

    def _message_lines(self, msg, header):
        """Return the header line (with the full fields when AT+CSDH=1) and
        the text line of a delivered message."""
        s = self.settings
        text = gsmtext.line_from_payload(msg.payload, msg.alphabet, s["cscs"])
        if s["csdh"]:
            form = msg.no_sca
            if form is None:
                fault = self._take_fault("no_sca") if header.startswith("+CMT:") else None
                form = fault["form"] if fault else None
            if form == "omitted":
                sca = ","
            elif form == "empty":
                sca = '"",129'
            else:
                sca = '"%s",%d' % (msg.sca, msg.tosca)
            header += ",%d,%d,%d,%d,%s,%d" % (msg.toa, msg.fo, msg.pid, msg.dcs, sca,
                                              gsmtext.payload_length(msg.payload, msg.alphabet))
        return [header.encode("latin-1"), text]

    def _cmt_block(self, msg):
        lines = self._message_lines(msg, '+CMT: "%s","","%s"' % (msg.sender, msg.scts))
        return b"\r\n" + b"\r\n".join(lines) + b"\r\n"

    def _stat_filter(self, stat):
        stat = stat.upper()
        if stat == "ALL":
            return lambda m: True
        if stat in ("REC UNREAD", "REC READ"):
            return lambda m: m.status == stat
        if stat in ("STO UNSENT", "STO SENT"):
            return lambda m: False
        raise ValueError()

    def _cmd_cmgl(self, name, kind, args, line):
        if kind == "test":
            return [b'+CMGL: ("REC UNREAD","REC READ","STO UNSENT","STO SENT","ALL")']
        if kind not in ("exec", "set"):
            raise ValueError()
        self._need_text_mode()
        values = parse_args(args)
        if len(values) > 1:
            raise ValueError()
        keep = self._stat_filter(values[0][0] if values else "REC UNREAD")
        self._need_sim(True)
        out = []
        for index in sorted(self.storage):
            msg = self.storage[index].msg
            if not keep(msg):
                continue
            hdr = '+CMGL: %d,"%s","%s","","%s"' % (index, msg.status, msg.sender, msg.scts)
            if self.settings["csdh"]:
                hdr += ",%d,%d" % (msg.toa, gsmtext.payload_length(msg.payload, msg.alphabet))
            out.append(hdr.encode("latin-1"))
            out.append(gsmtext.line_from_payload(msg.payload, msg.alphabet,
                                                 self.settings["cscs"]))
            if msg.status == "REC UNREAD":
                msg.status = "REC READ"
        return out

    def _cmd_cmgr(self, name, kind, args, line):
        if kind == "test":
            return None
        if kind != "set":
            raise ValueError()
        self._need_text_mode()
        values = parse_args(args)
        if len(values) != 1:
            raise ValueError()
        index = _int(values[0][0], 0, 65535)
        self._need_sim(True)
        stored = self.storage.get(index)
        if stored is None:
            raise CommandError(self._cms(321))
        msg = stored.msg
        lines = self._message_lines(msg, '+CMGR: "%s","%s","","%s"' % (msg.status, msg.sender, msg.scts))
        msg.status = "REC READ"
        return lines

    def _cmd_cmgd(self, name, kind, args, line):
        if kind == "test":
            return [b"+CMGD: (1-%d),(0-4)" % self.slots]
        if kind != "set":
            raise ValueError()
        values = parse_args(args)
        if not 1 <= len(values) <= 2:
            raise ValueError()
        index = _int(values[0][0], 0, 65535)
        flag = _int(values[1][0], 0, 4) if len(values) == 2 else 0
        self._need_sim(True)
        if flag == 0:
            if index < 1 or index > self.slots:
                raise CommandError(self._cms(321))
            self.storage.pop(index, None)
        else:
            for i in list(self.storage):
                if flag == 4 or self.storage[i].msg.status == "REC READ":
                    del self.storage[i]
        self.timers.after(0, self.net.retry_pending)

    def _cmd_cpms(self, name, kind, args, line):
        used = len(self.storage)
        if kind == "read":
            return [b'+CPMS: "SM",%d,%d,"SM",%d,%d,"SM",%d,%d' % ((used, self.slots) * 3)]
        if kind == "test":
            return [b'+CPMS: (("SM"),("SM"),("SM"))']
        if kind != "set":
            raise ValueError()
        for value, _ in parse_args(args):
            if value.upper() != "SM":
                raise CommandError(self._cms(302))
        return [b"+CPMS: %d,%d,%d,%d,%d,%d" % ((used, self.slots) * 3)]

    COMMANDS = {
        "E": _cmd_e, "V": _cmd_v, "Q": _cmd_q, "Z": _cmd_z, "&F": _cmd_z,
        "&W": _cmd_nop, "&C": _cmd_nop, "&D": _cmd_nop, "I": _cmd_i,
        "+CGMI": _cmd_ident, "+CGMM": _cmd_ident, "+CGMR": _cmd_ident,
        "+CGSN": _cmd_ident, "+CIMI": _cmd_ident,
        "+CMEE": _setting_handler("cmee", 0, 2, b"(0-2)"),
        "+CMGF": _setting_handler("cmgf", 0, 1, b"(0,1)"),
        "+CSDH": _setting_handler("csdh", 0, 1, b"(0,1)"),
        "+WUSS": _setting_handler("wuss", 0, 1, b"(0,1)"),
        "+CSMS": _cmd_csms, "+WIND": _cmd_wind, "+CNMI": _cmd_cnmi,
        "+CSCS": _cmd_cscs, "+CSMP": _cmd_csmp, "+CFUN": _cmd_cfun,
        "+CPIN": _cmd_cpin, "+CREG": _cmd_creg, "+COPS": _cmd_cops,
        "+CSQ": _cmd_signal,
        "+CMGS": _cmd_cmgs, "+CMGL": _cmd_cmgl, "+CMGR": _cmd_cmgr,
        "+CMGD": _cmd_cmgd, "+CPMS": _cmd_cpms,
    }

    # -- messages from the network -------------------------------------------

    def accept(self, msg):
        """Take a message from the network: to the line as "+CMT:" or into
        storage, by the message's route or else by AT+CNMI. Returns False
        when the modem cannot take it now (the network then holds it)."""
        if not self.sim_usable():
            return False
        route = msg.route
        mt = self.settings["cnmi"][1]
        if route == "auto":
            route = "line" if mt == 2 else "storage"
        if route == "line":
            self._urc(self._cmt_block(msg))
            return True
        index = self._store(msg)
        if index is None:
            return False
        announce = msg.announce if msg.announce is not None else mt != 0
        if announce:
            self._urc(b'\r\n+CMTI: "SM",%d\r\n' % index)
        return True

    def _store(self, msg):
        for index in range(1, self.slots + 1):
            if index not in self.storage:
                self.storage[index] = Stored(index, msg)
                return index
        return None

    def _fault_message(self, fault):
        coding = fault.get("coding", 0)
        dcs = coding_dcs(coding)
        alphabet = gsmtext.alphabet_of(dcs)
        payload = gsmtext.payload_from_text(str(fault["text"]), alphabet)
        return smsnet.Incoming(str(fault["sender"]), dcs, payload, scts=fault.get("time"))

    def _fault_urc(self, fault):
        msg = self._fault_message(fault)
        if fault["kind"] == "cmti":
            index = self._store(msg)
            return b'\r\n+CMTI: "SM",%d\r\n' % index if index else b""
        return self._cmt_block(msg)


CODING_NAMES = {"gsm": 0, "gsm7": 0, "7bit": 0, "text": 0, "ascii": 0,
                "8bit": 4, "data": 4, "octet": 4, "binary": 4,
                "ucs2": 8, "unicode": 8, "16bit": 8}


def coding_dcs(coding):
    """Return the data coding scheme for a coding given as a number (0..255)
    or a name ("gsm", "8bit", "ucs2")."""
    if isinstance(coding, str) and not coding.isdigit():
        dcs = CODING_NAMES.get(coding.lower())
        if dcs is None:
            raise ValueError("unknown coding %r" % coding)
        return dcs
    dcs = int(coding)
    if not 0 <= dcs <= 255:
        raise ValueError("coding out of range")
    return dcs
