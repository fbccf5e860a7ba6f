// inbox_store: start-up, storing, size control, counts, "display" and
// "clear" of the inbox database.
#include "inbox_store.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <set>
#include <vector>

#include "byte_order.h"
#include "inbox_forward.h"
#include "parsing.h"
#include "smsg_report.h"
#include "trace.h"

namespace {

// Takes received messages into an SQLite table and serves, trims and counts them. A new message is
// compared with those already held, packed into a payload joined by zero bytes and queued;
// inbox_flush then hands the queue to store_flush, with callbacks that unpack payloads into rows
// and note which modems need a new count. inbox_open has to run first, since it sets the database,
// start_rowid and replayed that the comparison reads. "display" and "clear" work on the table
// directly, past the queue.
const char kCreateFormat[] =
    "create table %s (modem_index INTEGER, number varchar(60),iDate datetime, iTime datetime, sms_txt "
    "varchar(281), status varchar(4),enc_type INTEGER)";

// The placeholders are bound by position in insert_payload and insert_row, and row_payload joins
// its fields in the same order, so a change of columns has to reach all of them.
const char kInsert[] =
    "insert into " INBOX_TABLE " (modem_index, number, iDate, iTime, sms_txt, status, enc_type) values (?,?,?,?,?,?,?)";

// The table as migration rebuilds it, with the values a missing column takes.
const std::vector<store_column> kColumns = {
    {"modem_index", "INTEGER", "0"},    {"number", "varchar(60)", "none"}, {"iDate", "datetime", "01/01/2008"},
    {"iTime", "datetime", "00:00:00"},  {"sms_txt", "varchar(281)", "none"}, {"status", "varchar(4)", "0"},
    {"enc_type", "INTEGER", "0"},
};

const int kListingRows = 10;

std::string create_statement() {
  // The finished statement takes about 150 characters; snprintf would cut off one that outgrew the
  // buffer.
  char sql[256];
  snprintf(sql, sizeof sql, kCreateFormat, INBOX_TABLE);
  return sql;
}

// The table is vacuumed by vacuuming its database: the database holds only
// this table, and SQLite takes the word after VACUUM as a schema name.
void vacuum(inbox_store *store) { store_exec(store->db.get(), "VACUUM"); }

void create_count_file(const inbox_store *store) {
  // An existing file keeps its counts. It has to exist before the first count is written, because
  // inbox_write_count opens it without creating it.
  if (access(store->paths.count_file.c_str(), F_OK) == 0) return;
  unsigned char zeros[INBOX_MODEMS * 4] = {0};
  gw_write_file(store->paths.count_file.c_str(), zeros, sizeof zeros);
}

// A waiting row: the column values joined by zero bytes (no value holds
// one), in table order.
std::string row_payload(int modem, const inbox_report &r, const char *status) {
  // With | for the zero byte, a message of modem 2 with status 1 and encoding 0 becomes
  // "2|sender|date|time|text|1|0".
  std::string p = std::to_string(modem);
  for (const std::string *f : {&r.sender, &r.date, &r.time}) {
    p += '\0';
    p += *f;
  }
  p += '\0';
  // Converted before queueing, so the payload, the stored row and the comparison of repeats all
  // hold the same form of the text.
  p += store_backquote(r.text);
  p += '\0';
  p += status;
  p += '\0';
  p += std::to_string(r.encoding);
  return p;
}

// The payload without its status, for comparing messages.
std::string without_status(const std::string &payload) {
  // Cuts from the end: "2|sender|date|time|text|1|0" becomes "2|sender|date|time|text|0". The
  // status has to go because a message handed over again may meet a different forwarding state. A
  // payload with fewer than two separators comes back unchanged.
  size_t before_enc = payload.rfind('\0');
  if (before_enc == std::string::npos || before_enc == 0) return payload;
  size_t before_status = payload.rfind('\0', before_enc - 1);
  if (before_status == std::string::npos) return payload;
  return payload.substr(0, before_status) + payload.substr(before_enc);
}

bool stored_by_earlier_run(inbox_store *store, sqlite3 *db, int modem, const std::string &sender,
                           const std::string &date, const std::string &time, const std::string &text, int encoding);

// The row of a waiting message; one found stored by an earlier run after
// all is not stored again (SQLITE_DONE without a row).
int insert_payload(inbox_store *store, sqlite3 *db, const store_item &item) {
  std::vector<std::string> f;
  size_t at = 0;
  // Six separators at most are split on; whatever follows the sixth is the encoding. A payload
  // with fewer gives fewer than seven fields and is refused below, before a field is read.
  while (f.size() < 6) {
    size_t z = item.payload.find('\0', at);
    if (z == std::string::npos) break;
    f.push_back(item.payload.substr(at, z - at));
    at = z + 1;
  }
  f.push_back(item.payload.substr(at));
  if (f.size() != 7) return SQLITE_MISMATCH;
  // The status, f[5], takes no part in the comparison. The mark stays set here and is erased in
  // the stored callback of inbox_flush, so an insert that fails is compared again at its next try.
  if (store->check_when_stored.count(item.seq) &&
      stored_by_earlier_run(store, db, atoi(f[0].c_str()), f[1], f[2], f[3], f[4], atoi(f[6].c_str())))
    return SQLITE_DONE;
  store_stmt st(db, kInsert);
  st.integer(atoi(f[0].c_str())).text(f[1]).text(f[2]).text(f[3]).text(f[4]).text(f[5]).integer(atoi(f[6].c_str()));
  st.run();
  return st.rc();
}

// Rebuilds a table of 6 or fewer columns with all seven in a fresh database
// that then replaces the old one.
int migrate(inbox_store *store) {
  std::string old_table, old_sql;
  bool has_table = store_first_table(store->db.get(), &old_table, &old_sql) == 0;

  unlink(store->paths.temp_db.c_str());  // a copy left by an interrupted run
  {
    // The block ends the life of temp before its file is renamed over the old path.
    store_db temp;
    std::string error;
    if (temp.open(store->paths.temp_db.c_str(), &error) < 0) {
      store_sql_error(error.c_str());
      return 0;  // keep the old database as it is
    }
    store_exec(temp.get(), create_statement().c_str());
    // An old file without a table simply yields an empty new one.
    if (has_table)
      store_copy_rows(store->db.get(), old_table, temp.get(), INBOX_TABLE, kColumns, {0, 1, 2, 3, 4, 5, 6}, true);
  }
  // An open connection would go on using the unlinked file; the database is opened again under the
  // same path at the end.
  store->db.close();
  unlink(store->paths.db.c_str());
  rename(store->paths.temp_db.c_str(), store->paths.db.c_str());
  inbox_save_to_flash(store);
  return store_open_file(&store->db, store->paths.db);
}

// Writes one row at once, past the queue, the comparison of repeats and size control. The text is
// stored as given, so the caller converts it with store_backquote first.
void insert_row(inbox_store *store, int modem, const std::string &sender, const std::string &date,
                const std::string &time, const std::string &text, const char *status, int encoding) {
  store_stmt(store->db.get(), kInsert)
      .integer(modem)
      .text(sender)
      .text(date)
      .text(time)
      .text(text)
      .text(status)
      .integer(encoding)
      .run();
}

// Records of the old flat inbox file: number, date, time and text.
void import_legacy(inbox_store *store) {
  std::vector<store_legacy_record> records;
  if (!store_read_legacy(store->paths.legacy, 0, 0, &records)) return;
  for (const store_legacy_record &rec : records) {
    std::vector<std::string> f = gw_split_list(rec.text, STORE_FIELD_SEP);
    // Records with fewer than four fields are skipped; further fields are ignored. The record
    // names no modem, so its message goes to modem 1.
    if (f.size() < 4) continue;
    insert_row(store, 1, f[0], f[1], f[2], store_backquote(f[3]), "0", 0);
    inbox_refresh_count(store, 1);
  }
  // Removed before the archive is made, so that the archive does not bring the old file back to be
  // imported a second time.
  store->run("rm -f /var/Inbox/*.dat");
  inbox_save_to_flash(store);
}

}  // namespace

