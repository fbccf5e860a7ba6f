// inbox_forward: the inbox store's side of forwarding received messages to
// the customer's server. It writes the post file that the forwarder reads,
// sends it the "post-sms-modem 2" notice, answers its "req_sms_data"
// requests and follows the forwarding switch from gatewayd. Posting itself
// is the forwarder's.
#pragma once

#include <stddef.h>

#include <string>

#include "inbox_store.h"

// Start-up: forwarding is on unless "status" of http_server_conf reads
// "disable"; a missing file or key leaves it off. When on, the first-message
// mark is set and the forwarder's request socket is bound. 0, or -1 when that
// socket cannot be bound.
int inbox_start_forwarding(inbox_store *store);

// The SIM number of the modem with driver index i ("NA" for a SIM number of
// exactly one blank, "" when there is none).
std::string inbox_sim_number(const inbox_paths &paths, int driver_index);

// Post record text: modem number ":" SIM "^|^" sender "^|^" date "^|^" time
// "^|^" text "^|^".
std::string inbox_post_record(int modem, const std::string &sim, const std::string &sender,
                              const std::string &date, const std::string &time, const std::string &text);

// Appends length-prefixed records (each text with its terminating zero) to
// the post file, creating it. 0, or -1.
int inbox_append_post(const inbox_store *store, const std::string &records);

// Sends "post-sms-modem 2 <post file>]|[" to the forwarder. 0, or -1.
int inbox_send_notice(inbox_store *store);

// A new message while forwarding is on and armed: its post record goes to the
// post file and the forwarder is notified. True when the notice was sent (the
// store is then no longer armed, the row is handed over). When it cannot be
// sent the post file is removed again and the store stays armed: the message
// then waits for the forwarder's next request like any other.
bool inbox_offer_to_forwarder(inbox_store *store, const inbox_report &report);

// A datagram on the forwarder's request socket: "req_sms_data <n>" hands
// over every waiting row; other texts are ignored.
void inbox_forwarder_request(inbox_store *store, const char *data, size_t len);

// The forwarding switch from gatewayd; only a change acts, and each change
// makes the web server re-read its settings.
void inbox_switch_forwarding(inbox_store *store, bool on);
