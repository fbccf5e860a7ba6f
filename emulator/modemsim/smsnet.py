"""The simulated GSM network behind the modem.

Owns the journal of submitted messages, the messages waiting to reach the
modem (the network holds them while the modem is resetting, its SIM is not
usable or its storage is full) and the loop-back of messages sent to the SIM's
own number. How a message is shown on the line is the AT engine's business.
"""

import collections
import json
import re
import time

import gsmtext

JOURNAL_LIMIT = 100000
DEFAULT_SCA = "+12025550100"

# A text part header as the driver writes it, "(2of3)", at the start of a text.
_PART_RE = re.compile(r"^\((\d+)of(\d+)\)")


def number_type(number):
    """Return the GSM type of address of a number: 145 international,
    129 unknown/national, 208 alphanumeric."""
    if number.startswith("+") and number[1:].isdigit():
        return 145
    if number.isdigit() or number == "":
        return 129
    return 208


def number_digits(number):
    digits = "".join(c for c in number if c.isdigit())
    if number.lstrip().startswith("00"):
        digits = digits[2:]
    return digits


# RP cause the network answers for a destination it cannot route: a number
# of more than 20 digits has no address field, an international one of more
# than 15 digits no subscriber (E.164).
UNASSIGNED_NUMBER = 1
MAX_DIGITS = 20
MAX_INTERNATIONAL_DIGITS = 15


def refusal(destination, toda):
    """Return the RP cause with which the network refuses a submission to
    destination, or None when it takes it."""
    digits = "".join(c for c in destination if c.isdigit())
    if not digits or len(digits) > MAX_DIGITS:
        return UNASSIGNED_NUMBER
    if (toda == 145 or destination.startswith("+")) and len(digits) > MAX_INTERNATIONAL_DIGITS:
        return UNASSIGNED_NUMBER
    return None


def timestamp(now=None):
    """Return a service-centre time stamp "yy/MM/dd,hh:mm:ss+zz" in local time,
    the zone in quarter hours with its sign."""
    tm = time.localtime(now)
    quarters = (tm.tm_gmtoff or 0) // 900
    sign = "+" if quarters >= 0 else "-"
    return time.strftime("%y/%m/%d,%H:%M:%S", tm) + "%s%02d" % (sign, abs(quarters))


class Incoming:
    """One message the network delivers to the modem (an SMS-DELIVER)."""

    def __init__(self, sender, dcs, payload, scts=None, sca=DEFAULT_SCA,
                 pid=0, fo=4, route="auto", announce=None, no_sca=None):
        self.sender = sender
        self.toa = number_type(sender)
        self.dcs = dcs
        self.alphabet = gsmtext.alphabet_of(dcs)
        self.payload = payload
        self.scts = scts or timestamp()
        self.sca = sca
        self.tosca = number_type(sca) if sca else 129
        self.pid = pid
        self.fo = fo
        self.route = route          # "auto" (by AT+CNMI), "line" or "storage"
        self.announce = announce    # None: by AT+CNMI
        self.no_sca = no_sca        # None, "omitted" or "empty": fault form
        self.status = "REC UNREAD"

    def describe(self):
        return {"sender": self.sender, "dcs": self.dcs, "alphabet": self.alphabet,
                "text": gsmtext.text_of_payload(self.payload, self.alphabet),
                "user_data": self.payload.hex().upper(), "scts": self.scts,
                "sca": self.sca, "status": self.status}


class Network:
    """Journal, pending deliveries and loop-back; `modem` is set once the AT
    engine exists and must offer accept(Incoming) -> bool."""

    def __init__(self, timers, journal_file=None, own_number=""):
        self.timers = timers
        self.modem = None
        self.own_number = own_number
        self.loopback_delay = 5.0
        self.journal = collections.deque(maxlen=JOURNAL_LIMIT)
        self.journal_seq = 0
        self.pending = collections.deque()
        self.journal_file = open(journal_file, "a", encoding="utf-8") if journal_file else None

    def close(self):
        if self.journal_file:
            self.journal_file.close()
            self.journal_file = None

    # -- submissions -------------------------------------------------------

    def submit(self, destination, toda, dcs, charset, payload, line, reference,
               status="sent", error=None):
        """Journal one submission and, when it went out to the SIM's own
        number, schedule its return. Returns the journal entry."""
        alphabet = gsmtext.alphabet_of(dcs)
        text = gsmtext.text_of_payload(payload, alphabet)
        part = _PART_RE.match(text)
        now = time.time()
        self.journal_seq += 1
        loopback = status == "sent" and self.is_own_number(destination)
        entry = {
            "seq": self.journal_seq, "time": now, "timestamp": timestamp(now),
            "destination": destination, "toda": toda, "text": text,
            "coding": dcs, "alphabet": alphabet, "charset": charset,
            "reference": reference, "status": status, "error": error,
            "length": len(payload), "user_data": payload.hex().upper(),
            "line": line.decode("latin-1"),
            "header": part.group(0) if part else "",
            "part": [int(part.group(1)), int(part.group(2))] if part else None,
            "loopback": loopback,
        }
        self.journal.append(entry)
        if self.journal_file:
            self.journal_file.write(json.dumps(entry) + "\n")
            self.journal_file.flush()
        if loopback:
            # The message comes back through the service centre, which stamps
            # it with the network time of its arrival.
            msg = Incoming(self.own_number_international(), dcs, payload,
                           scts=timestamp(now))
            self.timers.after(self.loopback_delay, lambda: self.deliver(msg))
        return entry

    def is_own_number(self, destination):
        own = number_digits(self.own_number)
        return bool(own) and number_digits(destination) == own

    def own_number_international(self):
        n = self.own_number.strip()
        if n.startswith("00"):
            return "+" + n[2:]
        return n

    def read_journal(self, clear=False):
        entries = list(self.journal)
        if clear:
            self.journal.clear()
        return entries

    # -- deliveries --------------------------------------------------------

    def deliver(self, msg):
        """Hand a message to the modem, or hold it until the modem can take
        it. Returns True when the modem took it at once."""
        if not self.pending and self.modem.accept(msg):
            return True
        self.pending.append(msg)
        return False

    def retry_pending(self):
        """Offer held messages again, in order; called when the modem becomes
        ready or frees storage."""
        while self.pending:
            if not self.modem.accept(self.pending[0]):
                return
            self.pending.popleft()
