// spreader: the process. Start-up, the signals and the main loop.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <syslog.h>
#include <unistd.h>

#include "fd.h"
#include "gw_clock.h"
#include "gw_signal.h"
#include "net.h"
#include "spreader.h"

namespace {

const key_t kModemAvailKey = 99;

// The dump is removed by the signal handlers themselves, so that an end by
// SIGTERM in the middle of a wait for a slave is at once. It is named here
// only once this process holds the balancer's port: until then the dump may
// be that of another balancer already running.
char g_dump[256];
volatile sig_atomic_t g_reload = 0;
int g_wake[2] = {-1, -1};

void remove_dump() {
  if (g_dump[0] != '\0') unlink(g_dump);
}

void on_term(int) {
  remove_dump();
  _exit(0);
}

#if !GW_ADDRESS_SANITIZER
// The dump goes; the crash itself is not hidden: the signal is raised again
// with its default action.
void on_segv(int signo) {
  remove_dump();
  signal(signo, SIG_DFL);
  raise(signo);
}
#endif

void on_usr1(int) {
  int saved = errno;
  g_reload = 1;
  if (g_wake[1] >= 0) {
    char c = 1;
    ssize_t n = write(g_wake[1], &c, 1);
    (void)n;
  }
  errno = saved;
}

lb_state g_st;
const unsigned char *g_avail = nullptr;

[[noreturn]] void finish(int status) {
  remove_dump();
  if (g_avail) shmdt(g_avail);
  if (g_st.fd >= 0) close(g_st.fd);
  closelog();
  exit(status);
}

void drain_wake() {
  char buf[64];
  while (read(g_wake[0], buf, sizeof buf) > 0) {
  }
}

// A wait of the main loop that serves a reload as soon as it is signalled;
// false when the reload ends the balancer.
bool loop_pause(long ms) {
  int64_t deadline = gw_program_ms() + ms;
  for (;;) {
    if (g_reload) {
      g_reload = 0;
      drain_wake();
      if (!lb_reload(g_st)) return false;
    }
    long left = static_cast<long>(deadline - gw_program_ms());
    if (left <= 0) return true;
    gw_wait_readable(g_wake[0], left);
  }
}

}  // namespace

int main() {
  lb_state_init(g_st);
  openlog("lb", 0, LOG_LOCAL0);
  if (pipe2(g_wake, O_CLOEXEC | O_NONBLOCK) != 0) return 1;
  gw_install_signal(SIGTERM, on_term);
#if !GW_ADDRESS_SANITIZER
  // Sanitizer builds keep their own handler, so that a crash leaves its report.
  gw_install_signal(SIGSEGV, on_segv);
#endif
  gw_install_signal(SIGUSR1, on_usr1);
  signal(SIGPIPE, SIG_IGN);
  g_st.pause = loop_pause;

  if (!lb_load_conf(g_st)) finish(0);

  // The port first: a second balancer started while one runs (two quick
  // settings changes) ends here without touching the running one's files.
  g_st.fd = gw_udp_bind(g_st.ports.ip.c_str(), g_st.ports.own);
  if (g_st.fd < 0) {
    lb_log(g_st, "ERROR(127.0.0.1)", std::string("Cannot bind port 20208: ") + strerror(errno));
    closelog();
    return 1;
  }
  snprintf(g_dump, sizeof g_dump, "%s", g_st.paths.dump.c_str());
  Write_Loadtable_to_file(g_st);
  lb_write_stats(g_st);
  if (!loop_pause(5000)) finish(0);
  g_st.modem_count = lb_modem_count(g_st.paths.model);
  if (g_st.modem_count == 0) {
    lb_log(g_st, "Configuration", "this model has one modem; the balancer ends");
    finish(0);
  }
  // The segment as gatewayd made it: one byte for each driver it runs,
  // which may be fewer than the model's modems. The balancer reads what is
  // there rather than refusing a segment smaller than the modem count.
  int id = shmget(kModemAvailKey, 0, 0);
  void *seg = id < 0 ? reinterpret_cast<void *>(-1) : shmat(id, nullptr, SHM_RDONLY);
  struct shmid_ds ds;
  if (seg == reinterpret_cast<void *>(-1) || shmctl(id, IPC_STAT, &ds) != 0) {
    lb_log(g_st, "ERROR(127.0.0.1)", "the modem table cannot be attached");
    finish(1);
  }
  g_avail = static_cast<const unsigned char *>(seg);
  g_st.modem_avail = g_avail;
  g_st.modem_avail_size = ds.shm_segsz;

  while (lb_pass(g_st)) {
  }
  finish(0);
}
