// store_common: what the inbox and outbox stores share. Owners for the SQLite
// handle and its statements (every failure reported once as "SQL error"), the
// schema look-up and row copy of a table migration, the listing file of
// length-prefixed rows, the flash archive commands and small text helpers.
// Each store keeps its own table, paths and requests. The health of a
// database (busy, read-only, full, corrupt) is judged here too: what a store
// does about a failed write, and how a broken file is moved aside.
#pragma once

#include <sqlite3.h>
#include <stdint.h>
#include <time.h>

#include <functional>
#include <string>
#include <vector>

// The separator that ends every field of records and requests.
#define STORE_FIELD_SEP "^|^"

// Runs one shell command line; the stores take it as a parameter so that the
// tests can record the lines instead of archiving /var.
using store_command_fn = std::function<int(const char *line)>;

// Runs line with /bin/sh -c, its standard output and error sent to /dev/null,
// and waits. The exit status, or -1 when it could not be started.
int store_run_quiet(const char *line);

// Writes "SQL error: %s\n" with msg to standard error.
void store_sql_error(const char *msg);

// A line for the system log (and standard error): what a store could not do
// and what it does instead. The programs open the log with their own name.
void store_log(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// What a store does about the SQLite result of a write (gw_db's
// classification, and the rows that can never be stored told apart). A write
// meets a busy database with gw_db's short busy time-out and then the store's
// retry queue (store_queue.h), so the loop never stalls for longer.
enum store_fault {
  STORE_FAULT_NONE,    // stored
  STORE_FAULT_WAIT,    // busy, locked, read-only, full, I/O: keep the rows, try again later
  STORE_FAULT_BROKEN,  // not a sound database: move it aside and start a fresh one
  STORE_FAULT_ROW,     // this row itself was refused: it cannot ever be stored
};
store_fault store_fault_of(int rc);

// Owns one database connection; NULL is the empty state.
class store_db {
 public:
  store_db() = default;
  ~store_db() { close(); }
  store_db(const store_db &) = delete;
  store_db &operator=(const store_db &) = delete;

  // Opens (creating when missing) path, configured as gw_db configures every
  // connection (busy time-out, extended codes). 0, or -1 with the library's
  // message in *error; the handle is empty then.
  int open(const char *path, std::string *error);
  // gw_db_check: 1 the file is sound; 0 it is not (a file that is not a
  // database at all included); -1 it could not be told (busy, I/O).
  int sound();
  void close();
  sqlite3 *get() const { return db_; }

 private:
  sqlite3 *db_ = nullptr;
};

// One prepared statement. Parameters are bound in order with text() and
// integer(); every value from outside reaches SQL this way. A statement that
// fails to prepare reports the error and then does nothing.
class store_stmt {
 public:
  store_stmt(sqlite3 *db, const char *sql);
  ~store_stmt();
  store_stmt(const store_stmt &) = delete;
  store_stmt &operator=(const store_stmt &) = delete;

  bool ok() const { return stmt_ != nullptr; }
  // The SQLite result of the last step (or of the preparation): SQLITE_OK,
  // SQLITE_ROW or SQLITE_DONE while all is well.
  int rc() const { return rc_; }
  store_stmt &text(const std::string &value);
  store_stmt &integer(int64_t value);
  store_stmt &blob(const std::string &value);  // kept byte for byte by any column
  store_stmt &value(sqlite3_value *value);  // a copy of another row's value

  // The next row: true while rows come; false at the end or on an error
  // (reported).
  bool next();
  // Runs a statement that returns no rows. 0, or -1 (reported).
  int run();

  int columns() const;
  bool is_null(int col) const;
  std::string column_text(int col) const;
  int64_t column_int(int col) const;
  sqlite3_value *column_value(int col) const;

 private:
  sqlite3 *db_;
  sqlite3_stmt *stmt_ = nullptr;
  int next_param_ = 1;
  bool failed_ = false;
  int rc_ = SQLITE_OK;
};

// Runs constant statement text (no values from outside). 0, or -1 reported.
int store_exec(sqlite3 *db, const char *sql);
// The same, giving the SQLite result code (failures reported).
int store_exec_rc(sqlite3 *db, const char *sql);

// "PRAGMA user_version": the number of the last row stored through a store's
// queue (store_queue.h). 0 when it cannot be read.
int64_t store_user_version(sqlite3 *db);

// Moves a database file that is not sound aside, with its journal, as
// "<path>.corrupt-YYYYMMDD-HHMMSS" (local time of now). The new name, or ""
// when it could not be moved (it is then removed, so that a fresh database
// can take its place).
std::string store_move_aside(const std::string &path, time_t now);

// The single integer of a counting statement whose parameters bind() binds;
// 0 when it fails (reported).
int64_t store_count(sqlite3 *db, const char *sql, const std::function<void(store_stmt &)> &bind = nullptr);

// Size control of a store database that holds one table. When the file at
// db_path has reached limit bytes, the oldest seven tenths of the rows go
// (delete_oldest_sql binds their count as its one parameter), the database
// is vacuumed, and when the file is still second bytes or more, two tenths
// of the rows left go as well.
struct store_size_rule {
  long limit;
  long second;
  const char *count_sql;          // "select count(*) from <table>"
  const char *delete_oldest_sql;  // deletes the ? oldest rows
};
void store_size_control(sqlite3 *db, const char *db_path, const store_size_rule &rule);

// The first table listed in the schema ("select * from sqlite_master where
// type='table'"): its name and create statement. 0, or -1 when there is none.
int store_first_table(sqlite3 *db, std::string *name, std::string *create_sql);

// Columns of a create statement: its commas plus one.
int store_column_count(const std::string &create_sql);

// Name of the column after the first in a create statement ("" if none).
std::string store_second_column(const std::string &create_sql);

// A column of a table as migration rebuilds it.
struct store_column {
  const char *name;
  const char *type;
  const char *fallback;  // the value a missing column takes
};

// Copies every row of old_table into new_table of new_db. New column j takes
// old column source[j] (source[j] < 0 or past the old row: the column's
// fallback); a NULL old value takes the fallback when null_takes_fallback.
// 0, or -1 when the old rows cannot be read (reported; rows copied so far
// stay).
int store_copy_rows(sqlite3 *old_db, const std::string &old_table, sqlite3 *new_db, const char *new_table,
                    const std::vector<store_column> &columns, const std::vector<int> &source,
                    bool null_takes_fallback);

// The listing record text of the current row: its column values in column
// order joined by "^|^", ending at the first NULL column.
std::string store_listing_row(const store_stmt &row);

// Creates an empty listing file dir/<prefix>XXXXXX. Its path, or "" when it
// cannot be created.
std::string store_create_listing(const std::string &dir, const char *prefix);

// Answers a "display" request: "count path" (with its terminator) to the
// listing reader at reply_path. The listing file is removed when the reply
// cannot be sent (nobody would read or delete it); an empty path means the
// listing could not be written, which is traced with listing_dir.
void store_send_listing_reply(int fd, const std::string &reply_path, int64_t count, const std::string &listing,
                              const std::string &listing_dir);

// Appends the length-prefixed record (big-endian 32-bit length, then the
// bytes) to out.
void store_append_record(std::string &out, const std::string &record);

// Every apostrophe replaced by a backquote.
std::string store_backquote(std::string text);

// Reads a file of records {32-bit length L, L bytes} as the old releases
// wrote them: skip bytes at the start, then per record head_words 32-bit
// words, then L bytes (cut at the first zero byte). Stops at a length of 0 or
// below, or at the end. Returns false when the file is missing.
struct store_legacy_record {
  std::vector<int32_t> head;
  std::string text;
};
bool store_read_legacy(const std::string &path, size_t skip, int head_words, std::vector<store_legacy_record> *out);

// Local time of t formatted with strftime.
std::string store_local_time(time_t t, const char *format);

// Runs each line of a null-terminated list in order.
void store_run_lines(const store_command_fn &run, const char *const lines[]);
