"""gwwire: the send-request text form and gatewayd's framed command port, for
the Python tools (emulator/gwctl, the system tests, the benchmarks).

The appliance's programs own these formats; this module writes and reads them
once for every Python client. It is plain standard-library code, importable
on the host (from emulator/) and inside a board (from /emulator).

Request file, text form: seven fields, each closed by ")|(":
    owner, encoding digit, text length in bytes, text,
    "NUMBER:" length ":" list, "NAME:" length ":" list, "GROUP:" length ":" list
A list is items each followed by "^|^" (or exactly "__ALL__" / "__GALL__");
the name list holds (number, name) pairs, number "0" when not known. The file
name ends in "-" message id "-" modem index "-" priority.

Command port: UDP 127.0.0.1:20205; a request is two datagrams, its length in
decimal digits, then the request; gatewayd answers with one datagram.

Trigger stores ("/var/config/trigger_broadcast", "trigger_ctrl",
"preconf_sms", "authenticate_list"): records without separators between
them, each its length in decimal digits and that many bytes of record text;
the text begins with "^|^" and holds fields each followed by "^|^"; a list
field holds items each followed by "]|[", "[null]]|[" being the empty list.
"""

import socket
import time

COMMAND_PORT = ("127.0.0.1", 20205)
ITEM_END = "^|^"            # closes every item of a list and every reply field
FIELD_END = ")|("           # closes every field of a request file
ALL_ENTRIES = "__ALL__"     # a list standing for every address-book entry
ALL_GROUPS = "__GALL__"     # a list standing for the members of every group
LABELS = ("NUMBER", "NAME", "GROUP")
UNKNOWN_NUMBER = "0"        # the number of a name the front end does not know
LIST_ITEM_END = "]|["       # closes every item of a list inside a trigger-store field
EMPTY_LIST = "[null]]|["    # the empty list of a trigger-store field


def _bytes(value):
    """value as the appliance's bytes: str in ISO-8859-1 (a character outside
    it raises UnicodeEncodeError), bytes unchanged."""
    return value if isinstance(value, (bytes, bytearray)) else str(value).encode("latin-1")


def item_list(items):
    """The list field of items (each followed by "^|^"); a str or bytes is
    taken as the field as written, "__ALL__" and "__GALL__" included."""
    if isinstance(items, (str, bytes, bytearray)):
        return _bytes(items)
    return b"".join(_bytes(i) + ITEM_END.encode() for i in items)


def name_list(names):
    """The name field: names given as text, or (number, name) pairs; a bare
    name gets the number "0". A str or bytes is the field as written."""
    if isinstance(names, (str, bytes, bytearray)):
        return _bytes(names)
    pairs = []
    for n in names:
        number, name = (UNKNOWN_NUMBER, n) if isinstance(n, (str, bytes)) else n
        pairs += [number, name]
    return item_list(pairs)


def split_list(field):
    """The items of a list field (bytes or str); "__ALL__" and "__GALL__"
    come back as the one item they are."""
    sep = ITEM_END.encode() if isinstance(field, (bytes, bytearray)) else ITEM_END
    if not field:
        return []
    items = field.split(sep)
    if items and items[-1] == field[:0]:
        items.pop()
    return items


def request_text(owner, encoding, text, numbers=(), names=(), groups=()):
    """The text form of a send request, as bytes. text is the message in its
    final form (ISO-8859-1 bytes, or for encodings 2 and above four
    hexadecimal digits per character); numbers, names and groups as taken by
    item_list and name_list."""
    body = _bytes(text)
    fields = [_bytes(owner), b"%d" % int(encoding), b"%d" % len(body), body]
    for label, value in zip(LABELS, (item_list(numbers), name_list(names), item_list(groups))):
        fields.append(b"%s:%d:%s" % (label.encode(), len(value), value))
    return b"".join(f + FIELD_END.encode() for f in fields)


def parse_request_text(data):
    """The fields of a text form (bytes or str) as a dict: owner, encoding
    (int, or None when not a number), text, and numbers, names (as
    (number, name) pairs) and groups as item lists; a label missing from the
    data gives an empty list. None when the data has fewer than four fields."""
    raw = data if isinstance(data, (bytes, bytearray)) else _bytes(data)
    end = FIELD_END.encode()
    head = raw.split(end, 3)
    if len(head) < 4:
        return None
    owner, encoding, length, rest = head
    try:
        size = int(length)
    except ValueError:
        size = -1
    if 0 <= size <= len(rest) and rest[size:size + len(end)] == end:
        text, rest = rest[:size], rest[size + len(end):]
    else:
        text, _, rest = rest.partition(end)
    out = {"owner": owner.decode("latin-1"), "text": text.decode("latin-1"),
           "encoding": int(encoding) if encoding.isdigit() else None,
           "numbers": [], "names": [], "groups": []}
    for field in rest.split(end):
        label, _, value = field.partition(b":")
        _, _, items = value.partition(b":")
        key = {b"NUMBER": "numbers", b"NAME": "names", b"GROUP": "groups"}.get(label)
        if key:
            out[key] = [i.decode("latin-1") for i in split_list(items)]
    out["names"] = list(zip(out["names"][0::2], out["names"][1::2]))
    return out


