"""A mail server for the mailer's tests, run inside an appliance's network
namespace: python3 smtp_server.py MODE PORT [USER PASSWORD]. It prints
"ready" once it listens, then one JSON line per event on standard output:
{"message": base64 of the DATA bytes, "from": ..., "to": [...], "login": ...}.
Modes: "ok" (Debian's aiosmtpd, no authentication), "auth" (AUTH LOGIN
required, with USER and PASSWORD), "reject" (every recipient refused with
550), "silent" (accepts the connection and never answers). It ends when its standard
input is closed."""

import base64
import json
import os
import socket
import sys
import threading
import time

mode, port = sys.argv[1], int(sys.argv[2])


def end_with_stdin():
    """The server ends when the test closes its standard input."""
    sys.stdin.buffer.read()
    os._exit(0)


threading.Thread(target=end_with_stdin, daemon=True).start()


def emit(obj):
    sys.stdout.write(json.dumps(obj) + "\n")
    sys.stdout.flush()


if mode == "silent":
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("127.0.0.1", port))
    s.listen(4)
    emit("ready")
    held = []
    while True:
        c, _ = s.accept()
        held.append(c)
        emit({"connected": True})

from aiosmtpd.controller import Controller           # noqa: E402
from aiosmtpd.smtp import SMTP, AuthResult            # noqa: E402


class HeloSMTP(SMTP):
    """Offers AUTH after HELO as well as after EHLO (the mailer greets with HELO)."""


    async def smtp_HELO(self, hostname):
        await super().smtp_HELO(hostname)
        self.session.extended_smtp = True

    async def smtp_AUTH(self, arg):
        # Mechanism names in any case, as common servers take them.
        words = arg.split(" ", 1) if arg else [arg]
        words[0] = words[0].upper() if words[0] else words[0]
        await super().smtp_AUTH(" ".join(words) if arg else arg)


class Handler:
    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        if mode == "reject":
            return "550 no such mailbox"
        envelope.rcpt_tos.append(address)
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        login = logged_in.get(id(session))
        emit({"message": base64.b64encode(envelope.original_content).decode(),
              "from": envelope.mail_from, "to": envelope.rcpt_tos, "login": login})
        return "250 OK"


logged_in = {}          # id of a session -> the user name it logged in with


def authenticator(server, session, envelope, mechanism, auth_data):
    ok = mechanism == "LOGIN" and auth_data.login == sys.argv[3].encode() and \
        auth_data.password == sys.argv[4].encode()
    emit({"auth": mechanism, "login": auth_data.login.decode("latin-1"), "accepted": ok})
    if ok:
        logged_in[id(session)] = auth_data.login.decode("latin-1")
    return AuthResult(success=ok)


class HeloController(Controller):
    def factory(self):
        return HeloSMTP(self.handler, **self.SMTP_kwargs)


kwargs = {}
if mode == "auth":
    kwargs = dict(auth_required=True, auth_require_tls=False, authenticator=authenticator)
controller = HeloController(Handler(), hostname="127.0.0.1", port=port, **kwargs)
controller.start()
emit("ready")
while True:
    time.sleep(3600)
