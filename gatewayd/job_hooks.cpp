// job_hooks: placeholders until the job queue and the send path exist. The
// database is not opened, nothing is queued or handed out, cancelling
// answers "ERROR"; hp_jobexist is created and zeroed so that the driver
// finds it.
#include "job_hooks.h"

#include <string.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include "gatewayd.h"

namespace {
int driver_busy = 0;
}

int gw_jobs_open(gw_server &) { return 0; }

int gw_jobs_attach_hp(gw_server &s) {
  int id = shmget(12, 18, IPC_CREAT | 0777);
  if (id < 0) return -1;
  void *at = shmat(id, nullptr, 0);
  if (at == reinterpret_cast<void *>(-1)) return -1;
  s.hp_jobexist = static_cast<unsigned char *>(at);
  memset(s.hp_jobexist, 0, 4);
  return 0;
}

void gw_jobs_close(gw_server &) {}

void gw_jobs_driver_ready(gw_server &) { driver_busy = 0; }

std::string gw_jobs_send_sms(gw_server &, const char *) { return driver_busy ? "OK" : ""; }

void gw_jobs_balancer_notice(gw_server &, const char *) {}

const char *gw_jobs_cancel(gw_server &, int) { return "ERROR"; }

void gw_jobs_broadcast_handoff(gw_server &) {}
