// Inbox store: start-up, migration, legacy import, storing received messages
// with size control and counts, "display" listings and "clear", checked on
// the database rows, the count file bytes, the listing file bytes, the shell
// lines run and the datagrams on the real sockets.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include "inbox_server.h"
#include "inbox_store.h"
#include "stores_test_util.h"

namespace {

const char kCreate[] =
    "create table inbox (modem_index INTEGER, number varchar(60),iDate datetime, iTime datetime, sms_txt "
    "varchar(281), status varchar(4),enc_type INTEGER)";
// SQLite keeps a create statement as given, except that it writes its first
// two words in capitals.
const std::string kStored = "CREATE TABLE" + std::string(kCreate).substr(12);
const char kUnpack[] = "mkdir /var/Inbox;cd /var;tar zxvf Inbox.tar.gz;rm -f Inbox.tar.gz";

class InboxTest : public ::testing::Test {
 protected:
  void SetUp() override { scratch_inbox(&store, dir, &lines); }
  void open_store() { ASSERT_EQ(0, inbox_open(&store)); }
  void add(const std::string &r) {
    inbox_report rep;
    ASSERT_EQ(0, inbox_parse_report(r, &rep)) << r;
    inbox_add_message(&store, rep);
  }
  table_rows rows(const std::string &sql = "select * from inbox order by rowid") { return db_rows(store.paths.db, sql); }

