// outboxstore: the outbox database daemon. Start-up, then serving its two
// sockets until waiting on them fails; the work is in outbox_store,
// outbox_record, outbox_legacy and outbox_server.
#include <signal.h>
#include <syslog.h>

#include "outbox_server.h"
#include "outbox_store.h"

int main() {
  signal(SIGPIPE, SIG_IGN);
  openlog("outboxstore", LOG_PID, LOG_LOCAL0);
  outbox_store store;
  if (outbox_open(&store) < 0) return 1;
  if (outbox_bind(&store) < 0) return 1;
  return outbox_serve(&store);
}