def request_file_name(base, msgid=0, modem=0, priority=2):
    """A request file name: base, then "-" message id "-" modem index "-"
    priority (what gatewayd routes by)."""
    return "%s-%d-%d-%d" % (base, msgid, modem, priority)


def frame(request):
    """The two datagrams of one command: its length in decimal, then itself."""
    data = _bytes(request)
    return [b"%d" % len(data), data]


class UdpClient:
    """A UDP socket on 127.0.0.1 with the datagram interface the tests'
    endpoints have: send(to, data) -> None or an error text,
    recv(timeout) -> (data, sender) or None."""

    def __init__(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", 0))

    def send(self, to, data):
        try:
            self.sock.sendto(data, to)
        except OSError as e:
            return e.strerror or str(e)
        return None

    def recv(self, timeout=5.0):
        self.sock.settimeout(max(timeout, 0.001))
        try:
            data, sender = self.sock.recvfrom(65536)
        except socket.timeout:
            return None
        return data, sender

    def close(self):
        self.sock.close()

    def __enter__(self):
        return self

    def __exit__(self, *_):
        self.close()


def ask(endpoint, request, timeout=10.0):
    """One command on the command port through endpoint (an object with the
    send/recv of UdpClient); the reply bytes (b"" for an empty reply), or
    None when nothing came back within timeout or a send failed. Datagrams
    from other senders than the command port are passed over."""
    for datagram in frame(request):
        if endpoint.send(COMMAND_PORT, datagram) is not None:
            return None
    deadline = time.monotonic() + timeout
    while True:
        left = deadline - time.monotonic()
        if left <= 0:
            return None
        got = endpoint.recv(left)
        if got is None:
            return None
        data, sender = got
        if tuple(sender or ())[:2] == COMMAND_PORT:
            return data


def command(request, timeout=10.0):
    """ask() through a fresh UdpClient of this network namespace."""
    with UdpClient() as client:
        return ask(client, request, timeout)


def trigger_list(items):
    """A trigger-store list field of items; no items give "[null]]|["."""
    if not items:
        return _bytes(EMPTY_LIST)
    return b"".join(_bytes(i) + LIST_ITEM_END.encode() for i in items)


def trigger_list_items(field):
    """The items of a trigger-store list field (bytes); "[null]]|[" has none."""
    field = _bytes(field)
    if field == EMPTY_LIST.encode():
        return []
    items = field.split(LIST_ITEM_END.encode())
    return items[:-1]   # the text after the last separator is no item


def trigger_records(data):
    """The records of a trigger-store file (bytes) as lists of their fields
    (bytes), as far as the file is sound: reading stops at a length of 0, at
    a length beyond the end and at a record text that does not begin and end
    with "^|^"."""
    out, at, sep = [], 0, ITEM_END.encode()
    data = data or b""
    while at < len(data):
        digits = at
        while digits < len(data) and data[digits:digits + 1].isdigit():
            digits += 1
        if digits == at:
            break
        n = int(data[at:digits])
        text = data[digits:digits + n]
        if n == 0 or len(text) < n or not text.startswith(sep) or not text.endswith(sep):
            break
        out.append(text[len(sep):].split(sep)[:-1])
        at = digits + n
    return out


def trigger_record(fields):
    """The framed bytes of one record of fields: its length, then "^|^" and
    every field followed by "^|^"."""
    text = ITEM_END.encode() + b"".join(_bytes(f) + ITEM_END.encode() for f in fields)
    return b"%d" % len(text) + text


# ---------------------------------------------------------------- configuration daemon
# UDP 127.0.0.1:32000: one datagram holds one command (words separated by
# single blanks); the reply is one datagram of 1024 bytes, the text padded
# with zero bytes.
CONFIG_PORT = ("127.0.0.1", 32000)
CONFIG_REPLY_SIZE = 1024


def config_reply_text(data):
    """The text of a reply datagram (up to its first zero byte), as bytes."""
    return bytes(data).split(b"\0", 1)[0]


def config_ask(endpoint, command, timeout=30.0):
    """One command to the configuration daemon through endpoint (send/recv as
    UdpClient); the reply text as bytes, or None when nothing came back."""
    if endpoint.send(CONFIG_PORT, _bytes(command)) is not None:
        return None
    deadline = time.monotonic() + timeout
    while True:
        left = deadline - time.monotonic()
        if left <= 0:
            return None
        got = endpoint.recv(left)
        if got is None:
            return None
        data, sender = got
        if tuple(sender or ())[:2] == CONFIG_PORT:
            return config_reply_text(data)


def config_command(command, timeout=30.0):
    """config_ask() through a fresh UdpClient of this network namespace."""
    with UdpClient() as client:
        return config_ask(client, command, timeout)
