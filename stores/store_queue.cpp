// store_queue: the waiting rows of a store, in memory and in their spool file.
#include "store_queue.h"

#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "byte_order.h"
#include "fd.h"
#include "gw_clock.h"

namespace {

const size_t kSpoolMax = 64u << 20;

}  // namespace

// The length comes first (8 for the number plus the payload, not counting itself), then the high
// and low halves of the number, then the payload. Number 5 with payload "abc" gives 00 00 00 0b,
// 00 00 00 00, 00 00 00 05, 61 62 63: 15 bytes.
std::string store_spool_record(const store_item &item) {
  unsigned char head[12];
  be_put32(head, static_cast<uint32_t>(8 + item.payload.size()));
  be_put32(head + 4, static_cast<uint32_t>(static_cast<uint64_t>(item.seq) >> 32));
  be_put32(head + 8, static_cast<uint32_t>(static_cast<uint64_t>(item.seq)));
  return std::string(reinterpret_cast<char *>(head), sizeof head) + item.payload;
}

std::deque<store_item> store_spool_parse(const std::string &bytes) {
  std::deque<store_item> out;
  size_t at = 0;
  const unsigned char *p = reinterpret_cast<const unsigned char *>(bytes.data());
  while (at + 12 <= bytes.size()) {
    uint32_t len = be_get32(p + at);
    // A length under 8 cannot hold the number, and one past the end is a torn record; without a
    // valid length the next record cannot be found, so parsing stops. Comparing with what is left
    // avoids a sum that could overflow.
    if (len < 8 || len > bytes.size() - at - 4) break;
    uint64_t seq = (static_cast<uint64_t>(be_get32(p + at + 4)) << 32) | be_get32(p + at + 8);
    out.push_back({static_cast<int64_t>(seq), bytes.substr(at + 12, len - 8)});
    at += 4 + len;
  }
  return out;
}

void store_queue::load(int64_t stored_seq, const std::function<void(const store_item &)> &settled) {
  if (stored_seq > next_seq_) next_seq_ = stored_seq;
  std::string bytes;
  if (gw_read_file(spool_.c_str(), bytes, kSpoolMax) < 0) return;
  for (store_item &item : store_spool_parse(bytes)) {
    if (item.seq > next_seq_) next_seq_ = item.seq;
    // write_rows commits the last number together with the rows, so a spooled row at or below it
    // is already in the table and must not go in again. With stored_seq 7 and rows 6, 7 and 8 in
    // the file, 6 and 7 go to settled and 8 waits.
    if (item.seq <= stored_seq) {
      if (settled) settled(item);
    } else {
      items_.push_back(std::move(item));
    }
  }
  // The file now holds rows that are stored, or a torn tail: write it anew.
  behind_ = true;
  sync();
}

int store_queue::append_spool(const store_item &item) {
  gw_unique_fd fd(gw_open(spool_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600));
  if (!fd) return -1;
  std::string rec = store_spool_record(item);
  if (gw_write_all(fd.get(), rec.data(), rec.size()) < 0) {
    // A part of the record may be there; the next sync writes the file anew.
    return -1;
  }
  return 0;
}

int64_t store_queue::add(const std::string &payload) {
  items_.push_back({++next_seq_, payload});
  // When the file is behind, an append would follow missing rows or a torn record, so sync writes
  // the whole queue instead. If that fails as well, the row still waits in memory and behind_
  // stays set for the next try.
  if (behind_ || append_spool(items_.back()) < 0) {
    behind_ = true;
    sync();
  }
  return next_seq_;
}

// Meant for rows already committed: while others still wait, the file may keep the popped ones,
// and load tells them by their number after a restart.
void store_queue::pop(size_t n) {
  while (n-- && !items_.empty()) items_.pop_front();
  if (items_.empty()) {
    // Nothing waits: the spool is emptied (truncating needs no free space).
    if (truncate(spool_.c_str(), 0) == 0 || access(spool_.c_str(), F_OK) != 0) behind_ = false;
  } else if (behind_) {
    sync();
  }
}

void store_queue::drop(size_t i) {
  if (i >= items_.size()) return;
  items_.erase(items_.begin() + static_cast<long>(i));
  // The dropped row was not stored, so its number may lie above the stored one and load would
  // bring it back; hence the file is rewritten at once.
  behind_ = true;
  sync();
}

