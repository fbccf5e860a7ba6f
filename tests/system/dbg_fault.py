# temporary diagnostics (not committed)
import json, os, time, random
import test_fault_injection as f
from test_e2e import INBOX_DB, rows, wait_ready, needs_programs

def test_dbg(appliance_factory, appliance_rootfs):
    needs_programs(appliance_rootfs)
    seed = int(os.environ.get("DBG_SEED", str(int(time.time()))))
    rng = random.Random(seed)
    a = appliance_factory(time_scale=f.SCALE, watchdog=True)
    wait_ready(a)
    a.modem("journal_clear")
    a.modem("line_log_clear")
    traffic = f.Traffic(a, 1)
    kills = []
    try:
        for _ in range(f.KILLS):
            time.sleep(rng.uniform(0.05, 0.6))
            kills.append(time.time())
            f.kill_and_restart(a, "gatewayd")
    finally:
        traffic.stop()
    wait_ready(a, timeout=120)
    stored = f.settled(lambda: len(rows(a, INBOX_DB, "select rowid from inbox")))
    stored = set(n.decode() for (n,) in rows(a, INBOX_DB, "select number from inbox"))
    lost = sorted(set(traffic.delivered) - stored)
    if lost:
        d = "/tmp/fidbg-%d" % seed
        os.makedirs(d, exist_ok=True)
        open(d + "/system.log", "w").write(a.read("/var/log/system.log"))
        open(d + "/linelog.json", "w").write(json.dumps(a.modem("line_log"), default=str))
        open(d + "/info.json", "w").write(json.dumps({"lost": lost, "kills": kills, "delivered": traffic.delivered}))
        for p in ("/var/log/gatewayd.out", "/var/log/modemd.out"):
            try:
                open(d + "/" + os.path.basename(p), "w").write(a.read(p))
            except Exception as e:
                pass
    assert not lost, (seed, lost)
