// The API message-status file: record placement, the 72-byte record with its
// 32-bit broken-down time, the balancer's slave data, the slave message-id
// file and "last-done".
#include "api_status.h"

#include <gtest/gtest.h>

#include "gatewayd_job_env.h"

namespace {

// Header and records of ids first.. first+count-1, each holding 0xEE bytes
// after its id so that a rewrite shows.
std::string status_file(uint32_t first, int count) {
  // The header is one big-endian word, so record i starts at byte 4 + 72 * i. Each record is the
  // 4-byte id plus 68 filler bytes, which is why the tests below cut at 4, 76 and 148.
  std::string s = be32(0xABCDEF01);
  for (int i = 0; i < count; ++i) s += be32(first + static_cast<uint32_t>(i)) + std::string(68, '\xEE');
  return s;
}

TEST(ApiStatus, RecordOfTheIdIsRewrittenWhole) {
  job_env env;
  write_text(env.st.paths.api_stat, status_file(100, 3));
  // Id 101 in a file that starts at 100 is the second record, at byte 4 + 72. The return value is
  // the number of records rewritten: 1 here, 0 for an id without a record.
  EXPECT_EQ(1, api_status_update(env.st, 101, API_ST_ACCEPTED));

  std::string file = read_text(env.st.paths.api_stat);
  ASSERT_EQ(4u + 3 * 72, file.size());
  // 1700000000 in UTC: 22:13:20 on Tuesday 14 November 2023, day 317 of the year.
  std::string expected = be32(101) + std::string("\x00\x80\x00\x00", 4) + be32(20) + be32(13) + be32(22) + be32(14) +
                         be32(10) + be32(123) + be32(2) + be32(317) + be32(0) + be32(0) + be32(0) +
                         std::string(20, '\0');
  // After the id and the status word come nine big-endian time words in struct tm order, from byte
  // 8 to 44. Months and days of the year count from 0 and years from 1900, so November is 10, 2023
  // is 123 and the 318th day is 317. The remaining 28 bytes must be zero, so none of the 0xEE
  // filler may survive.
  EXPECT_EQ(expected, file.substr(4 + 72, 72));
  // Neighbours and header untouched.
  EXPECT_EQ(status_file(100, 3).substr(0, 4 + 72), file.substr(0, 4 + 72));
  EXPECT_EQ(status_file(100, 3).substr(4 + 144), file.substr(4 + 144));
}

TEST(ApiStatus, IdsWithoutRecordChangeNothing) {
  job_env env;
  EXPECT_EQ(0, api_status_update(env.st, 5, API_ST_DONE));  // no file
  EXPECT_FALSE(file_exists(env.st.paths.api_stat));
  write_text(env.st.paths.api_stat, status_file(100, 2));
  // With records 100 and 101 in the file, 99 is one below the first and 102 one past the last. Ids
  // are unsigned, so 99 - 100 wraps to a huge index instead of going negative.
  for (uint32_t id : {99u, 102u, 0u}) {
    EXPECT_EQ(0, api_status_update(env.st, id, API_ST_DONE)) << id;
    EXPECT_EQ(status_file(100, 2), read_text(env.st.paths.api_stat)) << id;
  }
}

TEST(ApiStatus, StatusCodesInTheTopTenBits) {
  job_env env;
  // A code sits six bits up in the first two status bytes: 606 << 6 is 0x9780 and 7 << 6 is
  // 0x01c0.
  struct {
    int code;
    const char *bits;
  } cases[] = {{0, "\x00\x00"}, {1, "\x00\x40"}, {4, "\x01\x00"}, {7, "\x01\xc0"}, {606, "\x97\x80"},
               {608, "\x98\x00"}, {610, "\x98\x80"}, {611, "\x98\xc0"}};
  write_text(env.st.paths.api_stat, status_file(1, 1));
  for (auto &c : cases) {
    api_status_update(env.st, 1, c.code);
    // Byte 8 of the file is the status word of the only record, after the header and the id. The
    // explicit length 2 is needed because several patterns contain NUL bytes.
    EXPECT_EQ(std::string(c.bits, 2), read_text(env.st.paths.api_stat).substr(8, 2)) << c.code;
  }
}

TEST(ApiStatus, OneSlaveReportIsUsedOnce) {
  job_env env;
  write_text(env.st.paths.api_stat, status_file(1, 1));
  env.st.lb_report.kind = 2;
  env.st.lb_report.slave = 4;
  api_status_update(env.st, 1, API_ST_ONE_SLAVE);
  std::string rec = read_text(env.st.paths.api_stat).substr(4, 72);
  EXPECT_EQ(std::string(4, '\0'), rec.substr(52, 4));
  // The slave number fills the top three bits of byte 56, so slave 4 gives 0x80. The cast matches
  // the sign of plain char.
  EXPECT_EQ(static_cast<char>(4 << 5), rec[56]);
  EXPECT_EQ(0, env.st.lb_report.kind);
  // The first update reset kind to 0, so this one finds no report and must write a zero slave byte
  // over the old one.
  api_status_update(env.st, 1, API_ST_ONE_SLAVE);
  EXPECT_EQ('\0', read_text(env.st.paths.api_stat)[4 + 56]);
}

TEST(ApiStatus, SeveralSlavesAppendTheirMessageIds) {
  job_env env;
  write_text(env.st.paths.api_stat, status_file(7, 2));
  // Each line names a slave's address and, after the first semicolon, its message ids. The digit
  // behind the colon does not appear in the output file.
  write_text(env.st.paths.slavemsgidinfo, "198.18.0.2:0;31;32\n198.18.0.3:1;40\n");
  EXPECT_EQ(1, api_status_update(env.st, 8, API_ST_SLAVES));
  std::string ids = read_text(env.st.paths.api_slavemsgid);
  // The file has two header words, the second being the entry count, then 12 bytes per entry: job
  // id, slave address, message id. Three ids from two slaves make 8 + 36 bytes.
  std::string expected = be32(0) + be32(3) + be32(8) + std::string("\xc6\x12\x00\x02", 4) + be32(31) + be32(8) + std::string("\xc6\x12\x00\x02", 4) +
                         be32(32) + be32(8) + std::string("\xc6\x12\x00\x03", 4) + be32(40);
  EXPECT_EQ(expected, ids);
  std::string rec = read_text(env.st.paths.api_stat).substr(4 + 72, 72);
  EXPECT_EQ(std::string("\x02\x00", 2), rec.substr(4, 2));
  EXPECT_EQ(be32(0), rec.substr(64, 4));                   // first index
  EXPECT_EQ(std::string("\x00\x60\x00\x00", 4), rec.substr(68, 4));  // 3 << 5

  // A second job's ids follow; the header's first word is left alone.
  std::string again = read_text(env.st.paths.api_slavemsgid);
  again[0] = '\x55';
  write_text(env.st.paths.api_slavemsgid, again);
  write_text(env.st.paths.slavemsgidinfo, "198.18.0.4:2;50\n");
  api_status_update(env.st, 7, API_ST_SLAVES);
  ids = read_text(env.st.paths.api_slavemsgid);
  EXPECT_EQ(std::string("\x55\x00\x00\x00", 4) + be32(4), ids.substr(0, 8));
  // The new entry starts behind the three old ones, at 8 + 3 * 12, and so job 7's record holds 3
  // as its first index.
  EXPECT_EQ(be32(7) + std::string("\xc6\x12\x00\x04", 4) + be32(50), ids.substr(8 + 36));
  EXPECT_EQ(be32(3), read_text(env.st.paths.api_stat).substr(4 + 64, 4));
}

TEST(ApiStatus, DriverReportOfSuccessSetsLastDone) {
  job_env env;
  write_text(env.st.paths.api_stat, status_file(40, 3));
  write_text(env.st.paths.api_conf, "enable=1\nlast-done=3\n");
  // A report other than 0 is a failure: last-done stays at 3, yet the record of job 41 still gets
  // a status, code 1, which the last check reads.
  api_status_driver_report(env.st, "41", 1);
  EXPECT_EQ("enable=1\nlast-done=3\n", read_text(env.st.paths.api_conf));
  api_status_driver_report(env.st, "42", 0);
  EXPECT_EQ("enable=1\nlast-done=42\n", read_text(env.st.paths.api_conf));
  EXPECT_EQ(std::string("\x00\x40", 2), read_text(env.st.paths.api_stat).substr(4 + 72 + 4, 2));
}

}  // namespace
