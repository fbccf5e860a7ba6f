// job_file: the SQLite queue of jobs waiting for the modem driver or the load
// balancer, its counters and statistics file, the hp_jobexist flags and the
// balancer's notices. Every value reaches SQL as a bound parameter.
// A database that refuses a write (busy beyond the short time-out, full,
// read-only, missing) never costs a request: rows are kept in memory and in a
// spool file and stored from the loop; served rows that cannot be deleted are
// remembered so that they are never handed out twice; a damaged file is moved
// aside and its readable rows are taken over by a fresh one.
#include "job_file.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <stdarg.h>
#include <stdio.h>
#include <syslog.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "api_status.h"
#include "byte_order.h"
#include "fd.h"
#include "gw_clock.h"
#include "gw_db.h"
#include "parsing.h"
#include "send_broadcast.h"
#include "send_request.h"
#include "trace.h"

namespace {

const char kTable[] = "job_table";
const char kBroadcastPhone[] = "ISABROADCASTTRIGGER";
const char kBroadcastApi[] = "SENDAPIBRD";

// Owns one prepared statement.
class statement {
 public:
  statement(sqlite3 *db, const char *sql) {
    if (db && sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr) != SQLITE_OK) stmt_ = nullptr;
  }
  ~statement() { sqlite3_finalize(stmt_); }
  statement(const statement &) = delete;
  statement &operator=(const statement &) = delete;
  sqlite3_stmt *get() const { return stmt_; }
  explicit operator bool() const { return stmt_ != nullptr; }

 private:
  sqlite3_stmt *stmt_ = nullptr;
};

void sql_error(const job_state &st) { fprintf(stderr, "SQL error: %s\n", st.db ? sqlite3_errmsg(st.db) : "no database"); }

const char kCreate[] =
    "create table job_table (job_header varchar(300), modem_index INTEGER, priority INTEGER,  "
    "dt_time datetime, job_data varchar(5120))";

// The status of the last statement on the connection (a statement that did
// not even prepare counts as failed).
gw_db_status last_status(const job_state &st) {
  return st.db ? gw_db_classify(sqlite3_extended_errcode(st.db)) : GW_DB_ERROR;
}

// Logs a change of the database's condition once, not at every retry.
// A database that is merely busy (a reader in another process) comes and
// goes many times a minute under a polling reader: its lines are written at
// most once per JOB_BUSY_LOG_MS, the others at every change.
void note_condition(job_state &st, gw_db_status status, const char *what) {
  if (status == GW_DB_OK) {
    if (st.db_problem > 0)
      job_log(st, "job queue: %s takes writes again (%zu kept rows to store)", st.paths.db.c_str(), st.held.size());
    st.db_problem = 0;
    return;
  }
  if (st.db_problem == static_cast<int>(status) || st.db_problem == -static_cast<int>(status)) return;
  int64_t now = gw_program_ms();
  if (status == GW_DB_BUSY && st.busy_logged_ms != 0 && now - st.busy_logged_ms < JOB_BUSY_LOG_MS) {
    st.db_problem = -static_cast<int>(status);  // noted, not logged
    return;
  }
  if (status == GW_DB_BUSY) st.busy_logged_ms = now;
  st.db_problem = static_cast<int>(status);
  job_log(st, "job queue: %s %s (%s: %s); requests are kept until it takes them", st.paths.db.c_str(), what,
          gw_db_status_text(status), st.db ? sqlite3_errmsg(st.db) : "not open");
}

// ---- spool files of kept rows and served rows ----

// Writes data through a temporary file moved over path (never half a file).
int replace_file(const std::string &path, const std::string &data) {
  std::string temp = path + ".tmp";
  if (gw_write_file(temp.c_str(), data.data(), data.size()) != 0) {
    unlink(temp.c_str());
    return -1;
  }
  if (rename(temp.c_str(), path.c_str()) != 0) {
    unlink(temp.c_str());
    return -1;
  }
  return 0;
}

void put_text(be_writer &w, const std::string &t) {
  w.u32(static_cast<uint32_t>(t.size()));
  w.bytes += t;
}

bool get_text(be_reader &r, std::string &t) {
  uint32_t n = r.u32();
  if (!r.ok() || n > r.left) return false;
  t.assign(reinterpret_cast<const char *>(r.take(n)), n);
  return r.ok();
}

// The kept rows as records {header, modem, priority, dt, data}: lengths and
// integers 32-bit big-endian. No file while nothing is kept.
int write_held_spool(job_state &st) {
  if (st.held.empty()) {
    unlink(st.paths.held_spool.c_str());
    return 0;
  }
  be_writer w;
  for (const job_held_row &r : st.held) {
    put_text(w, r.header);
    w.i32(r.modem);
    w.i32(r.priority);
    put_text(w, r.dt);
    put_text(w, r.data);
  }
  return replace_file(st.paths.held_spool, w.bytes);
}

void read_held_spool(job_state &st) {
  std::string bytes;
  if (gw_read_file(st.paths.held_spool.c_str(), bytes, 64u << 20) != 0) return;
  be_reader r(bytes.data(), bytes.size());
  size_t taken = 0;
  while (r.left > 0 && st.held.size() < JOB_HELD_MAX) {
    job_held_row row;
    if (!get_text(r, row.header)) break;
    row.modem = r.i32();
    row.priority = r.i32();
    if (!r.ok() || !get_text(r, row.dt) || !get_text(r, row.data)) break;
    st.held.push_back(std::move(row));
    taken++;
  }
  if (taken) job_log(st, "job queue: %zu requests kept by an earlier run are queued again", taken);
}

int write_served_spool(job_state &st) {
  if (st.served.empty()) {
    unlink(st.paths.served_spool.c_str());
    return 0;
  }
  std::string text;
  for (long long id : st.served) text += std::to_string(id) + "\n";
  return replace_file(st.paths.served_spool, text);
}

void read_served_spool(job_state &st) {
  std::string text;
  if (gw_read_file(st.paths.served_spool.c_str(), text) != 0) return;
  size_t pos = 0;
  while (pos < text.size() && st.served.size() < JOB_SERVED_MAX) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string::npos) nl = text.size();
    long long id = strtoll(text.c_str() + pos, nullptr, 10);
    if (id > 0) st.served.push_back(id);
    pos = nl + 1;
  }
}

