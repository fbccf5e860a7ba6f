// message_hooks: where the main loop hands the driver's messages on: the
// inbox hand-over of every "SMSG" report and the received-message entry that
// classifies texts and reports and runs their actions.
#pragma once

#include <stddef.h>

#include <string>

struct gw_server;

// Size of the received-message record built from an "SMSG" report: modem
// index, encoding digit, 50 bytes of sender, then the text.
constexpr size_t GW_RECORD_SENDER = 2;
constexpr size_t GW_RECORD_TEXT = 52;

// Hands the raw "SMSG" text (len bytes) to the inbox store: the 8-byte
// request {1, len + 1} and then the text with a NUL, both from
// "/var/run/INBOXSQL_SMSTEMP" to "/var/run/INBOXSQL_SMS".
void gw_inbox_hand_over(gw_server &s, const char *text, size_t len);

// The received-message entry: data is a received-message record (from an
// "SMSG" report) or the text of another driver message; from_driver 1. The
// action number (0 broadcast job ready, 7 nothing, ...).
int gw_process_received(gw_server &s, const std::string &data, int from_driver);
