// received_message: the received-message entry that classifies texts and
// reports and runs their actions, its action numbers, the record it takes,
// and the inbox hand-over of every "SMSG" report before classification.
#pragma once

#include <stddef.h>

#include <string>
#include <vector>

struct gw_server;

// Size of the received-message record built from an "SMSG" report: modem
// index, encoding digit, 50 bytes of sender, then the text.
constexpr size_t GW_RECORD_SENDER = 2;
constexpr size_t GW_RECORD_TEXT = 52;

// Where requests for the inbox store wait until it has taken them, the
// store's taken record, and where each run of gatewayd notes the run whose
// kept requests it sends first (handover_ledger).
extern const char GW_INBOX_SPOOL[];
extern const char GW_INBOX_TAKEN[];
extern const char GW_INBOX_RESUME[];

// Hands the raw "SMSG" text (len bytes) to the inbox store: the 8-byte
// request {1, len + 1} and then the text with a NUL, both from
// "/var/run/INBOXSQL_SMSTEMP" to "/var/run/INBOXSQL_SMS". The pair is kept
// until the store's taken record counts it; while the store is away (or its
// queue is full) it waits and goes in order when it is back, and one that
// left the socket of a store that died untaken goes again; only a full keep
// (logged) loses it. A handover_result.
int gw_inbox_hand_over(gw_server &s, const char *text, size_t len);

// One request of datagrams for the inbox store, sent or kept in order with
// the messages. A handover_result.
int gw_inbox_send(gw_server &s, const std::vector<std::string> &datagrams);

// Start-up: names the files, takes back the requests an earlier run kept and
// notes where this run's stream goes on from (before anything is sent).
void gw_inbox_load(gw_server &s);

// The loop: lets go of what the store has taken, sends what waits.
void gw_inbox_flush(gw_server &s);

// What the received-message entry classified a message as, and so did.
enum gw_action {
  GW_ACTION_BROADCAST = 0,       // broadcast trigger: its job is in the job-path buffer
  GW_ACTION_DELETE_ENTRY = 1,    // "DELENTRY" name and number
  GW_ACTION_DELETE_GROUP = 2,    // "DELGROUP"
  GW_ACTION_ADD_ENTRY = 3,       // "ADDENTRY"
  GW_ACTION_ADD_GROUP = 4,       // "ADDGROUP"
  GW_ACTION_ADD_PRECONF = 5,     // "ADDPRECONFSMS"
  GW_ACTION_SET_DATE = 6,        // the driver's loop-back message
  GW_ACTION_NOTHING = 7,         // nothing to do
  GW_ACTION_API_STATUS = 8,      // an "SMSGapi" result
  GW_ACTION_DELETE_NUMBER = 9,   // "DELENTRY" with a number only (or none: the sender)
  GW_ACTION_DELETE_NAME = 10,    // "DELENTRY" with a name only
};

// The received-message entry: data is a received-message record (from an
// "SMSG" report) or the text of another driver message; from_driver 1. The
// action number (a gw_action).
int gw_process_received(gw_server &s, const std::string &data, int from_driver);