void inbox_save_to_flash(inbox_store *store) {
  // Each line needs the one before it: pack, write to flash, remove the archive. They name /var
  // outright, so other values in inbox_paths do not redirect them.
  static const char *const lines[] = {"cd /var; tar -zcvf Inbox.tar.gz Inbox/",
                                      "flash -w -c -f /var/Inbox.tar.gz -d /dev/mtd5", "cd /var; rm -f Inbox.tar.gz",
                                      nullptr};
  store_run_lines(store->run, lines);
}

int inbox_open(inbox_store *store) {
  // Unpacked before the database is opened, or a fresh one would be started while the archive
  // still holds the messages.
  store->run("mkdir /var/Inbox;cd /var;tar zxvf Inbox.tar.gz;rm -f Inbox.tar.gz");
  create_count_file(store);

  int opened = store_open_or_replace(&store->db, store->paths.db, "inbox", create_statement());
  if (opened < 0) return -1;
  if (opened == 1) {
    std::string name, sql;
    // A file without a readable table counts as 0 columns and is therefore rebuilt too.
    int columns = store_first_table(store->db.get(), &name, &sql) == 0 ? store_column_count(sql) : 0;
    if (columns <= 6 && migrate(store) < 0) return -1;
  }
  import_legacy(store);
  gw_taken_read(store->paths.taken.c_str(), &store->taken);
  gw_taken_write(store->paths.taken.c_str(), store->taken);  // created now: later writes need no room
  // Read after migration and import, so their rows belong to the earlier run, and before the flush
  // below adds rows of this one. An empty table gives 0, which switches the lookup off.
  store->start_rowid = store_count(store->db.get(), "select coalesce(max(rowid), 0) from " INBOX_TABLE);
  store->pending.queue.set_spool_path(store->paths.spool);
  store->pending.queue.load(store_user_version(store->db.get()), nullptr);
  // Copied before the flush, which may empty the queue: a message handed over again later is still
  // recognised.
  for (const store_item &item : store->pending.queue.items()) store->replayed.insert(without_status(item.payload));
  inbox_flush(store);
  return 0;
}

