// The SMS-user check against user-sms lines, and the status file as the send
// interface extends it: ids after existing records, after a header alone and
// in a new file; a torn last record; rewriting and reading records; the
// record bytes of the refusal codes and their texts.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/file.h>
#include <unistd.h>

#include <thread>

#include "api_stat_file.h"
#include "api_stat_format.h"
#include "api_users.h"
#include "byte_order.h"
#include "test_files.h"

namespace {

std::string be32(uint32_t v) {
  unsigned char b[4];
  be_put32(b, v);
  return std::string(reinterpret_cast<char *>(b), 4);
}

TEST(WebapiFiles, UserLevels) {
  scratch_dir d;
  std::string users = d.file("user-sms");
  write_text(users,
             "ann^|^pw^|^Sender^|^\n"
             "bob^|^pw2^|^Viewer^|^extra^|^\n"
             "cy^|^onlytwo^|^\n"
             "dee^|^p^|^q^|^Sender^|^\n"
             "\n"
             "eve^|^late^|^Sender^|^\n");
  struct {
    const char *user, *passwd;
    api_user_level level;
  } cases[] = {
      {"ann", "pw", API_USER_SENDER}, {"ann", "pw ", API_USER_NONE},   {"ann", "p", API_USER_NONE},
      {"Ann", "pw", API_USER_NONE},   {"bob", "pw2", API_USER_OTHER},  {"cy", "onlytwo", API_USER_NONE},
      {"dee", "p", API_USER_OTHER},   {"eve", "late", API_USER_NONE},  {"", "", API_USER_NONE},
      {"ann", "", API_USER_NONE},     {"dee", "p^|^q", API_USER_NONE},
  };
  for (auto &c : cases) EXPECT_EQ(c.level, api_user_check(users.c_str(), c.user, c.passwd)) << c.user << "/" << c.passwd;
  EXPECT_EQ(API_USER_NONE, api_user_check(d.file("missing").c_str(), "ann", "pw"));
}

TEST(WebapiFiles, ConstantTimeEquality) {
  struct {
    const char *a, *b;
    bool equal;
  } cases[] = {{"", "", true}, {"abc", "abc", true}, {"abc", "abd", false}, {"abc", "ab", false}, {"", "a", false}};
  for (auto &c : cases) EXPECT_EQ(c.equal, api_equal_constant_time(c.a, c.b)) << c.a << "/" << c.b;
  EXPECT_FALSE(api_equal_constant_time(std::string("a\0b", 3), std::string("a\0c", 3)));
}

TEST(WebapiFiles, NextIdsAndRecords) {
  scratch_dir d;
  std::string f = d.file("api_stat.st");
  struct {
    std::string before;
    uint32_t id;
  } cases[] = {
      {"", 1},                                                          // new file
      {be32(41), 42},                                                   // header alone
      {be32(7) + be32(100) + std::string(68, 'x') + be32(101) + std::string(68, 'x'), 102},
      {be32(7) + be32(100) + std::string(68, 'x') + std::string(30, 'y'), 101},  // torn last record
      {std::string(2, 'z'), 1},                                         // torn header
  };
  for (auto &c : cases) {
    if (c.before.empty())
      unlink(f.c_str());
    else
      write_text(f, c.before);
    uint32_t id = 0;
    ASSERT_EQ(0, api_stat_append(f.c_str(), API_CODE_RECEIVED, 1700000000, &id));
    EXPECT_EQ(c.id, id);
    std::string after = read_text(f);
    size_t records = c.before.size() < 76 ? 0 : (c.before.size() - 4) / 72;
    ASSERT_EQ(4 + (records + 1) * 72, after.size());
    EXPECT_EQ(be32(c.id), after.substr(0, 4));
    if (records > 0) {
      EXPECT_EQ(c.before.substr(4, records * 72), after.substr(4, records * 72));
    }
    EXPECT_EQ(be32(c.id) + std::string("\x00\xc0\x00\x00", 4), after.substr(4 + records * 72, 8));
  }
}

TEST(WebapiFiles, SetAndGet) {
  scratch_dir d;
  std::string f = d.file("api_stat.st");
  api_stat_record out;
  EXPECT_EQ(-1, api_stat_get(f.c_str(), 1, &out));
  EXPECT_EQ(-1, api_stat_set(f.c_str(), 1, 0, 0));
  uint32_t id;
  for (int i = 0; i < 3; i++) ASSERT_EQ(0, api_stat_append(f.c_str(), API_CODE_RECEIVED, 1700000000, &id));
  EXPECT_EQ(1, api_stat_set(f.c_str(), 2, API_CODE_TIMEOUT, 1700000000));
  EXPECT_EQ(0, api_stat_set(f.c_str(), 4, API_CODE_TIMEOUT, 1700000000));
  EXPECT_EQ(0, api_stat_set(f.c_str(), 0, API_CODE_TIMEOUT, 1700000000));
  ASSERT_EQ(1, api_stat_get(f.c_str(), 2, &out));
  EXPECT_EQ(2u, out.msgid);
  EXPECT_EQ(609, out.code);
  ASSERT_EQ(1, api_stat_get(f.c_str(), 3, &out));
  EXPECT_EQ(3, out.code);
  EXPECT_EQ(0, api_stat_get(f.c_str(), 4, &out));
  EXPECT_EQ(4u + 3 * 72, read_text(f).size());
}

// The bound: past 8 records the oldest quarter go; every id that is left is
// found where readers look for it (4 + (id - first id) * 72), the header keeps
// the last id, ids go on counting, and the owners go with their records.
TEST(WebapiFiles, BoundedFileDropsItsOldestRecordsWithTheirOwners) {
  scratch_dir d;
  std::string f = d.file("api_stat.st"), o = d.file("owners");
  api_stat_paths paths;
  paths.status = f.c_str();
  paths.owners = o.c_str();
  paths.max_records = 8;
  struct {
    int appended;
    uint32_t first, last;
  } steps[] = {{8, 1, 8}, {1, 4, 9}, {5, 7, 14}, {1, 10, 15}, {17, 25, 32}};
  uint32_t next = 1;
  for (const auto &s : steps) {
    for (int i = 0; i < s.appended; i++, next++) {
      uint32_t id = 0;
      ASSERT_EQ(0, api_stat_append(paths, API_CODE_RECEIVED, 1700000000, next % 2 ? "ann" : "bob", &id));
      ASSERT_EQ(next, id);
    }
    std::string st = read_text(f);
    ASSERT_EQ(4 + (s.last - s.first + 1) * 72, st.size()) << s.last;
    EXPECT_EQ(be32(s.last), st.substr(0, 4));
    for (uint32_t id = s.first; id <= s.last; id++) {
      EXPECT_EQ(be32(id), st.substr(4 + (id - s.first) * 72, 4));
      api_stat_record rec;
      ASSERT_EQ(1, api_stat_get(f.c_str(), id, &rec)) << id;
      std::string owner;
      ASSERT_EQ(1, api_stat_owner(o.c_str(), id, &owner)) << id;
      EXPECT_EQ(id % 2 ? "ann" : "bob", owner) << id;
    }
    api_stat_record rec;
    std::string owner;
    EXPECT_EQ(0, api_stat_get(f.c_str(), s.first - 1, &rec));
    EXPECT_EQ(0, api_stat_owner(o.c_str(), s.first - 1, &owner));
    EXPECT_EQ((s.last - s.first + 1) * 68, read_text(o).size());
    // The newest record that is left is rewritten where it is.
    EXPECT_EQ(1, api_stat_set(f.c_str(), s.last, API_CODE_DONE, 1700000000));
    ASSERT_EQ(1, api_stat_get(f.c_str(), s.last, &rec));
    EXPECT_EQ(0, rec.code);
  }
  // An owner longer than a name can be is cut; an id without an owner record
  // has none.
  uint32_t id;
  ASSERT_EQ(0, api_stat_append(paths, API_CODE_RECEIVED, 1700000000, std::string(80, 'n'), &id));
  std::string owner;
  ASSERT_EQ(1, api_stat_owner(o.c_str(), id, &owner));
  EXPECT_EQ(std::string(63, 'n'), owner);
  EXPECT_EQ(0, api_stat_owner(o.c_str(), id + 1, &owner));
  EXPECT_EQ(0, api_stat_owner(d.file("none").c_str(), 1, &owner));
}

// A writer that waits for the lock while the file is replaced ends up with
// the new file, whichever came first: its open or the replacement.
TEST(WebapiFiles, LockedOpenHoldsTheFileThePathNames) {
  scratch_dir d;
  std::string f = d.file("api_stat.st"), tmp = d.file("api_stat.st.new");
  write_text(f, "old");
  int holder = open(f.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(0, flock(holder, LOCK_EX));
  int got = -2;
  std::thread writer([&] { got = api_stat_open_locked(f.c_str(), O_RDWR, 0); });
  write_text(tmp, "new");
  ASSERT_EQ(0, rename(tmp.c_str(), f.c_str()));
  flock(holder, LOCK_UN);
  close(holder);
  writer.join();
  ASSERT_GE(got, 0);
  char buf[8] = "";
  EXPECT_EQ(3, pread(got, buf, sizeof buf, 0));
  EXPECT_EQ("new", std::string(buf, 3));
  close(got);
  EXPECT_EQ(-1, api_stat_open_locked(d.file("none").c_str(), O_RDWR, 0));
}

TEST(WebapiFiles, CodeBitsAndTexts) {
  struct {
    int code;
    const char *bits;
    const char *text;
  } cases[] = {
      {0, "\x00\x00", "Done"},
      {3, "\x00\xc0", "Request Received"},
      {5, "\x01\x40", "Message ID Not Found"},
      {601, "\x96\x40", "Authentication Failed"},
      {604, "\x97\x00", "SMS message size is greater than 160 chars"},
      {609, "\x98\x40", "Receive Timeout"},
      {615, "\x99\xc0", "Invalid encoding type"},
  };
  for (auto &c : cases) {
    api_stat_record r;
    r.msgid = 9;
    r.code = c.code;
    std::string bytes = api_stat_record_build(r);
    ASSERT_EQ(72u, bytes.size());
    EXPECT_EQ(std::string(c.bits, 2), bytes.substr(4, 2)) << c.code;
    EXPECT_STREQ(c.text, api_stat_code_text(c.code));
    api_stat_record back;
    ASSERT_EQ(0, api_stat_record_parse(bytes.data(), bytes.size(), &back));
    EXPECT_EQ(c.code, back.code);
  }
  EXPECT_EQ(nullptr, api_stat_code_text(10));
  EXPECT_EQ(nullptr, api_stat_code_text(600));
  EXPECT_EQ(nullptr, api_stat_code_text(616));
}

}  // namespace