// " AND rowid NOT IN (...)" for the served rows still in the table; the
// numbers are this process's own rowids, never outside text.
std::string served_clause(const job_state &st) {
  if (st.served.empty()) return std::string();
  std::string c = " AND rowid NOT IN (";
  for (size_t i = 0; i < st.served.size(); ++i) c += (i ? "," : "") + std::to_string(st.served[i]);
  return c + ")";
}

bool is_served(const job_state &st, long long rowid) {
  for (long long id : st.served)
    if (id == rowid) return true;
  return false;
}

void set_hp_flag(job_state &st, int modem, uint16_t value) {
  if (!st.hp_jobexist || modem < 0 || modem >= 8) return;
  be_put16(st.hp_jobexist + 2 * modem, value);
}

std::string dt_time_now(const job_state &st) {
  time_t now = job_now(st);
  struct tm tm;
  localtime_r(&now, &tm);
  char buf[32];
  snprintf(buf, sizeof buf, "%02d/%02d/%02d:%02d:%02d:%02d", tm.tm_year % 100, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
           tm.tm_min, tm.tm_sec);
  return buf;
}

// The insert statement with its values, for the trace file.
void trace_query(const job_state &st, const std::string &header, int modem, int priority, const std::string &dt,
                 const std::string &data) {
  std::string q = "insert into " + std::string(kTable) +
                  " (job_header, modem_index, priority, dt_time, job_data) values ('" + header + "','" +
                  std::to_string(modem) + "','" + std::to_string(priority) + "','" + dt + "','" + data + "')";
  if (q.size() > JOB_QUERY_SIZE - 1) q.resize(JOB_QUERY_SIZE - 1);
  gw_write_file(st.paths.query_trace.c_str(), q.data(), q.size());
}

// A stored row is counted: total, its priority, the statistics file and the
// priority-3 flag of its modem.
void count_stored(job_state &st, int modem, int priority) {
  st.total = job_counter_next(st.total);
  if (priority >= 1 && priority <= 3) st.count[priority] = job_counter_next(st.count[priority]);
  job_write_stats(st);
  if (priority == 3 && modem >= 0 && modem < 8) {
    if (st.p3_per_modem[modem] == 0) set_hp_flag(st, modem, 1);
    st.p3_per_modem[modem]++;
  }
}

// Inserts one row (counting is the caller's). GW_DB_OK, or why the database
// refused it.
gw_db_status store_row(job_state &st, const job_held_row &r) {
  if (!st.db) return GW_DB_ERROR;
  statement stmt(st.db,
                 "insert into job_table (job_header, modem_index, priority, dt_time, job_data) values (?,?,?,?,?)");
  if (!stmt) {
    sql_error(st);
    return last_status(st);
  }
  sqlite3_bind_text(stmt.get(), 1, r.header.data(), static_cast<int>(r.header.size()), SQLITE_TRANSIENT);
  sqlite3_bind_int(stmt.get(), 2, r.modem);
  sqlite3_bind_int(stmt.get(), 3, r.priority);
  sqlite3_bind_text(stmt.get(), 4, r.dt.data(), static_cast<int>(r.dt.size()), SQLITE_TRANSIENT);
  sqlite3_bind_text(stmt.get(), 5, r.data.data(), static_cast<int>(r.data.size()), SQLITE_TRANSIENT);
  int rc = sqlite3_step(stmt.get());
  if (rc != SQLITE_DONE) {
    sql_error(st);
    return gw_db_classify(rc);
  }
  return GW_DB_OK;
}

void replace_damaged_db(job_state &st, const char *why);
void check_db_file(job_state &st);

// store_row, replacing a database that turns out to be damaged on the way.
gw_db_status store_row_checked(job_state &st, const job_held_row &r) {
  gw_db_status s = store_row(st, r);
  if (s == GW_DB_CORRUPT) {
    replace_damaged_db(st, st.db ? sqlite3_errmsg(st.db) : "damaged");
    s = store_row(st, r);
  }
  return s;
}

// Stores kept rows, oldest first, until the database refuses one. True when
// none is left.
bool flush_held(job_state &st) {
  if (st.held.empty()) return true;
  bool changed = false;
  while (!st.held.empty()) {
    gw_db_status s = store_row_checked(st, st.held.front());
    if (s != GW_DB_OK) {
      note_condition(st, s, "refuses new rows");
      break;
    }
    st.held.pop_front();
    changed = true;
  }
  if (changed) {
    if (write_held_spool(st) != 0) job_log(st, "job queue: cannot rewrite %s", st.paths.held_spool.c_str());
    if (st.held.empty()) note_condition(st, GW_DB_OK, "");
  }
  return st.held.empty();
}

// Keeps a row the database refused, in memory and in the spool. False when
// the bound is reached or the spool cannot be written (the row is not kept).
bool keep_row(job_state &st, const job_held_row &row) {
  if (st.held.size() >= JOB_HELD_MAX) return false;
  st.held.push_back(row);
  if (write_held_spool(st) != 0) {
    st.held.pop_back();
    return false;
  }
  return true;
}

// Stores the row read from the request file at path, or keeps it; deletes
// the file only then. A job_queue_outcome.
int queue_row(job_state &st, const job_held_row &row, const std::string &path, uint32_t msgid) {
  // Rows kept earlier go first, so that the queue keeps its order.
  if (flush_held(st)) {
    gw_db_status s = store_row_checked(st, row);
    if (s == GW_DB_OK) {
      unlink(path.c_str());
      note_condition(st, GW_DB_OK, "");
      count_stored(st, row.modem, row.priority);
      return JOB_QUEUED;
    }
    note_condition(st, s, "refuses new rows");
  }
  // Kept rows count as queued: they are handed out like stored ones.
  if (keep_row(st, row)) {
    unlink(path.c_str());
    count_stored(st, row.modem, row.priority);
    return JOB_KEPT;
  }
  job_log(st, "job queue: request %s refused: the database takes no rows and %zu are kept already", path.c_str(),
          st.held.size());
  st.refused_meanwhile++;
  if (msgid != 0) api_status_update(st, msgid, API_ST_QUEUE_FULL);
  unlink(path.c_str());
  return JOB_REFUSED_UNKEPT;
}

