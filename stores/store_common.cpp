// store_common: SQLite owners, migration copy, listing records, legacy record
// files and the quiet command runner shared by inboxstore and outboxstore.
#include "store_common.h"

#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include "byte_order.h"
#include "fd.h"
#include "gw_db.h"
#include "net.h"
#include "parsing.h"
#include "trace.h"

// ---- commands ----

int store_run_quiet(const char *line) {
  if (!line) return -1;
  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    int null_fd = open("/dev/null", O_RDWR);
    if (null_fd >= 0) {
      dup2(null_fd, STDOUT_FILENO);
      dup2(null_fd, STDERR_FILENO);
    }
    execl("/bin/sh", "sh", "-c", line, static_cast<char *>(nullptr));
    // Reached only when execl failed. _exit leaves the stdio buffers copied from the parent
    // unflushed, so nothing is written twice; 127 is the shell's own code for a command it cannot
    // find.
    _exit(127);
  }
  int status = 0;
  pid_t got;
  do {
    got = waitpid(pid, &status, 0);
  } while (got < 0 && errno == EINTR);
  if (got != pid) return -1;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // A shell ended by a signal gives 128 plus the signal's number, the way shells report it:
  // SIGKILL (9) gives 137.
  return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1;
}

void store_run_lines(const store_command_fn &run, const char *const lines[]) {
  // Results are ignored: a line that fails does not stop the ones after it.
  for (int i = 0; lines[i]; i++) run(lines[i]);
}

// ---- SQLite owners ----

void store_sql_error(const char *msg) { fprintf(stderr, "SQL error: %s\n", msg ? msg : "unknown error"); }

void store_log(const char *fmt, ...) {
  char line[512];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(line, sizeof line, fmt, ap);
  va_end(ap);
  syslog(LOG_ERR, "%s", line);
  fprintf(stderr, "%s\n", line);
}

store_fault store_fault_of(int rc) {
  // The low byte of an extended code is its primary code: 2067, a unique constraint, & 0xff is 19,
  // SQLITE_CONSTRAINT. Row faults are picked out first because the switch below turns whatever is
  // neither OK nor corrupt into waiting, and a refused row would then be tried again and again.
  switch (rc & 0xff) {
    case SQLITE_TOOBIG:
    case SQLITE_CONSTRAINT:
    case SQLITE_MISMATCH:
    case SQLITE_RANGE:
      return STORE_FAULT_ROW;
    default:
      break;
  }
  switch (gw_db_classify(rc)) {
    case GW_DB_OK:
      return STORE_FAULT_NONE;
    case GW_DB_CORRUPT:
      return STORE_FAULT_BROKEN;
    default:  // busy, full, read-only, or an error such as a table that is gone
      return STORE_FAULT_WAIT;
  }
}

int store_db::open(const char *path, std::string *error) {
  close();
  sqlite3 *db = nullptr;
  if (sqlite3_open(path, &db) != SQLITE_OK) {
    // A failed open usually still leaves a handle, which holds the message and must be closed; it
    // is NULL only when memory ran out. The message is copied first, since it belongs to the
    // handle.
    if (error) *error = db ? sqlite3_errmsg(db) : "out of memory";
    sqlite3_close(db);
    return -1;
  }
  gw_db_configure(db);
  db_ = db;
  return 0;
}

int store_db::sound() {
  if (!db_) return -1;
  switch (gw_db_check(db_, nullptr)) {
    case GW_DB_OK:
      return 1;
    case GW_DB_CORRUPT:
      return 0;
    default:
      return -1;
  }
}

void store_db::close() {
  // Every store_stmt on this connection must be gone by now: sqlite3_close refuses while a
  // statement is left, and db_ is cleared regardless.
  if (db_) sqlite3_close(db_);
  db_ = nullptr;
}

