// dialbridge: one dial-out session, started by inetd with the accepted
// connection as standard input and output. Exit status 1 when the client
// is refused (its address cannot be found, it is outside every allowed
// network, or dial-out is disabled), 0 otherwise.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <string.h>
#include <sys/socket.h>
#include <syslog.h>
#include <unistd.h>

#include "dialbridge.h"
#include "fd.h"
#include "gw_clock.h"

namespace {
// How long the SMS server may take to stop or start the driver (program time).
const long SERVER_WAIT_MS = 60000;
}  // namespace

int main() {
  // A client that has gone must not end the process before the modem is
  // handed back: writes to it fail instead.
  signal(SIGPIPE, SIG_IGN);
  openlog("dialbridge", 0, LOG_USER);
  dialout_entry table[DIALOUT_MODEMS];
  dialout_load(DIALOUT_AUTH_FILE, DIALOUT_INETD_FILE, table);

  struct sockaddr_in peer, local;
  socklen_t len = sizeof peer;
  if (getpeername(0, reinterpret_cast<struct sockaddr *>(&peer), &len) != 0 || peer.sin_family != AF_INET)
    return 1;
  uint32_t client = ntohl(peer.sin_addr.s_addr);
  if (client != 0 && !dialout_admitted(DIALOUT_ALLOWED_FILE, client)) return 1;
  len = sizeof local;
  if (getsockname(0, reinterpret_cast<struct sockaddr *>(&local), &len) != 0) return 1;
  const char *device = nullptr;
  if (table[0].port != 0 && ntohs(local.sin_port) == table[0].port) {
    if (!table[0].enabled) {
      const char msg[] = "Dialout on Modem1 is disabled\n";
      gw_write_all(1, msg, sizeof msg - 1);
      return 1;
    }
    device = DIALOUT_DEVICE;
  }
  bool requested = false;
  if (device && access(DIALOUT_RECORD_FILE, F_OK) == 0) {
    dialout_exchange(std::string("DialoutRequest ") + " " + device + " ", SERVER_WAIT_MS);
    requested = true;
  }
  int flags = fcntl(0, F_GETFL);
  if (flags >= 0 && fcntl(0, F_SETFL, flags | O_NONBLOCK) == 0) {
    gw_unique_fd s(dialout_open_serial(device, 1));
    if (s) {
      dialout_relay(0, 1, s.get());
      gw_sleep(1);
    }
  }
  if (requested) dialout_exchange(std::string("DialoutRelease ") + " " + device + " ", SERVER_WAIT_MS);
  return 0;
}