// Reads one request file and queues its row; msgid (0: none) gets status 608
// when the row can be neither stored nor kept. A job_queue_outcome.
int insert_job(job_state &st, const std::string &path, long size, const std::string &header, uint32_t msgid) {
  job_route route = job_route_of_request(path.c_str());
  gw_unique_fd fd(gw_open(path.c_str(), O_RDONLY, 0));
  if (!fd) {
    if (route.msgid != 0) api_status_update(st, route.msgid, API_ST_NONE_SENT);
    unlink(path.c_str());
    return JOB_REFUSED_FILE;
  }
  std::string data;
  long pieces = (size + JOB_READ_PIECE - 1) / JOB_READ_PIECE;
  bool short_file = false;
  char buf[JOB_READ_PIECE];
  for (long i = 0; i < pieces; ++i) {
    size_t want = static_cast<size_t>(std::min<long>(JOB_READ_PIECE, size - static_cast<long>(data.size())));
    ssize_t n = want ? gw_read(fd.get(), buf, want) : 0;
    if (n <= 0) {
      short_file = true;  // ended before this piece started
      break;
    }
    data.append(buf, static_cast<size_t>(n));
  }
  fd.reset();
  if (short_file || data.empty()) {
    unlink(path.c_str());
    return JOB_REFUSED_FILE;
  }

  for (char &c : data)
    if (c == '\'') c = '`';

  job_held_row row;
  row.header = header;
  row.modem = route.modem;
  row.priority = route.priority;
  row.dt = dt_time_now(st);
  row.data = std::move(data);
  trace_query(st, row.header, row.modem, row.priority, row.dt, row.data);
  return queue_row(st, row, path, msgid);
}

// Size check of the database: 1 go on, 0 stop (the caller deletes the file).
// A database file that has gone is opened anew first; one that cannot be
// made again does not refuse the request: its row is kept.
int database_accepts(job_state &st, uint32_t msgid) {
  long size = file_size(st.paths.db.c_str());
  if (size < 1) {
    check_db_file(st);
    size = file_size(st.paths.db.c_str());
  }
  if (size < JOB_DB_FULL) return 1;
  gw_write_file(st.paths.jobfull.c_str(), "", 0);
  st.queue_full = true;
  if (msgid != 0) api_status_update(st, msgid, API_ST_QUEUE_FULL);
  job_log(st, "job queue: full (%s has reached %d bytes); request refused", st.paths.db.c_str(), JOB_DB_FULL);
  return 0;
}

struct job_row {
  long long rowid = 0;  // 0: a kept row, not in the database
  size_t held_index = 0;  // a kept row: its place among the kept rows
  std::string header;
  int modem = 0;
  int priority = 0;
  std::string dt;
  std::string data;
};

std::string column_text(sqlite3_stmt *s, int i) {
  const unsigned char *t = sqlite3_column_text(s, i);
  return t ? std::string(reinterpret_cast<const char *>(t), static_cast<size_t>(sqlite3_column_bytes(s, i)))
           : std::string();
}

// The oldest row of the priority for modem 0 that has not been served. A
// database that cannot be read now leaves a hand-out to retry.
bool fetch_row(job_state &st, int priority, job_row &row) {
  if (!st.db) return false;
  std::string sql = "select rowid, * from job_table where (modem_index = 0) AND priority=?" + served_clause(st) +
                    " limit 1";
  statement stmt(st.db, sql.c_str());
  int rc = SQLITE_OK;
  if (stmt) {
    sqlite3_bind_int(stmt.get(), 1, priority);
    rc = sqlite3_step(stmt.get());
  }
  if (!stmt || (rc != SQLITE_ROW && rc != SQLITE_DONE)) {
    sql_error(st);
    gw_db_status s = stmt ? gw_db_classify(rc) : last_status(st);
    if (s == GW_DB_CORRUPT)
      replace_damaged_db(st, st.db ? sqlite3_errmsg(st.db) : "damaged");
    else
      st.handout_retry = true;
    return false;
  }
  if (rc != SQLITE_ROW || sqlite3_column_count(stmt.get()) != 6) return false;
  job_row r;
  r.rowid = sqlite3_column_int64(stmt.get(), 0);
  r.header = column_text(stmt.get(), 1);
  r.modem = sqlite3_column_int(stmt.get(), 2);
  r.priority = sqlite3_column_int(stmt.get(), 3);
  r.dt = column_text(stmt.get(), 4);
  r.data = column_text(stmt.get(), 5);
  if (r.data.empty()) return false;
  row = std::move(r);
  return true;
}

// The first kept row of the priority for modem 0, taken out of the kept rows
// in memory.
bool take_held(job_state &st, int priority, job_row &row) {
  for (auto it = st.held.begin(); it != st.held.end(); ++it) {
    if (it->priority != priority || it->modem != 0 || it->data.empty()) continue;
    row = job_row();
    row.held_index = static_cast<size_t>(it - st.held.begin());
    row.header = it->header;
    row.modem = it->modem;
    row.priority = it->priority;
    row.dt = it->dt;
    row.data = it->data;
    // The spool keeps it until its job has gone (remove_row).
    st.held.erase(it);
    return true;
  }
  return false;
}

// Puts a row taken by take_held back in its place (its hand-out failed); the
// spool still holds it there.
void put_back_held(job_state &st, const job_row &row) {
  job_held_row h;
  h.header = row.header;
  h.modem = row.modem;
  h.priority = row.priority;
  h.dt = row.dt;
  h.data = row.data;
  st.held.insert(st.held.begin() + static_cast<std::ptrdiff_t>(std::min(row.held_index, st.held.size())), std::move(h));
}

gw_db_status delete_rowid(job_state &st, long long rowid) {
  if (!st.db) return GW_DB_ERROR;
  statement stmt(st.db, "delete from job_table where rowid = ?");
  if (!stmt) return last_status(st);
  sqlite3_bind_int64(stmt.get(), 1, rowid);
  int rc = sqlite3_step(stmt.get());
  return rc == SQLITE_DONE ? GW_DB_OK : gw_db_classify(rc);
}

