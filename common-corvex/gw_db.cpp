// gw_db: opening, checking and replacing SQLite databases; the busy time-out
// and the classification of failures that the callers' retry queues rely on.
#include "gw_db.h"

#include <errno.h>
#include <sqlite3.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

// Opens SQLite connections, judges whether the file behind them is usable and swaps a damaged one
// for a fresh one. Every SQLite result passes through one classifier, and the resulting status
// decides the next step. The checked open runs open, quick_check and the table look-up in that
// order; a corrupt result closes the handle, renames the file and repeats the sequence once.
// Creating a missing table comes last, and failures on the way leave the gw_db empty.
gw_db_status gw_db_classify(int sqlite_rc) {
  // The low byte of an extended code is its primary code: SQLITE_BUSY_SNAPSHOT is 517, and 517 &
  // 0xff gives 5, SQLITE_BUSY.
  switch (sqlite_rc & 0xff) {
    case SQLITE_OK:
    case SQLITE_ROW:
    case SQLITE_DONE:
      return GW_DB_OK;
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      return GW_DB_BUSY;
    case SQLITE_FULL:
      return GW_DB_FULL;
    case SQLITE_READONLY:
    case SQLITE_PERM:
    case SQLITE_AUTH:
      return GW_DB_READONLY;
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
      return GW_DB_CORRUPT;
    default:
      return GW_DB_ERROR;
  }
}

const char *gw_db_status_text(gw_db_status status) {
  switch (status) {
    case GW_DB_OK: return "ok";
    case GW_DB_BUSY: return "busy";
    case GW_DB_FULL: return "full";
    case GW_DB_READONLY: return "read-only";
    case GW_DB_CORRUPT: return "corrupt";
    case GW_DB_ERROR: break;
  }
  // Also reached by a value outside the enum.
  return "error";
}

bool gw_db_retry_later(gw_db_status status) {
  return status == GW_DB_BUSY || status == GW_DB_FULL || status == GW_DB_ERROR;
}

void gw_db_configure(sqlite3 *db) {
  if (!db) return;
  sqlite3_busy_timeout(db, GW_DB_BUSY_MS);
  sqlite3_extended_result_codes(db, 1);
}

// Drops any connection already held, and stores the new one only after it opened, so a failure
// leaves the object empty.
gw_db_status gw_db::open(const char *path, std::string *error) {
  close();
  sqlite3 *db = nullptr;
  int rc = sqlite3_open_v2(path, &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  if (rc != SQLITE_OK) {
    // The message belongs to the connection, so it is copied before the close. db is null only
    // when SQLite could not allocate a handle.
    if (error) *error = db ? sqlite3_errmsg(db) : "out of memory";
    // A failed open can still hand back a handle that has to be closed; closing null does nothing.
    sqlite3_close(db);
    return gw_db_classify(rc);
  }
  gw_db_configure(db);
  db_ = db;
  return GW_DB_OK;
}

// Statements on the connection must be finalized first: sqlite3_close refuses while one is
// outstanding, and the pointer is dropped either way.
void gw_db::close() {
  if (db_) sqlite3_close(db_);
  db_ = nullptr;
}

sqlite3 *gw_db::release() {
  sqlite3 *db = db_;
  db_ = nullptr;
  return db;
}

gw_db_status gw_db_check(sqlite3 *db, std::string *detail) {
  if (!db) return GW_DB_ERROR;
  sqlite3_stmt *stmt = nullptr;
  int rc = sqlite3_prepare_v2(db, "PRAGMA quick_check", -1, &stmt, nullptr);
  if (rc != SQLITE_OK) {
    if (detail) *detail = sqlite3_errmsg(db);
    sqlite3_finalize(stmt);
    return gw_db_classify(rc);
  }
  // One step is enough: a sound file gives the single row "ok", a damaged one gives its first
  // complaint.
  rc = sqlite3_step(stmt);
  gw_db_status status;
  if (rc == SQLITE_ROW) {
    const unsigned char *t = sqlite3_column_text(stmt, 0);
    std::string first = t ? reinterpret_cast<const char *>(t) : "";
    if (first == "ok") {
      status = GW_DB_OK;
    } else {
      status = GW_DB_CORRUPT;
      if (detail) *detail = first;
    }
  } else {
    status = gw_db_classify(rc);
    // SQLITE_DONE classifies as OK, which would pass a check without an answer off as a sound
    // file.
    if (status == GW_DB_OK) status = GW_DB_ERROR;  // no row at all
    if (detail) *detail = sqlite3_errmsg(db);
  }
  sqlite3_finalize(stmt);
  return status;
}

bool gw_db_has_table(sqlite3 *db, const char *table, gw_db_status *status) {
  sqlite3_stmt *stmt = nullptr;
  // count(*) yields a row even when nothing matches, so a missing table reads as 0 and stays
  // distinct from a failed query. The name comparison is case-sensitive.
  int rc = sqlite3_prepare_v2(db, "select count(*) from sqlite_master where type='table' and name=?", -1, &stmt,
                              nullptr);
  bool found = false;
  if (rc == SQLITE_OK) {
    sqlite3_bind_text(stmt, 1, table, -1, SQLITE_TRANSIENT);
    rc = sqlite3_step(stmt);
    if (rc == SQLITE_ROW) {
      found = sqlite3_column_int(stmt, 0) > 0;
      rc = SQLITE_OK;
    }
  }
  sqlite3_finalize(stmt);
  if (status) *status = gw_db_classify(rc);
  return found;
}

// The stamp resolves to seconds, so two moves within one second get the same name;
// gw_db_move_aside numbers them apart.
std::string gw_db_aside_name(const char *path, time_t when) {
  struct tm tm;
  localtime_r(&when, &tm);
  char stamp[32];
  strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &tm);
  return std::string(path) + ".corrupt-" + stamp;
}

