// The pending-job queue: database rows, hand-out order, size limits, the
// statistics file, the hp_jobexist flags, the balancer's notices and job
// cancelling, checked through the database, files and sockets.
#include "job_file.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "api_status.h"
#include "byte_order.h"
#include "gw_clock.h"
#include "parsing.h"
#include "gatewayd_job_env.h"
#include "send_request.h"

namespace {

// Drives the pending-job queue through its public calls on a fresh database per test and reads the
// results back from rows, files and sockets. The fixture's two helpers form the usual path: one
// stores a request while the driver is marked busy, the other marks it idle and takes the next job
// out. Both act on one shared state object, whose busy flag decides whether a request is sent at
// once or kept as a row. The balancer tests follow a job further, from its hand-over to the later
// report that settles its status record and its set-aside outbox record.
class JobQueue : public ::testing::Test {
 protected:
  job_env env;
  // The first two bytes are the flag of modem 0, high byte first: 00 01 while a priority-3 job
  // waits, 00 00 otherwise. The state keeps only a pointer to this array.
  unsigned char hp[18] = {0};

  void SetUp() override {
    ASSERT_EQ(0, init_sqlite(env.st));
    env.st.hp_jobexist = hp;
  }

  // A web request queued while the driver is busy.
  std::string queue(const std::string &name, const std::string &text, const std::string &numbers = "5^|^") {
    // The name ends in three numbers: request id, modem index and priority. So qRow-0-0-3 has id 0
    // and goes to modem 0 with priority 3.
    std::string path = env.request(name, text_form("admin", 0, text, numbers, "", ""));
    // Must come before the command: with an idle driver the job would go straight to the driver's
    // socket and leave no row.
    env.st.driver_busy = 1;
    EXPECT_EQ("OK", send_sms_command(env.st, ("send-sms " + path).c_str()));
    return path;
  }

