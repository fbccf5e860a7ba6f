"""Character sets and data coding of the simulated GSM modem.

Owns the conversions between what travels on the serial line (text in the
character set chosen with AT+CSCS) and what travels in the network (the user
data of an SMS: GSM 7-bit septets, 8-bit octets or UCS-2). It knows nothing of
AT commands or of the line; the AT engine decides when to convert.

Payloads are kept as bytes throughout: one byte per septet for the 7-bit
alphabet (an extension character is the escape 0x1B followed by its code),
the octets themselves for 8-bit data, and big-endian UTF-16 for UCS-2.
"""

GSM7 = "gsm7"
OCTET = "8bit"
UCS2 = "ucs2"

CHARSETS = ("PCCP437", "GSM", "HEX")

# GSM 03.38 default alphabet, indexed by septet value.
_GSM_BASIC = (
    "@\u00a3$\u00a5\u00e8\u00e9\u00f9\u00ec\u00f2\u00c7\n\u00d8\u00f8\r\u00c5\u00e5"
    "\u0394_\u03a6\u0393\u039b\u03a9\u03a0\u03a8\u03a3\u0398\u039e\x1b\u00c6\u00e6\u00df\u00c9"
    " !\"#\u00a4%&'()*+,-./0123456789:;<=>?"
    "\u00a1ABCDEFGHIJKLMNOPQRSTUVWXYZ\u00c4\u00d6\u00d1\u00dc\u00a7"
    "\u00bfabcdefghijklmnopqrstuvwxyz\u00e4\u00f6\u00f1\u00fc\u00e0"
)
assert len(_GSM_BASIC) == 128

# Extension table, reached through the escape septet 0x1B.
_GSM_EXT = {0x0A: "\x0c", 0x14: "^", 0x28: "{", 0x29: "}", 0x2F: "\\",
            0x3C: "[", 0x3D: "~", 0x3E: "]", 0x40: "|", 0x65: "\u20ac"}

_GSM_ENC = {ch: bytes([i]) for i, ch in enumerate(_GSM_BASIC) if i != 0x1B}
_GSM_ENC.update({ch: bytes([0x1B, code]) for code, ch in _GSM_EXT.items()})

# The PC code page as the modem shows it: the code page's own codec, except
# that 0x15 stands for the section sign, as on the IBM glyph chart.
_PCC_SECTION = 0x15


def alphabet_of(dcs):
    """Return the alphabet (GSM7, OCTET or UCS2) a data coding scheme selects.

    Follows the general and the message-class coding groups of GSM 03.38;
    reserved values count as the default alphabet.
    """
    dcs &= 0xFF
    group = dcs >> 4
    if group <= 0x7:                      # general coding, possibly compressed
        bits = (dcs >> 2) & 0x3
        return {0: GSM7, 1: OCTET, 2: UCS2}.get(bits, GSM7)
    if group == 0xE:                      # message waiting, UCS-2 stored
        return UCS2
    if group == 0xF:                      # data coding / message class
        return OCTET if dcs & 0x04 else GSM7
    return GSM7


def gsm_encode(text, strict=True):
    """Encode a str into septets; an unmappable character raises ValueError
    when strict, else becomes '?'."""
    out = bytearray()
    for ch in text:
        code = _GSM_ENC.get(ch)
        if code is None:
            if strict:
                raise ValueError("character %r has no GSM 7-bit code" % ch)
            code = b"?"
        out += code
    return bytes(out)


def gsm_decode(septets):
    """Decode septets into a str; an unknown extension code shows as a space,
    as the default alphabet prescribes."""
    out = []
    i = 0
    while i < len(septets):
        s = septets[i] & 0x7F
        if s == 0x1B and i + 1 < len(septets):
            out.append(_GSM_EXT.get(septets[i + 1] & 0x7F, " "))
            i += 2
            continue
        out.append(" " if s == 0x1B else _GSM_BASIC[s])
        i += 1
    return "".join(out)


def pcc_decode(data):
    return "".join("\u00a7" if b == _PCC_SECTION else bytes([b]).decode("cp437")
                   for b in data)


def pcc_encode(text):
    """Encode a str into the PC code page; unmappable characters become '?'."""
    out = bytearray()
    for ch in text:
        if ch == "\u00a7":
            out.append(_PCC_SECTION)
        else:
            out += ch.encode("cp437", errors="replace")
    return bytes(out)


def hex_encode(data):
    return data.hex().upper().encode("ascii")


def hex_decode(data):
    """Decode hexadecimal text; raises ValueError on an odd length or a
    character that is not a hexadecimal digit."""
    text = data.decode("latin-1")
    if len(text) % 2:
        raise ValueError("odd number of hexadecimal digits")
    return bytes.fromhex(text)


def line_from_payload(payload, alphabet, charset):
    """Return the bytes the modem writes on the line for a message's user data."""
    if alphabet == UCS2 or charset == "HEX":
        return hex_encode(payload)
    if alphabet == OCTET:
        return payload
    if charset == "GSM":
        return payload
    return pcc_encode(gsm_decode(payload))


def payload_from_line(data, alphabet, charset):
    """Return the user data for text the modem read from the line after a
    submission prompt; raises ValueError when the text cannot be decoded."""
    if alphabet == UCS2:
        payload = hex_decode(data)
        if len(payload) % 2:
            raise ValueError("UCS-2 text of an odd number of octets")
        return payload
    if charset == "HEX":
        payload = hex_decode(data)
        return payload if alphabet == OCTET else bytes(b & 0x7F for b in payload)
    if alphabet == OCTET:
        return bytes(data)
    if charset == "GSM":
        return bytes(b if b < 0x80 else 0x3F for b in data)
    return gsm_encode(pcc_decode(data), strict=False)


def payload_from_text(text, alphabet):
    """Return the user data of a str for the given alphabet; raises
    ValueError when a character cannot be coded in it."""
    if alphabet == GSM7:
        return gsm_encode(text, strict=True)
    if alphabet == OCTET:
        return text.encode("latin-1")
    return text.encode("utf-16-be")


def text_of_payload(payload, alphabet):
    """Return the str a person would read in a message's user data (8-bit data
    is shown as ISO-8859-1)."""
    if alphabet == GSM7:
        return gsm_decode(payload)
    if alphabet == OCTET:
        return payload.decode("latin-1")
    return payload.decode("utf-16-be", errors="replace")


def payload_length(payload, alphabet):
    """Return the <length> field of a text-mode header: characters of the
    7-bit alphabet (an extension character counts twice), octets otherwise."""
    return len(payload)


MAX_OCTETS = 140
MAX_SEPTETS = 160


def payload_fits(payload, alphabet):
    """Return True when the user data fits one SMS without a user data header."""
    if alphabet == GSM7:
        return len(payload) <= MAX_SEPTETS
    return len(payload) <= MAX_OCTETS
