// inboxstore: the inbox database daemon. Start-up, then serving its sockets
// until waiting on them fails; the work is in inbox_store, inbox_forward,
// inbox_server and recvapi_query.
#include <signal.h>
#include <syslog.h>
#include <stdio.h>

#include "inbox_forward.h"
#include "inbox_server.h"
#include "inbox_store.h"

int main() {
  signal(SIGPIPE, SIG_IGN);
  openlog("inboxstore", LOG_PID, LOG_LOCAL0);
  inbox_store store;
  if (inbox_open(&store) < 0) return 1;
  if (inbox_bind(&store) < 0) return 1;
  if (inbox_start_forwarding(&store) < 0) {
    fprintf(stderr, "inboxstore: cannot bind %s\n", store.paths.sock_fwd_request.c_str());
    return 1;
  }
  return inbox_serve(&store);
}