// The counters, the statistics file, the queue-full marker and the
// priority-3 flag after a row has left the queue.
void count_removed(job_state &st, int modem, int priority) {
  if (st.total > 0) st.total--;
  if (priority >= 1 && priority <= 3 && st.count[priority] > 0) st.count[priority]--;
  job_write_stats(st);
  if (st.queue_full) {
    unlink(st.paths.jobfull.c_str());
    st.queue_full = false;
  }
  if (priority == 3 && modem >= 0 && modem < 8) {
    if (--st.p3_per_modem[modem] <= 0) {
      set_hp_flag(st, modem, 0);
      st.p3_per_modem[modem] = 0;
    }
  }
}

// A served row leaves the queue. When the database will not delete it now,
// its rowid is remembered (and spooled) so that it is never handed out again,
// and the delete is retried from the loop.
void remove_row(job_state &st, const job_row &row) {
  if (row.rowid == 0) {
    if (write_held_spool(st) != 0) job_log(st, "job queue: cannot rewrite %s", st.paths.held_spool.c_str());
  } else {
    gw_db_status s = delete_rowid(st, row.rowid);
    if (s != GW_DB_OK) {
      sql_error(st);
      if (st.served.size() < JOB_SERVED_MAX) st.served.push_back(row.rowid);
      if (write_served_spool(st) != 0) job_log(st, "job queue: cannot write %s", st.paths.served_spool.c_str());
      note_condition(st, s, "does not delete served rows");
    }
  }
  count_removed(st, row.modem, row.priority);
}

// ---- the hand-out ledger ----

// The hand-out of a queued row is over: its ledger, if one was written, goes.
void clear_handout(job_state &st) {
  bool noted = st.handout_active;
  st.handout_active = false;
  st.handout_rowid = 0;
  st.handout_header.clear();
  st.handout_held_index = 0;
  if (noted) unlink(st.paths.handout_ledger.c_str());
}

// The row whose job is built for the driver now: what a ledger would name.
void note_handout(job_state &st, const job_row &row) {
  st.handout_active = true;
  st.handout_rowid = row.rowid;
  st.handout_header = row.header;
  st.handout_held_index = static_cast<uint32_t>(row.held_index);
}

// The row is still queued under the same header (a rowid alone may have been
// given to a newer row since).
bool row_is_queued(job_state &st, long long rowid, const std::string &header) {
  statement stmt(st.db, "select count(*) from job_table where rowid = ? and job_header = ?");
  if (!stmt) return false;
  sqlite3_bind_int64(stmt.get(), 1, rowid);
  sqlite3_bind_text(stmt.get(), 2, header.data(), static_cast<int>(header.size()), SQLITE_TRANSIENT);
  return sqlite3_step(stmt.get()) == SQLITE_ROW && sqlite3_column_int(stmt.get(), 0) > 0;
}

bool queue_holds(const handover_queue &q, const std::string &datagram) {
  for (const auto &item : q.items)
    if (item.size() == 1 && item[0] == datagram) return true;
  return false;
}

// Takes the kept row of a hand-out out of the kept rows when they are still
// as they were at the hand-out (index and count are the ledger's); false
// when the row had left them already.
bool drop_held(job_state &st, const std::string &header, uint32_t index, uint32_t count) {
  if (st.held.size() != count || index >= count || st.held[index].header != header) return false;
  st.held.erase(st.held.begin() + index);
  write_held_spool(st);
  return true;
}

// Start-up, with the kept rows read: the hand-out an earlier run was killed
// in the middle of. Its job and outbox record were made; handing the row out
// again would make a second job and a second outbox row for one request.
// A database row is looked for only once the database is open.
void recover_handout(job_state &st) {
  std::string bytes;
  if (gw_read_file(st.paths.handout_ledger.c_str(), bytes, 1u << 16) != 0) return;
  be_reader r(bytes.data(), bytes.size());
  uint32_t high = r.u32(), low = r.u32();
  long long rowid = static_cast<long long>((static_cast<uint64_t>(high) << 32) | low);
  if (rowid != 0 && !st.db) return;
  std::string header, add, notice;
  bool whole = r.ok() && get_text(r, header) && get_text(r, add) && get_text(r, notice);
  uint32_t held_index = r.u32(), held_count = r.u32();
  whole = whole && r.ok();
  bool queued = whole && (rowid == 0 ? drop_held(st, header, held_index, held_count) : row_is_queued(st, rowid, header));
  if (queued) {
    job_log(st, "job queue: the job of %s was handed out by an earlier run that ended before its row left the "
            "%s; it is not handed out again", header.c_str(), rowid == 0 ? "kept rows" : "queue");
    if (rowid != 0 && delete_rowid(st, rowid) != GW_DB_OK) {
      st.served.push_back(rowid);
      write_served_spool(st);
    }
    std::string record = add.size() > 5 ? add.substr(4, add.size() - 5) : std::string();
    if (!record.empty() && access(record.c_str(), F_OK) == 0 && !queue_holds(st.outbox_queue, add))
      job_outbox_add(st, add);
    if (!notice.empty() && !queue_holds(st.driver_queue, notice)) job_notice_again(st, notice);
  }
  unlink(st.paths.handout_ledger.c_str());
}

}  // namespace

void job_write_handout(job_state &st, const std::string &outbox_add, const std::string &notice) {
  be_writer w;
  uint64_t rowid = static_cast<uint64_t>(st.handout_rowid);
  w.u32(static_cast<uint32_t>(rowid >> 32));
  w.u32(static_cast<uint32_t>(rowid));
  put_text(w, st.handout_header);
  put_text(w, outbox_add);
  put_text(w, notice);
  w.u32(st.handout_held_index);
  // The number of kept rows in the spool, which still holds a kept row taken.
  w.u32(static_cast<uint32_t>(st.held.size() + (st.handout_rowid == 0 ? 1 : 0)));
  if (replace_file(st.paths.handout_ledger, w.bytes) != 0)
    job_log(st, "job queue: cannot write %s; the job of %s would be handed out again after a restart now",
            st.paths.handout_ledger.c_str(), st.handout_header.c_str());
}

