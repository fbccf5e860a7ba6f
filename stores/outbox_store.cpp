// outbox_store: start-up, "add", size control, count file, "display" and
// "clear" of the outbox database.
#include "outbox_store.h"

#include <ctype.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include <vector>

#include "outbox_legacy.h"
#include "parsing.h"
#include "trace.h"

namespace {

const char kCreateFormat[] =
    "create table %s (msgid INTEGER,user varchar(51),sms_to long,sms_txt varchar(1400),d_time datetime,hdled "
    "varchar(18),enc_type INTEGER )";

// The table as migration rebuilds it, with the values a missing column takes.
const std::vector<store_column> kColumns = {
    {"msgid", "INTEGER", "0"},          {"user", "varchar(51)", "admin"},
    {"sms_to", "long", "none"},         {"sms_txt", "varchar(1400)", "none"},
    {"d_time", "datetime", "01/01/2008:00:00:00"}, {"hdled", "varchar(18)", "Local"},
    {"enc_type", "INTEGER", "0"},
};

const int kListingRows = 10;

std::string create_statement() {
  char sql[256];
  snprintf(sql, sizeof sql, kCreateFormat, OUTBOX_TABLE);
  return sql;
}

// The database holds only this table; SQLite takes the word after VACUUM as
// a schema name, so the table is vacuumed by vacuuming the database.
void vacuum(outbox_store *store) { store_exec(store->db.get(), "VACUUM"); }

// Rebuilds an older table in a fresh database that replaces the old one. A
// table whose second column is hdled had the layout msgid, hdled, user,
// sms_to, sms_txt, d_time.
int migrate(outbox_store *store, const std::string &old_table, bool hdled_second) {
  unlink(store->paths.temp_db.c_str());  // a copy left by an interrupted run
  {
    store_db temp;
    std::string error;
    if (temp.open(store->paths.temp_db.c_str(), &error) < 0) {
      store_sql_error(error.c_str());
      return 0;  // keep the old database as it is
    }
    store_exec(temp.get(), create_statement().c_str());
    std::vector<int> source = hdled_second ? std::vector<int>{0, 2, 3, 4, 5, 1, -1} : std::vector<int>{0, 1, 2, 3, 4, 5, 6};
    if (!old_table.empty()) store_copy_rows(store->db.get(), old_table, temp.get(), OUTBOX_TABLE, kColumns, source, false);
  }
  store->db.close();
  unlink(store->paths.db.c_str());
  rename(store->paths.temp_db.c_str(), store->paths.db.c_str());
  outbox_save_to_flash(store);
  return store_open_file(&store->db, store->paths.db);
}

// Splits a record path from a request into one of the record directories
// and a file name of one component. false for any other path.
bool split_record_path(const outbox_paths &paths, const std::string &path, std::string *dir, std::string *name) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return false;
  std::string d = path.substr(0, slash), n = path.substr(slash + 1);
  if (n.empty() || n == "." || n == "..") return false;
  if (std::find(paths.record_dirs.begin(), paths.record_dirs.end(), d) == paths.record_dirs.end()) return false;
  *dir = d;
  *name = n;
  return true;
}

}  // namespace

void outbox_save_to_flash(outbox_store *store) {
  static const char *const lines[] = {"cd /var; tar -zcvf Outbox.tar.gz Outbox/",
                                      "flash -w -c -f /var/Outbox.tar.gz -d /dev/mtd6",
                                      "cd /var; rm -f Outbox.tar.gz", nullptr};
  store_run_lines(store->run, lines);
}

namespace {
void delete_waiting(const outbox_paths &paths, const store_item &item);
}  // namespace

namespace {

// Record files that gatewayd wrote and handed over but that no store took
// (the request was in the socket of a store that was killed): they are
// stored at start-up. gatewayd names them with six letters or digits in
// the first record directory; a file is taken only when it reads as a whole
// record with recipients and a user.
void take_left_records(outbox_store *store) {
  if (store->paths.record_dirs.empty()) return;
  const std::string &dir = store->paths.record_dirs[0];
  DIR *d = opendir(dir.c_str());
  if (!d) return;
  std::vector<std::string> names;
  while (struct dirent *e = readdir(d)) {
    const char *n = e->d_name;
    bool form = strlen(n) == 6;
    for (int i = 0; form && i < 6; i++) form = isalnum(static_cast<unsigned char>(n[i])) != 0;
    if (form) names.push_back(n);
  }
  closedir(d);
  for (const std::string &n : names) {
    std::string path = dir + "/" + n;
    outbox_record rec;
    struct stat st;
    if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || outbox_read_record(path.c_str(), &rec) != 0 ||
        rec.recipients.empty() || rec.user.empty())
      continue;
    GW_TRACE("record file %s handed over but not stored: stored now", path.c_str());
    outbox_add_file(store, path);
  }
}

}  // namespace