store_stmt::store_stmt(sqlite3 *db, const char *sql) : db_(db) {
  if (!db) {
    rc_ = SQLITE_CANTOPEN;
    store_sql_error("no database");
    return;
  }
  rc_ = sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr);
  if (rc_ != SQLITE_OK) {
    store_sql_error(sqlite3_errmsg(db));
    sqlite3_finalize(stmt_);
    stmt_ = nullptr;
  }
}

store_stmt::~store_stmt() { sqlite3_finalize(stmt_); }

store_stmt &store_stmt::text(const std::string &value) {
  // SQLITE_TRANSIENT makes SQLite copy the bytes, so the caller's string may be a temporary.
  if (stmt_) sqlite3_bind_text(stmt_, next_param_, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT);
  next_param_++;
  return *this;
}

store_stmt &store_stmt::integer(int64_t value) {
  if (stmt_) sqlite3_bind_int64(stmt_, next_param_, value);
  next_param_++;
  return *this;
}

store_stmt &store_stmt::blob(const std::string &value) {
  if (stmt_) sqlite3_bind_blob(stmt_, next_param_, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT);
  next_param_++;
  return *this;
}

store_stmt &store_stmt::value(sqlite3_value *value) {
  if (stmt_) sqlite3_bind_value(stmt_, next_param_, value);
  next_param_++;
  return *this;
}

// An error is latched in failed_, so it is reported once and the statement is not stepped again.
// The normal end is not latched: one more call after SQLITE_DONE starts the statement over.
bool store_stmt::next() {
  if (!stmt_ || failed_) return false;
  int rc = sqlite3_step(stmt_);
  rc_ = rc;
  if (rc == SQLITE_ROW) return true;
  if (rc != SQLITE_DONE) {
    failed_ = true;
    store_sql_error(sqlite3_errmsg(db_));
  }
  return false;
}

int store_stmt::run() {
  if (!stmt_) return -1;
  // Rows are stepped over, so a query whose first row was read with next() can be finished here
  // too. An error of that earlier step still gives -1.
  while (next()) {
  }
  return failed_ ? -1 : 0;
}

int store_stmt::columns() const { return stmt_ ? sqlite3_column_count(stmt_) : 0; }

bool store_stmt::is_null(int col) const { return !stmt_ || sqlite3_column_type(stmt_, col) == SQLITE_NULL; }

std::string store_stmt::column_text(int col) const {
  if (!stmt_) return std::string();
  const unsigned char *t = sqlite3_column_text(stmt_, col);
  if (!t) return std::string();
  // Texts are C strings to every reader of the stores: cut at a zero byte.
  return std::string(reinterpret_cast<const char *>(t));
}

int64_t store_stmt::column_int(int col) const { return stmt_ ? sqlite3_column_int64(stmt_, col) : 0; }

sqlite3_value *store_stmt::column_value(int col) const { return stmt_ ? sqlite3_column_value(stmt_, col) : nullptr; }

int store_exec(sqlite3 *db, const char *sql) { return store_exec_rc(db, sql) == SQLITE_OK ? 0 : -1; }

int store_exec_rc(sqlite3 *db, const char *sql) {
  if (!db) {
    store_sql_error("no database");
    return SQLITE_CANTOPEN;
  }
  char *msg = nullptr;
  int rc = sqlite3_exec(db, sql, nullptr, nullptr, &msg);
  if (rc != SQLITE_OK) {
    store_sql_error(msg ? msg : sqlite3_errmsg(db));
    sqlite3_free(msg);
  }
  return rc;
}

int64_t store_user_version(sqlite3 *db) {
  store_stmt st(db, "PRAGMA user_version");
  int64_t v = st.next() ? st.column_int(0) : 0;
  st.run();
  return v;
}

std::string store_move_aside(const std::string &path, time_t now) {
  std::string aside;
  if (gw_db_move_aside(path.c_str(), now, &aside) == 0) return aside;
  // It cannot be kept: removed with its journal, which would otherwise be
  // rolled back into the fresh database.
  unlink(path.c_str());
  unlink((path + "-journal").c_str());
  return std::string();
}

