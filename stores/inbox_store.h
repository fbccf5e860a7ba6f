// inbox_store: the inbox database of inboxstore. Start-up (archive, count
// file, open or create, migration of older tables, legacy import), storing a
// received message with size control, the per-modem count file, and the
// "display" and "clear" requests of the web pages and the configuration
// daemon. Forwarding lives in inbox_forward, sockets in inbox_server, the
// receive-interface queries in recvapi_query.
#pragma once

#include <time.h>

#include <set>
#include <string>

#include "fd.h"
#include "handover_ledger.h"
#include "recvapi_query.h"
#include "store_common.h"
#include "store_queue.h"

#define INBOX_TABLE "inbox"
#define INBOX_MODEMS 8
#define INBOX_SIZE_LIMIT 819200L
#define INBOX_SIZE_SECOND 409600L

// Every path the inbox store touches; the program uses these defaults, the
// tests a scratch directory.
struct inbox_paths {
  std::string db = "/var/Inbox/Inbox.db";
  std::string temp_db = "/var/Inbox/Inbox_temp.db";
  std::string legacy = "/var/Inbox/smsinbox.dat";
  std::string count_file = "/var/run/inbox_count";
  std::string spool = "/var/run/inbox_pending";  // received messages not stored yet
  std::string taken = "/var/run/inbox_taken";     // what was taken from gatewayd (handover_ledger)
  std::string sender_resume = "/var/run/gatewayd_inbox_resume";  // where a restarted gatewayd goes on
  std::string post_file = "/var/run/inbox_sms_post_1";
  std::string http_conf = "/var/config/http_server_conf";
  std::string config_dir = "/var/config";  // holds mdm%d_initstrings
  std::string listing_dir = "/var/tmp";
  std::string sock_sms = "/var/run/INBOXSQL_SMS";
  std::string sock_html = "/var/run/INBOXSQL_HTML_CM";
  std::string sock_html_reply = "/var/run/INBOXSQL_HTML_CM_TEMP";
  std::string sock_recvapi = "/var/run/SQL_RECVAPI";
  std::string sock_recvapi_reply = "/var/run/SQL_RECVAPI_TEMP";
  std::string sock_fwd_request = "/var/run/TEMP_UNIXSOCKETHTTP";
  std::string sock_fwd = "/var/run/UNIXSOCKETHTTP";
};

// The state of the inbox store process.
struct inbox_store {
  inbox_paths paths;
  store_command_fn run = store_run_quiet;  // shell lines (archive, flash, killall)
  store_db db;
  store_pending pending;  // received messages the database has not taken yet
  // What a message handed over again is compared with: the latest rows an
  // earlier run stored (rowid up to this one) and the messages this run took
  // up from its spool. Equal messages within one run are all stored.
  int64_t start_rowid = 0;
  std::set<std::string> replayed;
  std::set<int64_t> check_when_stored;  // waiting messages not yet compared with those rows

  // Forwarding to the customer's server: on or off; armed while the forwarder
  // has asked for data and nothing is outstanding. The first-message mark is
  // set whenever forwarding is switched on.
  bool forwarding = false;
  bool armed = false;
  bool first_message = false;

  recvapi_state recvapi;  // the reply format remembered between queries

  // Requests taken from gatewayd (handover_ledger): its run and how many of
  // that run's requests; and how many requests of a gatewayd that has just
  // been restarted repeat ones taken from the run before it.
  gw_taken taken;
  uint64_t repeats = 0;

  gw_unique_fd sms_fd;          // received messages and the forwarding switch
  gw_unique_fd html_fd;         // "display" and "clear"
  gw_unique_fd recvapi_fd;      // receive-interface queries
  gw_unique_fd fwd_request_fd;  // the forwarder's "req_sms_data", while forwarding is on
};

// A received-message report taken apart.
struct inbox_report {
  int modem_index;  // the raw byte after "SMSG": 0 for modem 1
  std::string sender, date, time, text;
  int encoding;
};

// Start-up steps before the sockets: unpack the archive, create the count
// file, open or create the database (migrating a table of 6 or fewer
// columns; a file that is not sound is moved aside and a fresh one started),
// import the legacy file, take up the messages a previous run could not
// store. 0, or -1 when no database can be opened ("Can't open database:
// %s\n" written to standard error).
int inbox_open(inbox_store *store);

// Reads a received-message report (smsg_report.h; a separator inside the
// text stays text). 0, or -1 when it has fewer than six fields (*out
// unchanged).
int inbox_parse_report(const std::string &report, inbox_report *out);

// Takes a received message: one already stored by an earlier run among its
// latest rows, or taken up from the spool, or waiting (the same modem,
// sender, time stamp, text and encoding: gatewayd handing it over again after
// the store was down) is not stored twice. Otherwise forwarding (post
// record and notice), then the row (after size control) and the count of its
// modem; a row the database cannot take now waits in the store's queue.
void inbox_add_message(inbox_store *store, const inbox_report &report);

// Requests from gatewayd are counted per run of it (handover_ledger): before
// a request acts, inbox_intake_repeat says whether it repeats one taken from
// the run before (a gatewayd restarted with requests kept: those are passed
// over); once it is in the store's keeping, inbox_intake_taken counts it in
// the taken record, before its last datagram leaves the socket.
bool inbox_intake_repeat(inbox_store *store, pid_t sender);
void inbox_intake_taken(inbox_store *store);

// Stores the waiting messages when their time has come (store_flush).
void inbox_flush(inbox_store *store);

// How many of the latest rows a message handed over again is looked for in.
#define INBOX_RECENT_ROWS 1000

// Size control before an insert: at 819200 bytes or more deletes the oldest
// 70% of the rows and vacuums; then at 409600 bytes or more another 20%.
void inbox_size_control(inbox_store *store);

// Deletes the n oldest rows (by iDate, then iTime).
void inbox_delete_oldest(inbox_store *store, int64_t n);

// Rows of modem number m.
int64_t inbox_count_modem(inbox_store *store, int modem);

// Writes count into the entry of modem number m of the count file (opened for
// update, never created here). 0, or -1.
int inbox_write_count(const inbox_store *store, int modem, int32_t count);

// Counts the rows of modem number m and writes the count.
void inbox_refresh_count(inbox_store *store, int modem);

// "display" for modem m from row r (counting from 1): writes the listing file
// of at most 10 rows, newest first. Its path in *listing ("" when it could not
// be created); returns the count of modem m.
int64_t inbox_display(inbox_store *store, int modem, int first_row, std::string *listing);

// "clear" for modem m: deletes its rows, resets its count, vacuums.
void inbox_clear(inbox_store *store, int modem);

// Archives /var/Inbox to the inbox flash partition.
void inbox_save_to_flash(inbox_store *store);
