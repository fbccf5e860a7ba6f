"""The modem driver under the real gatewayd, on the modem simulator's line.

The road of a message sent from the web page, from "send-sms" on the command
port to the network: gatewayd writes the job file and hands it to the driver,
the driver sends it and asks for the next job, gatewayd hands out the request
it queued meanwhile.
"""

import gwwire
import pytest

READ_AVAIL = r'''
import ctypes
libc = ctypes.CDLL(None)
libc.shmat.restype = ctypes.c_void_p
libc.shmat.argtypes = [ctypes.c_int, ctypes.c_void_p, ctypes.c_int]
print(ctypes.string_at(libc.shmat(libc.shmget(99, 1, 0), None, 0o10000), 1).decode())
'''


@pytest.fixture
def board(appliance, appliance_rootfs):
    import os
    if not os.path.exists(os.path.join(appliance_rootfs, "bin", "gatewayd")):
        pytest.skip("gatewayd is not built")
    a = appliance
    a.wait_log("modem0_live.log", "[SEND] : Modem Reset successful", timeout=30)
    a.wait_for(lambda: a.run(["/usr/bin/python3", "-c", READ_AVAIL]).stdout.strip() == "1",
               timeout=30, what="modem_avail 1")
    return a


def command(client, text):
    reply = gwwire.ask(client, text.encode(), 10)
    assert reply is not None, "no reply to %r" % text
    return reply


def test_send_requests_reach_the_network_one_job_after_the_other(board):
    a = board
    a.modem("journal_clear")
    client = a.udp()
    requests = [("/tmp/wFirst-0-0-2", "first message", "+4917012340001"),
                ("/tmp/wSecond-0-0-2", "second message", "+4917012340002")]
    replies = []
    for path, text, number in requests:
        a.write(path, gwwire.request_text("admin", 0, text, [number]))
        replies.append(command(client, "send-sms " + path))
    # The first goes to the idle driver at once, the second waits for its "P_JB".
    assert replies == [b"", b"OK"]
    entries = a.wait_for(lambda: len(a.modem("journal")["entries"]) >= 2 and a.modem("journal")["entries"],
                         timeout=60, what="two messages in the journal")
    assert [(e["destination"], e["text"], e["status"]) for e in entries] == [
        (number, text, "sent") for _, text, number in requests]
    sent = a.wait_for(lambda: a.log("modem0_sent.log").count("[SENT TO]") >= 2 and a.log("modem0_sent.log"),
                      timeout=10, what="sent log")
    for _, text, number in requests:
        assert "[SENT TO] : %s : [MSG] : %s\n" % (number, text) in sent
