"""Job processing of the modem driver in an emulated appliance, under the
stand-in gatewayd of test_modemd.py: a running job yields to a waiting
priority-3 job when hp_jobexist says so (written big-endian, as gatewayd
writes it) and resumes without a new job request; a driver killed in the
middle of a job is restarted and goes on after the last recipient it
completed. What a peer sees: the network's journal, the job requests and the
unfinished-jobs and progress files.
"""

import struct

import pytest

from test_modemd import GATEWAYD, job_file, journal, reports, wait_ready

JOB_PORT = ("127.0.0.1", 40403)

# Writes the first 16-bit flag of hp_jobexist (key 12) inside the appliance,
# given as four hexadecimal digits in byte order.
SET_FLAG = r'''
import ctypes, sys
libc = ctypes.CDLL(None)
libc.shmget.restype = ctypes.c_int
libc.shmget.argtypes = [ctypes.c_int, ctypes.c_size_t, ctypes.c_int]
libc.shmat.restype = ctypes.c_void_p
libc.shmat.argtypes = [ctypes.c_int, ctypes.c_void_p, ctypes.c_int]
p = libc.shmat(libc.shmget(12, 18, 0), None, 0)
ctypes.memmove(p, bytes.fromhex(sys.argv[1]), 2)
'''


@pytest.fixture
def board(rootfs_factory, appliance_factory):
    a = appliance_factory(rootfs=rootfs_factory(programs={"gatewayd": GATEWAYD}))
    wait_ready(a)
    return a


def set_priority_flag(a, value):
    a.run(["/usr/bin/python3", "-c", SET_FLAG, struct.pack(">H", value).hex()], check=True)


def requests(a):
    return reports(a).count(b"P_JB")


def hand_job(a, path, text, recipients):
    a.write(path, job_file(0, text, recipients))
    assert a.udp().send(JOB_PORT, path.encode()) is None


def test_job_yields_to_a_waiting_priority_job_and_resumes(board):
    a = board
    a.modem("journal_clear")
    low = ["+49170100%02d" % i for i in range(1, 13)]
    before = requests(a)
    set_priority_flag(a, 1)
    hand_job(a, "/tmp/job031-31-2", b"routine", low)
    # After the tenth recipient the driver asks for the waiting job.
    a.wait_for(lambda: requests(a) == before + 1, timeout=60, what="job request of the yield")
    assert [e["destination"] for e in journal(a)] == low[:10]
    assert a.read("/var/run/unfinished_jobs") == "/tmp/job031-31-2\n"

    # gatewayd hands it out and clears the flag.
    set_priority_flag(a, 0)
    hand_job(a, "/tmp/job032-32-3", b"urgent", ["+4917019999"])
    a.wait_for(lambda: len(journal(a)) == 13, timeout=60, what="all messages")
    a.wait_for(lambda: requests(a) == before + 2, timeout=30, what="job request at the end")
    entries = journal(a)
    assert [e["destination"] for e in entries] == low[:10] + ["+4917019999"] + low[10:]
    assert [e["text"] for e in entries] == ["routine"] * 10 + ["urgent"] + ["routine"] * 2
    # The urgent job's end brought the yielded one back without a request.
    assert requests(a) == before + 2
    assert a.read("/var/run/unfinished_jobs") == ""
    assert a.read("/var/run/ftell_pos_of_jobs_file") == "0\n"
    assert not a.exists("/tmp/job031-31-2") and not a.exists("/tmp/job032-32-3")


def test_restarted_driver_goes_on_after_the_last_completed_recipient(board):
    a = board
    a.modem("journal_clear")
    recipients = ["+49170200%02d" % i for i in range(1, 7)]
    text = b"survives a restart"
    hand_job(a, "/tmp/job033-33-2", text, recipients)
    header = 12 + len(text)

    def completed():
        try:
            return (int(a.read("/var/run/ftell_pos_of_jobs_file")) - header) // 50
        except (OSError, ValueError):
            return 0

    a.wait_for(lambda: completed() >= 2, timeout=60, what="two recipients completed")
    pid = struct.unpack(">H", a.read_bytes("/var/run/modemd_pid_file")[16:18])[0]
    a.run("kill -TERM %d" % pid, check=True)
    a.wait_for(lambda: reports(a, "exit"), timeout=10, what="driver exit")
    sent = [e["destination"] for e in journal(a)]
    done = completed()
    # The progress file names the recipient after the last one completed;
    # one that was on its way when the driver ended may have gone out.
    assert done in (len(sent), len(sent) - 1) and done >= 2
    assert a.read("/var/run/unfinished_jobs") == "/tmp/job033-33-2\n"

    expected = sent + recipients[done:]
    a.wait_for(lambda: len(journal(a)) >= len(expected) and a.read("/var/run/unfinished_jobs") == "",
               timeout=90, what="the job finished by the new driver")
    assert [e["destination"] for e in journal(a)] == expected
    assert a.read("/var/run/ftell_pos_of_jobs_file") == "0\n"
    assert not a.exists("/tmp/job033-33-2")