int store_queue::sync() {
  if (!behind_) return 0;
  if (items_.empty()) {
    if (truncate(spool_.c_str(), 0) == 0 || access(spool_.c_str(), F_OK) != 0) behind_ = false;
    return behind_ ? -1 : 0;
  }
  std::string bytes;
  for (const store_item &item : items_) bytes += store_spool_record(item);
  std::string temp = spool_ + ".new";
  // Written beside the spool and renamed over it, so a failed write leaves the old file as it was;
  // behind_ stays true then.
  if (gw_write_file(temp.c_str(), bytes.data(), bytes.size()) < 0 || rename(temp.c_str(), spool_.c_str()) < 0) {
    unlink(temp.c_str());
    return -1;
  }
  behind_ = false;
  return 0;
}

// ---- writing waiting rows ----

int store_replace_broken(store_db *db, const std::string &path, const char *what, const std::string &create_sql) {
  db->close();
  std::string aside = store_move_aside(path, time(nullptr));
  std::string error;
  if (db->open(path.c_str(), &error) < 0 || store_exec(db->get(), create_sql.c_str()) < 0) {
    store_log("%s database %s is not sound and no fresh one can be started: %s", what, path.c_str(),
              error.empty() ? (db->get() ? sqlite3_errmsg(db->get()) : "cannot open") : error.c_str());
    db->close();
    return -1;
  }
  if (aside.empty())
    store_log("%s database %s was not sound: removed, a fresh one started", what, path.c_str());
  else
    store_log("%s database %s was not sound: moved aside as %s, a fresh one started", what, path.c_str(),
              aside.c_str());
  return 0;
}

int store_open_file(store_db *db, const std::string &path) {
  std::string error;
  if (db->open(path.c_str(), &error) < 0) {
    fprintf(stderr, "Can't open database: %s\n", error.c_str());
    return -1;
  }
  return 0;
}

int store_open_or_replace(store_db *db, const std::string &path, const char *what, const std::string &create_sql) {
  if (access(path.c_str(), F_OK) != 0) {
    if (store_open_file(db, path) < 0) return -1;
    store_exec(db->get(), create_sql.c_str());
    return 0;
  }
  // sound() gives -1 when it cannot tell, as with a busy file; of its results only a definite 0
  // has the database replaced. The return value 1 means that the existing file was kept, 0 that a
  // fresh one was started.
  if (db->open(path.c_str(), nullptr) >= 0 && db->sound() != 0) return 1;
  // Not a sound database: the store goes on with a fresh one.
  if (store_replace_broken(db, path, what, create_sql) < 0) {
    fprintf(stderr, "Can't open database: %s\n", path.c_str());
    return -1;
  }
  return 0;
}

namespace {

// Opens the database again after a fault that may have come from the
// connection itself (read-only, I/O, a file replaced underneath).
int reopen(store_pending *p, const store_write_ops &ops) {
  std::string error;
  ops.db->close();
  bool exists = access(ops.path.c_str(), F_OK) == 0;
  if (ops.db->open(ops.path.c_str(), &error) < 0) return SQLITE_CANTOPEN;
  if (exists && ops.db->sound() == 0) {
    p->replaced++;
    return store_replace_broken(ops.db, ops.path, ops.what, ops.create_sql) == 0 ? SQLITE_OK : SQLITE_CANTOPEN;
  }
  // A missing file, or one whose table is gone, gets the table again.
  std::string sql = ops.create_sql;
  const char kCreate[] = "create table ";
  // Makes "create table t (a)" into "create table if not exists t (a)", so a table that is still
  // there is no error.
  if (sql.compare(0, strlen(kCreate), kCreate) == 0) sql.insert(strlen(kCreate), "if not exists ");
  return store_exec_rc(ops.db->get(), sql.c_str());
}

int write_rows(const store_pending *p, const store_write_ops &ops, size_t n, size_t *bad) {
  sqlite3 *db = ops.db->get();
  // Takes the write lock at once, so a busy database is found before any row is inserted. n must
  // be at least 1, as the last row's number is read below.
  int rc = store_exec_rc(db, "begin immediate");
  if (rc != SQLITE_OK) return rc;
  for (size_t i = 0; i < n; i++) {
    rc = ops.insert(db, p->queue.items()[i]);
    if (rc != SQLITE_DONE && rc != SQLITE_OK) {
      *bad = i;
      break;
    }
    rc = SQLITE_OK;
  }
  if (rc == SQLITE_OK) {
    std::string mark = "PRAGMA user_version = " + std::to_string(p->queue.items()[n - 1].seq);
    rc = store_exec_rc(db, mark.c_str());
  }
  if (rc == SQLITE_OK) rc = store_exec_rc(db, "commit");
  // Some errors make SQLite roll back by itself; autocommit is then on again and a second rollback
  // would fail. rc keeps the first error.
  if (rc != SQLITE_OK && !sqlite3_get_autocommit(db)) sqlite3_exec(db, "rollback", nullptr, nullptr, nullptr);
  return rc;
}

}  // namespace