int inbox_parse_report(const std::string &report, inbox_report *out) {
  smsg_report f;
  if (smsg_read(report.data(), report.size(), &f) < 6) return -1;
  inbox_report r;
  // Still counted from 0; inbox_add_message adds 1 for the table and the count file.
  r.modem_index = f.modem_index;
  r.sender = f.sender;
  r.date = f.date;
  r.time = f.time;
  r.text = f.text;
  r.encoding = smsg_encoding_number(f);
  *out = r;
  return 0;
}

#define INBOX_DELETE_OLDEST                                                                                     \
  "delete from " INBOX_TABLE " where rowid in (select rowid from " INBOX_TABLE " order by iDate asc, iTime asc " \
  "limit ?)"

// SQLite reads a negative limit as no limit, so a negative n would delete every row.
void inbox_delete_oldest(inbox_store *store, int64_t n) {
  store_stmt(store->db.get(), INBOX_DELETE_OLDEST).integer(n).run();
}

void inbox_size_control(inbox_store *store) {
  static const store_size_rule rule = {INBOX_SIZE_LIMIT, INBOX_SIZE_SECOND, "select count(*) from " INBOX_TABLE,
                                       INBOX_DELETE_OLDEST};
  store_size_control(store->db.get(), store->paths.db.c_str(), rule);
}

