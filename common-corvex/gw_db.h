// gw_db: how every program opens its SQLite database and meets one that is
// busy, full, read-only or damaged. A short busy time-out lets a reader in
// another process (a page, a backup, an administrator's sqlite3) delay a write
// by a few milliseconds at most; what still fails is classified here so that
// the caller keeps its row and tries again from its own loop. Nothing here
// logs: the caller does, once, with context.
#pragma once

#include <time.h>

#include <string>

struct sqlite3;

// What a database call came to, as far as a caller must tell it apart.
enum gw_db_status {
  GW_DB_OK = 0,
  GW_DB_BUSY,      // another connection holds a lock: try again later
  GW_DB_FULL,      // no space for the database or its journal: try again later
  GW_DB_READONLY,  // the file or its directory cannot be written
  GW_DB_CORRUPT,   // not a database, or damaged: move it aside
  GW_DB_ERROR,     // anything else (I/O error, no memory): try again later
};

// How long one statement waits for another connection's lock before it
// returns busy. Real milliseconds, not program time: it bounds how long a
// single-threaded loop can stall on one statement, whatever the time scale.
enum { GW_DB_BUSY_MS = 5 };

// The status of an SQLite result code (primary or extended).
gw_db_status gw_db_classify(int sqlite_rc);

// A short word for the status ("ok", "busy", "full", "read-only", "corrupt",
// "error") for the callers' log lines.
const char *gw_db_status_text(gw_db_status status);

// True for the outcomes that pass by themselves (busy, full, error): the row
// is kept and the write tried again later.
bool gw_db_retry_later(gw_db_status status);

// Owns one connection; NULL is the empty state. Opened connections have the
// busy time-out set and report extended result codes.
class gw_db {
 public:
  gw_db() = default;
  ~gw_db() { close(); }
  gw_db(const gw_db &) = delete;
  gw_db &operator=(const gw_db &) = delete;

  // Opens path for reading and writing, creating the file when it is missing.
  // GW_DB_OK, or the status of the failure with the library's message in
  // *error; the handle is empty then.
  gw_db_status open(const char *path, std::string *error);
  void close();
  sqlite3 *get() const { return db_; }
  // Hands the connection over to the caller (the owner becomes empty).
  sqlite3 *release();

 private:
  sqlite3 *db_ = nullptr;
};

// Sets the busy time-out and extended result codes on a connection opened
// elsewhere.
void gw_db_configure(sqlite3 *db);

// Runs "PRAGMA quick_check". GW_DB_OK when the file is sound; GW_DB_CORRUPT
// with the first complaint in *detail when it is damaged or not a database;
// another status (busy, error) when the check could not run, which says
// nothing about the file.
gw_db_status gw_db_check(sqlite3 *db, std::string *detail);

// True when the database has a table of that name. *status (when given)
// receives the outcome of the look-up; false is returned when it failed.
bool gw_db_has_table(sqlite3 *db, const char *table, gw_db_status *status = nullptr);

// The name a damaged database is moved to: path + ".corrupt-YYYYMMDD-HHMMSS"
// in local time of when.
std::string gw_db_aside_name(const char *path, time_t when);

// Moves a damaged database (and its journal, when there is one) aside under
// gw_db_aside_name, adding "-2", "-3" ... when that name is taken. 0 with
// the new name in *moved_to, or -1 with errno (nothing moved).
int gw_db_move_aside(const char *path, time_t when, std::string *moved_to);

// What gw_db_open_checked did.
struct gw_db_open_report {
  bool created = false;     // the file was missing (or replaced) and the table was made
  bool read_only = false;   // opened, but only for reading: every write will fail
  std::string moved_to;     // where a damaged file went; empty when none was moved
  std::string problem;      // why it was moved, or why opening failed
};

// Opens path and makes it usable for table: a missing file is created; an
// existing one is checked with gw_db_check; a damaged or unreadable one is
// moved aside and a fresh one created; a missing table is created with
// create_sql. GW_DB_OK with db open (report->read_only tells when it can
// only be read; its rows can still be served). Otherwise db is empty and the status
// says why: GW_DB_READONLY (cannot be created or written), GW_DB_BUSY (locked
// beyond the time-out; try again), GW_DB_FULL, GW_DB_ERROR, or GW_DB_CORRUPT
// when the damaged file could not be moved aside.
gw_db_status gw_db_open_checked(gw_db &db, const char *path, const char *table, const char *create_sql, time_t now,
                                gw_db_open_report *report);