namespace {

// Deletes the served rows that are still in the table.
void delete_served(job_state &st) {
  if (st.served.empty() || !st.db) return;
  size_t before = st.served.size();
  std::vector<long long> left;
  for (long long id : st.served)
    if (delete_rowid(st, id) != GW_DB_OK) left.push_back(id);
  st.served.swap(left);
  if (st.served.size() != before) write_served_spool(st);
}

// A count of rows (served rows still in the table left out); -1 when the
// database does not answer. sql has a where clause.
int count_query(job_state &st, const char *sql, int modem, int priority, bool bind) {
  if (!st.db) return -1;
  std::string text = std::string(sql) + served_clause(st);
  statement stmt(st.db, text.c_str());
  if (!stmt) {
    sql_error(st);
    return -1;
  }
  if (bind) {
    sqlite3_bind_int(stmt.get(), 1, modem);
    sqlite3_bind_int(stmt.get(), 2, priority);
  }
  if (sqlite3_step(stmt.get()) != SQLITE_ROW) {
    sql_error(st);
    return -1;
  }
  return sqlite3_column_int(stmt.get(), 0);
}

// Takes the priority-3 counts of every modem from the table and sets the flags.
// Kept rows of a modem and priority (modem < 0: any, priority 0: any).
int held_count(const job_state &st, int modem, int priority) {
  int n = 0;
  for (const job_held_row &r : st.held)
    if ((modem < 0 || r.modem == modem) && (priority == 0 || r.priority == priority)) n++;
  return n;
}

void recount_priority3(job_state &st) {
  int modems = st.modem_count < 1 ? 1 : (st.modem_count > 8 ? 8 : st.modem_count);
  for (int m = 0; m < modems; ++m) {
    int n = st.db ? count_query(st, "select count(*) from job_table where (modem_index=? AND priority=?)", m, 3, true)
                  : 0;
    if (n < 0) continue;
    n += held_count(st, m, 3);
    st.p3_per_modem[m] = n;
    set_hp_flag(st, m, n > 0 ? 1 : 0);
  }
}

// A job file was built for the balancer: count it.
void count_balancer_handout(job_state &st) {
  if (st.job_path[0] == '\0') return;
  st.to_balancer = job_counter_next(st.to_balancer);
  job_write_stats(st);
}

// The job path for the balancer; "NOJOBS" when no job file could be built,
// so that the balancer never gets a path left from an earlier job.
void answer_balancer_path(job_state &st, bool api) {
  if (st.job_path[0] == '\0') {
    job_send_balancer(st, "NOJOBS", 7);
  } else if (api) {
    std::string msg = std::string(st.job_path) + "api";
    job_send_balancer(st, msg.c_str(), msg.size() + 1);
  } else {
    char buf[SEND_JOB_PATH_SIZE] = {0};
    memcpy(buf, st.job_path, strnlen(st.job_path, sizeof buf - 1));
    job_send_balancer(st, buf, sizeof buf);
  }
}

bool read_broadcast(const std::string &path, broadcast_fields &out) {
  std::string bytes;
  return gw_read_regular_file(path.c_str(), bytes) == 0 && broadcast_file_parse(bytes, out) == 0;
}

void hand_out_broadcast(job_state &st, const job_row &row, const std::string &path, int for_balancer) {
  // Header: kind, user, priority.
  std::vector<std::string> words;
  size_t pos = 0;
  while (pos <= row.header.size()) {
    size_t sp = row.header.find(' ', pos);
    words.push_back(row.header.substr(pos, sp == std::string::npos ? std::string::npos : sp - pos));
    if (sp == std::string::npos) break;
    pos = sp + 1;
  }
  bool api = words[0] == kBroadcastApi;
  if (words.size() > 1) snprintf(st.owner, sizeof st.owner, "%s", words[1].c_str());
  broadcast_fields b;
  bool readable = read_broadcast(path, b);
  unlink(path.c_str());
  if (!readable) return;
  job_broadcast_job job{b.msgid, b.modem, b.encoding, b.sender, b.text, b.recipients, row.priority, api};
  if (!for_balancer) {
    send_build_broadcast(st, job, 0);
    if (st.write_failed) return;  // the row stays queued
    if (api && st.broadcast_no_recipient) {
      st.broadcast_no_recipient = false;
      if (b.msgid != 0) api_status_update(st, b.msgid, API_ST_BROADCAST_FAILED);
    } else if (!st.broadcast_veto) {
      std::string notice = broadcast_job_notice(api, static_cast<int>(b.modem), st.job_path);
      if (job_notify_driver(st, notice.data(), notice.size()) != HANDOVER_REFUSED) job_count_driver_handout(st);
      GW_TRACE("Job sent to modemd\n");
    }
    return;
  }
  // The slave sends the broadcast to its groups; nothing of it stays queued
  // here, so that every recipient gets it once.
  send_build_broadcast(st, job, 1);
  if (st.write_failed) return;
  count_balancer_handout(st);
  answer_balancer_path(st, api);
}

}  // namespace

namespace {

// Takes the readable rows of a database (a damaged one moved aside, or the
// old file of a connection whose path was replaced) over as kept rows;
// served rows are left out. The number taken.
size_t take_over_rows(job_state &st, sqlite3 *from) {
  sqlite3_stmt *stmt = nullptr;
  size_t taken = 0;
  if (sqlite3_prepare_v2(from, "select rowid, job_header, modem_index, priority, dt_time, job_data from job_table",
                         -1, &stmt, nullptr) == SQLITE_OK) {
    while (st.held.size() < JOB_HELD_MAX && sqlite3_step(stmt) == SQLITE_ROW) {
      if (is_served(st, sqlite3_column_int64(stmt, 0))) continue;
      job_held_row r;
      r.header = column_text(stmt, 1);
      r.modem = sqlite3_column_int(stmt, 2);
      r.priority = sqlite3_column_int(stmt, 3);
      r.dt = column_text(stmt, 4);
      r.data = column_text(stmt, 5);
      if (r.data.empty()) continue;
      st.held.push_back(std::move(r));
      taken++;
    }
  }
  sqlite3_finalize(stmt);
  if (taken) write_held_spool(st);
  return taken;
}

size_t take_over_file(job_state &st, const std::string &path) {
  sqlite3 *db = nullptr;
  size_t taken = 0;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) taken = take_over_rows(st, db);
  sqlite3_close(db);
  return taken;
}

