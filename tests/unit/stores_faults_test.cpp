// The stores when their database fails them: rows kept while another process
// holds the lock, the spool a later run takes them up from (also after a
// crash between the commit and the spool's truncation), a file that is not a
// database moved aside, and messages handed over again by gatewayd after the
// store was down. Checked on the database rows, the spool's bytes and the
// files left in the store's folder.
#include <gtest/gtest.h>

#include <memory>

#include "inbox_store.h"
#include "outbox_store.h"
#include "store_queue.h"
#include "stores_test_util.h"

namespace {

// Another process's connection that holds the write lock of a database.
class lock_holder {
 public:
  explicit lock_holder(const std::string &path) {
    sqlite3_open(path.c_str(), &db_);
    locked_ = sqlite3_exec(db_, "begin exclusive", nullptr, nullptr, nullptr) == SQLITE_OK;
  }
  ~lock_holder() { release(); }
  bool locked() const { return locked_; }
  void release() {
    if (db_) {
      sqlite3_exec(db_, "rollback", nullptr, nullptr, nullptr);
      sqlite3_close(db_);
    }
    db_ = nullptr;
  }

 private:
  sqlite3 *db_ = nullptr;
  bool locked_ = false;
};

// A waiting row as the spool holds it: its values joined by zero bytes (for
// the inbox the column values; for the outbox d_time, path, "dev:ino" and
// the record's bytes).
std::string inbox_row(const std::vector<std::string> &values) {
  std::string out;
  for (size_t i = 0; i < values.size(); i++) out += (i ? std::string(1, '\0') : std::string()) + values[i];
  return out;
}

std::string spool_bytes(int64_t seq, const std::string &payload) {
  std::string out = be32(static_cast<int32_t>(8 + payload.size())) + be32(static_cast<int32_t>(seq >> 32)) +
                    be32(static_cast<int32_t>(seq & 0xffffffff));
  return out + payload;
}

TEST(StoreSpool, RecordsRoundTripAndATornTailIsLeftOut) {
  std::string bytes = spool_bytes(7, "first") + spool_bytes(0x100000002LL, std::string("a\0b", 3));
  EXPECT_EQ(bytes, store_spool_record({7, "first"}) + store_spool_record({0x100000002LL, std::string("a\0b", 3)}));
  struct {
    std::string bytes;
    size_t items;
  } cases[] = {
      {bytes, 2},
      {bytes + spool_bytes(9, "torn").substr(0, 10), 2},  // the store died in the middle of a record
      {bytes.substr(0, bytes.size() - 1), 1},
      {be32(3) + "abc", 0},  // a length too short for the number
      {"", 0},
  };
  for (const auto &c : cases) {
    std::deque<store_item> got = store_spool_parse(c.bytes);
    ASSERT_EQ(c.items, got.size());
    if (c.items >= 1) {
      EXPECT_EQ(7, got[0].seq);
      EXPECT_EQ("first", got[0].payload);
    }
    if (c.items == 2) {
      EXPECT_EQ(0x100000002LL, got[1].seq);
      EXPECT_EQ(std::string("a\0b", 3), got[1].payload);
    }
  }
}

class InboxFaults : public ::testing::Test {
 protected:
  void SetUp() override { fresh(); }
  // A new run of the store on the same files (the old one gone, as after a
  // kill: nothing of it is written on the way out).
  void fresh() {
    store = std::make_unique<inbox_store>();
    scratch_inbox(store.get(), dir, &lines);
  }
  void add(const std::string &sender, const std::string &text) {
    inbox_report rep;
    ASSERT_EQ(0, inbox_parse_report(report(0, sender, "26/12/21", "11:00:00", text), &rep));
    inbox_add_message(store.get(), rep);
  }
  table_rows rows() { return db_rows(store->paths.db, "select number, sms_txt, status from inbox order by rowid"); }