int outbox_open(outbox_store *store) {
  store->run("cd /var;tar zxvf Outbox.tar.gz;rm -f Outbox.tar.gz");
  int opened = store_open_or_replace(&store->db, store->paths.db, "outbox", create_statement());
  if (opened < 0) return -1;
  if (opened == 1) {
    std::string name, sql;
    int columns = 0;
    bool hdled_second = false;
    if (store_first_table(store->db.get(), &name, &sql) == 0) {
      columns = store_column_count(sql);
      hdled_second = store_second_column(sql) == "hdled";
    }
    if (columns <= 6 && migrate(store, name, hdled_second) < 0) return -1;
  }
  outbox_write_count(store);
  if (outbox_import_legacy(store)) outbox_write_count(store);
  // Records spooled by an earlier run: those stored before it ended only
  // lose their file, the others are stored now.
  store->pending.queue.set_spool_path(store->paths.spool);
  store->pending.queue.load(store_user_version(store->db.get()),
                            [store](const store_item &item) { delete_waiting(store->paths, item); });
  outbox_flush(store);
  take_left_records(store);
  return 0;
}

void outbox_write_count(outbox_store *store) {
  std::string count = std::to_string(store_count(store->db.get(), "select count(*) from " OUTBOX_TABLE));
  if (gw_write_file(store->paths.count_file.c_str(), count.data(), count.size()) < 0)
    GW_TRACE("cannot write %s", store->paths.count_file.c_str());
}

// sms_to is declared "long", a numeric column: a recipient text such as
// +12025550123 or 0171234 bound as text would be stored as a number and lose
// its sign or leading zeros. Bound as a blob it keeps every byte.
void outbox_insert(outbox_store *store, int64_t msgid, const std::string &user, const std::string &to,
                   const std::string &text, const std::string &d_time, const std::string &hdled, int64_t encoding) {
  store_stmt(store->db.get(), "insert into " OUTBOX_TABLE
                              " (msgid, user, sms_to, sms_txt, d_time, hdled, enc_type) values (?,?,?,?,?,?,?)")
      .integer(msgid)
      .text(user)
      .blob(to)
      .text(text)
      .text(d_time)
      .text(hdled)
      .integer(encoding)
      .run();
}

// The oldest rows are those whose time stamp is one of the n oldest.
void outbox_size_control(outbox_store *store) {
  static const store_size_rule rule = {
      OUTBOX_SIZE_LIMIT, OUTBOX_SIZE_SECOND, "select count(*) from " OUTBOX_TABLE,
      "delete from " OUTBOX_TABLE " where d_time in (select d_time from " OUTBOX_TABLE " order by d_time asc limit ?)"};
  store_size_control(store->db.get(), store->paths.db.c_str(), rule);
}

namespace {

// A waiting record: its d_time, its path, the device and inode of the file
// that was read ("dev:ino"), and the file's bytes, the first three ended by a
// zero byte.
struct waiting_record {
  std::string d_time, path, identity, bytes;
};

bool parse_waiting(const std::string &payload, waiting_record *out) {
  size_t a = payload.find('\0');
  size_t b = a == std::string::npos ? a : payload.find('\0', a + 1);
  size_t c = b == std::string::npos ? b : payload.find('\0', b + 1);
  if (c == std::string::npos) return false;
  out->d_time = payload.substr(0, a);
  out->path = payload.substr(a + 1, b - a - 1);
  out->identity = payload.substr(b + 1, c - b - 1);
  out->bytes = payload.substr(c + 1);
  return true;
}

std::string identity_of(const struct stat &st) {
  return std::to_string(static_cast<unsigned long long>(st.st_dev)) + ":" +
         std::to_string(static_cast<unsigned long long>(st.st_ino));
}

// Deletes a record file, but only while its name still names the file that
// was read (identity "dev:ino"; empty: whatever it names).
void delete_record(const outbox_paths &paths, const std::string &path, const std::string &identity) {
  std::string dir, name;
  if (!split_record_path(paths, path, &dir, &name)) return;
  gw_unique_fd dir_fd(gw_open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW, 0));
  if (!dir_fd) return;
  struct stat now;
  if (fstatat(dir_fd.get(), name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0) return;
  if (identity.empty() || identity_of(now) == identity) unlinkat(dir_fd.get(), name.c_str(), 0);
}

// The row of a waiting record, from the bytes read when it was handed over.
int insert_waiting(sqlite3 *db, const store_item &item) {
  waiting_record w;
  outbox_record rec;
  if (!parse_waiting(item.payload, &w) || outbox_parse_record(w.bytes, &rec) != 0) return SQLITE_MISMATCH;
  store_stmt st(db, "insert into " OUTBOX_TABLE
                    " (msgid, user, sms_to, sms_txt, d_time, hdled, enc_type) values (?,?,?,?,?,?,?)");
  st.integer(rec.msgid)
      .text(rec.user)
      .blob(rec.recipients)
      .text(store_backquote(rec.text))
      .text(w.d_time)
      .text(outbox_handler_name(rec.handler))
      .integer(rec.encoding);
  st.run();
  return st.rc();
}

void delete_waiting(const outbox_paths &paths, const store_item &item) {
  waiting_record w;
  if (parse_waiting(item.payload, &w)) delete_record(paths, w.path, w.identity);
}

}  // namespace

