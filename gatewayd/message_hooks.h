// message_hooks: where the main loop hands the driver's messages on: the
// inbox hand-over of every "SMSG" report and the received-message entry that
// classifies texts and reports and runs their actions.
#pragma once

#include <stddef.h>

#include <string>
#include <vector>

struct gw_server;

// Size of the received-message record built from an "SMSG" report: modem
// index, encoding digit, 50 bytes of sender, then the text.
constexpr size_t GW_RECORD_SENDER = 2;
constexpr size_t GW_RECORD_TEXT = 52;

// Where requests for the inbox store wait while it is away.
extern const char GW_INBOX_SPOOL[];

// Hands the raw "SMSG" text (len bytes) to the inbox store: the 8-byte
// request {1, len + 1} and then the text with a NUL, both from
// "/var/run/INBOXSQL_SMSTEMP" to "/var/run/INBOXSQL_SMS". While the store is
// away (or its queue is full) the pair is kept and sent in order when it is
// back; only a full keep (logged) loses it.
void gw_inbox_hand_over(gw_server &s, const char *text, size_t len);

// One request of datagrams for the inbox store, sent or kept in order with
// the messages. A handover_result.
int gw_inbox_send(gw_server &s, const std::vector<std::string> &datagrams);

// Start-up: takes back the requests an earlier run kept for the store.
void gw_inbox_load(gw_server &s);

// The loop: sends the kept requests the store takes now.
void gw_inbox_flush(gw_server &s);

// The received-message entry: data is a received-message record (from an
// "SMSG" report) or the text of another driver message; from_driver 1. The
// action number (0 broadcast job ready, 7 nothing, ...).
int gw_process_received(gw_server &s, const std::string &data, int from_driver);
