// store_queue: rows a store has taken in but its database has not stored yet
// (the database busy, read-only, full or being replaced). They wait in memory,
// bounded, in arrival order, and in a spool file so that a store that dies
// first finds them again at its next start. Each row carries a sequence
// number; the transaction that stores rows also writes the last one into the
// database's user_version, so a start after a crash between the commit and
// the spool's truncation knows which spooled rows are already stored. Then
// the writing of waiting rows (store_flush): one transaction for all of
// them, and what a failure means (wait and try again, replace a broken file,
// drop a row the database refuses). What a row means and how it is inserted
// is the store's own.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <deque>
#include <functional>
#include <string>

#include "store_common.h"

struct store_item {
  int64_t seq;
  std::string payload;
};

class store_queue {
 public:
  explicit store_queue(size_t max_items) : max_(max_items) {}
  // Where the spool lies; set before load().
  void set_spool_path(const std::string &path) { spool_ = path; }

  // Start-up: takes the spooled rows whose number is above stored_seq into
  // the queue; the others were stored before a crash and go to settled (for
  // the clean-up they still need). Numbers go on from the highest seen.
  void load(int64_t stored_seq, const std::function<void(const store_item &)> &settled);

  // Appends a row (also to the spool when it can be written). Its number.
  int64_t add(const std::string &payload);

  // The n oldest rows are stored: they leave the queue, and an empty queue
  // empties the spool.
  void pop(size_t n);
  // Row i can never be stored: it leaves the queue and the spool.
  void drop(size_t i);

  const std::deque<store_item> &items() const { return items_; }
  bool empty() const { return items_.empty(); }
  bool full() const { return items_.size() >= max_; }
  size_t size() const { return items_.size(); }
  // True while the spool lacks rows that memory holds (it could not be
  // written); sync() tries again.
  bool spool_behind() const { return behind_; }
  // Rewrites the spool from memory when it is behind. 0, or -1.
  int sync();
  const std::string &spool_path() const { return spool_; }
  int64_t last_seq() const { return next_seq_; }
  void set_last_seq(int64_t seq) {
    if (seq > next_seq_) next_seq_ = seq;
  }

 private:
  int append_spool(const store_item &item);

  std::string spool_;
  size_t max_;
  std::deque<store_item> items_;
  int64_t next_seq_ = 0;
  bool behind_ = false;
};

// The spool's record: a big-endian 32-bit length L, then L bytes: the
// 64-bit sequence number (big-endian) and the payload.
std::string store_spool_record(const store_item &item);

// Every whole record of spool bytes, in order; a torn last record (the store
// died while writing it) is left out.
std::deque<store_item> store_spool_parse(const std::string &bytes);

// Program milliseconds between tries while the database holds rows back.
#define STORE_RETRY_MS 1000

// The rows of a store that wait for its database, and why they wait.
struct store_pending {
  store_queue queue{2000};
  int fault = 0;            // SQLite code of the fault that holds rows back; 0 none
  int tries = 0;            // failed tries since that fault began
  bool reopen = false;      // open the database anew before the next try
  int64_t retry_at_ms = 0;  // program time of the next try
  int64_t replaced = 0;     // broken files moved aside so far
};

// What store_flush needs of a store.
struct store_write_ops {
  store_db *db;
  std::string path;        // the database file
  const char *what;        // "inbox", "outbox": for the log lines
  std::string create_sql;  // the table of a fresh database
  // Inserts one row; the SQLite result (SQLITE_DONE when stored).
  std::function<int(sqlite3 *, const store_item &)> insert;
  // Size control, run before the rows are written.
  std::function<void()> before;
  // After the commit, for each row stored.
  std::function<void(const store_item &)> stored;
};

// Writes the waiting rows when their time has come: all in one transaction
// that also sets user_version to the last row's number. A busy, read-only or
// full database keeps them (one log line when it starts, one when they are
// stored) and they are tried again STORE_RETRY_MS later; a file that is not a
// sound database is moved aside and a fresh one takes the rows at once; a row
// the database refuses outright is dropped with a log line. Returns the rows
// stored.
size_t store_flush(store_pending *p, const store_write_ops &ops);

// Milliseconds (program time) until the next try, for the loop's wait: -1
// when nothing waits.
long store_flush_wait(const store_pending *p);

// Replaces a database file that is not sound: closes db, moves the file
// aside (store_move_aside), opens a fresh one with its table and logs a line
// naming both. 0 when the fresh database is open.
int store_replace_broken(store_db *db, const std::string &path, const char *what, const std::string &create_sql);

// Opens the database file at path for a store, its open failure said on
// stderr ("Can't open database: ..."). 0, or -1.
int store_open_file(store_db *db, const std::string &path);

// A store's start: opens its database file as it is when it is sound;
// replaces one that cannot be opened or is not sound (store_replace_broken);
// creates a missing one with its table. 1: an existing database is open (its
// table may need migrating), 0: a fresh one, -1: none could be opened.
int store_open_or_replace(store_db *db, const std::string &path, const char *what, const std::string &create_sql);