  scratch_dir dir;
  std::vector<std::string> lines;
  std::unique_ptr<inbox_store> store;
};

TEST_F(InboxFaults, MessagesWaitOutALockAndAKilledStoreAndAreStoredOnce) {
  ASSERT_EQ(0, inbox_open(store.get()));
  add("+1", "before");
  {
    lock_holder lock(store->paths.db);
    ASSERT_TRUE(lock.locked());
    add("+2", "while locked");
    add("+3", "while it's locked");
    std::deque<store_item> spooled = store_spool_parse(read_text(store->paths.spool));
    ASSERT_EQ(2u, spooled.size());
    EXPECT_EQ(2, spooled[0].seq);
    EXPECT_EQ(inbox_row({"1", "+2", "26/12/21", "11:00:00", "while locked", "0", "0"}), spooled[0].payload);
    EXPECT_EQ(3, spooled[1].seq);
  }
  EXPECT_EQ((table_rows{{"+1", "before", "0"}}), rows());
  fresh();
  ASSERT_EQ(0, inbox_open(store.get()));
  EXPECT_EQ((table_rows{{"+1", "before", "0"}, {"+2", "while locked", "0"}, {"+3", "while it`s locked", "0"}}), rows());
  EXPECT_EQ("", read_text(store->paths.spool));
  EXPECT_EQ(3, count_entries(store->paths.count_file)[0]);
  EXPECT_EQ((table_rows{{"3"}}), db_rows(store->paths.db, "PRAGMA user_version"));
}

TEST_F(InboxFaults, ASpoolLeftAfterItsRowsWereCommittedStoresNothingTwice) {
  ASSERT_EQ(0, inbox_open(store.get()));
  add("+1", "one");
  add("+2", "two");
  // A crash after the commit of row 2, before the spool was emptied: the
  // spool still names rows 1 and 2, and a row 3 the database never got.
  write_text(store->paths.spool,
             spool_bytes(1, inbox_row({"1", "+1", "26/12/21", "11:00:00", "one", "0", "0"})) +
                 spool_bytes(2, inbox_row({"1", "+2", "26/12/21", "11:00:00", "two", "0", "0"})) +
                 spool_bytes(3, inbox_row({"1", "+3", "26/12/21", "11:00:00", "three", "0", "0"})));
  fresh();
  ASSERT_EQ(0, inbox_open(store.get()));
  EXPECT_EQ((table_rows{{"+1", "one", "0"}, {"+2", "two", "0"}, {"+3", "three", "0"}}), rows());
  EXPECT_EQ("", read_text(store->paths.spool));
}

TEST_F(InboxFaults, MessagesHandedOverAgainAfterARestartAreStoredOnceButEqualOnesOfOneRunAllStay) {
  ASSERT_EQ(0, inbox_open(store.get()));
  add("+1", "same");
  add("+1", "same");  // two equal messages in one run: both are rows
  add("+2", "other");
  fresh();
  ASSERT_EQ(0, inbox_open(store.get()));
  add("+2", "other");  // gatewayd hands the last ones over again
  add("+1", "same");
  add("+3", "new");
  add("+3", "new");
  EXPECT_EQ((table_rows{{"+1", "same", "0"}, {"+1", "same", "0"}, {"+2", "other", "0"}, {"+3", "new", "0"},
                        {"+3", "new", "0"}}),
            rows());
}

TEST_F(InboxFaults, AFileThatIsNoDatabaseIsMovedAsideAndAFreshOneTakesTheMessages) {
  mkdir(dir.file("Inbox").c_str(), 0755);
  const std::string garbage(3000, 'x');
  write_text(store->paths.db, garbage);
  ASSERT_EQ(0, inbox_open(store.get()));
  add("+1", "after");
  EXPECT_EQ((table_rows{{"+1", "after", "0"}}), rows());
  std::vector<std::string> names = dir_entries(dir.file("Inbox"));
  ASSERT_EQ(2u, names.size());
  EXPECT_EQ("Inbox.db", names[0]);
  ASSERT_EQ(std::string("Inbox.db.corrupt-"), names[1].substr(0, 17));
  EXPECT_EQ(32u, names[1].size());  // YYYYMMDD-HHMMSS
  EXPECT_EQ(garbage, read_text(dir.file("Inbox/" + names[1])));

  // While running: the file is overwritten in place.
  write_text(store->paths.db, garbage);
  add("+2", "later");
  EXPECT_EQ((table_rows{{"+2", "later", "0"}}), rows());
  EXPECT_EQ(3u, dir_entries(dir.file("Inbox")).size());
  EXPECT_EQ(1, count_entries(store->paths.count_file)[0]);
}

class OutboxFaults : public ::testing::Test {
 protected:
  void SetUp() override { fresh(); }
  void fresh() {
    store = std::make_unique<outbox_store>();
    scratch_outbox(store.get(), dir, &lines);
    store->now = [] { return static_cast<time_t>(1766314800); };
  }
  std::string record(int k) {
    std::string path = dir.file("rec" + std::to_string(k));
    std::string to = ",+49" + std::to_string(k), text = "text " + std::to_string(k), user = "admin";
    write_text(path, be32(static_cast<int32_t>(to.size())) + to + be32(0) + be32(0) + be32(k) +
                         be32(static_cast<int32_t>(text.size())) + text + be32(5) + user);
    return path;
  }
  table_rows rows() { return db_rows(store->paths.db, "select msgid, sms_txt from outbox order by rowid"); }

  scratch_dir dir;
  std::vector<std::string> lines;
  std::unique_ptr<outbox_store> store;
};

TEST_F(OutboxFaults, ARecordStaysOnDiskUntilItsRowIsStoredAndIsTakenOnce) {
  ASSERT_EQ(0, outbox_open(store.get()));
  std::string one = record(1), two = record(2);
  {
    lock_holder lock(store->paths.db);
    ASSERT_TRUE(lock.locked());
    outbox_add_file(store.get(), one);
    outbox_add_file(store.get(), one);  // handed over again while it waits
    outbox_add_file(store.get(), two);
    EXPECT_TRUE(rows().empty());
    EXPECT_TRUE(file_exists(one) && file_exists(two));
    EXPECT_EQ(2u, store_spool_parse(read_text(store->paths.spool)).size());
  }
  fresh();
  ASSERT_EQ(0, outbox_open(store.get()));
  EXPECT_EQ((table_rows{{"1", "text 1"}, {"2", "text 2"}}), rows());
  EXPECT_FALSE(file_exists(one) || file_exists(two));
  EXPECT_EQ("2", read_text(store->paths.count_file));
  // gatewayd handing the first over again after the restart: its file is gone.
  outbox_add_file(store.get(), one);
  EXPECT_EQ(2u, rows().size());
}

TEST_F(OutboxFaults, ASpoolLeftAfterTheCommitOnlyLosesTheRecordFile) {
  ASSERT_EQ(0, outbox_open(store.get()));
  std::string one = record(1);
  outbox_add_file(store.get(), one);
  // The crash came after the commit, before the file was deleted and the
  // spool emptied.
  std::string again = record(1);
  ASSERT_EQ(one, again);
  struct stat st;
  ASSERT_EQ(0, stat(one.c_str(), &st));
  std::string identity = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
  write_text(store->paths.spool, spool_bytes(1, inbox_row({"2025/12/21:12:00:00", one, identity, read_text(one)})));
  fresh();
  ASSERT_EQ(0, outbox_open(store.get()));
  EXPECT_EQ((table_rows{{"1", "text 1"}}), rows());
  EXPECT_FALSE(file_exists(one));
  EXPECT_EQ("", read_text(store->paths.spool));
}

}  // namespace
