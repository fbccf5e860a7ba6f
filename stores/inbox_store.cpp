// inbox_store: start-up, storing, size control, counts, "display" and
// "clear" of the inbox database.
#include "inbox_store.h"

#include <fcntl.h>
#include <stdlib.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <vector>

#include "byte_order.h"
#include "inbox_forward.h"
#include "parsing.h"

namespace {

const char kCreateFormat[] =
    "create table %s (modem_index INTEGER, number varchar(60),iDate datetime, iTime datetime, sms_txt "
    "varchar(281), status varchar(4),enc_type INTEGER)";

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
  char sql[256];
  snprintf(sql, sizeof sql, kCreateFormat, INBOX_TABLE);
  return sql;
}

// The table is vacuumed by vacuuming its database: the database holds only
// this table, and SQLite takes the word after VACUUM as a schema name.
void vacuum(inbox_store *store) { store_exec(store->db.get(), "VACUUM"); }

void create_count_file(const inbox_store *store) {
  if (access(store->paths.count_file.c_str(), F_OK) == 0) return;
  unsigned char zeros[INBOX_MODEMS * 4] = {0};
  gw_write_file(store->paths.count_file.c_str(), zeros, sizeof zeros);
}

int open_database(inbox_store *store) {
  std::string error;
  if (store->db.open(store->paths.db.c_str(), &error) < 0) {
    fprintf(stderr, "Can't open database: %s\n", error.c_str());
    return -1;
  }
  return 0;
}

// Rebuilds a table of 6 or fewer columns with all seven in a fresh database
// that then replaces the old one.
int migrate(inbox_store *store) {
  std::string old_table, old_sql;
  bool has_table = store_first_table(store->db.get(), &old_table, &old_sql) == 0;

  unlink(store->paths.temp_db.c_str());  // a copy left by an interrupted run
  {
    store_db temp;
    std::string error;
    if (temp.open(store->paths.temp_db.c_str(), &error) < 0) {
      store_sql_error(error.c_str());
      return 0;  // keep the old database as it is
    }
    store_exec(temp.get(), create_statement().c_str());
    if (has_table)
      store_copy_rows(store->db.get(), old_table, temp.get(), INBOX_TABLE, kColumns, {0, 1, 2, 3, 4, 5, 6}, true);
  }
  store->db.close();
  unlink(store->paths.db.c_str());
  rename(store->paths.temp_db.c_str(), store->paths.db.c_str());
  inbox_save_to_flash(store);
  return open_database(store);
}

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
    if (f.size() < 4) continue;
    insert_row(store, 1, f[0], f[1], f[2], store_backquote(f[3]), "0", 0);
    inbox_refresh_count(store, 1);
  }
  store->run("rm -f /var/Inbox/*.dat");
  inbox_save_to_flash(store);
}

}  // namespace

void inbox_save_to_flash(inbox_store *store) {
  static const char *const lines[] = {"cd /var; tar -zcvf Inbox.tar.gz Inbox/",
                                      "flash -w -c -f /var/Inbox.tar.gz -d /dev/mtd5", "cd /var; rm -f Inbox.tar.gz",
                                      nullptr};
  store_run_lines(store->run, lines);
}

int inbox_open(inbox_store *store) {
  store->run("mkdir /var/Inbox;cd /var;tar zxvf Inbox.tar.gz;rm -f Inbox.tar.gz");
  create_count_file(store);

  bool exists = access(store->paths.db.c_str(), F_OK) == 0;
  if (open_database(store) < 0) return -1;
  if (exists) {
    std::string name, sql;
    int columns = store_first_table(store->db.get(), &name, &sql) == 0 ? store_column_count(sql) : 0;
    if (columns <= 6 && migrate(store) < 0) return -1;
  } else {
    store_exec(store->db.get(), create_statement().c_str());
  }
  import_legacy(store);
  return 0;
}

int inbox_parse_report(const std::string &report, inbox_report *out) {
  std::vector<std::string> f = gw_split_list(report, STORE_FIELD_SEP);
  if (f.size() < 6) return -1;
  inbox_report r;
  // The driver index is the raw byte after "SMSG" (absent for modem index 0).
  r.modem_index = f[0].size() > 4 ? static_cast<unsigned char>(f[0][4]) : 0;
  r.sender = f[1];
  r.date = f[2];
  r.time = f[3];
  r.text = f[4];
  r.encoding = atoi(f[5].c_str());
  *out = r;
  return 0;
}

#define INBOX_DELETE_OLDEST                                                                                     \
  "delete from " INBOX_TABLE " where rowid in (select rowid from " INBOX_TABLE " order by iDate asc, iTime asc " \
  "limit ?)"

void inbox_delete_oldest(inbox_store *store, int64_t n) {
  store_stmt(store->db.get(), INBOX_DELETE_OLDEST).integer(n).run();
}

void inbox_size_control(inbox_store *store) {
  static const store_size_rule rule = {INBOX_SIZE_LIMIT, INBOX_SIZE_SECOND, "select count(*) from " INBOX_TABLE,
                                       INBOX_DELETE_OLDEST};
  store_size_control(store->db.get(), store->paths.db.c_str(), rule);
}

void inbox_add_message(inbox_store *store, const inbox_report &report) {
  inbox_size_control(store);
  int modem = report.modem_index + 1;
  const char *status = "0";
  if (store->forwarding) status = store->armed && inbox_offer_to_forwarder(store, report) ? "1" : "2";
  insert_row(store, modem, report.sender, report.date, report.time, store_backquote(report.text), status,
             report.encoding);
  inbox_refresh_count(store, modem);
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
  return gw_pwrite(fd.get(), be, sizeof be, static_cast<off_t>(modem - 1) * 4) == 4 ? 0 : -1;
}

void inbox_refresh_count(inbox_store *store, int modem) {
  inbox_write_count(store, modem, static_cast<int32_t>(inbox_count_modem(store, modem)));
}

int64_t inbox_display(inbox_store *store, int modem, int first_row, std::string *listing) {
  int64_t count = inbox_count_modem(store, modem);
  std::string path = store_create_listing(store->paths.listing_dir, "inbox_list_");
  store_exec(store->db.get(), "create index if not exists idx on " INBOX_TABLE " (iDate desc,iTime desc)");
  std::string records;
  store_stmt rows(store->db.get(),
                  "select * from " INBOX_TABLE " where modem_index=? order by iDate desc, iTime desc limit ? offset ?");
  rows.integer(modem).integer(kListingRows).integer(first_row > 1 ? first_row - 1 : 0);
  while (rows.next()) store_append_record(records, store_listing_row(rows));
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
  inbox_refresh_count(store, modem);
  vacuum(store);
}
