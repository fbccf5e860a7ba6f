// The forwarder's own bookkeeping, seen in the files and datagrams it leaves:
// the batch period it sets from the inbox size, the "req_sms_data" it sends
// to the inbox store, and the retry file with its bound (the oldest messages
// dropped beyond it, each named in the fail log; bytes that are no records
// logged too).
#include <gtest/gtest.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "fd.h"
#include "forwarder.h"
#include "gw_clock.h"
#include "net.h"
#include "test_files.h"

namespace {

class Forwarder : public ::testing::Test {
 protected:
  void SetUp() override {
    char templ[] = "/tmp/gwfwdXXXXXX";
    dir = mkdtemp(templ);
    f.paths.conf = dir + "/http_server_conf";
    f.paths.profile = dir + "/http_server_conf_1";
    f.paths.sock = dir + "/UNIXSOCKETHTTP";
    f.paths.store_sock = dir + "/TEMP_UNIXSOCKETHTTP";
    f.paths.post_file = dir + "/inbox_sms_post_1";
    f.paths.retry_file = dir + "/forward_retry";
    f.paths.inbox_db = dir + "/Inbox.db";
    f.log.line = [this](const std::string &line) { log.push_back(line); };
    store = gw_unix_dgram_bind(f.paths.store_sock.c_str());
    ASSERT_GE(store, 0);
  }
  void TearDown() override {
    if (store >= 0) close(store);
    std::string cmd = "rm -rf '" + dir + "'";
    if (system(cmd.c_str()) != 0) {
    }
  }

  // The datagrams the forwarder sent to the inbox store, as texts.
  std::vector<std::string> to_store() {
    std::vector<std::string> out;
    char buf[256];
    ssize_t n;
    while ((n = recv(store, buf, sizeof buf, MSG_DONTWAIT)) >= 0) out.emplace_back(buf, strnlen(buf, n));
    return out;
  }
  void inbox_of(off_t bytes) {
    gw_unique_fd fd(gw_open(f.paths.inbox_db.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644));
    ASSERT_TRUE(fd);
    ASSERT_EQ(0, ftruncate(fd.get(), bytes));
  }
  std::vector<std::string> lines_with(const std::string &part) const {
    std::vector<std::string> out;
    for (const std::string &l : log)
      if (l.find(part) != std::string::npos) out.push_back(l);
    return out;
  }

  std::string dir;
  forwarder f;
  std::vector<std::string> log;
  int store = -1;
};

// A post record of 100 bytes with its zero, as the inbox store writes them.
std::string record(int k) {
  std::string head = "1:+4917^|^+49" + std::to_string(1000 + k) + "^|^11/01/09^|^10:00:00^|^";
  std::string text = "message " + std::to_string(k) + " ";
  text.resize(100 - head.size() - 4, 'x');
  return head + text + "^|^" + std::string(1, '\0');
}

std::vector<std::string> records(int from, int to) {
  std::vector<std::string> out;
  for (int k = from; k < to; k++) out.push_back(record(k));
  return out;
}

const long MIB = 1048576;

}  // namespace

TEST_F(Forwarder, BatchPeriodIsShortenedByTheInboxSizeFromOneToSixMiB) {
  struct {
    long interval;
    off_t inbox;  // bytes; -1: no inbox file
    long period;
  } cases[] = {
      {10, -1, 10},           {10, 0, 10},      {10, MIB - 1, 10},     {10, MIB, 9},
      {10, 3 * MIB + 1, 7},   {10, 6 * MIB, 4}, {10, 7 * MIB - 1, 4},  {10, 7 * MIB, 10},
      {60, 2 * MIB, 58},      {5, 5 * MIB, 0},  {3, 5 * MIB, 25},  // below zero: the period before stays
  };
  for (const auto &c : cases) {
    SCOPED_TRACE("interval " + std::to_string(c.interval) + ", inbox " + std::to_string(c.inbox));
    unlink(f.paths.inbox_db.c_str());
    if (c.inbox >= 0) inbox_of(c.inbox);
    f.s.interval = c.interval;
    f.period = 25;
    to_store();
    int64_t before = gw_program_ms();
    fwd_timer_tick(f);
    int64_t after = gw_program_ms();
    EXPECT_EQ(c.period, f.period);
    if (c.period == 0) {
      EXPECT_EQ(0, f.tick_at);
    } else {
      EXPECT_GE(f.tick_at, before + c.period * 1000);
      EXPECT_LE(f.tick_at, after + c.period * 1000);
    }
    // Each tick asks the store for the messages waiting, with the interval.
    EXPECT_EQ(std::vector<std::string>{"req_sms_data " + std::to_string(c.interval)}, to_store());
  }
}