  // The driver asks for work; returns the text of the job handed out ("" if none).
  std::string hand_out() {
    env.st.driver_busy = 0;
    create_job_from_pending_jobs(env.st, 0);
    std::string notice;
    if (!job_env::take(env.driver_rx, notice)) return "";
    std::string job = read_text(job_env::notice_path(notice));
    std::string outbox;
    // Takes the outbox notice that goes with the job, so that it does not stay in the socket for a
    // later check.
    job_env::take(env.outbox_rx, outbox);
    // A job file starts with three 32-bit big-endian numbers, 12 bytes in all: recipient count, a
    // zero in these tests, and text length. The "?" makes a shorter file fail differently from an
    // empty queue.
    if (job.size() < 12) return "?";
    return job.substr(12, be_get32(reinterpret_cast<const unsigned char *>(job.data()) + 8));
  }
};

TEST_F(JobQueue, CreatedWithTheFixedStatement) {
  sqlite3 *db = nullptr;
  ASSERT_EQ(SQLITE_OK, sqlite3_open(env.st.paths.db.c_str(), &db));
  sqlite3_stmt *s = nullptr;
  sqlite3_prepare_v2(db, "select sql from sqlite_master where name='job_table'", -1, &s, nullptr);
  ASSERT_EQ(SQLITE_ROW, sqlite3_step(s));
  // SQLite keeps the statement as given apart from its first two words.
  EXPECT_STREQ("CREATE TABLE job_table (job_header varchar(300), modem_index INTEGER, priority INTEGER,  dt_time "
               "datetime, job_data varchar(5120))",
               reinterpret_cast<const char *>(sqlite3_column_text(s, 0)));
  // The column text belongs to the statement and is gone after this call, so the comparison has to
  // come first.
  sqlite3_finalize(s);
  sqlite3_close(db);
}

TEST_F(JobQueue, RowHoldsHeaderRoutingTimeAndData) {
  std::string path = queue("qRow-0-0-3", "it's");
  EXPECT_FALSE(file_exists(path));
  std::vector<std::string> rows = env.rows();
  ASSERT_EQ(1u, rows.size());
  // 1700000000 is 2023-11-14 22:13:20 UTC; the apostrophe is stored as a backtick.
  EXPECT_EQ("send-sms " + path + "|0|3|23/11/14:22:13:20|" + text_form("admin", 0, "it`s", "5^|^", "", ""), rows[0]);
  // One number per line: waiting jobs in total, then those of priority 1, 2 and 3, then jobs given
  // to the balancer and jobs given to the driver.
  EXPECT_EQ("1\n0\n0\n1\n0\n0", read_text(env.st.paths.stats));
  // The explicit length 2 is needed because the expected bytes contain a zero, which would end a
  // plain C string.
  EXPECT_EQ(std::string("\x00\x01", 2), std::string(reinterpret_cast<char *>(hp), 2));
  std::string trace = read_text(env.st.paths.query_trace);
  // Position 0 means that the trace file begins with the insert, not merely that it contains one.
  EXPECT_EQ(0u, trace.find("insert into job_table (job_header, modem_index, priority, dt_time, job_data) values ('send-sms "));
}

TEST_F(JobQueue, HandOutHighestPriorityFirstThenOldest) {
  queue("qA-0-0-1", "low");
  queue("qB-0-0-3", "high");
  queue("qC-0-0-2", "normal1");
  queue("qD-0-0-2", "normal2");
  // Four jobs wait: one of priority 1, two of priority 2 and one of priority 3.
  EXPECT_EQ("4\n1\n2\n1\n0\n0", read_text(env.st.paths.stats));
  EXPECT_EQ("high", hand_out());
  // The flag falls with the first hand-out, since that took the one priority-3 job although three
  // others still wait.
  EXPECT_EQ(std::string("\x00\x00", 2), std::string(reinterpret_cast<char *>(hp), 2));
  EXPECT_EQ("normal1", hand_out());
  EXPECT_EQ("normal2", hand_out());
  EXPECT_EQ("low", hand_out());
  EXPECT_EQ("", hand_out());
  EXPECT_TRUE(env.rows().empty());
  // Nothing waits any more, and the last number has counted the four jobs handed to the driver.
  EXPECT_EQ("0\n0\n0\n0\n0\n4", read_text(env.st.paths.stats));
}

TEST_F(JobQueue, BusyDriverGetsNothing) {
  queue("qA-0-0-2", "x");
  env.st.driver_busy = 1;
  create_job_from_pending_jobs(env.st, 0);
  EXPECT_TRUE(job_env::nothing_waiting(env.driver_rx));
  EXPECT_EQ(1u, env.rows().size());
}

TEST_F(JobQueue, BacktickReachesTheDriver) {
  queue("qA-0-0-2", "don't");
  EXPECT_EQ("don`t", hand_out());
}

// SQLite does not enforce the 5120 in varchar(5120), so the limit has to be kept before the
// insert. The row count stays at 1 after the first case because both refused requests add nothing,
// yet their files are removed too.
TEST_F(JobQueue, RequestSizeLimits) {
  const char *refused = "ERROR: The request file is missing, empty or too large";
  struct {
    size_t size;
    size_t rows_after;
    const char *answer;
  } cases[] = {{5120, 1, "OK"}, {5121, 1, refused}, {0, 1, refused}};
  for (auto &c : cases) {
    std::string path = env.request("qS-0-0-2", std::string(c.size, 'a'));
    env.st.driver_busy = 1;
    EXPECT_EQ(c.answer, send_sms_command(env.st, ("send-sms " + path).c_str())) << c.size;
    EXPECT_FALSE(file_exists(path)) << c.size;
    EXPECT_EQ(c.rows_after, env.rows().size()) << c.size;
  }
  // The data is what follows the last bar, as a text of only "a" holds none itself. Its 5120 bytes
  // show that nothing was cut at the limit.
  EXPECT_EQ(5120u, env.rows()[0].size() - env.rows()[0].rfind('|') - 1);
}

TEST_F(JobQueue, FullQueueRefusesUntilARowLeaves) {
  queue("qA-0-0-2", "first");
  // Grow the database past 4 MiB with rows of another modem, which are never served.
  sqlite3 *db = nullptr;
  ASSERT_EQ(SQLITE_OK, sqlite3_open(env.st.paths.db.c_str(), &db));
  // Declared outside the loop because SQLITE_STATIC makes SQLite use this buffer in place, without
  // a copy. Five rows of 1 MiB pass the 4 MiB limit.
  std::string big(1 << 20, 'z');
  for (int i = 0; i < 5; ++i) {
    sqlite3_stmt *s = nullptr;
    sqlite3_prepare_v2(db, "insert into job_table values ('x', 5, 1, 'd', ?)", -1, &s, nullptr);
    sqlite3_bind_text(s, 1, big.data(), static_cast<int>(big.size()), SQLITE_STATIC);
    ASSERT_EQ(SQLITE_DONE, sqlite3_step(s));
    sqlite3_finalize(s);
  }
  sqlite3_close(db);
  ASSERT_GE(file_size(env.st.paths.db.c_str()), JOB_DB_FULL);

  // The status file is a 4-byte head followed by 72-byte records, each beginning with its request
  // id. This one belongs to request 30.
  write_text(env.st.paths.api_stat, be32(0) + be32(30) + std::string(68, '\0'));
  std::string path = env.request("qF-30-0-2", text_form("u", 0, "late", "5^|^", "", ""));
  env.st.driver_busy = 1;
  EXPECT_EQ("ERROR: The job queue is full; try again later",
            send_sms_command(env.st, ("send-sms api " + path).c_str()));
  EXPECT_FALSE(file_exists(path));
  EXPECT_TRUE(file_exists(env.st.paths.jobfull));
  // The code sits in the upper ten bits of the two bytes after the id: 608 * 64 = 38912 = 0x9800.
  EXPECT_EQ(std::string("\x98\x00", 2), read_text(env.st.paths.api_stat).substr(8, 2));  // 608
  EXPECT_EQ(6u, env.rows().size());

  EXPECT_EQ("first", hand_out());
  // The marker goes as soon as a row leaves, although the five large rows are still stored and
  // keep the file above the limit.
  EXPECT_FALSE(file_exists(env.st.paths.jobfull));
}

TEST_F(JobQueue, PriorityThreeFlagsAtStartUp) {
  queue("qA-0-0-3", "a");
  queue("qB-0-0-3", "b");
  job_state_close(env.st);
  // A new run: counters start at 0 and are read back from the table.
  job_env later;
  later.st.paths = env.st.paths;  // the same files, as after a restart
  // The new run gets its own zeroed array, so a raised flag can only come from the rows found in
  // the table.
  unsigned char flags[18] = {0};
  later.st.hp_jobexist = flags;
  ASSERT_EQ(0, init_sqlite(later.st));
  job_load_hp_flags(later.st);
  EXPECT_EQ(std::string("\x00\x01", 2), std::string(reinterpret_cast<char *>(flags), 2));
  // The counter holds both waiting jobs while the flag above stays at 1: it says whether there are
  // any, not how many.
  EXPECT_EQ(2, later.st.p3_per_modem[0]);
  // Rows of an earlier run are counted again and served at the driver's
  // next request (a restart of gatewayd must not strand queued jobs).
  EXPECT_EQ(2, later.st.total);
  EXPECT_EQ(2, later.st.count[3]);
  EXPECT_EQ(0, later.st.count[2]);
  EXPECT_EQ("2\n0\n0\n2\n0\n0", read_text(later.st.paths.stats));
  later.st.driver_busy = 0;
  create_job_from_pending_jobs(later.st, 0);
  EXPECT_FALSE(job_env::nothing_waiting(later.driver_rx));
}

TEST_F(JobQueue, BalancerWithEmptyQueueGetsNojobsAndTheDriverCountsAsBusy) {
  env.st.driver_busy = 0;
  job_balancer_notice(env.st, "LB_OK");
  std::string answer;
  ASSERT_TRUE(job_env::take(env.balancer_rx, answer));
  // The answer is sent with its closing zero byte, hence 7 bytes for a six-letter word.
  EXPECT_EQ(std::string("NOJOBS\0", 7), answer);
  EXPECT_EQ(1, env.st.driver_busy);
  // So the next request is queued rather than sent.
  std::string path = env.request("qN-0-0-2", text_form("admin", 0, "x", "5^|^", "", ""));
  EXPECT_EQ("OK", send_sms_command(env.st, ("send-sms " + path).c_str()));
  EXPECT_EQ(1u, env.rows().size());
  EXPECT_TRUE(job_env::nothing_waiting(env.driver_rx));
}

TEST_F(JobQueue, NojobsForAnIdleDriverHoldsTheQueueOnlyWhileTheBalancerAsks) {
  env.st.driver_busy = 0;
  job_balancer_notice(env.st, "LB_OK");
  std::string answer;
  ASSERT_TRUE(job_env::take(env.balancer_rx, answer));
  // Read after the notice, so half the hold time added to it still falls inside the hold.
  int64_t asked = gw_program_ms();
  std::string path = env.request("qH-0-0-2", text_form("admin", 0, "held", "5^|^", "", ""));
  EXPECT_EQ("OK", send_sms_command(env.st, ("send-sms " + path).c_str()));
  // A balancer that asks again within the hold time keeps the job for itself.
  job_balancer_hold_check(env.st, asked + JOB_BALANCER_HOLD_MS / 2);
  EXPECT_EQ(1, env.st.driver_busy);
  EXPECT_TRUE(job_env::nothing_waiting(env.driver_rx));
  // One that stops asking lets the local driver have the queue again: no
  // "P_JB" would ever come from an idle driver.
  job_balancer_hold_check(env.st, gw_program_ms() + JOB_BALANCER_HOLD_MS + 1);
  std::string notice;
  ASSERT_TRUE(job_env::take(env.driver_rx, notice));
  std::string job = read_text(job_env::notice_path(notice));
  EXPECT_EQ(be32(1) + be32(0) + be32(4) + "held" + padded("5", 50), job);
  EXPECT_EQ(1, env.st.driver_busy);  // now busy with that job, until its "P_JB"
  EXPECT_TRUE(env.rows().empty());
  // The hold ended with the hand-out. From here the flag stands for a real job, which no amount of
  // elapsed time may release.
  job_balancer_hold_check(env.st, gw_program_ms() + 10 * JOB_BALANCER_HOLD_MS);
  EXPECT_EQ(1, env.st.driver_busy);
}

TEST_F(JobQueue, NojobsWhileTheDriverWorksLeavesTheFlagToItsPjb) {
  std::string first = env.request("qW-0-0-2", text_form("admin", 0, "a", "5^|^", "", ""));
  // An empty answer means that the job went directly to the idle driver; a queued one is answered
  // with "OK".
  EXPECT_EQ("", send_sms_command(env.st, ("send-sms " + first).c_str()));
  std::string notice;
  ASSERT_TRUE(job_env::take(env.driver_rx, notice));
  job_balancer_notice(env.st, "LB_OK");
  std::string answer;
  ASSERT_TRUE(job_env::take(env.balancer_rx, answer));
  EXPECT_EQ(std::string("NOJOBS\0", 7), answer);
  // The job in the driver is not taken for a hold: time alone does not
  // clear the flag, the driver's request does.
  job_balancer_hold_check(env.st, gw_program_ms() + 10 * JOB_BALANCER_HOLD_MS);
  EXPECT_EQ(1, env.st.driver_busy);
  job_driver_ready(env.st);
  EXPECT_EQ(0, env.st.driver_busy);
}

TEST_F(JobQueue, NoticesThatAreIgnored) {
  // With an empty queue a plain "LB_OK" is answered with NOJOBS. Matching only the start of the
  // notice would therefore answer the last two as well, though they are reports with fields left
  // out.
  for (const char *n : {"LB_UP", "hello", "LB_OK reply", "LB_OK reply 0 0"}) {
    job_balancer_notice(env.st, n);
    EXPECT_TRUE(job_env::nothing_waiting(env.balancer_rx)) << n;
  }
}

TEST_F(JobQueue, BalancerJobAndItsReports) {
  write_text(env.st.paths.api_stat, be32(0) + be32(12) + std::string(68, '\0'));
  std::string path = env.request("qL-12-0-2", text_form("webuser", 0, "to slave", "5^|^6^|^", "", ""));
  env.st.driver_busy = 1;
  EXPECT_EQ("OK", send_sms_command(env.st, ("send-sms api " + path).c_str()));

  job_balancer_notice(env.st, "LB_OK");
  std::string answer;
  ASSERT_TRUE(job_env::take(env.balancer_rx, answer));
  ASSERT_GE(answer.size(), 4u);
  // The answer is the path of the job file, directly followed by "api" and a zero byte for an API
  // request.
  EXPECT_EQ(std::string("api\0", 4), answer.substr(answer.size() - 4));
  std::string job = answer.substr(0, answer.size() - 4);
  EXPECT_EQ(be32(2) + be32(0) + be32(8) + "to slave" + padded("5", 50) + padded("6", 50), read_text(job));
  // The job counts in the fifth number, for the balancer, and not in the sixth, for the driver.
  EXPECT_EQ("0\n0\n0\n0\n1\n0", read_text(env.st.paths.stats));
  std::string aside = env.st.set_aside_record;
  ASSERT_FALSE(aside.empty());
  std::string rec = read_text(aside);
  EXPECT_EQ(be32(4) + ",5,6" + be32(1), rec.substr(0, 12));  // hand-off field 1 while away
  // The outbox hears nothing until the outcome is known; until then the record stays in its own
  // file.
  EXPECT_TRUE(job_env::nothing_waiting(env.outbox_rx));

  // Outcome 1 with slave 3: status 6, record handed over with 3, next job asked for.
  job_balancer_notice(env.st, "LB_OK request 12 1 3");
  std::string st_rec = read_text(env.st.paths.api_stat).substr(4, 72);
  // Status 6 is stored as 6 * 64 = 384 = 0x0180. The slave number sits in the top three bits of
  // byte 56, so 3 becomes 96.
  EXPECT_EQ(std::string("\x01\x80", 2), st_rec.substr(4, 2));  // 6
  EXPECT_EQ(3 << 5, static_cast<unsigned char>(st_rec[56]));
  std::string add;
  ASSERT_TRUE(job_env::take(env.outbox_rx, add));
  EXPECT_EQ("add " + aside + std::string(1, '\0'), add);
  EXPECT_EQ(be32(4) + ",5,6" + be32(3), read_text(aside).substr(0, 12));
  ASSERT_TRUE(job_env::take(env.balancer_rx, answer));
  EXPECT_EQ(std::string("NOJOBS\0", 7), answer);
}

TEST_F(JobQueue, BalancerFailureDropsTheSetAsideRecord) {
  write_text(env.st.paths.api_stat, be32(0) + be32(12) + std::string(68, '\0'));
  std::string path = env.request("qL-12-0-2", text_form("webuser", 0, "x", "5^|^", "", ""));
  env.st.driver_busy = 1;
  send_sms_command(env.st, ("send-sms api " + path).c_str());
  job_balancer_notice(env.st, "LB_OK");
  std::string answer;
  ASSERT_TRUE(job_env::take(env.balancer_rx, answer));
  std::string aside = env.st.set_aside_record;
  ASSERT_TRUE(file_exists(aside));

  job_balancer_notice(env.st, "LB_OK reply 12 -1 ERROR");
  // Status 7 is stored as 7 * 64 = 448 = 0x01c0.
  EXPECT_EQ(std::string("\x01\xc0", 2), read_text(env.st.paths.api_stat).substr(8, 2));  // 7
  EXPECT_FALSE(file_exists(aside));
  EXPECT_TRUE(job_env::nothing_waiting(env.outbox_rx));
  // A "reply" notice only reports. Unlike "request" it does not ask for the next job, so no NOJOBS
  // follows.
  EXPECT_TRUE(job_env::nothing_waiting(env.balancer_rx));
}

TEST_F(JobQueue, BalancerReportOfOneSlaveWithItsMessageId) {
  write_text(env.st.paths.api_stat, be32(0) + be32(12) + std::string(68, '\0'));
  std::string path = env.request("qL-12-0-2", text_form("webuser", 0, "x", "5^|^", "", ""));
  env.st.driver_busy = 1;
  send_sms_command(env.st, ("send-sms api " + path).c_str());
  job_balancer_notice(env.st, "LB_OK");
  std::string answer;
  ASSERT_TRUE(job_env::take(env.balancer_rx, answer));
  std::string aside = env.st.set_aside_record;

  // The last field joins address, slave number and message id with colons. They land in record
  // bytes 52 to 55, the top bits of byte 56, and bytes 60 to 63.
  job_balancer_notice(env.st, "LB_OK reply 12 0 198.18.0.7:2:4711");
  std::string rec = read_text(env.st.paths.api_stat).substr(4, 72);
  EXPECT_EQ(std::string("\x01\x80", 2), rec.substr(4, 2));
  EXPECT_EQ(std::string("\xc6\x12\x00\x07", 4), rec.substr(52, 4));
  EXPECT_EQ(2 << 5, static_cast<unsigned char>(rec[56]));
  EXPECT_EQ(be32(4711), rec.substr(60, 4));
  // The hand-off field follows the number list, so it moves with its length: 4 length bytes and
  // the 2 of ",5" put it at offset 6, against 8 for ",5,6".
  EXPECT_EQ(be32(2), read_text(aside).substr(6, 4));
}

TEST_F(JobQueue, CancelOnePriority) {
  queue("qA-0-0-1", "a");
  queue("qB-0-0-2", "b");
  queue("qC-0-0-3", "c");
  // Priority -1 is refused and removes nothing; 3 removes the jobs of that priority, and 0 further
  // down removes all that are left.
  EXPECT_STREQ("ERROR", job_cancel(env.st, -1));
  EXPECT_STREQ("SUCCESS", job_cancel(env.st, 3));
  EXPECT_EQ(2u, env.rows().size());
  EXPECT_EQ("2\n1\n1\n0\n0\n0", read_text(env.st.paths.stats));
  // No priority-3 job waits any more, so its flag is down.
  EXPECT_EQ(std::string("\x00\x00", 2), std::string(reinterpret_cast<char *>(hp), 2));
  EXPECT_STREQ("SUCCESS", job_cancel(env.st, 0));
  EXPECT_TRUE(env.rows().empty());
  // Cancelled jobs leave the waiting counts but are not added to either of the two hand-over
  // counts.
  EXPECT_EQ("0\n0\n0\n0\n0\n0", read_text(env.st.paths.stats));
}

}  // namespace