namespace {

// The same message among the latest rows of an earlier run.
bool stored_by_earlier_run(inbox_store *store, sqlite3 *db, int modem, const std::string &sender,
                           const std::string &date, const std::string &time, const std::string &text, int encoding) {
  if (store->start_rowid == 0) return false;
  store_stmt st(db, "select count(*) from " INBOX_TABLE
                    " where rowid > ? and rowid <= ? and modem_index=? and number=? and iDate=? and "
                    "iTime=? and sms_txt=? and enc_type=?");
  // With start_rowid 5000 this covers rowids 4001 to 5000; with 300 the lower bound is -700 and
  // all earlier rows are covered. The upper bound leaves out what this run stored, so equal
  // messages of one run are kept.
  st.integer(store->start_rowid - INBOX_RECENT_ROWS).integer(store->start_rowid).integer(modem);
  st.text(sender).text(date).text(time).text(text).integer(encoding);
  bool found = st.next() && st.column_int(0) > 0;
  st.run();
  return found;
}

// The same message taken up from the spool, waiting, or (while the database
// answers) among the latest rows of an earlier run. A message that comes
// while the database holds rows back is looked for when it is stored.
bool already_taken(inbox_store *store, int modem, const inbox_report &r, bool *check_later) {
  std::string key = without_status(row_payload(modem, r, "0"));
  if (store->replayed.count(key)) return true;
  for (const store_item &item : store->pending.queue.items())
    if (without_status(item.payload) == key) return true;
  *check_later = store->pending.fault != 0;
  // The false result lets the message be queued; the caller marks it, and insert_payload makes the
  // comparison.
  if (*check_later) return false;
  return stored_by_earlier_run(store, store->db.get(), modem, r.sender, r.date, r.time, store_backquote(r.text),
                               r.encoding);
}

}  // namespace

void inbox_add_message(inbox_store *store, const inbox_report &report) {
  int modem = report.modem_index + 1;
  bool check_later = false;
  // A repeat returns before the forwarding step, so it is not offered to the forwarder again
  // either.
  if (already_taken(store, modem, report, &check_later)) {
    GW_TRACE("message from %s of %s %s handed over again: stored once", report.sender.c_str(), report.date.c_str(),
             report.time.c_str());
    return;
  }
  const char *status = "0";
  // "0" means forwarding was off, "1" that the forwarder took the message, "2" that forwarding was
  // on but it was not armed or the offer failed. Settled before queueing because the status is
  // part of the payload.
  if (store->forwarding) status = store->armed && inbox_offer_to_forwarder(store, report) ? "1" : "2";
  int64_t seq = store->pending.queue.add(row_payload(modem, report, status));
  // Marked before the flush, which may insert the row at once.
  if (check_later) store->check_when_stored.insert(seq);
  inbox_flush(store);
}

bool inbox_intake_repeat(inbox_store *store, pid_t sender) {
  uint32_t pid = static_cast<uint32_t>(sender);
  // A datagram that names no sender is the current one's.
  if (pid != 0 && pid != store->taken.pid) {
    // Worked out from the old pid and count, so it has to come before both are overwritten. If it
    // gives 3, this request and the next two are passed over and the fourth acts.
    store->repeats = gw_resume_repeats(store->paths.sender_resume.c_str(), store->taken, pid);
    if (store->repeats)
      GW_TRACE("gatewayd %u goes on from %u: its first %llu requests were taken already", pid, store->taken.pid,
               static_cast<unsigned long long>(store->repeats));
    store->taken.pid = pid;
    store->taken.count = 0;
  }
  if (store->repeats == 0) return false;
  // Each call uses up one repeat, so it is called once per request.
  store->repeats--;
  return true;
}

void inbox_intake_taken(inbox_store *store) {
  // Requests passed over as repeats are counted too. The record holds the total, so a later
  // successful write makes up for a failed one.
  store->taken.count++;
  if (gw_taken_write(store->paths.taken.c_str(), store->taken) < 0)
    GW_TRACE("cannot write %s: %s", store->paths.taken.c_str(), strerror(errno));
}