TEST_F(Forwarder, TickAsksTheStoreForNothingWhileMessagesWaitForARetry) {
  f.s.interval = 30;
  f.retry_ms = FWD_RETRY_FIRST_MS;
  fwd_timer_tick(f);
  EXPECT_EQ(30, f.period);
  EXPECT_TRUE(to_store().empty());
}

TEST_F(Forwarder, PostBeyondTheRetryBoundDropsTheOldestAndNamesEach) {
  // Ten records fit the bound; six wait from an earlier failure, eight come
  // with the next notice. No host: every request fails and all are kept.
  f.retry_max = 10 * 104;
  write_text(f.paths.retry_file, fwd_join_records(records(0, 6)));
  write_text(f.paths.post_file, fwd_join_records(records(6, 14)));
  ASSERT_TRUE(fwd_handle_datagram(f, "post-sms-modem 2 " + f.paths.post_file + "]|["));

  EXPECT_EQ(fwd_join_records(records(4, 14)), read_text(f.paths.retry_file));
  EXPECT_FALSE(file_exists(f.paths.post_file));
  std::vector<std::string> dropped = lines_with("the oldest is dropped");
  ASSERT_EQ(4u, dropped.size());
  for (int k = 0; k < 4; k++) {
    EXPECT_EQ(0u, dropped[k].find("faillog: FAILED: more than 1040 bytes of messages wait for a retry"));
    EXPECT_NE(std::string::npos, dropped[k].find("FROM:+49" + std::to_string(1000 + k) +
                                                 " DATE:11/01/09 TIME:10:00:00 SMS:message " + std::to_string(k) + " "))
        << dropped[k];
  }
  EXPECT_NE(0, f.retry_ms);  // the kept ones are tried again later
}

TEST_F(Forwarder, OversizedRetryFileIsCutOnceAndItsTornTailLogged) {
  // Left by an earlier run: 30 records and then half a record.
  f.retry_max = 10 * 104;
  std::string bytes = fwd_join_records(records(0, 30));
  std::string half = fwd_join_records({record(30)});
  half.resize(50);
  write_text(f.paths.retry_file, bytes + half);

  fwd_retry(f);
  EXPECT_EQ(fwd_join_records(records(20, 30)), read_text(f.paths.retry_file));
  EXPECT_EQ(20u, lines_with("the oldest is dropped").size());
  std::vector<std::string> tail = lines_with("bytes after its last whole message are dropped");
  ASSERT_EQ(1u, tail.size());
  EXPECT_EQ("faillog: FAILED: " + f.paths.retry_file + ": 50 bytes after its last whole message are dropped", tail[0]);

  // The next attempt finds the file within its bound: nothing more dropped.
  log.clear();
  fwd_retry(f);
  EXPECT_TRUE(lines_with("dropped").empty());
  EXPECT_EQ(fwd_join_records(records(20, 30)), read_text(f.paths.retry_file));
}

TEST(ForwarderRecords, ReadingEndsAtALengthThatIsNoRecord) {
  char templ[] = "/tmp/gwfwdrecXXXXXX";
  std::string dir = mkdtemp(templ);
  std::string path = dir + "/records";
  struct {
    std::string after;  // bytes behind two good records
    size_t kept;
    uint64_t unread;
  } cases[] = {
      {"", 2, 0},
      {std::string("\0\0\0\0", 4) + "rest", 2, 8},          // length 0
      {std::string("\xff\xff\xff\xff", 4) + "rest", 2, 8},  // length -1
      {std::string("\x00\x01\x00\x01", 4) + std::string(65537, 'a'), 2, 65541},  // above the record bound
      {std::string("\x00\x00\x00\x09", 4) + "short", 2, 9},  // runs past the end
      {"ab", 2, 2},                                          // not even a length
  };
  for (const auto &c : cases) {
    write_text(path, fwd_join_records({"one", "two"}) + c.after);
    fwd_kept kept;
    uint64_t unread = 99;
    ASSERT_TRUE(fwd_read_records(path, kept, &unread));
    EXPECT_EQ(c.kept, kept.records.size());
    EXPECT_EQ(c.unread, unread);
    EXPECT_EQ(14u, kept.bytes);
  }
  fwd_kept kept;
  uint64_t unread = 0;
  EXPECT_FALSE(fwd_read_records(dir + "/missing", kept, &unread));
  EXPECT_EQ(ENOENT, errno);
  EXPECT_EQ(0, symlink(path.c_str(), (dir + "/link").c_str()));
  EXPECT_FALSE(fwd_read_records(dir + "/link", kept, &unread));
  EXPECT_TRUE(kept.records.empty());
  std::string cmd = "rm -rf '" + dir + "'";
  if (system(cmd.c_str()) != 0) {
  }
}
