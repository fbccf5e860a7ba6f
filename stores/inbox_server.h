// inbox_server: the sockets of inboxstore and the loop that serves them, one
// request at a time: received messages and the forwarding switch from
// gatewayd, "display" and "clear" from the web pages and the configuration
// daemon, receive-interface queries, and the forwarder's requests.
#pragma once

#include <stddef.h>

#include "inbox_store.h"

#define INBOX_MAX_REQUEST 512
#define INBOX_MAX_REPORT 4096

// Request types of the 8-byte {type, value} header on the message socket.
#define INBOX_REQ_MESSAGE 1
#define INBOX_REQ_FORWARDING 4

// Binds "/var/run/INBOXSQL_SMS", "/var/run/INBOXSQL_HTML_CM" and
// "/var/run/SQL_RECVAPI". 0, or -1 when one fails (the others are closed).
int inbox_bind(inbox_store *store);

// One datagram arrived on the message socket: a header, and for a received
// message the report datagram that follows it.
void inbox_serve_message(inbox_store *store);

// A "display <modem> <first row>" or "clear <modem>" request. "display"
// replies "%d %s" with the count and the listing path to the page
// generator's socket; a reply that cannot be sent deletes the listing.
void inbox_html_request(inbox_store *store, const char *data, size_t len);

// One turn: waits up to timeout_ms (negative: without limit) and serves one
// datagram of each readable socket. 0, or -1 when waiting failed.
int inbox_serve_once(inbox_store *store, long timeout_ms);

// Serves the sockets until waiting on them fails. Returns 0.
int inbox_serve(inbox_store *store);
