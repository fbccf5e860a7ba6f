// confd_main: the configuration daemon's process: builds the command tree,
// binds UDP 127.0.0.1:32000 and answers one command after another with a
// 1024-byte reply; background tools it started are reaped between commands.
#include <errno.h>
#include <signal.h>
#include <string.h>
#include <sys/wait.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "confd.h"
#include "fd.h"
#include "net.h"
#include "trace.h"

namespace {

void reap_children() {
  while (waitpid(-1, nullptr, WNOHANG) > 0) {
  }
}

}  // namespace

int main() {
  openlog("confd", LOG_PID, LOG_LOCAL0);
  signal(SIGPIPE, SIG_IGN);
  timespec t0, t1;
  clock_gettime(CLOCK_MONOTONIC, &t0);
  if (confd_init("", confd_real_effects) != 0)
    syslog(LOG_ERR, "%s missing: every command is answered ERROR", CONFD_SEMANTICS_PATH);
  clock_gettime(CLOCK_MONOTONIC, &t1);
  double build_ms = (t1.tv_sec - t0.tv_sec) * 1e3 + (t1.tv_nsec - t0.tv_nsec) / 1e6;
  gw_unique_fd sock(gw_udp_bind("127.0.0.1", CONFD_PORT));
  if (!sock) {
    syslog(LOG_ERR, "cannot bind UDP 127.0.0.1:%d: %s", CONFD_PORT, strerror(errno));
    return 1;
  }
  syslog(LOG_INFO, "serving UDP 127.0.0.1:%d, %d handler entries bound (command tree built in %.3f ms)",
         CONFD_PORT, cd.tree.bound, build_ms);
  // A datagram longer than a reply is refused, so read more than that.
  static char buf[4096];
  for (;;) {
    memset(buf, 0, sizeof buf);
    sockaddr_storage from;
    socklen_t from_len = sizeof from;
    ssize_t n = gw_recv_timeout(sock.get(), buf, sizeof buf, 2000, &from, &from_len);
    reap_children();
    if (n < 0) continue;
    std::string reply = confd_serve(buf, static_cast<size_t>(n));
    char out[CONFD_REPLY_SIZE] = {0};
    memcpy(out, reply.data(), reply.size() < CONFD_TEXT_MAX ? reply.size() : CONFD_TEXT_MAX);
    gw_send_reply(sock.get(), &from, from_len, out, sizeof out);
    reap_children();
  }
}
