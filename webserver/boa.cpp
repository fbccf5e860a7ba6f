// boa: the appliance's web server. Reads its settings, starts its listeners
// and then waits for signals: SIGUSR2 re-reads the settings, SIGTERM and
// SIGINT end it. A change of the session time-out file is picked up without
// a signal too. Runs until killed ("killall -9 boa", "/sbin/boa_restart").
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include "boa_server.h"
#include "boa_settings.h"

int main(int argc, char **argv) {
  boa_options options;
  boa_settings_paths paths;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string opt = argv[i];
    if (opt == "--pagegen") options.pagegen = argv[i + 1];
    else if (opt == "--formpost") options.formpost = argv[i + 1];
    else if (opt == "--config") paths.boa_conf = argv[i + 1];
  }
  openlog("boa", LOG_PID, LOG_LOCAL0);
  signal(SIGPIPE, SIG_IGN);
  sigset_t waited;
  sigemptyset(&waited);
  sigaddset(&waited, SIGUSR2);
  sigaddset(&waited, SIGTERM);
  sigaddset(&waited, SIGINT);
  sigaddset(&waited, SIGHUP);
  // Blocked before any thread starts, so only the wait below takes them.
  pthread_sigmask(SIG_BLOCK, &waited, nullptr);

  boa_settings settings = boa_settings_read(paths);
  options.request_timeout_s = settings.request_timeout_s;
  if (!boa_start(settings, options)) {
    fprintf(stderr, "boa: cannot serve port %d\n", settings.port);
    return 1;
  }

  struct stat st;
  time_t timeout_mtime = stat(paths.http_timeout.c_str(), &st) == 0 ? st.st_mtime : 0;
  for (;;) {
    struct timespec tick = {1, 0};
    int sig = sigtimedwait(&waited, nullptr, &tick);
    if (sig == SIGTERM || sig == SIGINT) break;
    time_t now_mtime = stat(paths.http_timeout.c_str(), &st) == 0 ? st.st_mtime : 0;
    if (sig == SIGUSR2 || sig == SIGHUP || now_mtime != timeout_mtime) {
      timeout_mtime = now_mtime;
      boa_reload(boa_settings_read(paths));
    }
    boa_tick();
  }
  boa_stop();
  return 0;
}