long store_flush_wait(const store_pending *p) {
  if (p->queue.empty()) return -1;
  int64_t left = p->retry_at_ms - gw_program_ms();
  return left > 0 ? static_cast<long>(left) : 0;
}

size_t store_flush(store_pending *p, const store_write_ops &ops) {
  size_t total = 0;
  // A few rounds: a broken file replaced or a refused row dropped is
  // followed at once by the rows behind it.
  for (int round = 0; round < 4 && !p->queue.empty(); round++) {
    int64_t now = gw_program_ms();
    if (now < p->retry_at_ms) break;
    int rc = SQLITE_OK;
    if (p->reopen || !ops.db->get()) rc = reopen(p, ops);
    size_t n = p->queue.size();
    // bad stays n unless an insert fails, which tells a refused row from a failing begin or
    // commit.
    size_t bad = n;
    if (rc == SQLITE_OK) {
      p->reopen = false;
      if (ops.before) ops.before();
      rc = write_rows(p, ops, n, &bad);
    }
    store_fault fault = store_fault_of(rc);
    if (fault == STORE_FAULT_NONE) {
      for (size_t i = 0; i < n; i++) ops.stored(p->queue.items()[i]);
      p->queue.pop(n);
      total += n;
      // Said only if the failure was logged: the limits, 3 tries for busy or locked and 1
      // otherwise, are those of the test further down.
      if (p->fault && p->tries >= ((p->fault == SQLITE_BUSY || p->fault == SQLITE_LOCKED) ? 3 : 1))
        store_log("%s database %s takes rows again: %zu kept rows stored", ops.what, ops.path.c_str(), total);
      p->fault = 0;
      p->tries = 0;
      continue;
    }
    if (fault == STORE_FAULT_ROW && bad < n) {
      store_log("%s database %s refuses a row (%s): dropped", ops.what, ops.path.c_str(), sqlite3_errstr(rc));
      // write_rows rolled the whole batch back. With 5 rows and bad 2, row 2 is dropped and the
      // next round writes the other 4.
      p->queue.drop(bad);
      continue;
    }
    if (fault == STORE_FAULT_BROKEN) {
      p->replaced++;
      if (store_replace_broken(ops.db, ops.path, ops.what, ops.create_sql) == 0) continue;
      p->reopen = true;
    }
    int primary = rc & 0xff;
    if (primary == SQLITE_READONLY || primary == SQLITE_IOERR || primary == SQLITE_CANTOPEN ||
        primary == SQLITE_ERROR || primary == SQLITE_PERM)
      p->reopen = true;
    if (p->fault != primary) {
      p->fault = primary;
      p->tries = 0;
    }
    // A busy database is usual with readers about: said only when it lasts.
    bool passing = primary == SQLITE_BUSY || primary == SQLITE_LOCKED;
    // Comparing with == logs a lasting fault once and not at every retry.
    if (++p->tries == (passing ? 3 : 1))
      store_log("%s database %s cannot store now (%s): %zu rows kept%s, tried again", ops.what, ops.path.c_str(),
                sqlite3_errstr(rc), p->queue.size(), p->queue.spool_behind() ? " in memory only" : "");
    p->retry_at_ms = now + STORE_RETRY_MS;
    break;
  }
  return total;
}