  scratch_dir dir;
  std::vector<std::string> lines;
  inbox_store store;
};

TEST_F(InboxTest, FreshStartCreatesTheTableAndAZeroCountFile) {
  open_store();
  EXPECT_EQ(std::vector<std::string>{kUnpack}, lines);
  EXPECT_EQ((table_rows{{"inbox", kStored}}), db_rows(store.paths.db, "select name, sql from sqlite_master"));
  EXPECT_EQ(std::string(32, '\0'), read_text(store.paths.count_file));
}

TEST_F(InboxTest, AnExistingCountFileIsKept) {
  std::string counts = be32(3) + be32(0) + be32(7) + std::string(20, '\0');
  write_text(store.paths.count_file, counts);
  open_store();
  EXPECT_EQ(counts, read_text(store.paths.count_file));
}

TEST_F(InboxTest, SixColumnTableIsMigratedWithDefaultsAndSavedToFlash) {
  ASSERT_TRUE(db_exec(store.paths.db,
                      "create table inbox (modem_index INTEGER, number varchar(60),iDate datetime, iTime datetime, "
                      "sms_txt varchar(281), status varchar(4));"
                      "insert into inbox values (2,'+111','10/05/01','08:00:00','old one','1');"
                      "insert into inbox values (NULL,NULL,NULL,NULL,NULL,NULL);"));
  open_store();
  std::vector<std::string> expected_lines = {kUnpack};
  expected_lines.insert(expected_lines.end(), kInboxFlashLines.begin(), kInboxFlashLines.end());
  EXPECT_EQ(expected_lines, lines);
  EXPECT_EQ((table_rows{{"2", "+111", "10/05/01", "08:00:00", "old one", "1", "0"},
                        {"0", "none", "01/01/2008", "00:00:00", "none", "0", "0"}}),
            rows());
  EXPECT_EQ((table_rows{{kStored}}), db_rows(store.paths.db, "select sql from sqlite_master where type='table'"));
  EXPECT_FALSE(file_exists(store.paths.temp_db));
}

TEST_F(InboxTest, SevenColumnTableIsLeftAsItIs) {
  ASSERT_TRUE(db_exec(store.paths.db, std::string(kCreate) + ";insert into inbox values (1,'+1','a','b','c','0',2);"));
  open_store();
  EXPECT_EQ(std::vector<std::string>{kUnpack}, lines);
  EXPECT_EQ((table_rows{{"1", "+1", "a", "b", "c", "0", "2"}}), rows());
}

TEST_F(InboxTest, LegacyFileIsImportedForModemOneThenRemovedAndSaved) {
  std::string first = "+4915^|^09/12/24^|^18:00:00^|^It's here^|^";
  std::string second = "+33^|^09/12/25^|^19:00:00^|^";  // three fields: skipped
  std::string third = "+44^|^09/12/26^|^07:30:00^|^plain^|^";
  write_text(store.paths.legacy,
             be32(first.size() + 1) + first + '\0' + be32(second.size()) + second + be32(third.size()) + third +
                 be32(0) + "ignored after the end");
  open_store();
  EXPECT_EQ((table_rows{{"1", "+4915", "09/12/24", "18:00:00", "It`s here", "0", "0"},
                        {"1", "+44", "09/12/26", "07:30:00", "plain", "0", "0"}}),
            rows());
  EXPECT_EQ(2, count_entries(store.paths.count_file)[0]);
  std::vector<std::string> expected_lines = {kUnpack, "rm -f /var/Inbox/*.dat"};
  expected_lines.insert(expected_lines.end(), kInboxFlashLines.begin(), kInboxFlashLines.end());
  EXPECT_EQ(expected_lines, lines);
}

TEST_F(InboxTest, ReceivedMessagesAreStoredWithModemNumberAndCounted) {
  open_store();
  struct {
    std::string report;
    std::vector<std::string> row;
  } cases[] = {
      {report(0, "+12025550123", "11/01/09", "10:26:26", "Hello"),
       {"1", "+12025550123", "11/01/09", "10:26:26", "Hello", "0", "0"}},
      {report(0, "+1", "11/01/09", "10:27:00", "It's fine", 1), {"1", "+1", "11/01/09", "10:27:00", "It`s fine", "0", "1"}},
      {report(2, "+3", "11/01/10", "00:00:01", "00480069", 2), {"3", "+3", "11/01/10", "00:00:01", "00480069", "0", "2"}},
      {report(7, "+8", "11/01/11", "23:59:59", ""), {"8", "+8", "11/01/11", "23:59:59", "", "0", "0"}},
  };
  table_rows expected;
  for (auto &c : cases) {
    add(c.report);
    expected.push_back(c.row);
  }
  EXPECT_EQ(expected, rows());
  EXPECT_EQ((std::vector<int32_t>{2, 0, 1, 0, 0, 0, 0, 1}), count_entries(store.paths.count_file));
}

TEST_F(InboxTest, ReportsWithFewerThanSixFieldsAreIgnored) {
  inbox_report rep;
  EXPECT_EQ(-1, inbox_parse_report("SMSG^|^+1^|^11/01/09^|^10:00:00^|^text^|^", &rep));
  EXPECT_EQ(-1, inbox_parse_report("", &rep));
  EXPECT_EQ(0, inbox_parse_report("SMSG^|^+1^|^11/01/09^|^10:00:00^|^text^|^0", &rep));
}

// Fills the inbox with rows of the given text size, dated day by day so that
// row k (from 0) is older than row k + 1.
void fill(inbox_store *store, int count, size_t text_size, int first_day) {
  store_exec(store->db.get(), "begin");
  for (int k = 0; k < count; k++) {
    int day = first_day + k;
    char date[40], time[40];
    snprintf(date, sizeof date, "%02d/%02d/%02d", 10 + day / 336, 1 + day / 28 % 12, 1 + day % 28);
    snprintf(time, sizeof time, "%02d:%02d:00", k % 24, k % 60);
    store_stmt(store->db.get(), "insert into inbox values (1, ?, ?, ?, ?, '0', 0)")
        .text("+" + std::to_string(k))
        .text(date)
        .text(time)
        .text(std::string(text_size, 'x'))
        .run();
  }
  store_exec(store->db.get(), "commit");
}

TEST_F(InboxTest, AFullInboxLosesItsSeventyPercentOldestBeforeTheInsert) {
  open_store();
  fill(&store, 1000, 800, 0);
  ASSERT_GE(file_size(store.paths.db.c_str()), 819200);
  add(report(0, "+new", "99/12/31", "12:00:00", "newest"));
  EXPECT_EQ((table_rows{{"301"}}), rows("select count(*) from inbox"));
  // The oldest rows went: +0 .. +699; +700 is the oldest one left.
  EXPECT_EQ((table_rows{{"+700"}}), rows("select number from inbox order by iDate, iTime limit 1"));
  EXPECT_EQ((table_rows{{"+new"}}), rows("select number from inbox order by rowid desc limit 1"));
  EXPECT_LT(file_size(store.paths.db.c_str()), 409600);  // vacuumed
  EXPECT_EQ(301, count_entries(store.paths.count_file)[0]);
}

TEST_F(InboxTest, AStillLargeInboxLosesAnotherTwentyPercent) {
  open_store();
  fill(&store, 700, 10, 0);      // small old rows
  fill(&store, 300, 2500, 700);  // 750 kB of newer rows
  ASSERT_GE(file_size(store.paths.db.c_str()), 819200);
  add(report(0, "+new", "99/12/31", "12:00:00", "newest"));
  // 700 of 1000, then 60 of the remaining 300 go.
  EXPECT_EQ((table_rows{{"241"}}), rows("select count(*) from inbox"));
  EXPECT_EQ((table_rows{{"+60"}}), rows("select number from inbox where length(sms_txt)=2500 order by iDate, iTime limit 1"));
}

TEST_F(InboxTest, DisplayListsTenRowsFromTheGivenRowNewestFirst) {
  open_store();
  for (int k = 1; k <= 25; k++) {
    char date[16];
    snprintf(date, sizeof date, "11/02/%02d", k);
    add(report(0, "+" + std::to_string(k), date, "10:00:00", "text" + std::to_string(k)));
  }
  for (int k = 1; k <= 3; k++) add(report(1, "+9", "11/03/01", "10:00:00", "modem two"));
  std::string listing;
  EXPECT_EQ(25, inbox_display(&store, 1, 11, &listing));
  std::vector<std::string> expected;
  // Newest first: rows 1..25 are days 25..1, so rows 11..20 are days 15..6.
  for (int day = 15; day >= 6; day--) {
    char rec[128];
    snprintf(rec, sizeof rec, "1^|^+%d^|^11/02/%02d^|^10:00:00^|^text%d^|^0^|^0", day, day, day);
    expected.push_back(rec);
  }
  EXPECT_EQ(expected, length_records(read_text(listing)));
  EXPECT_EQ(0, listing.compare(0, store.paths.listing_dir.size(), store.paths.listing_dir));

  EXPECT_EQ(3, inbox_display(&store, 2, 1, &listing));
  EXPECT_EQ(3u, length_records(read_text(listing)).size());
  EXPECT_EQ(0, inbox_display(&store, 5, 1, &listing));
  EXPECT_EQ("", read_text(listing));
}

TEST_F(InboxTest, ListingRecordEndsAtTheFirstNullColumn) {
  open_store();
  ASSERT_EQ(0, store_exec(store.db.get(), "insert into inbox values (1,'+5','11/01/01','01:02:03','t',NULL,0)"));
  std::string listing;
  inbox_display(&store, 1, 1, &listing);
  EXPECT_EQ(std::vector<std::string>{"1^|^+5^|^11/01/01^|^01:02:03^|^t"}, length_records(read_text(listing)));
}

TEST_F(InboxTest, ClearDeletesOneModemAndResetsItsCount) {
  open_store();
  add(report(0, "+1", "11/01/01", "10:00:00", "a"));
  add(report(1, "+2", "11/01/01", "10:00:00", "b"));
  add(report(1, "+3", "11/01/01", "10:00:00", "c"));
  inbox_clear(&store, 2);
  EXPECT_EQ((table_rows{{"1", "+1"}}), rows("select modem_index, number from inbox"));
  EXPECT_EQ((std::vector<int32_t>{1, 0, 0, 0, 0, 0, 0, 0}), count_entries(store.paths.count_file));
}

// The same through the real sockets, as gatewayd, the page generator and the
// configuration daemon use them.
TEST_F(InboxTest, SocketsCarryMessagesDisplayAndClear) {
  open_store();
  ASSERT_EQ(0, inbox_bind(&store));
  peer_socket gatewayd(dir.file("INBOXSQL_SMSTEMP"));
  peer_socket pages(store.paths.sock_html_reply);
  peer_socket confd(dir.file("INBOXSQL_CMTEMP"));

  std::string text = report(0, "+12025550123", "11/01/09", "10:26:26", "Hello");
  ASSERT_TRUE(gatewayd.send_to(store.paths.sock_sms, be32(1) + be32(text.size() + 1)));
  ASSERT_TRUE(gatewayd.send_to(store.paths.sock_sms, text + '\0'));
  ASSERT_EQ(0, inbox_serve_once(&store, 1000));
  EXPECT_EQ((table_rows{{"1", "+12025550123", "11/01/09", "10:26:26", "Hello", "0", "0"}}), rows());

  ASSERT_TRUE(pages.send_to(store.paths.sock_html, std::string("display 1 1") + '\0'));
  ASSERT_EQ(0, inbox_serve_once(&store, 1000));
  std::string reply = pages.recv();
  ASSERT_EQ('\0', reply.back());
  char path[256] = "";
  int count = -1;
  ASSERT_EQ(2, sscanf(reply.c_str(), "%d %255s", &count, path));
  EXPECT_EQ(1, count);
  EXPECT_EQ(std::vector<std::string>{"1^|^+12025550123^|^11/01/09^|^10:26:26^|^Hello^|^0^|^0"},
            length_records(read_text(path)));

  ASSERT_TRUE(confd.send_to(store.paths.sock_html, std::string("clear 1") + '\0'));
  ASSERT_EQ(0, inbox_serve_once(&store, 1000));
  EXPECT_EQ(table_rows{}, rows());
  EXPECT_EQ(0, count_entries(store.paths.count_file)[0]);
  EXPECT_EQ("<none>", confd.recv(50));  // "clear" has no reply
}

// Requests are counted per run of gatewayd in the taken record; a gatewayd
// restarted with requests its earlier run kept says where it goes on from,
// and the ones the store had taken already are passed over (but counted, so
// that the new run lets go of them).
TEST_F(InboxTest, ARestartedGatewaydsRepeatsArePassedOverAndEveryRequestCounted) {
  open_store();
  ASSERT_EQ(0, inbox_bind(&store));
  auto request = [](const char *sender, const char *text) {
    std::string r = report(0, sender, "11/01/09", "10:26:26", text);
    return std::vector<std::string>{be32(1) + be32(r.size() + 1), r + '\0'};
  };
  auto send_all = [&](const std::vector<std::vector<std::string>> &items) {
    peer_socket gatewayd(dir.file("INBOXSQL_SMSTEMP"));
    for (const auto &item : items)
      for (const std::string &d : item) ASSERT_TRUE(gatewayd.send_to(store.paths.sock_sms, d));
  };
  auto serve = [&](int n) {
    for (int i = 0; i < n; i++) ASSERT_EQ(0, inbox_serve_once(&store, 1000));
  };
  uint32_t first_run = static_cast<uint32_t>(getpid());
  send_all({request("+1", "a"), request("+2", "b"), request("+3", "c")});
  serve(3);
  gw_taken t;
  ASSERT_TRUE(gw_taken_read(store.paths.taken.c_str(), &t));
  EXPECT_EQ(first_run, t.pid);
  EXPECT_EQ(3u, t.count);

  // The next run (another process) kept "b" and "c", its predecessor's
  // places 1 and 2, and sends them before a new one.
  pid_t next_run = fork();
  ASSERT_GE(next_run, 0);
  if (next_run == 0) {
    gw_resume_note(store.paths.sender_resume.c_str(), {static_cast<uint32_t>(getpid()), first_run, 1});
    peer_socket gatewayd(dir.file("INBOXSQL_SMSTEMP"));
    bool ok = true;
    for (const auto &item : {request("+2", "b"), request("+3", "c"), request("+4", "d")})
      for (const std::string &d : item) ok = ok && gatewayd.send_to(store.paths.sock_sms, d);
    _exit(ok ? 0 : 1);
  }
  int status = -1;
  ASSERT_EQ(next_run, waitpid(next_run, &status, 0));
  ASSERT_EQ(0, status);
  serve(3);
  EXPECT_EQ((table_rows{{"+1", "a"}, {"+2", "b"}, {"+3", "c"}, {"+4", "d"}}),
            rows("select number, sms_txt from inbox order by rowid"));
  ASSERT_TRUE(gw_taken_read(store.paths.taken.c_str(), &t));
  EXPECT_EQ(static_cast<uint32_t>(next_run), t.pid);
  EXPECT_EQ(3u, t.count);
}

// A header whose report does not follow (its sender ended between the two)
// is not counted, and the next request is taken whole.
TEST_F(InboxTest, AHeaderWithoutItsReportIsNotCounted) {
  open_store();
  ASSERT_EQ(0, inbox_bind(&store));
  peer_socket gatewayd(dir.file("INBOXSQL_SMSTEMP"));
  std::string r = report(0, "+5", "11/01/09", "10:26:26", "e");
  ASSERT_TRUE(gatewayd.send_to(store.paths.sock_sms, be32(1) + be32(r.size() + 1)));
  ASSERT_TRUE(gatewayd.send_to(store.paths.sock_sms, be32(1) + be32(r.size() + 1)));
  ASSERT_TRUE(gatewayd.send_to(store.paths.sock_sms, r + '\0'));
  ASSERT_EQ(0, inbox_serve_once(&store, 1000));
  ASSERT_EQ(0, inbox_serve_once(&store, 1000));
  EXPECT_EQ((table_rows{{"+5", "e"}}), rows("select number, sms_txt from inbox order by rowid"));
  gw_taken t;
  ASSERT_TRUE(gw_taken_read(store.paths.taken.c_str(), &t));
  EXPECT_EQ(1u, t.count);
}

// gatewayd sends the rest of a request alone when its header went before it:
// to a store that ended before the report could follow, or to one that
// stopped waiting for the report. It counts the request as taken with that
// rest, so the store stores and counts it as a whole request; a rest from a
// process whose requests the store is not counting is dropped uncounted.
TEST(InboxRestTest, AReportWhoseHeaderWentBeforeIsStoredAndCountedAsItsRequest) {
  struct {
    const char *name;
    bool rest_from_the_counted_sender;
    table_rows rows;
    uint64_t count;
  } cases[] = {
      {"rest from the counted sender", true, {{"+1", "a"}, {"+2", "b"}, {"+3", "c"}}, 3},
      {"rest from another process", false, {{"+1", "a"}, {"+3", "c"}}, 2},
  };
  auto request = [](const char *sender, const char *text) {
    std::string r = report(0, sender, "11/01/09", "10:26:26", text);
    return std::vector<std::string>{be32(1) + be32(r.size() + 1), r + '\0'};
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    scratch_dir dir;
    std::vector<std::string> lines;
    peer_socket gatewayd(dir.file("INBOXSQL_SMSTEMP"));
    {
      // The first store takes "+1" whole, then gets the header of "+2" and
      // ends before its report comes.
      inbox_store first;
      scratch_inbox(&first, dir, &lines);
      ASSERT_EQ(0, inbox_open(&first));
      ASSERT_EQ(0, inbox_bind(&first));
      for (const std::string &d : request("+1", "a")) ASSERT_TRUE(gatewayd.send_to(first.paths.sock_sms, d));
      ASSERT_EQ(0, inbox_serve_once(&first, 1000));
      ASSERT_TRUE(gatewayd.send_to(first.paths.sock_sms, request("+2", "b")[0]));
    }
    inbox_store next;
    scratch_inbox(&next, dir, &lines);
    ASSERT_EQ(0, inbox_open(&next));
    ASSERT_EQ(0, inbox_bind(&next));
    std::string rest = request("+2", "b")[1];
    if (c.rest_from_the_counted_sender) {
      ASSERT_TRUE(gatewayd.send_to(next.paths.sock_sms, rest));
    } else {
      pid_t other = fork();
      ASSERT_GE(other, 0);
      if (other == 0) {
        peer_socket stranger(dir.file("stranger"));
        _exit(stranger.send_to(next.paths.sock_sms, rest) ? 0 : 1);
      }
      int status = -1;
      ASSERT_EQ(other, waitpid(other, &status, 0));
      ASSERT_EQ(0, status);
    }
    for (const std::string &d : request("+3", "c")) ASSERT_TRUE(gatewayd.send_to(next.paths.sock_sms, d));
    ASSERT_EQ(0, inbox_serve_once(&next, 1000));
    ASSERT_EQ(0, inbox_serve_once(&next, 1000));
    EXPECT_EQ(c.rows, db_rows(next.paths.db, "select number, sms_txt from inbox order by rowid"));
    gw_taken t;
    ASSERT_TRUE(gw_taken_read(next.paths.taken.c_str(), &t));
    EXPECT_EQ(static_cast<uint32_t>(getpid()), t.pid);
    EXPECT_EQ(c.count, t.count);
  }
}

TEST_F(InboxTest, DisplayWhoseReplyCannotBeSentLeavesNoListing) {
  open_store();
  ASSERT_EQ(0, inbox_bind(&store));
  add(report(0, "+1", "11/01/01", "10:00:00", "a"));
  peer_socket pages(dir.file("somewhere_else"));  // nobody at the reply name
  ASSERT_TRUE(pages.send_to(store.paths.sock_html, std::string("display 1 1") + '\0'));
  ASSERT_EQ(0, inbox_serve_once(&store, 1000));
  EXPECT_EQ(std::vector<std::string>{}, dir_entries(store.paths.listing_dir));
}

}  // namespace
