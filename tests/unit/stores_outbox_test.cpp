// Outbox store: start-up, migration of older tables, legacy files, "add" of
// outbox record files with d_time and handler names, size control by the
// oldest time stamps, "display" for the administrator and for one user, and
// "clear", checked on rows, the count file, listing bytes and datagrams.
#include <gtest/gtest.h>
#include <stdlib.h>

#include "outbox_record.h"
#include "outbox_server.h"
#include "outbox_store.h"
#include "stores_test_util.h"

namespace {

// FreshStartCreatesTheTableAndTheCountFile compares this text with the schema SQLite stored, so
// column order, types and even the blank before the closing bracket must match what outbox_open
// runs.
const char kCreate[] =
    "create table outbox (msgid INTEGER,user varchar(51),sms_to long,sms_txt varchar(1400),d_time datetime,hdled "
    "varchar(18),enc_type INTEGER )";
// Each start is expected to put this line first in the captured lines. Tests of a start that
// changes nothing expect it to be the only one.
const char kUnpack[] = "cd /var;tar zxvf Outbox.tar.gz;rm -f Outbox.tar.gz";

// 2011-01-09 10:26:26 UTC, a Sunday of ISO week 1 of 2011.
const time_t kNow = 1294568786;

// Builds one record as "add" reads it. Each of the three strings follows its own be32 byte count,
// and the three numbers stand between the recipients and the text. For ",+1" the count is 3, since
// the leading comma is part of the bytes though not of the stored row.
std::string record_file(const std::string &recipients, int32_t handler, int32_t enc, int32_t msgid,
                        const std::string &text, const std::string &user) {
  return be32(recipients.size()) + recipients + be32(handler) + be32(enc) + be32(msgid) + be32(text.size()) + text +
         be32(user.size()) + user;
}

class OutboxTest : public ::testing::Test {
 protected:
  // Leaves the store closed, because the migration and legacy tests must put their old tables and
  // files in place before outbox_open looks for them.
  void SetUp() override {
    // The expected d_time strings are in UTC, so the zone has to be fixed before a time is
    // converted. tzset makes the C library take up the new value.
    setenv("TZ", "UTC", 1);
    tzset();
    scratch_outbox(&store, dir, &lines);
    // The lambda reads the fixture's field at each call, so a test can move the clock after the
    // store has been opened.
    store.now = [this] { return now; };
  }
  // A failed ASSERT here leaves only this helper. The test body goes on and reports its own
  // failures after it.
  void open_store() { ASSERT_EQ(0, outbox_open(&store)); }
  // Writes the bytes under a fresh name and hands the file straight to the store, without a
  // socket. The path is returned so that a test can check whether the file was deleted.
  std::string add(const std::string &bytes) {
    std::string path = dir.file("rec" + std::to_string(serial++));
    write_text(path, bytes);
    outbox_add_file(&store, path);
    return path;
  }
  // Goes through the database path and not through the store's own handle, so it shows what has
  // reached the file. Ordering by rowid gives the order of insertion.
  table_rows rows(const std::string &sql = "select * from outbox order by rowid") {
    return db_rows(store.paths.db, sql);
  }

