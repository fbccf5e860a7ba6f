#!/usr/bin/python3
# A datagram endpoint inside an appliance, for the test harness: started in
# the appliance's namespaces (nsenter), it opens one UDP or Unix datagram
# socket, optionally bound, and serves requests given as one JSON object per
# line on standard input, answering one JSON line each on standard output:
#   {"op": "send", "to": ["127.0.0.1", 20205] | "/var/run/X", "data": B64}
#   {"op": "recv", "timeout": SECONDS}  -> {"data": B64, "from": ADDRESS}
#                                          or {"timeout": true}
# The first line written is {"ready": true, "address": ADDRESS}.
#
# Usage: nsprobe.py udp|unix [BIND]   (udp BIND is HOST:PORT, unix BIND a path)

import base64
import json
import os
import select
import socket
import sys


def address_out(addr):
    if isinstance(addr, tuple):
        return list(addr[:2])
    return addr if addr else None


def main():
    kind = sys.argv[1]
    bind = sys.argv[2] if len(sys.argv) > 2 else None
    if kind == "udp":
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
        if bind:
            host, _, port = bind.rpartition(":")
            s.bind((host, int(port)))
        else:
            s.bind(("0.0.0.0", 0))
    else:
        s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        if bind:
            try:
                os.unlink(bind)
            except OSError:
                pass
            s.bind(bind)
    out = sys.stdout

    def reply(obj):
        out.write(json.dumps(obj) + "\n")
        out.flush()

    reply({"ready": True, "address": address_out(s.getsockname())})
    try:
        for line in sys.stdin:
            req = json.loads(line)
            try:
                if req["op"] == "send":
                    to = req["to"]
                    to = (to[0], int(to[1])) if isinstance(to, list) else to
                    s.sendto(base64.b64decode(req["data"]), to)
                    reply({"sent": True})
                elif req["op"] == "recv":
                    ready, _, _ = select.select([s], [], [], float(req.get("timeout", 5)))
                    if not ready:
                        reply({"timeout": True})
                        continue
                    data, addr = s.recvfrom(65536)
                    reply({"data": base64.b64encode(data).decode(), "from": address_out(addr)})
                else:
                    reply({"error": "unknown op"})
            except OSError as e:
                reply({"error": "%s" % (e.strerror or e)})
    finally:
        if kind == "unix" and bind:
            try:
                os.unlink(bind)
            except OSError:
                pass


if __name__ == "__main__":
    main()