void remember_inode(job_state &st) {
  struct stat sb;
  st.db_inode = stat(st.paths.db.c_str(), &sb) == 0 ? static_cast<unsigned long>(sb.st_ino) : 0;
}

// Opens (or creates) the database; a damaged one is replaced. True when open.
bool open_db(job_state &st) {
  gw_db db;
  gw_db_open_report report;
  gw_db_status s = gw_db_open_checked(db, st.paths.db.c_str(), kTable, kCreate, job_now(st), &report);
  if (!report.moved_to.empty()) {
    job_log(st, "job queue: %s is damaged (%s); moved to %s and a fresh one started", st.paths.db.c_str(),
            report.problem.c_str(), report.moved_to.c_str());
    // Rowids of the old file mean nothing in the new one.
    st.served.clear();
    write_served_spool(st);
    size_t taken = take_over_file(st, report.moved_to);
    if (taken) job_log(st, "job queue: %zu readable jobs taken over from %s", taken, report.moved_to.c_str());
  }
  if (s != GW_DB_OK) {
    if (st.db_problem != static_cast<int>(s)) {
      GW_TRACE("Can't open database: %s\n", report.problem.c_str());
      job_log(st, "job queue: cannot open %s (%s: %s); requests are kept until it opens", st.paths.db.c_str(),
              gw_db_status_text(s), report.problem.c_str());
    }
    st.db_problem = static_cast<int>(s);
    return false;
  }
  st.db = db.release();
  remember_inode(st);
  if (report.read_only) {
    job_log(st, "job queue: %s is read-only: its jobs are served, new requests are kept (at most %d)",
            st.paths.db.c_str(), JOB_HELD_MAX);
    st.db_problem = GW_DB_READONLY;
  }
  return true;
}

void close_db(job_state &st) {
  if (st.db) sqlite3_close(st.db);
  st.db = nullptr;
}

// The connection's file is no longer the one at the path (removed or
// replaced underneath): its rows are taken over and the path opened anew.
void check_db_file(job_state &st) {
  if (!st.db) {
    if (open_db(st)) {
      job_load_hp_flags(st);
      // Its rows may be waited for by an idle driver that asked before.
      if (st.driver_busy == 0) st.handout_retry = true;
    }
    return;
  }
  struct stat sb;
  if (stat(st.paths.db.c_str(), &sb) == 0 && static_cast<unsigned long>(sb.st_ino) == st.db_inode) {
    // Opened read-only, and writable now: open it again for writing.
    if (sqlite3_db_readonly(st.db, "main") == 1 && access(st.paths.db.c_str(), W_OK) == 0) {
      close_db(st);
      if (open_db(st)) {
        job_log(st, "job queue: %s is writable again", st.paths.db.c_str());
        st.db_problem = 0;
      }
    }
    return;
  }
  size_t taken = take_over_rows(st, st.db);
  job_log(st, "job queue: %s was removed or replaced; %zu jobs taken over into a new one", st.paths.db.c_str(),
          taken);
  close_db(st);
  st.served.clear();
  write_served_spool(st);
  open_db(st);
  job_load_hp_flags(st);
}

}  // namespace

namespace {
void replace_damaged_db(job_state &st, const char *why) {
  std::string reason = why ? why : "damaged";
  close_db(st);
  std::string aside;
  if (gw_db_move_aside(st.paths.db.c_str(), job_now(st), &aside) != 0) {
    job_log(st, "job queue: %s is damaged (%s) and cannot be moved aside: %s", st.paths.db.c_str(), reason.c_str(),
            strerror(errno));
    return;
  }
  job_log(st, "job queue: %s is damaged (%s); moved to %s and a fresh one started", st.paths.db.c_str(),
          reason.c_str(), aside.c_str());
  size_t taken = take_over_file(st, aside);
  if (taken) job_log(st, "job queue: %zu readable jobs taken over from %s", taken, aside.c_str());
  st.served.clear();
  write_served_spool(st);
  open_db(st);
  job_load_hp_flags(st);
}

}  // namespace

void job_log(job_state &st, const char *fmt, ...) {
  char line[768];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(line, sizeof line, fmt, ap);
  va_end(ap);
  if (st.log) {
    st.log(line);
    return;
  }
  syslog(LOG_ERR, "%s", line);
  fprintf(stderr, "%s\n", line);
}

int init_sqlite(job_state &st) {
  st.driver_queue.spool = st.paths.driver_spool;
  st.outbox_queue.spool = st.paths.outbox_spool;
  if (size_t n = handover_load(st.driver_queue)) job_log(st, "job queue: %zu job notices of an earlier run kept for the driver", n);
  if (size_t n = handover_load(st.outbox_queue)) job_log(st, "send: %zu outbox records of an earlier run kept for the store", n);
  read_served_spool(st);
  read_held_spool(st);
  bool open = open_db(st);
  recover_handout(st);
  // A check at start-up too: rows spooled by an earlier run go in first.
  if (open) delete_served(st);
  return 0;
}

void job_retry(job_state &st) {
  int64_t now = gw_program_ms();
  if (now < st.next_retry_ms) return;
  st.next_retry_ms = now + JOB_RETRY_MS;
  job_flush_handovers(st);
  check_db_file(st);
  if (st.db && now - st.checked_ms >= JOB_CHECK_MS) {
    // Damage that no statement has met yet is found here, not when the
    // driver asks for a job.
    st.checked_ms = now;
    std::string detail;
    if (gw_db_check(st.db, &detail) == GW_DB_CORRUPT) replace_damaged_db(st, detail.c_str());
  }
  flush_held(st);
  delete_served(st);
  if (st.recount_pending) {
    job_load_hp_flags(st);
    // Rows found now may be waited for by an idle driver that asked before.
    if (!st.recount_pending && st.driver_busy == 0) st.handout_retry = true;
  }
  if (st.handout_retry && st.driver_busy == 0) {
    st.handout_retry = false;
    create_job_from_pending_jobs(st, 0);
  }
}