int gw_db_move_aside(const char *path, time_t when, std::string *moved_to) {
  std::string base = gw_db_aside_name(path, when);
  std::string name = base;
  struct stat sb;
  // rename would silently replace an existing target, hence the search for a free name: base, then
  // base-2 up to base-1000. lstat also counts a dangling symlink as taken.
  for (int n = 2; lstat(name.c_str(), &sb) == 0; n++) {
    if (n > 1000) {
      errno = EEXIST;
      return -1;
    }
    name = base + "-" + std::to_string(n);
  }
  if (rename(path, name.c_str()) != 0) return -1;
  // A journal left beside it belongs to the damaged file, not to the fresh one.
  std::string journal = std::string(path) + "-journal";
  // SQLite finds a journal by its name and could roll this one back into the new database, so it
  // is deleted if it cannot be renamed.
  if (lstat(journal.c_str(), &sb) == 0) {
    std::string aside_journal = name + "-journal";
    if (rename(journal.c_str(), aside_journal.c_str()) != 0) unlink(journal.c_str());
  }
  if (moved_to) *moved_to = name;
  return 0;
}

namespace {

// Runs the create statement. The status of the outcome.
gw_db_status create_table(sqlite3 *db, const char *create_sql, std::string *problem) {
  char *msg = nullptr;
  int rc = sqlite3_exec(db, create_sql, nullptr, nullptr, &msg);
  // msg is allocated by SQLite, so it is copied here before sqlite3_free releases it.
  if (rc != SQLITE_OK && problem) *problem = msg ? msg : sqlite3_errmsg(db);
  sqlite3_free(msg);
  return gw_db_classify(rc);
}

// Opens path and looks whether it is sound. GW_DB_CORRUPT means "move it
// aside"; any other failure leaves the file alone.
gw_db_status open_and_check(gw_db &db, const char *path, const char *table, gw_db_open_report *report) {
  std::string problem;
  gw_db_status status = db.open(path, &problem);
  if (status == GW_DB_OK) {
    // Opening alone proves little, since SQLite reads the file's content only on first use; a file
    // that is no database shows up here.
    status = gw_db_check(db.get(), &problem);
    if (status == GW_DB_OK) {
      gw_db_status look = GW_DB_OK;
      bool has = gw_db_has_table(db.get(), table, &look);
      if (look != GW_DB_OK) {
        status = look;
        problem = sqlite3_errmsg(db.get());
      } else if (!has) {
        // SQLite falls back to read-only when a file is write-protected, even though read-write
        // was asked for.
        report->read_only = sqlite3_db_readonly(db.get(), "main") == 1;
        return GW_DB_OK;  // the caller creates the table
      }
    }
  } else if (status == GW_DB_ERROR) {
    // An existing file that cannot be opened at all (a directory in its
    // place, no permission to read) is as good as damaged.
    struct stat sb;
    // SQLITE_CANTOPEN, for one, classifies as GW_DB_ERROR. If something exists at path it becomes
    // corrupt and is moved; if nothing does, as with a missing directory, the error stands.
    if (lstat(path, &sb) == 0) status = GW_DB_CORRUPT;
  }
  if (status != GW_DB_OK) {
    report->problem = problem;
    db.close();
    return status;
  }
  report->read_only = sqlite3_db_readonly(db.get(), "main") == 1;
  return GW_DB_OK;
}

}  // namespace

gw_db_status gw_db_open_checked(gw_db &db, const char *path, const char *table, const char *create_sql, time_t now,
                                gw_db_open_report *report) {
  gw_db_open_report local;
  gw_db_open_report &r = report ? *report : local;
  r = gw_db_open_report();
  db.close();

  gw_db_status status = open_and_check(db, path, table, &r);
  if (status == GW_DB_CORRUPT) {
    // open_and_check has closed the connection by now, so the file is not renamed under an open
    // handle.
    if (gw_db_move_aside(path, now, &r.moved_to) != 0) return GW_DB_CORRUPT;
    // The second attempt may write its own message; the reason for the move is kept instead.
    std::string problem = r.problem;
    status = open_and_check(db, path, table, &r);
    r.problem = problem;
  }
  if (status != GW_DB_OK) return status;

  gw_db_status look = GW_DB_OK;
  // A new file arrives here empty: it passes quick_check but has no table. A write-protected file
  // without the table fails in create_table and is closed.
  if (!gw_db_has_table(db.get(), table, &look)) {
    if (look == GW_DB_OK) look = create_table(db.get(), create_sql, &r.problem);
    if (look != GW_DB_OK) {
      db.close();
      return look;
    }
    r.created = true;
  }
  return GW_DB_OK;
}
