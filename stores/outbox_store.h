// outbox_store: the outbox database of outboxstore. Start-up (archive, schema
// check and migration, count file, legacy files), "add" of an outbox record
// with size control by the oldest time stamps, and the "display" and "clear"
// requests for the administrator or one SMS user. Sockets are
// outbox_server's, the record file outbox_record's, the old flat files
// outbox_legacy's.
#pragma once

#include <time.h>

#include <functional>
#include <string>
#include <vector>

#include "fd.h"
#include "outbox_record.h"
#include "store_common.h"
#include "store_queue.h"

#define OUTBOX_TABLE "outbox"
#define OUTBOX_SIZE_LIMIT 819200L
#define OUTBOX_SIZE_SECOND 409600L
#define OUTBOX_ADMIN "admin"

// Every path the outbox store touches; the program uses these defaults, the
// tests a scratch directory.
struct outbox_paths {
  std::string db = "/var/Outbox/Outbox.db";
  std::string temp_db = "/var/Outbox/Outbox_temp.db";
  std::string outbox_dir = "/var/Outbox";  // the legacy *.dat files
  std::string user_sms = "/var/config/user-sms";
  std::string count_file = "/var/run/outbox_count";
  std::string spool = "/var/run/outbox_pending";  // record files handed over, not stored yet
  std::string listing_dir = "/var/tmp";
  // The directories in which gatewayd makes outbox records: "/var/tmp" for
  // every record, "/tmp" for one set aside while a slave handles the job.
  // "add" takes only a file directly in one of them.
  std::vector<std::string> record_dirs = {"/var/tmp", "/tmp"};
  std::string sock_sms = "/var/run/SQL_SMS";
  std::string sock_html = "/var/run/SQL_HTML_CM";
  std::string sock_html_reply = "/var/run/SQL_HTML_CM_TEMP";
};

// The state of the outbox store process.
struct outbox_store {
  outbox_paths paths;
  store_command_fn run = store_run_quiet;  // shell lines (archive, flash)
  std::function<time_t()> now = [] { return time(nullptr); };
  store_db db;
  store_pending pending;  // records the database has not taken yet
  gw_unique_fd sms_fd;    // "add" from gatewayd
  gw_unique_fd html_fd;  // "display" and "clear"
};

// Start-up steps before the sockets: unpack the archive, open or create the
// database (migrating a table of 6 or fewer columns; a file that is not sound
// is moved aside and a fresh one started), write the count file, import the
// legacy files, take up the records a previous run had not stored. 0, or -1
// when no database can be opened ("Can't open database: %s\n" on standard
// error).
int outbox_open(outbox_store *store);

// "add <path>": stores the record file and deletes it (also when its content
// cannot be read). The path must name a file directly in one of the record
// directories (the directory itself not a link); the file is opened without
// following a link and must be a regular file with no other name. Anything
// else is refused and left alone: no row, nothing deleted. The file is
// deleted only once its row is stored, and only while its name still names
// the file that was read: while the database cannot take the row, the
// record's bytes wait in the store's queue (and its spool), and an "add" of
// the same file while it waits is not taken twice.
void outbox_add_file(outbox_store *store, const std::string &path);

// Stores the waiting records when their time has come (store_flush).
void outbox_flush(outbox_store *store);

// Size control before an insert: at 819200 bytes or more deletes the rows of
// the oldest 70% of time stamps and vacuums; then at 409600 bytes or more
// another 20%.
void outbox_size_control(outbox_store *store);

// "display" for user u from offset n: the listing file of at most 10 rows,
// newest first (every user's rows for "admin"). Its path in *listing ("" when
// it could not be written); returns the count of u's rows.
int64_t outbox_display(outbox_store *store, const std::string &user, int offset, std::string *listing);

// "clear" for user u (everything for "admin"), then vacuum and count file.
void outbox_clear(outbox_store *store, const std::string &user);

// Rewrites the count file with the number of rows.
void outbox_write_count(outbox_store *store);

// Inserts one row with values bound as given.
void outbox_insert(outbox_store *store, int64_t msgid, const std::string &user, const std::string &to,
                   const std::string &text, const std::string &d_time, const std::string &hdled, int64_t encoding);

// Archives /var/Outbox to the outbox flash partition.
void outbox_save_to_flash(outbox_store *store);
