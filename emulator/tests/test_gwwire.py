"""The Python side of the send-request text form and the command-port framing
(emulator/gwwire.py): the bytes a request file and a command carry, and the
reading back of a stored text form. Expected bytes are written out by hand
from the field layout, not produced by the module."""

import os
import socket
import sys
import threading

import pytest

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
import gwwire  # noqa: E402

TEXT_FORMS = [
    # (arguments, bytes of the file, lists read back: numbers, names, groups)
    (("admin", 0, "Hello", ["5551234"]),
     b"admin)|(0)|(5)|(Hello)|(NUMBER:10:5551234^|^)|(NAME:0:)|(GROUP:0:)|(",
     (["5551234"], [], [])),
    (("admin", 0, "hello", ["555", "111"], [("0", "Bob"), ("999", "Dan")], ["Team"]),
     b"admin)|(0)|(5)|(hello)|(NUMBER:12:555^|^111^|^)|(NAME:22:0^|^Bob^|^999^|^Dan^|^)|("
     b"GROUP:7:Team^|^)|(",
     (["555", "111"], [("0", "Bob"), ("999", "Dan")], ["Team"])),
    (("admin", 0, "x", (), ["Alice"]),
     b"admin)|(0)|(1)|(x)|(NUMBER:0:)|(NAME:12:0^|^Alice^|^)|(GROUP:0:)|(",
     ([], [("0", "Alice")], [])),
    (("admin", 1, "all", "__ALL__", (), "__GALL__"),
     b"admin)|(1)|(3)|(all)|(NUMBER:7:__ALL__)|(NAME:0:)|(GROUP:8:__GALL__)|(",
     (["__ALL__"], [], ["__GALL__"])),
    # ISO-8859-1 bytes: the length counts bytes, one per character.
    (("admin", 1, "Caf\u00e9", ["1"]),
     b"admin)|(1)|(4)|(Caf\xe9)|(NUMBER:4:1^|^)|(NAME:0:)|(GROUP:0:)|(",
     (["1"], [], [])),
    (("client", 2, b"00410042", ["+49"]),
     b"client)|(2)|(8)|(00410042)|(NUMBER:6:+49^|^)|(NAME:0:)|(GROUP:0:)|(",
     (["+49"], [], [])),
    # A text holding the field separator is read back by its length.
    (("admin", 0, "a)|(b", ["7"]),
     b"admin)|(0)|(5)|(a)|(b)|(NUMBER:4:7^|^)|(NAME:0:)|(GROUP:0:)|(",
     (["7"], [], [])),
]


@pytest.mark.parametrize("args,expected,lists", TEXT_FORMS)
def test_text_form_bytes_and_reading_back(args, expected, lists):
    assert gwwire.request_text(*args) == expected
    owner, encoding, text = args[:3]
    text = text.decode() if isinstance(text, bytes) else text
    parsed = gwwire.parse_request_text(expected)
    assert (parsed["owner"], parsed["encoding"], parsed["text"]) == (owner, encoding, text)
    assert (parsed["numbers"], parsed["names"], parsed["groups"]) == lists


def test_a_character_outside_iso_8859_1_is_refused():
    with pytest.raises(UnicodeEncodeError):
        gwwire.request_text("admin", 0, "\u20ac", ["1"])


@pytest.mark.parametrize("data", [b"", b"admin)|(0)|(", b"admin)|(0)|(5"])
def test_short_text_forms_read_as_none(data):
    assert gwwire.parse_request_text(data) is None


def test_a_form_without_labels_reads_as_empty_lists():
    assert gwwire.parse_request_text("client)|(0)|(5)|(PARTY)|(") == {
        "owner": "client", "encoding": 0, "text": "PARTY", "numbers": [], "names": [], "groups": []}


@pytest.mark.parametrize("args,name", [
    (("/tmp/req",), "/tmp/req-0-0-2"),
    (("/tmp/api", 42, 0, 3), "/tmp/api-42-0-3"),
])
def test_request_file_names(args, name):
    assert gwwire.request_file_name(*args) == name


class FakePort:
    """A stand-in for gatewayd on an ephemeral port: records the datagrams
    of one command, optionally sends a stray datagram from elsewhere first,
    then answers from its own port."""

    def __init__(self, answer, stray=False):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", 0))
        self.address = self.sock.getsockname()
        self.answer, self.stray, self.got = answer, stray, []
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def serve(self):
        self.sock.settimeout(10)
        head, peer = self.sock.recvfrom(100)
        body, _ = self.sock.recvfrom(65536)
        self.got = [head, body]
        if self.stray:
            with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as other:
                other.sendto(b"not the answer", peer)
        self.sock.sendto(self.answer, peer)


@pytest.mark.parametrize("answer,stray", [(b"SUCCESS", False), (b"", False), (b"OK", True)])
def test_command_is_framed_and_the_reply_comes_from_the_port(monkeypatch, answer, stray):
    port = FakePort(answer, stray)
    monkeypatch.setattr(gwwire, "COMMAND_PORT", port.address)
    assert gwwire.command("send-sms /tmp/x-0-0-2") == answer
    port.thread.join(10)
    assert port.got == [b"21", b"send-sms /tmp/x-0-0-2"]


TRIGGER_FILES = [
    # (bytes of a store file, records read back)
    (b"39^|^enc=0^|^ADDENTRY^|^ADDENTRY^|^YES^|^17^|^Ann^|^+4911^|^",
     [[b"enc=0", b"ADDENTRY", b"ADDENTRY", b"YES"], [b"Ann", b"+4911"]]),
    (b"", []),
    (b"17^|^Ann^|^+4911^|^0", [[b"Ann", b"+4911"]]),                  # a length of 0 ends the list
    (b"17^|^Ann^|^+4911^|^17^|^Bob^|^+49", [[b"Ann", b"+4911"]]),     # truncated
    (b"17^|^Ann^|^+4911^|^12^|^Bob^|^+4922^|^", [[b"Ann", b"+4911"]]),  # a length that lies
    (b"junk", []),
]


@pytest.mark.parametrize("data,records", TRIGGER_FILES)
def test_trigger_store_records(data, records):
    assert gwwire.trigger_records(data) == records


def test_trigger_store_writer_and_lists():
    assert gwwire.trigger_record(["Ann", "+4911"]) == b"17^|^Ann^|^+4911^|^"
    assert gwwire.trigger_list(["friends", "Team"]) == b"friends]|[Team]|["
    assert gwwire.trigger_list([]) == b"[null]]|["
    assert gwwire.trigger_list_items(b"friends]|[Team]|[") == [b"friends", b"Team"]
    assert gwwire.trigger_list_items(b"[null]]|[") == []