long job_retry_timeout(const job_state &st, long idle_ms) {
  bool waiting = !st.db || !st.held.empty() || !st.served.empty() || st.handout_retry || st.recount_pending ||
                 !st.driver_queue.items.empty() || !st.outbox_queue.items.empty();
  return waiting && idle_ms > JOB_RETRY_MS ? static_cast<long>(JOB_RETRY_MS) : idle_ms;
}

unsigned char *job_hp_attach(void) {
  int id = shmget(JOB_HP_SEGMENT_KEY, JOB_HP_SEGMENT_SIZE, IPC_CREAT | 0777);
  if (id < 0) return nullptr;
  void *at = shmat(id, nullptr, 0);
  if (at == reinterpret_cast<void *>(-1)) return nullptr;
  memset(at, 0, 4);
  return static_cast<unsigned char *>(at);
}

void job_load_hp_flags(job_state &st) {
  recount_priority3(st);
  // Jobs left by an earlier run are counted too: a priority whose count is 0
  // is never looked up, so uncounted rows would wait until new jobs of their
  // priority came, or for ever.
  int total = st.db ? count_query(st, "select count(*) from job_table where 1", 0, 0, false) : 0;
  // A database that does not answer now (locked at start-up): counted again
  // from the loop, or its rows would never be looked up.
  st.recount_pending = total < 0;
  if (total < 0) return;
  st.total = total + held_count(st, -1, 0);
  for (int p = 1; p <= 3; ++p) {
    int n = st.db ? count_query(st, "select count(*) from job_table where (modem_index=? AND priority=?)", 0, p, true)
                  : 0;
    if (n >= 0) st.count[p] = n + held_count(st, 0, p);
  }
  job_write_stats(st);
}

void job_write_stats(const job_state &st) {
  char buf[96];
  int n = snprintf(buf, sizeof buf, "%d\n%d\n%d\n%d\n%d\n%d", st.total, st.count[1], st.count[2], st.count[3],
                   st.to_balancer, st.to_driver);
  // Replaced whole: a reader (the status page) never sees it half written.
  gw_replace_file(st.paths.stats.c_str(), buf, static_cast<size_t>(n), 0644);
}

void job_count_driver_handout(job_state &st) {
  st.to_driver = job_counter_next(st.to_driver);
  job_write_stats(st);
}

void job_driver_ready(job_state &st) {
  st.driver_busy = 0;
  st.balancer_hold = false;
  create_job_from_pending_jobs(st, 0);
}

void job_broadcast_handoff(job_state &st) {
  if (st.broadcast_veto) return;
  char buf[SEND_JOB_PATH_SIZE] = {0};
  memcpy(buf, st.job_path, strnlen(st.job_path, sizeof buf - 1));
  if (job_notify_driver(st, buf, sizeof buf) == HANDOVER_REFUSED) return;
  job_count_driver_handout(st);
}

int job_queue_send_request(job_state &st, const send_command &cmd) {
  bool api = cmd.api();
  const std::string &path = cmd.path;
  if (!send_path_allowed(st, path, true)) {
    GW_TRACE("request file [%s] refused\n", path.c_str());
    return JOB_REFUSED_FILE;
  }
  const job_route &route = cmd.route;
  uint32_t api_id = api ? route.msgid : 0;
  if (!database_accepts(st, api_id)) {
    unlink(path.c_str());
    return JOB_REFUSED_FULL;
  }
  long size = file_size(path.c_str());
  if (size < 1 || size > JOB_MAX_REQUEST) {
    unlink(path.c_str());
    if (api) api_status_update(st, route.msgid, API_ST_NONE_SENT);
    return JOB_REFUSED_FILE;
  }
  // A row that did not come from the API carries no message id to report on.
  return insert_job(st, path, size, cmd.text, api_id);
}

int job_queue_broadcast(job_state &st, const char *path, long data_len, int from_phone) {
  job_route route = job_route_of_request(path);
  std::string header = std::string(from_phone ? kBroadcastPhone : kBroadcastApi) + " " + st.owner + " " +
                       std::to_string(route.priority);
  if (!database_accepts(st, route.msgid)) {
    unlink(path);
    return JOB_REFUSED_FULL;
  }
  return insert_job(st, path, data_len, header, route.msgid);
}

void create_job_from_pending_jobs(job_state &st, int for_balancer) {
  if (!for_balancer && st.driver_busy == 1) return;
  if (!for_balancer) {
    // Notices kept for a driver that was away go before any new job.
    job_flush_handovers(st);
    if (!st.driver_queue.items.empty()) return;
  }
  // Kept rows go into the database first, so that the order holds.
  flush_held(st);
  job_row row;
  bool found = false;
  for (int p = 3; p >= 1 && !found; --p) {
    if (st.count[p] == 0) continue;
    found = fetch_row(st, p, row) || take_held(st, p, row);
  }
  if (!found) {
    if (for_balancer) {
      job_send_balancer(st, "NOJOBS", 7);
      // With a job running, the driver's "P_JB" clears the flag; without
      // one, only the balancer's hold time does.
      if (st.driver_busy == 0 || st.balancer_hold) {
        st.balancer_hold = true;
        st.balancer_hold_since_ms = gw_program_ms();
      }
      st.driver_busy = 1;
    }
    return;
  }

  st.write_failed = false;
  std::string path;
  bool broadcast = gw_starts_with(row.header, kBroadcastPhone) || gw_starts_with(row.header, kBroadcastApi);
  if (gw_starts_with(row.header, "send-sms")) {
    send_command cmd = send_parse_command(row.header.c_str());
    if (send_request_from_row(st, row.header, row.data, path) == 0 || !st.write_failed) {
      if (!for_balancer) {
        note_handout(st, row);
        send_dispatch(st, cmd);
      } else {
        send_build_job(st, cmd, 1);
        if (!st.write_failed) {
          count_balancer_handout(st);
          answer_balancer_path(st, cmd.api());
        }
      }
    }
  } else if (broadcast) {
    if (send_request_from_row(st, row.header, row.data, path) == 0) {
      if (!for_balancer) note_handout(st, row);
      hand_out_broadcast(st, row, path, for_balancer);
    }
  } else {
    // A row this server never writes: traced and dropped, so that it cannot
    // block its priority for good.
    GW_TRACE("Action ID:%d not present\n", atoi(row.header.c_str()));
    if (for_balancer) job_send_balancer(st, "NOJOBS", 7);
  }
  if (st.write_failed) {
    // No space (or a read-only /var) for the files of the job: the row stays
    // queued and is handed out when they can be written.
    job_log(st, "job queue: no room to build the job of %s; it stays queued", row.header.c_str());
    if (row.rowid == 0) put_back_held(st, row);
    if (for_balancer) job_send_balancer(st, "NOJOBS", 7);
    st.handout_retry = true;
    clear_handout(st);
    return;
  }
  if (st.before_row_removed) st.before_row_removed();
  remove_row(st, row);
  clear_handout(st);
}