void outbox_add_file(outbox_store *store, const std::string &path) {
  std::string dir, name;
  if (!split_record_path(store->paths, path, &dir, &name)) {
    GW_TRACE("record path %s refused: not a file of a record directory", path.c_str());
    return;
  }
  gw_unique_fd dir_fd(gw_open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW, 0));
  if (!dir_fd) {
    GW_TRACE("record directory %s: %s", dir.c_str(), strerror(errno));
    return;
  }
  struct stat st;
  gw_unique_fd fd(gw_openat_regular(dir_fd.get(), name.c_str(), O_RDONLY, 0));
  if (!fd || fstat(fd.get(), &st) != 0 || st.st_nlink != 1) {
    // A link, a directory, a FIFO or a file with another name elsewhere is
    // not a record that gatewayd made: it is neither read nor deleted.
    if (!fd && errno == ENOENT)
      GW_TRACE("cannot read the record file %s", path.c_str());
    else
      GW_TRACE("record path %s refused: not a plain file", path.c_str());
    return;
  }
  std::string identity = identity_of(st);
  for (const store_item &item : store->pending.queue.items()) {
    waiting_record w;
    if (parse_waiting(item.payload, &w) && w.path == path && w.identity == identity)
      return;  // handed over again while it waits
  }
  outbox_record rec;
  std::string bytes;
  if (gw_read_fd(fd.get(), bytes) != 0 || outbox_parse_record(bytes, &rec) != 0) {
    GW_TRACE("cannot read the record file %s", path.c_str());
    delete_record(store->paths, path, identity);
    outbox_write_count(store);
    return;
  }
  time_t now = store->now();
  struct tm local;
  localtime_r(&now, &local);
  std::string payload = outbox_d_time(local);
  payload += '\0';
  payload += path;
  payload += '\0';
  payload += identity;
  payload += '\0';
  payload += bytes;
  store->pending.queue.add(payload);
  outbox_flush(store);
}

void outbox_flush(outbox_store *store) {
  if (store->pending.queue.empty()) return;
  store_write_ops ops;
  ops.db = &store->db;
  ops.path = store->paths.db;
  ops.what = "outbox";
  ops.create_sql = create_statement();
  ops.insert = insert_waiting;
  ops.before = [store] { outbox_size_control(store); };
  ops.stored = [store](const store_item &item) { delete_waiting(store->paths, item); };
  if (store_flush(&store->pending, ops) > 0) outbox_write_count(store);
}

int64_t outbox_display(outbox_store *store, const std::string &user, int offset, std::string *listing) {
  bool all = user == OUTBOX_ADMIN;
  int64_t count = all ? store_count(store->db.get(), "select count(*) from " OUTBOX_TABLE)
                      : store_count(store->db.get(), "select count(*) from " OUTBOX_TABLE " where user=?",
                                    [&user](store_stmt &st) { st.text(user); });
  std::string path = store_create_listing(store->paths.listing_dir, "outbox_list_");
  store_exec(store->db.get(), "create index if not exists idx on " OUTBOX_TABLE " (d_time)");
  std::string records;
  {
    store_stmt rows(store->db.get(), all ? "select * from " OUTBOX_TABLE " order by d_time desc limit ? offset ?"
                                         : "select * from " OUTBOX_TABLE
                                           " where user=? order by d_time desc limit ? offset ?");
    if (!all) rows.text(user);
    rows.integer(kListingRows).integer(offset > 0 ? offset : 0);
    while (rows.next()) store_append_record(records, store_listing_row(rows));
  }
  if (!path.empty() && gw_write_file(path.c_str(), records.data(), records.size()) < 0) {
    unlink(path.c_str());
    path.clear();
  }
  *listing = path;
  return count;
}

void outbox_clear(outbox_store *store, const std::string &user) {
  if (user == OUTBOX_ADMIN)
    store_exec(store->db.get(), "delete from " OUTBOX_TABLE);
  else
    store_stmt(store->db.get(), "delete from " OUTBOX_TABLE " where user=?").text(user).run();
  vacuum(store);
  outbox_write_count(store);
}
