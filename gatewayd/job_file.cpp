// job_file: the SQLite queue of jobs waiting for the modem driver or the load
// balancer, its counters and statistics file, the hp_jobexist flags and the
// balancer's notices. Every value reaches SQL as a bound parameter.
#include "job_file.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <stdio.h>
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

// Reads, deletes and inserts one request file. 0, or -1.
int insert_job(job_state &st, const std::string &path, long size, const std::string &header) {
  send_route route = send_parse_route(path.c_str());
  gw_unique_fd fd(gw_open(path.c_str(), O_RDONLY, 0));
  if (!fd) {
    if (route.msgid != 0) api_status_update(st, route.msgid, API_ST_NONE_SENT);
    unlink(path.c_str());
    return -1;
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
  unlink(path.c_str());
  if (short_file || data.empty()) return -1;

  for (char &c : data)
    if (c == '\'') c = '`';

  std::string dt = dt_time_now(st);
  trace_query(st, header, route.modem, route.priority, dt, data);
  statement stmt(st.db,
                 "insert into job_table (job_header, modem_index, priority, dt_time, job_data) values (?,?,?,?,?)");
  if (!stmt) {
    sql_error(st);
    return -1;
  }
  sqlite3_bind_text(stmt.get(), 1, header.data(), static_cast<int>(header.size()), SQLITE_TRANSIENT);
  sqlite3_bind_int(stmt.get(), 2, route.modem);
  sqlite3_bind_int(stmt.get(), 3, route.priority);
  sqlite3_bind_text(stmt.get(), 4, dt.data(), static_cast<int>(dt.size()), SQLITE_TRANSIENT);
  sqlite3_bind_text(stmt.get(), 5, data.data(), static_cast<int>(data.size()), SQLITE_TRANSIENT);
  if (sqlite3_step(stmt.get()) != SQLITE_DONE) {
    sql_error(st);
    return -1;
  }

  st.total = job_counter_next(st.total);
  if (route.priority >= 1 && route.priority <= 3) st.count[route.priority] = job_counter_next(st.count[route.priority]);
  job_write_stats(st);
  if (route.priority == 3 && route.modem >= 0 && route.modem < 8) {
    if (st.p3_per_modem[route.modem] == 0) set_hp_flag(st, route.modem, 1);
    st.p3_per_modem[route.modem]++;
  }
  return 0;
}

// Size check of the database: 1 go on, 0 stop (the caller deletes the file).
int database_accepts(job_state &st, uint32_t msgid) {
  long size = file_size(st.paths.db.c_str());
  if (size >= 1 && size < JOB_DB_FULL) return 1;
  if (size >= JOB_DB_FULL) {
    gw_write_file(st.paths.jobfull.c_str(), "", 0);
    st.queue_full = true;
    if (msgid != 0) api_status_update(st, msgid, API_ST_QUEUE_FULL);
  }
  return 0;
}

struct job_row {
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

bool fetch_row(job_state &st, int priority, job_row &row) {
  statement stmt(st.db, "select * from job_table where (modem_index = 0) AND priority=? limit 1");
  if (!stmt) {
    sql_error(st);
    return false;
  }
  sqlite3_bind_int(stmt.get(), 1, priority);
  int rc = sqlite3_step(stmt.get());
  if (rc != SQLITE_ROW) {
    if (rc != SQLITE_DONE) sql_error(st);
    return false;
  }
  if (sqlite3_column_count(stmt.get()) != 5) return false;
  job_row r;
  r.header = column_text(stmt.get(), 0);
  r.modem = sqlite3_column_int(stmt.get(), 1);
  r.priority = sqlite3_column_int(stmt.get(), 2);
  r.dt = column_text(stmt.get(), 3);
  r.data = column_text(stmt.get(), 4);
  if (r.data.empty()) return false;
  row = std::move(r);
  return true;
}

void remove_row(job_state &st, const job_row &row) {
  statement stmt(st.db,
                 "delete from job_table where rowid in (select rowid from job_table where (job_header = ? AND "
                 "priority = ? AND modem_index = ? AND dt_time = ?) limit 1)");
  if (!stmt) {
    sql_error(st);
    return;
  }
  sqlite3_bind_text(stmt.get(), 1, row.header.data(), static_cast<int>(row.header.size()), SQLITE_TRANSIENT);
  sqlite3_bind_int(stmt.get(), 2, row.priority);
  sqlite3_bind_int(stmt.get(), 3, row.modem);
  sqlite3_bind_text(stmt.get(), 4, row.dt.data(), static_cast<int>(row.dt.size()), SQLITE_TRANSIENT);
  if (sqlite3_step(stmt.get()) != SQLITE_DONE) {
    sql_error(st);
    return;
  }
  if (st.total > 0) st.total--;
  if (row.priority >= 1 && row.priority <= 3 && st.count[row.priority] > 0) st.count[row.priority]--;
  job_write_stats(st);
  if (st.queue_full) {
    unlink(st.paths.jobfull.c_str());
    st.queue_full = false;
  }
  if (row.priority == 3 && row.modem >= 0 && row.modem < 8) {
    if (--st.p3_per_modem[row.modem] <= 0) {
      set_hp_flag(st, row.modem, 0);
      st.p3_per_modem[row.modem] = 0;
    }
  }
}

int count_query(job_state &st, const char *sql, int modem, int priority, bool bind) {
  statement stmt(st.db, sql);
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
void recount_priority3(job_state &st) {
  int modems = st.modem_count < 1 ? 1 : (st.modem_count > 8 ? 8 : st.modem_count);
  for (int m = 0; m < modems; ++m) {
    int n = count_query(st, "select count(*) from job_table where (modem_index=? AND priority=?)", m, 3, true);
    if (n < 0) continue;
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

// A phone trigger given to the balancer leaves an ordinary priority-3 send
// request behind: owner "admin", the broadcast's encoding and text, its
// expanded numbers as the number list.
void job_queue_broadcast_copy(job_state &st, const job_broadcast_job &job) {
  send_recipients set;
  for (const std::string &g : gw_split_list(job.recipients, "]|["))
    if (!g.empty() && st.book.group_members) st.book.group_members(g, [&](const std::string &n) { set.add_expanded(n); });
  request_fields req;
  req.owner = "admin";
  req.encoding = job.encoding;
  req.text = job.text;
  for (request_list &list : req.lists) list.present = true;
  for (const std::string &n : set.numbers) req.lists[REQUEST_LIST_NUMBER].bytes += n + "^|^";
  std::string content = request_text_build(req);
  std::string base = job_temp_name(st);
  if (base.empty()) return;
  std::string path = base + "-0-0-3";
  if (gw_write_regular_file(path.c_str(), content.data(), content.size()) != 0) return;
  job_queue_send_request(st, send_parse_command(("send-sms " + path).c_str()));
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
  job_broadcast_job job{b.msgid, b.modem, b.encoding, b.sender, b.text, b.recipients, row.priority};
  if (!for_balancer) {
    send_build_broadcast(st, job, 0);
    if (api && st.broadcast_no_recipient) {
      st.broadcast_no_recipient = false;
      if (b.msgid != 0) api_status_update(st, b.msgid, API_ST_BROADCAST_FAILED);
    } else if (!st.broadcast_veto) {
      // NUL-padded to 120 bytes, cut to 119 characters.
      std::string notice = api ? std::string("api ") + st.job_path
                               : std::string(kBroadcastPhone) + " " + std::to_string(b.modem) + " " + st.job_path;
      char buf[JOB_BROADCAST_NOTICE] = {0};
      memcpy(buf, notice.data(), std::min(notice.size(), sizeof buf - 1));
      job_send_driver(st, buf, sizeof buf);
      job_count_driver_handout(st);
      GW_TRACE("Job sent to modemd\n");
    }
    return;
  }
  if (!api) job_queue_broadcast_copy(st, job);
  send_build_broadcast(st, job, 1);
  count_balancer_handout(st);
  answer_balancer_path(st, api);
}

}  // namespace

int init_sqlite(job_state &st) {
  bool exists = access(st.paths.db.c_str(), F_OK) == 0;
  sqlite3 *db = nullptr;
  if (sqlite3_open(st.paths.db.c_str(), &db) != SQLITE_OK) {
    GW_TRACE("Can't open database: %s\n", db ? sqlite3_errmsg(db) : "out of memory");
    sqlite3_close(db);
    return -1;
  }
  st.db = db;
  if (!exists) {
    char *err = nullptr;
    if (sqlite3_exec(db,
                     "create table job_table (job_header varchar(300), modem_index INTEGER, priority INTEGER,  "
                     "dt_time datetime, job_data varchar(5120))",
                     nullptr, nullptr, &err) != SQLITE_OK) {
      fprintf(stderr, "SQL error: %s\n", err ? err : "");
      sqlite3_free(err);
    }
  }
  return 0;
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
  int total = count_query(st, "select count(*) from job_table", 0, 0, false);
  if (total < 0) return;
  st.total = total;
  for (int p = 1; p <= 3; ++p) {
    int n = count_query(st, "select count(*) from job_table where (modem_index=? AND priority=?)", 0, p, true);
    if (n >= 0) st.count[p] = n;
  }
  job_write_stats(st);
}

void job_write_stats(const job_state &st) {
  char buf[96];
  int n = snprintf(buf, sizeof buf, "%d\n%d\n%d\n%d\n%d\n%d", st.total, st.count[1], st.count[2], st.count[3],
                   st.to_balancer, st.to_driver);
  gw_write_file(st.paths.stats.c_str(), buf, static_cast<size_t>(n));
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
  if (job_send_driver(st, buf, sizeof buf) < 0) return;
  job_count_driver_handout(st);
}

int job_queue_send_request(job_state &st, const send_command &cmd) {
  bool api = cmd.api();
  const std::string &path = cmd.path;
  if (!send_path_allowed(st, path, true)) {
    GW_TRACE("request file [%s] refused\n", path.c_str());
    return -1;
  }
  const send_route &route = cmd.route;
  uint32_t api_id = api ? route.msgid : 0;
  if (!database_accepts(st, api_id)) {
    unlink(path.c_str());
    return -1;
  }
  long size = file_size(path.c_str());
  if (size < 1 || size > JOB_MAX_REQUEST) {
    unlink(path.c_str());
    if (api) api_status_update(st, route.msgid, API_ST_NONE_SENT);
    return -1;
  }
  return insert_job(st, path, size, cmd.text);
}

int job_queue_broadcast(job_state &st, const char *path, long data_len, int from_phone) {
  send_route route = send_parse_route(path);
  std::string header = std::string(from_phone ? kBroadcastPhone : kBroadcastApi) + " " + st.owner + " " +
                       std::to_string(route.priority);
  if (!database_accepts(st, route.msgid)) {
    unlink(path);
    return -1;
  }
  return insert_job(st, path, data_len, header);
}

void create_job_from_pending_jobs(job_state &st, int for_balancer) {
  if (!for_balancer && st.driver_busy == 1) return;
  job_row row;
  bool found = false;
  for (int p = 3; p >= 1 && !found; --p) {
    if (st.count[p] == 0) continue;
    found = fetch_row(st, p, row);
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

  std::string path;
  bool broadcast = gw_starts_with(row.header, kBroadcastPhone) || gw_starts_with(row.header, kBroadcastApi);
  if (gw_starts_with(row.header, "send-sms")) {
    send_command cmd = send_parse_command(row.header.c_str());
    send_request_from_row(st, row.header, row.data, path);
    if (!for_balancer) {
      send_dispatch(st, cmd);
    } else {
      send_build_job(st, cmd, 1);
      count_balancer_handout(st);
      answer_balancer_path(st, cmd.api());
    }
  } else if (broadcast) {
    if (send_request_from_row(st, row.header, row.data, path) == 0) hand_out_broadcast(st, row, path, for_balancer);
  } else {
    // A row this server never writes: traced and dropped, so that it cannot
    // block its priority for good.
    GW_TRACE("Action ID:%d not present\n", atoi(row.header.c_str()));
    if (for_balancer) job_send_balancer(st, "NOJOBS", 7);
  }
  remove_row(st, row);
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
  }
  int left = count_query(st, "select count(*) from job_table", 0, 0, false);
  if (left < 0) return "ERROR";
  st.total = left;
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