void job_balancer_notice(job_state &st, const char *text) {
  if (strstr(text, "LB_UP") || !strstr(text, "LB_OK")) return;
  std::vector<std::string> words;
  {
    std::string t(text, strnlen(text, 64));
    size_t pos = 0;
    while (pos < t.size()) {
      size_t sp = t.find(' ', pos);
      if (sp == std::string::npos) sp = t.size();
      if (sp > pos) words.push_back(t.substr(pos, sp - pos));
      pos = sp + 1;
    }
  }
  if (words.empty()) return;
  bool request = words.size() > 1 && gw_starts_with(words[1], "request");
  if (words.size() == 1) {
    create_job_from_pending_jobs(st, 1);
    return;
  }
  if (words.size() == 2) {
    if (request) create_job_from_pending_jobs(st, 1);
    return;
  }

  long n = strtol(words[2].c_str(), nullptr, 10);
  int code = words.size() > 3 ? atoi(words[3].c_str()) : -2;
  std::string data = words.size() > 4 ? words[4] : std::string();
  int handoff = -1;
  if (code == 2) {
    handoff = 5;
    if (n > 0) api_status_update(st, static_cast<uint32_t>(n), API_ST_SLAVES);
  } else if (code == 0) {
    // address ":" slave number ":" slave message id
    size_t c1 = data.find(':');
    size_t c2 = c1 == std::string::npos ? std::string::npos : data.find(':', c1 + 1);
    job_lb_report rep;
    rep.kind = 1;
    in_addr_t a = 0;
    std::string addr = data.substr(0, c1);
    struct in_addr ia;
    if (inet_pton(AF_INET, addr.c_str(), &ia) == 1) a = ntohl(ia.s_addr);
    rep.address = a;
    rep.slave = c1 == std::string::npos ? 0 : atoi(data.c_str() + c1 + 1);
    rep.slave_msgid = c2 == std::string::npos ? 0 : static_cast<uint32_t>(strtoul(data.c_str() + c2 + 1, nullptr, 10));
    st.lb_report = rep;
    handoff = rep.slave;
    if (n > 0) api_status_update(st, static_cast<uint32_t>(n), API_ST_ONE_SLAVE);
  } else if (code == 1) {
    job_lb_report rep;
    rep.kind = 2;
    rep.slave = atoi(data.c_str());
    st.lb_report = rep;
    handoff = rep.slave;
    if (n > 0) api_status_update(st, static_cast<uint32_t>(n), API_ST_ONE_SLAVE);
  } else if (code == -1 && gw_starts_with(data, "ERROR")) {
    if (n > 0) api_status_update(st, static_cast<uint32_t>(n), API_ST_LB_FAILED);
    if (!st.set_aside_record.empty()) unlink(st.set_aside_record.c_str());
    st.set_aside_record.clear();
  }

  if (handoff >= 0 && !st.set_aside_record.empty()) {
    std::string rec = st.set_aside_record;
    st.set_aside_record.clear();
    gw_unique_fd fd(gw_open(rec.c_str(), O_RDWR, 0));
    unsigned char len[4];
    if (fd && gw_pread(fd.get(), len, 4, 0) == 4) {
      unsigned char field[4];
      be_put32(field, static_cast<uint32_t>(handoff));
      if (gw_pwrite(fd.get(), field, 4, 4 + static_cast<off_t>(be_get32(len))) != 4)
        GW_TRACE("hand-off field of %s not written\n", rec.c_str());
      fd.reset();
      send_outbox_add(st, rec);
    }
  }
  if (request) create_job_from_pending_jobs(st, 1);
}

void job_balancer_hold_check(job_state &st, int64_t now_ms) {
  if (!st.balancer_hold || now_ms - st.balancer_hold_since_ms < JOB_BALANCER_HOLD_MS) return;
  st.balancer_hold = false;
  GW_TRACE("no balancer request for %lld ms after NOJOBS: the local driver takes the queue",
           static_cast<long long>(now_ms - st.balancer_hold_since_ms));
  st.driver_busy = 0;
  create_job_from_pending_jobs(st, 0);
}

const char *job_cancel(job_state &st, int priority) {
  if (priority < 0) return "ERROR";
  if (priority <= 3) {
    statement stmt(st.db, priority == 0 ? "delete from job_table" : "delete from job_table where priority=?");
    if (!stmt) {
      sql_error(st);
      return "ERROR";
    }
    if (priority != 0) sqlite3_bind_int(stmt.get(), 1, priority);
    if (sqlite3_step(stmt.get()) != SQLITE_DONE) {
      sql_error(st);
      return "ERROR";
    }
    // Kept rows are queued jobs too.
    size_t before = st.held.size();
    for (auto it = st.held.begin(); it != st.held.end();)
      it = priority == 0 || it->priority == priority ? st.held.erase(it) : it + 1;
    if (st.held.size() != before) write_held_spool(st);
  }
  int left = count_query(st, "select count(*) from job_table where 1", 0, 0, false);
  if (left < 0) return "ERROR";
  st.total = left + held_count(st, -1, 0);
  if (priority == 0)
    st.count[1] = st.count[2] = st.count[3] = 0;
  else if (priority <= 3)
    st.count[priority] = 0;
  job_write_stats(st);
  // The flags follow the table: a flag left raised after its jobs were
  // cancelled would keep the driver from resuming a job it set aside.
  recount_priority3(st);
  return "SUCCESS";
}