  // Members are destroyed in reverse order, so the store goes before the line list whose address
  // scratch_outbox received and before the directory that holds its files.
  scratch_dir dir;
  std::vector<std::string> lines;
  outbox_store store;
  time_t now = kNow;
  int serial = 0;
};

TEST_F(OutboxTest, FreshStartCreatesTheTableAndTheCountFile) {
  open_store();
  EXPECT_EQ(std::vector<std::string>{kUnpack}, lines);
  // SQLite keeps the text of a create statement but writes its first two words in capitals.
  // substr(12) drops the 12 characters of "create table" and the capital form takes their place.
  EXPECT_EQ((table_rows{{"outbox", "CREATE TABLE" + std::string(kCreate).substr(12)}}),
            db_rows(store.paths.db, "select name, sql from sqlite_master"));
  EXPECT_EQ("0", read_text(store.paths.count_file));
}

TEST_F(OutboxTest, AddStoresTheRecordWithHandlerNamesAndDeletesTheFile) {
  open_store();
  // Handler 0 is the unit itself, 1 to 4 become a numbered slave and 5 stands for several. Handler
  // 2 is not in this table, but the legacy import test covers it.
  struct {
    int32_t handler;
    const char *hdled;
  } cases[] = {{0, "Local"}, {1, "Slave1"}, {3, "Slave3"}, {4, "Slave4"}, {5, "Multiple Slaves"}};
  table_rows expected;
  int k = 0;
  for (auto &c : cases) {
    std::string path = add(record_file(",+4915,friends", c.handler, k % 3, 100 + k, "It's sent", "alice"));
    EXPECT_FALSE(file_exists(path));
    // The columns come in table order, not in the order of the record file. The leading comma of
    // the recipients is gone, and the apostrophe has become a backquote.
    expected.push_back({std::to_string(100 + k), "alice", "+4915,friends", "It`s sent", "2011/01/09:10:26:26",
                        c.hdled, std::to_string(k % 3)});
    k++;
  }
  EXPECT_EQ(expected, rows());
  EXPECT_EQ("5", read_text(store.paths.count_file));
}

// sms_to is a numeric column: a lone number must still come back as written.
TEST_F(OutboxTest, RecipientNumbersKeepTheirSignAndLeadingZeros) {
  open_store();
  // SQLite turns text that looks like a number into a number when the column has numeric affinity.
  // Stored that way, the first two would come back as 12025550123 and 171234.
  for (const char *to : {",+12025550123", ",0171234", ",42"}) add(record_file(to, 0, 0, 1, "t", "admin"));
  EXPECT_EQ((table_rows{{"+12025550123"}, {"0171234"}, {"42"}}), rows("select sms_to from outbox order by rowid"));
  std::string listing;
  outbox_display(&store, "admin", 0, &listing);
  for (const std::string &rec : length_records(read_text(listing)))
    EXPECT_TRUE(rec.find("^|^+12025550123^|^") != std::string::npos || rec.find("^|^0171234^|^") != std::string::npos ||
                rec.find("^|^42^|^") != std::string::npos)
        << rec;
}

TEST_F(OutboxTest, DTimeCarriesTheIsoWeekNumberingYear) {
  // Only the year follows the ISO week; month and day stay those of the calendar. So 1 January
  // 2021, in week 53 of 2020, is written 2020/01/01, and 30 December 2024 becomes 2025/12/30.
  struct {
    time_t t;
    const char *d_time;
  } cases[] = {
      {1294568786, "2011/01/09:10:26:26"},  // Sunday 9 January 2011: week 1 of 2011
      {1609459205, "2020/01/01:00:00:05"},  // Friday 1 January 2021: still week 53 of 2020
      {1293840000, "2010/01/01:00:00:00"},  // Saturday 1 January 2011: week 52 of 2010
      {1735516800, "2025/12/30:00:00:00"},  // Monday 30 December 2024: week 1 of 2025
      {1735603199, "2025/12/30:23:59:59"},
      {1704067200, "2024/01/01:00:00:00"},  // Monday 1 January 2024: week 1 of 2024
  };
  for (auto &c : cases) {
    struct tm tm;
    gmtime_r(&c.t, &tm);
    EXPECT_EQ(c.d_time, outbox_d_time(tm));
  }
  open_store();
  // Set after the store was opened, to show that the row gets the time of the "add" and not that
  // of the start.
  now = 1609459205;
  add(record_file(",+1", 0, 0, 0, "new year", "admin"));
  EXPECT_EQ((table_rows{{"2020/01/01:00:00:05"}}), rows("select d_time from outbox"));
}

TEST_F(OutboxTest, UnreadableRecordsStoreNothingButAreDeleted) {
  open_store();
  std::string good = record_file(",+1", 0, 0, 7, "text", "admin");
  // The first file ends two bytes early, so its last count says 5 and only 3 bytes follow. The
  // second holds nothing but a count with all bits set, which no file can satisfy, and the third
  // has no count at all.
  for (const std::string &bad : {good.substr(0, good.size() - 2), std::string("\xff\xff\xff\xff", 4), std::string()}) {
    std::string path = add(bad);
    EXPECT_FALSE(file_exists(path));
  }
  // A path that names no file must simply have no effect: no row is stored and the count file
  // stays at 0.
  outbox_add_file(&store, dir.file("never-written"));
  EXPECT_EQ(table_rows{}, rows());
  EXPECT_EQ("0", read_text(store.paths.count_file));
}

TEST_F(OutboxTest, RecordPathsOutsideTheRecordDirectoryAreRefused) {
  open_store();
  scratch_dir other;
  std::string outside = other.file("rec");
  write_text(outside, record_file(",+1", 0, 0, 7, "text", "admin"));
  // The second path begins with the record directory but climbs out of it to the same outside
  // file, so comparing only the start of the path would let it through. substr(5) assumes that
  // scratch directories lie directly below a parent of five characters such as "/tmp/".
  for (const std::string &path : {outside, dir.path() + "/../" + other.path().substr(5) + "/rec"}) {
    outbox_add_file(&store, path);
    EXPECT_TRUE(file_exists(outside)) << path;
  }
  EXPECT_EQ(table_rows{}, rows());
}

// "add" names a file from a datagram: a link to another file (a file in /etc
// became an outbox row), a second name of such a file, a FIFO or a directory
// must be neither read nor deleted, and the link's target must stay as it was.
TEST_F(OutboxTest, AddNeitherFollowsLinksNorTakesOtherFiles) {
  open_store();
  scratch_dir other;
  std::string victim = other.file("secret");
  // A well-formed record, so that a missing row can only come from the refusal of the path and not
  // from a failure to parse.
  std::string victim_bytes = record_file(",+1", 0, 0, 7, "from elsewhere", "admin");
  write_text(victim, victim_bytes);
  mkdir(dir.file("sub").c_str(), 0755);
  // A regular file one level down: only files directly in the record directory are taken.
  write_text(dir.file("sub/rec"), victim_bytes);
  ASSERT_EQ(0, symlink(victim.c_str(), dir.file("link").c_str()));
  ASSERT_EQ(0, symlink(other.file("gone").c_str(), dir.file("dangling").c_str()));
  // A hard link looks like a plain file and only its link count of 2 tells it apart. The call
  // needs both scratch directories on one file system.
  ASSERT_EQ(0, link(victim.c_str(), dir.file("hard").c_str()));
  // Opening a FIFO for reading normally blocks until a writer comes, so a store that simply opened
  // the path would hang this test.
  ASSERT_EQ(0, mkfifo(dir.file("fifo").c_str(), 0644));
  mkdir(dir.file("adir").c_str(), 0755);
  std::string linked_dir = other.file("dirlink");
  ASSERT_EQ(0, symlink(dir.path().c_str(), linked_dir.c_str()));
  write_text(dir.file("real"), victim_bytes);

  // The last four cases lead to the real file or to the directory itself, but are not spelled as
  // directory, one slash and a name. They are refused for their form alone.
  struct {
    std::string path;
    std::string stays;  // the name that must still be there afterwards
  } cases[] = {
      {dir.file("link"), dir.file("link")},
      {dir.file("dangling"), dir.file("dangling")},
      {dir.file("hard"), dir.file("hard")},
      {dir.file("fifo"), dir.file("fifo")},
      {dir.file("adir"), dir.file("adir")},
      {dir.file("sub/rec"), dir.file("sub/rec")},
      {dir.file("./real"), dir.file("real")},
      {dir.path() + "//real", dir.file("real")},
      {"real", dir.file("real")},
      {dir.path() + "/", dir.path()},
  };
  for (auto &c : cases) {
    outbox_add_file(&store, c.path);
    struct stat st;
    // lstat looks at the link itself. stat would follow it and fail for the dangling one even
    // though the link is still there.
    EXPECT_EQ(0, lstat(c.stays.c_str(), &st)) << c.path;
  }
  EXPECT_EQ(victim_bytes, read_text(victim));
  // Opening the dangling link with a flag that creates files would have made its target appear
  // here.
  EXPECT_FALSE(file_exists(other.file("gone")));
  EXPECT_EQ(table_rows{}, rows());

  // The record directory reached through a link is not a record directory.
  store.paths.record_dirs = {linked_dir};
  // The path now has the right form for the configured directory, and the file is the same plain
  // one as before. Only the fact that the directory is itself a link can cause the refusal.
  outbox_add_file(&store, linked_dir + "/real");
  EXPECT_TRUE(file_exists(dir.file("real")));
  EXPECT_EQ(table_rows{}, rows());

  // A plain record of the directory is still taken.
  store.paths.record_dirs = {dir.path()};
  // The very file refused above under other spellings is accepted here, which shows that its
  // contents were not the reason.
  outbox_add_file(&store, dir.file("real"));
  EXPECT_FALSE(file_exists(dir.file("real")));
  EXPECT_EQ((table_rows{{"from elsewhere"}}), rows("select sms_txt from outbox"));
}

// Rows of users u0 and u1 alternating, one second apart, oldest first.
void fill(outbox_store *store, int count, size_t text_size, time_t start) {
  // One transaction spares a separate commit for each of up to 1000 rows. A transaction belongs to
  // its connection, so begin, inserts and commit must use the same handle.
  store_exec(store->db.get(), "begin");
  for (int k = 0; k < count; k++) {
    struct tm tm;
    time_t t = start + k;
    gmtime_r(&t, &tm);
    outbox_insert(store, k, "u" + std::to_string(k % 2), "+" + std::to_string(k), std::string(text_size, 'x'),
                  outbox_d_time(tm), "Local", 0);
  }
  store_exec(store->db.get(), "commit");
}

TEST_F(OutboxTest, DisplayForAdminListsEveryUserFromTheOffsetNewestFirst) {
  open_store();
  fill(&store, 25, 3, kNow);
  std::string listing;
  // The return value is the number of rows that match the user, not the number listed. 25 rows
  // match, while the listing holds the ten that follow the offset.
  EXPECT_EQ(25, outbox_display(&store, "admin", 10, &listing));
  std::vector<std::string> expected;
  for (int k = 14; k >= 5; k--) {  // rows 11..20 newest first are k = 14..5
    char rec[160];
    // The newest row has k = 24 and second 50, so the 25 rows stay within one minute and the fixed
    // "10:26" holds for each record.
    snprintf(rec, sizeof rec, "%d^|^u%d^|^+%d^|^xxx^|^2011/01/09:10:26:%02d^|^Local^|^0", k, k % 2, k, 26 + k);
    expected.push_back(rec);
  }
  EXPECT_EQ(expected, length_records(read_text(listing)));

  // One user: only that user's 12 rows count; offset 10 leaves its 2 oldest.
  EXPECT_EQ(12, outbox_display(&store, "u1", 10, &listing));
  EXPECT_EQ((std::vector<std::string>{"3^|^u1^|^+3^|^xxx^|^2011/01/09:10:26:29^|^Local^|^0",
                                      "1^|^u1^|^+1^|^xxx^|^2011/01/09:10:26:27^|^Local^|^0"}),
            length_records(read_text(listing)));
  // A user without rows still gets a listing file, but an empty one, so records of the query
  // before cannot show up again.
  EXPECT_EQ(0, outbox_display(&store, "nobody", 0, &listing));
  EXPECT_EQ("", read_text(listing));
}

TEST_F(OutboxTest, AFullOutboxLosesTheRowsOfItsOldestTimeStamps) {
  open_store();
  fill(&store, 1000, 800, kNow - 5000);
  // The 700th and 701st oldest share a time stamp: both go.
  ASSERT_EQ(0, store_exec(store.db.get(), "update outbox set d_time=(select d_time from outbox where msgid=699) "
                                          "where msgid=700"));
  // The fill has to bring the file to this size, or the "add" below would have no reason to trim.
  ASSERT_GE(file_size(store.paths.db.c_str()), 819200);
  add(record_file(",+new", 0, 0, 5000, "newest", "admin"));
  // 70 percent of 1000 rows is 700, and the 700th oldest row sets the limit. Row 700 carries the
  // same stamp, so msgid 0 to 700 go, which is 701 rows. The 299 left and the new one make 300.
  EXPECT_EQ((table_rows{{"300"}}), rows("select count(*) from outbox"));
  EXPECT_EQ((table_rows{{"701"}}), rows("select msgid from outbox order by d_time limit 1"));
  // Deleting rows leaves free pages inside an SQLite file, so the smaller size shows that the
  // space was also given back.
  EXPECT_LT(file_size(store.paths.db.c_str()), 409600);
  EXPECT_EQ("300", read_text(store.paths.count_file));
}

TEST_F(OutboxTest, AStillLargeOutboxLosesAnotherTwentyPercent) {
  open_store();
  // The 700 oldest rows are tiny, so removing them frees little, and 300 rows of 2500 bytes keep
  // the file large. The two fills reuse msgid 0 to 299, so msgid does not identify a row.
  fill(&store, 700, 10, kNow - 5000);
  fill(&store, 300, 2500, kNow - 1000);
  add(record_file(",+new", 0, 0, 5000, "newest", "admin"));
  // The second cut takes 20 percent of the rows still there: 60 of 300 go, 240 stay and the new
  // one makes 241. About 600000 bytes of text remain, yet no third cut follows.
  EXPECT_EQ((table_rows{{"241"}}), rows("select count(*) from outbox"));
}

TEST_F(OutboxTest, OlderTablesAreMigrated) {
  // Values are carried over by column name, so "Slave2" moves from second to sixth place. Columns
  // the old table lacks get defaults: "Local" and 0, and in the last case also "admin", "none" and
  // a fixed date. The recipients contain a comma because the old numeric column would turn a lone
  // '+1' into 1.
  struct {
    const char *schema;
    const char *row;
    std::vector<std::string> expected;
  } cases[] = {
      {"create table outbox (msgid INTEGER,hdled varchar(18),user varchar(51),sms_to long,sms_txt varchar(1400),"
       "d_time datetime)",
       "(12,'Slave2','bob','+1,+9','hi','2009/05/06:07:08:09')",
       {"12", "bob", "+1,+9", "hi", "2009/05/06:07:08:09", "Slave2", "0"}},
      {"create table outbox (msgid INTEGER,user varchar(51),sms_to long,sms_txt varchar(1400),d_time datetime,"
       "hdled varchar(18))",
       "(13,'carol','+2,+9','yo','2009/05/06:07:08:10','Local')",
       {"13", "carol", "+2,+9", "yo", "2009/05/06:07:08:10", "Local", "0"}},
      {"create table outbox (msgid INTEGER,user varchar(51),sms_to long,sms_txt varchar(1400),d_time datetime)",
       "(14,'dave','+3,+9','hey','2009/05/06:07:08:11')",
       {"14", "dave", "+3,+9", "hey", "2009/05/06:07:08:11", "Local", "0"}},
      {"create table outbox (msgid INTEGER)", "(15)",
       {"15", "admin", "none", "none", "01/01/2008:00:00:00", "Local", "0"}},
  };
  for (auto &c : cases) {
    // A database can be migrated only once, so each case gets its own directory and store instead
    // of those of the fixture.
    scratch_dir d;
    outbox_store s;
    std::vector<std::string> l;
    scratch_outbox(&s, d, &l);
    ASSERT_TRUE(db_exec(s.paths.db, std::string(c.schema) + ";insert into outbox values " + c.row));
    ASSERT_EQ(0, outbox_open(&s));
    EXPECT_EQ(table_rows{c.expected}, db_rows(s.paths.db, "select * from outbox")) << c.schema;
    std::vector<std::string> expected_lines = {kUnpack};
    // A changed table has to be saved, so the flash lines follow the unpack line. The next test
    // checks that they stay away when nothing was changed.
    expected_lines.insert(expected_lines.end(), kOutboxFlashLines.begin(), kOutboxFlashLines.end());
    EXPECT_EQ(expected_lines, l);
    EXPECT_EQ("1", read_text(s.paths.count_file));
  }
}

TEST_F(OutboxTest, SevenColumnTableIsLeftAsItIs) {
  // The values are no real dates, names or handlers, so a start that rebuilt or reformatted the
  // row would be likely to show.
  ASSERT_TRUE(db_exec(store.paths.db, std::string(kCreate) + ";insert into outbox values (1,'a','b','c','d','e',2)"));
  open_store();
  EXPECT_EQ(std::vector<std::string>{kUnpack}, lines);
  EXPECT_EQ((table_rows{{"1", "a", "b", "c", "d", "e", "2"}}), rows());
  EXPECT_EQ("1", read_text(store.paths.count_file));
}

TEST_F(OutboxTest, LegacyFilesAreImportedRemovedAndSaved) {
  // The leading count covers the text alone and not the numbers between them. How many numbers
  // there are depends on the kind of legacy file.
  auto rec = [](const std::string &text, std::vector<int32_t> head) {
    std::string out = be32(text.size());
    for (int32_t h : head) out += be32(h);
    return out + text;
  };
  // The number in front of the first record gives no row, and neither does the zero count at the
  // end. The record's own numbers are msgid 11 and handler 2.
  write_text(dir.file("Outbox/admin_outbox.dat"),
             be32(99) + rec("+1,^|^09/01/02^|^03:04:05^|^admin's^|^", {11, 2}) + be32(0));
  // The first field of each line names a user whose outbox file is looked for. The second name
  // contains a path and must not lead to a row.
  write_text(dir.file("config/user-sms"), "eve^|^secret^|^Sender^|^\n../evil^|^x^|^y^|^\n");
  // Here the leading number is 0, so a zero in that place must not be taken for the end of the
  // list.
  write_text(dir.file("Outbox/eve_outbox.dat"), be32(0) + rec("+2,^|^09/01/03^|^04:05:06^|^eve^|^", {12, 5}));
  // This kind has a msgid but no handler, so the row is given "Local".
  write_text(dir.file("Outbox/smsoutbox_new.dat"), rec("+3,^|^09/01/04^|^05:06:07^|^new^|^", {13}));
  // Without numbers the msgid becomes 0 and the handler "Local". The second record has too few
  // fields and is dropped, while the one before it is kept.
  write_text(dir.file("Outbox/smsoutbox.dat"),
             rec("+4,^|^09/01/05^|^06:07:08^|^old^|^", {}) + rec("short^|^", {}));
  open_store();
  // Date and time are joined by a colon and the year keeps its two digits. The rows appear in the
  // order admin, listed user, new file, old file.
  EXPECT_EQ((table_rows{{"11", "admin", "+1", "admin`s", "09/01/02:03:04:05", "Slave2", "0"},
                        {"12", "eve", "+2", "eve", "09/01/03:04:05:06", "Multiple Slaves", "0"},
                        {"13", "admin", "+3", "new", "09/01/04:05:06:07", "Local", "0"},
                        {"0", "admin", "+4", "old", "09/01/05:06:07:08", "Local", "0"}}),
            rows());
  // However many files were imported, they are removed by one line and the result is saved once.
  // The removal stands before the saving, so the saved state no longer has them.
  std::vector<std::string> expected_lines = {kUnpack, "rm -f /var/Outbox/*.dat"};
  expected_lines.insert(expected_lines.end(), kOutboxFlashLines.begin(), kOutboxFlashLines.end());
  EXPECT_EQ(expected_lines, lines);
  EXPECT_EQ("4", read_text(store.paths.count_file));
}

TEST_F(OutboxTest, ClearDeletesOneUserOrEverything) {
  open_store();
  fill(&store, 6, 3, kNow);
  outbox_clear(&store, "u0");
  EXPECT_EQ((table_rows{{"u1"}, {"u1"}, {"u1"}}), rows("select user from outbox"));
  EXPECT_EQ("3", read_text(store.paths.count_file));
  // Only rows of u1 are left and none belongs to "admin", so an empty table shows that this name
  // stands for every user.
  outbox_clear(&store, "admin");
  EXPECT_EQ(table_rows{}, rows());
  EXPECT_EQ("0", read_text(store.paths.count_file));
}

TEST_F(OutboxTest, SocketsCarryAddDisplayAndClear) {
  open_store();
  ASSERT_EQ(0, outbox_bind(&store));
  // Peers are bound before anything is sent, since a datagram to a socket path that nobody has
  // bound is lost.
  peer_socket gatewayd(dir.file("SQL_SMSTEMP"));
  peer_socket pages(store.paths.sock_html_reply);
  peer_socket confd(dir.file("SQL_CMTEMP"));

  std::string path = dir.file("varXyZ12");
  write_text(path, record_file(",+12025550123", 0, 0, 0, "Hello", "admin"));
  // The datagram waits in the socket's queue until outbox_serve_once picks it up, so a single
  // thread is enough. The closing zero byte is sent as part of the command.
  ASSERT_TRUE(gatewayd.send_to(store.paths.sock_sms, "add " + path + '\0'));
  ASSERT_EQ(0, outbox_serve_once(&store, 1000));
  EXPECT_FALSE(file_exists(path));

  ASSERT_TRUE(pages.send_to(store.paths.sock_html, std::string("display admin 0") + '\0'));
  ASSERT_EQ(0, outbox_serve_once(&store, 1000));
  std::string reply = pages.recv();
  ASSERT_EQ('\0', reply.back());
  char listing[256] = "";
  int count = -1;
  // The reply is the row count and the path of the listing; the records themselves travel in the
  // file. A width of 255 leaves room for the terminator in the buffer.
  ASSERT_EQ(2, sscanf(reply.c_str(), "%d %255s", &count, listing));
  EXPECT_EQ(1, count);
  EXPECT_EQ(std::vector<std::string>{"0^|^admin^|^+12025550123^|^Hello^|^2011/01/09:10:26:26^|^Local^|^0"},
            length_records(read_text(listing)));

  ASSERT_TRUE(confd.send_to(store.paths.sock_html, std::string("clear admin") + '\0'));
  ASSERT_EQ(0, outbox_serve_once(&store, 1000));
  EXPECT_EQ(table_rows{}, rows());
  // Unlike "display", "clear" sends its caller nothing, so the short wait has to run out.
  EXPECT_EQ("<none>", confd.recv(50));
}

}  // namespace
