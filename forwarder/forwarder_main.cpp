// forwarder: the process. Serves its socket one request at a time and keeps
// the batch timer and the retry of failed requests as deadlines of its wait.
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <syslog.h>
#include <unistd.h>

#include "fd.h"
#include "forwarder.h"
#include "gw_clock.h"
#include "gw_signal.h"
#include "net.h"

namespace {

// Runs the process as one loop around its socket: SIGTERM is looked at first, then a due retry,
// then a due batch tick, and only then does it wait for a datagram. The signal handler just sets
// this flag, which the loop reads directly and the sending code through f.stop. Every way out of
// main goes through finish, so unsent records are kept before the process ends.
volatile sig_atomic_t g_term = 0;

void on_term(int) { g_term = 1; }

[[noreturn]] void finish(forwarder &f) {
  fwd_shutdown(f);
  _exit(1);
}

}  // namespace

int main() {
  forwarder f;
  gw_install_signal(SIGTERM, on_term);
  signal(SIGPIPE, SIG_IGN);
  f.stop = [] { return g_term != 0; };
  f.log.line = [](const std::string &line) { syslog(LOG_INFO, "%s", line.c_str()); };

  fwd_read_settings(f.paths, f.s);
  std::string status;
  // A missing status key lets the process run; only a value other than "enable" ends it.
  if (fwd_read_key(f.paths.conf, "status", status) && status != "enable") finish(f);

  gw_unique_fd sock(gw_unix_dgram_socket());
  if (!sock) {
    fputs("Cannot open socket \n", stderr);
    finish(f);
  }
  sock.reset(gw_unix_dgram_bind(f.paths.sock.c_str()));
  if (!sock) {
    fputs("Cannot bind port\n", stderr);
    finish(f);
  }
  fwd_read_profile(f.paths, f.s);
  openlog("recvapi", 0, LOG_USER);

  int64_t wake = gw_program_ms() + 5000;
  while (!g_term && gw_program_ms() < wake) gw_sleep_ms(wake - gw_program_ms());
  if (g_term) finish(f);

  if (access(f.paths.retry_file.c_str(), F_OK) == 0) {
    // Left over from the last run: sent first, at once.
    f.retry_ms = FWD_RETRY_FIRST_MS / 2;
    // With the interval now nonzero, a deadline of now makes the loop retry before it reads a
    // datagram.
    f.retry_at = gw_program_ms();
  }
  fwd_request_data(f, f.s.interval);
  if (f.s.interval != 0) fwd_start_timer(f, f.s.interval);

  char buf[513];
  for (;;) {
    if (g_term) finish(f);
    int64_t now = gw_program_ms();
    if (f.retry_ms != 0 && now >= f.retry_at) {
      fwd_retry(f);
      continue;
    }
    if (f.tick_at != 0 && now >= f.tick_at) {
      fwd_timer_tick(f);
      continue;
    }
    // -1 waits without a deadline; a retry due in 4000 ms and a tick in 1500 give 1500.
    long wait = -1;
    if (f.retry_ms != 0) wait = static_cast<long>(f.retry_at - now);
    if (f.tick_at != 0 && (wait < 0 || f.tick_at - now < wait)) wait = static_cast<long>(f.tick_at - now);
    int r = gw_wait_readable(sock.get(), wait);
    if (r <= 0) continue;
    ssize_t n = recv(sock.get(), buf, 512, 0);
    if (n <= 0) continue;
    buf[n] = '\0';
    if (!fwd_handle_datagram(f, std::string(buf, n))) finish(f);
  }
}
