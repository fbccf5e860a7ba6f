#!/usr/bin/python3
"""Writes docs/configuration.md, the command reference of the configuration
daemon, from etc/cmsemantics.conf: every entry with its words, verbs,
record-key length and the description in the "# " comment lines above it;
"#= " comment lines open sections. With --check it only compares and exits 1
when the reference is not what the file gives.

Usage: configuration_doc.py [--check] [--semantics FILE] [--out FILE]
"""

import argparse
import os
import re
import sys

TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SEMANTICS = os.path.join(TOP, "etc", "cmsemantics.conf")
OUT = os.path.join(TOP, "docs", "configuration.md")

INTRO = """# Configuration commands

Generated from `etc/cmsemantics.conf` by `scripts/configuration_doc.py`; edit the
comments there, not this file (a test keeps the two equal).

The configuration daemon `confd` answers one command per UDP datagram on
127.0.0.1:32000 with one reply datagram of 1024 bytes (the reply text, zero
padded). A command is words separated by single blanks, at most 1023 bytes of
printable ASCII, at most 16 words; anything from the first newline on is
ignored. Refused as they stand, changing nothing: longer datagrams, control or
non-ASCII bytes, empty words, the separators `^|^`, `]|[` and `)|(`. The first
word is the verb (`get`, `set`, `del` or `edit`); NULL as a value stands for the
empty value.

Replies: `SUCCESS` (or `success`) for a change made, `ERROR` when no command
matched, the words do not fit or the change failed, `ERROR:` and a reason for a
refused change, and the value for a `get`.

A change whose record-key length is 2 or more is kept in the running
configuration `/var/config/buildrun` as a `set` line: a later change with the
same first words replaces it, a `del` removes it. `emulator/gwctl config
--running` prints it; replaying it into a fresh appliance rebuilds the
settings. Commands that carry a password are not recorded; their files travel
with the saved configuration (mode 0600).

`emulator/gwctl config WORDS...` sends one command and prints the reply.
"""


def parse(path):
    """(sections, entries): entries are dicts of index, words, path, handler,
    key, verbs, section and description lines."""
    entries, desc, section = [], [], ""
    with open(path) as f:
        for raw in f:
            line = raw.rstrip("\n")
            if line.startswith("#= "):
                section = line[3:].strip()
                desc = []
                continue
            if line.startswith("# "):
                desc.append(line[2:])
                continue
            if line.startswith("#"):
                continue
            parts = line.split(",")
            words = parts[0].split()
            handler = parts[1].strip() if len(parts) > 1 else ""
            key = int(parts[2]) % 256 if len(parts) > 2 and parts[2].strip().isdigit() else 0
            path_words = []
            for w in words[:-1]:
                if w.startswith("<"):
                    break
                path_words.append(w)
            verbs = ["set", "get", "del", "edit"]
            if path_words and path_words[0].startswith("("):
                verbs = path_words[0].strip("()").split("/")
                rest = path_words[1:]
            else:
                verbs = [path_words[0]] if path_words else []
                rest = path_words[1:]
            # The verbs the entry takes are those its description begins
            # lines with; the alternatives of the path may list more (the
            # first line lets every verb share one list).
            described = []
            for d in desc:
                first = d.split(" ", 1)[0]
                if first in ("set", "get", "del", "edit") and first not in described:
                    described.append(first)
            if described and len(verbs) == 4:
                verbs = described
            entries.append({"index": len(entries), "words": words, "path": rest,
                            "handler": handler, "key": key, "verbs": verbs,
                            "section": section, "desc": desc})
            desc = []
    return entries


def render(entries):
    out = [INTRO]
    out.append("## Index\n")
    out.append("| # | command | verbs | handler | recorded by |")
    out.append("|---|---|---|---|---|")
    for e in entries:
        rec = "first %d words" % e["key"] if e["key"] >= 2 else "-"
        out.append("| %d | `%s` | %s | `%s` | %s |" % (
            e["index"], " ".join(e["path"]), ", ".join(e["verbs"]), e["handler"], rec))
    out.append("")
    current = None
    for e in entries:
        if e["section"] != current:
            current = e["section"]
            out.append("## %s\n" % current)
        out.append("### %d. `%s`\n" % (e["index"], " ".join(e["path"])))
        values = [w for w in e["words"][len(e["path"]) + 1:]]
        out.append("Words: `%s %s%s` (verbs: %s). Handler `%s`; %s.\n" % (
            "|".join(e["verbs"]), " ".join(e["path"]),
            (" " + " ".join(values)) if values else "",
            ", ".join(e["verbs"]), e["handler"],
            "recorded by its first %d words" % e["key"] if e["key"] >= 2 else "not recorded by the daemon"))
        if e["desc"]:
            out.append(" ".join(e["desc"]) + "\n")
    return "\n".join(out).rstrip("\n") + "\n"


def main(argv):
    p = argparse.ArgumentParser()
    p.add_argument("--check", action="store_true")
    p.add_argument("--semantics", default=SEMANTICS)
    p.add_argument("--out", default=OUT)
    args = p.parse_args(argv)
    text = render(parse(args.semantics))
    if args.check:
        try:
            with open(args.out) as f:
                current = f.read()
        except OSError:
            current = None
        if current != text:
            sys.stderr.write("%s is not what %s gives; run scripts/configuration_doc.py\n"
                             % (args.out, args.semantics))
            return 1
        return 0
    with open(args.out, "w") as f:
        f.write(text)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