void inbox_flush(inbox_store *store) {
  if (store->pending.queue.empty()) return;
  // A set, so a modem with several messages in one flush is counted once.
  std::set<int> modems;
  store_write_ops ops;
  ops.db = &store->db;
  ops.path = store->paths.db;
  ops.what = "inbox";
  ops.create_sql = create_statement();
  ops.insert = [store](sqlite3 *db, const store_item &item) { return insert_payload(store, db, item); };
  ops.before = [store] { inbox_size_control(store); };
  ops.stored = [store, &modems](const store_item &item) {
    // The payload starts with the modem number, and atoi stops at the zero byte after it.
    modems.insert(atoi(item.payload.c_str()));
    store->check_when_stored.erase(item.seq);
  };
  store_flush(&store->pending, ops);
  for (int m : modems) inbox_refresh_count(store, m);
}

int64_t inbox_count_modem(inbox_store *store, int modem) {
  return store_count(store->db.get(), "select count(*) from " INBOX_TABLE " where modem_index=?",
                     [modem](store_stmt &st) { st.integer(modem); });
}

int inbox_write_count(const inbox_store *store, int modem, int32_t count) {
  if (modem < 1 || modem > INBOX_MODEMS) return -1;  // the file holds eight entries
  gw_unique_fd fd(gw_open(store->paths.count_file.c_str(), O_WRONLY, 0));
  if (!fd) return -1;
  unsigned char be[4];
  be_put_i32(be, count);
  // Modem 3 has its four big-endian bytes at offset 8; the other entries stay untouched.
  return gw_pwrite(fd.get(), be, sizeof be, static_cast<off_t>(modem - 1) * 4) == 4 ? 0 : -1;
}

// Counts afresh instead of adding one, so deleted rows and repeats that were not stored cannot
// make the entry drift.
void inbox_refresh_count(inbox_store *store, int modem) {
  inbox_write_count(store, modem, static_cast<int32_t>(inbox_count_modem(store, modem)));
}

int64_t inbox_display(inbox_store *store, int modem, int first_row, std::string *listing) {
  store_exec(store->db.get(), "create index if not exists idx on " INBOX_TABLE " (iDate desc,iTime desc)");
  // One modem's rows in page order: the count and any page, the last of a
  // 20,000-message inbox included, read the index alone, not the table.
  store_exec(store->db.get(),
             "create index if not exists idx_modem on " INBOX_TABLE " (modem_index, iDate desc, iTime desc)");
  int64_t count = inbox_count_modem(store, modem);
  std::string path = store_create_listing(store->paths.listing_dir, "inbox_list_");
  std::string records;
  store_stmt rows(store->db.get(),
                  "select * from " INBOX_TABLE " where modem_index=? order by iDate desc, iTime desc limit ? offset ?");
  // first_row 11 gives offset 10, so rows 11 to 20; 1, 0 and negative values start at the newest
  // row.
  rows.integer(modem).integer(kListingRows).integer(first_row > 1 ? first_row - 1 : 0);
  while (rows.next()) store_append_record(records, store_listing_row(rows));
  // A listing that could not be written whole is removed and reported by an empty path; the count
  // is returned all the same.
  if (!path.empty() && gw_write_file(path.c_str(), records.data(), records.size()) < 0) {
    unlink(path.c_str());
    path.clear();
  }
  *listing = path;
  return count;
}

void inbox_clear(inbox_store *store, int modem) {
  store_stmt(store->db.get(), "delete from " INBOX_TABLE " where modem_index=?").integer(modem).run();
  inbox_write_count(store, modem, 0);
  // Corrects the zero just written should the delete have left rows behind.
  inbox_refresh_count(store, modem);
  vacuum(store);
}