int64_t store_count(sqlite3 *db, const char *sql, const std::function<void(store_stmt &)> &bind) {
  store_stmt st(db, sql);
  if (bind) bind(st);
  int64_t n = st.next() ? st.column_int(0) : 0;
  st.run();
  return n;
}

// ---- schema and migration ----

int store_first_table(sqlite3 *db, std::string *name, std::string *create_sql) {
  store_stmt st(db, "select * from sqlite_master where type='table'");
  // sqlite_master columns: type, name, tbl_name, rootpage, sql.
  if (!st.next()) return -1;
  *name = st.column_text(1);
  *create_sql = st.column_text(4);
  return 0;
}

// Each comma counts, so the statement may have commas only between columns: "create table t (a, b,
// c)" has 2 and gives 3.
int store_column_count(const std::string &create_sql) {
  int commas = 0;
  for (char c : create_sql)
    if (c == ',') commas++;
  return commas + 1;
}

// Takes the first word after the first comma inside the parenthesis: "create table t (id integer,
// number text)" gives "number". The name ends at white space, a comma or a parenthesis.
std::string store_second_column(const std::string &create_sql) {
  size_t open = create_sql.find('(');
  if (open == std::string::npos) return std::string();
  size_t comma = create_sql.find(',', open);
  if (comma == std::string::npos) return std::string();
  size_t start = create_sql.find_first_not_of(" \t\r\n", comma + 1);
  if (start == std::string::npos) return std::string();
  size_t end = create_sql.find_first_of(" \t\r\n(),", start);
  return create_sql.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

namespace {

// An identifier taken from the database itself, quoted for statement text.
std::string quote_identifier(const std::string &name) {
  std::string q = "\"";
  for (char c : name) {
    // A quote inside a name is doubled, as SQL asks: a"b becomes "a""b".
    if (c == '"') q += '"';
    q += c;
  }
  return q + "\"";
}

}  // namespace

int store_copy_rows(sqlite3 *old_db, const std::string &old_table, sqlite3 *new_db, const char *new_table,
                    const std::vector<store_column> &columns, const std::vector<int> &source,
                    bool null_takes_fallback) {
  std::string select = "select * from " + quote_identifier(old_table);
  std::string insert = std::string("insert into ") + new_table + " values (";
  for (size_t j = 0; j < columns.size(); j++) insert += j ? ",?" : "?";
  insert += ")";

  store_stmt rows(old_db, select.c_str());
  // Checked before "begin", so this return leaves no transaction open in new_db.
  if (!rows.ok()) return -1;
  store_exec(new_db, "begin");
  int old_columns = rows.columns();
  while (rows.next()) {
    // store_stmt has no reset and its parameter position only grows, so every row gets a statement
    // of its own.
    store_stmt ins(new_db, insert.c_str());
    for (size_t j = 0; j < columns.size(); j++) {
      // With source {0, -1, 2} and an old row of 2 columns, column 0 is copied, column 1 has no
      // source and column 2 points past the row, so both of these take their fallback.
      int from = j < source.size() ? source[j] : -1;
      if (from < 0 || from >= old_columns || (null_takes_fallback && rows.is_null(from)))
        ins.text(columns[j].fallback);
      else
        ins.value(rows.column_value(from));
    }
    ins.run();
  }
  store_exec(new_db, "commit");
  return 0;
}

// ---- listing files ----

std::string store_listing_row(const store_stmt &row) {
  std::string text;
  for (int c = 0; c < row.columns(); c++) {
    // NULL ends the record, so 1, "a", NULL, "b" gives "1^|^a" and the last value is not shown.
    if (row.is_null(c)) break;
    if (c) text += STORE_FIELD_SEP;
    text += row.column_text(c);
  }
  return text;
}

void store_size_control(sqlite3 *db, const char *db_path, const store_size_rule &rule) {
  // To be called with no transaction open, since VACUUM fails inside one.
  if (file_size(db_path) < rule.limit) return;
  int64_t rows = store_count(db, rule.count_sql);
  // Multiplied before dividing to stay in whole numbers: of 1000 rows 700 go and 300 stay; if the
  // file is still too large, 60 more go below, leaving 240.
  store_stmt(db, rule.delete_oldest_sql).integer(rows * 7 / 10).run();
  // The database holds only this table, and SQLite takes a word after VACUUM
  // as a schema name, so the table is vacuumed by vacuuming the database.
  store_exec(db, "VACUUM");
  // By default deleted rows leave free pages inside the file, so it is the vacuum that makes it
  // smaller for this test. The second deletion is not followed by one; its pages are free for
  // later rows.
  if (file_size(db_path) < rule.second) return;
  rows = store_count(db, rule.count_sql);
  store_stmt(db, rule.delete_oldest_sql).integer(rows * 2 / 10).run();
}

std::string store_create_listing(const std::string &dir, const char *prefix) {
  std::string templ = dir + "/" + prefix + "XXXXXX";
  std::vector<char> buf(templ.begin(), templ.end());
  buf.push_back('\0');
  int fd = mkostemp(buf.data(), O_CLOEXEC);
  if (fd < 0) return std::string();
  // mkostemp creates the file for its owner alone; 0644 lets other users read the listing.
  fchmod(fd, 0644);
  close(fd);
  return std::string(buf.data());
}

void store_append_record(std::string &out, const std::string &record) {
  unsigned char len[4];
  // "abc" is stored as 00 00 00 03 61 62 63; the length does not count itself.
  be_put_i32(len, static_cast<int32_t>(record.size()));
  out.append(reinterpret_cast<char *>(len), 4);
  out += record;
}

// ---- text helpers ----

std::string store_backquote(std::string text) {
  for (char &c : text)
    if (c == '\'') c = '`';
  return text;
}

bool store_read_legacy(const std::string &path, size_t skip, int head_words, std::vector<store_legacy_record> *out) {
  std::string data;
  if (gw_read_file(path.c_str(), data, 64u << 20) < 0) return false;
  // A file shorter than the skipped part is present but holds no records, so this is no failure.
  if (data.size() < skip) return true;
  be_reader r(data.data() + skip, data.size() - skip);
  while (true) {
    int32_t len = r.i32();
    if (!r.ok() || len <= 0) break;
    store_legacy_record rec;
    for (int i = 0; i < head_words; i++) rec.head.push_back(r.i32());
    const unsigned char *bytes = r.take(static_cast<size_t>(len));
    // A file cut off within a record's head words or text ends the reading here; the records
    // before it are kept and the torn one is left out.
    if (!r.ok()) break;
    rec.text.assign(reinterpret_cast<const char *>(bytes), strnlen(reinterpret_cast<const char *>(bytes), len));
    out->push_back(std::move(rec));
  }
  return true;
}

std::string store_local_time(time_t t, const char *format) {
  struct tm tm;
  localtime_r(&t, &tm);
  char buf[64];
  // strftime returns 0 when the result does not fit in buf, and the string is then empty.
  size_t n = strftime(buf, sizeof buf, format, &tm);
  return std::string(buf, n);
}

void store_send_listing_reply(int fd, const std::string &reply_path, int64_t count, const std::string &listing,
                              const std::string &listing_dir) {
  if (listing.empty()) {
    GW_TRACE("cannot write a listing file in %s", listing_dir.c_str());
    return;
  }
  char reply[512];
  snprintf(reply, sizeof reply, "%d %s", static_cast<int>(count), listing.c_str());
  if (gw_unix_dgram_send(fd, reply_path.c_str(), reply, strlen(reply) + 1) < 0) unlink(listing.c_str());
}
