// outbox_server: the sockets of outboxstore and the loop that serves them:
// "add" from gatewayd on "/var/run/SQL_SMS", "display" and "clear" on
// "/var/run/SQL_HTML_CM".
#pragma once

#include <stddef.h>

#include "outbox_store.h"

#define OUTBOX_MAX_REQUEST 300

// Binds both request sockets. 0, or -1 when one fails (both closed).
int outbox_bind(outbox_store *store);

// "add <record path>" (other texts are ignored).
void outbox_sms_request(outbox_store *store, const char *data, size_t len);

// "display <user> <offset>" replies "%d %s" (count, listing path) to the page
// generator's socket, deleting the listing when that fails; "clear <user>".
void outbox_html_request(outbox_store *store, const char *data, size_t len);

// One turn: waits up to timeout_ms (negative: without limit) and serves one
// datagram of each readable socket. 0, or -1 when waiting failed.
int outbox_serve_once(outbox_store *store, long timeout_ms);

// Serves the sockets until waiting on them fails. Returns 0.
int outbox_serve(outbox_store *store);
