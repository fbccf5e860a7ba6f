// The job queue when its database or its peers fail: a database locked by
// another connection, served rows that cannot be deleted, a database damaged
// at start-up or under a running queue, a restart with kept rows, and job
// notices and outbox requests for peers that are away. Checked through the
// rows, the spool files, the datagrams and the log lines.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include "byte_order.h"
#include "gatewayd_job_env.h"
#include "gw_db.h"
#include "job_file.h"
#include "send_broadcast.h"
#include "send_request.h"

namespace {

class JobFaults : public ::testing::Test {
 protected:
  job_env env;
  unsigned char hp[18] = {0};
  sqlite3 *other = nullptr;  // another process's connection (a reader, an administrator)

  void SetUp() override {
    ASSERT_EQ(0, init_sqlite(env.st));
    env.st.hp_jobexist = hp;
    ASSERT_EQ(SQLITE_OK, sqlite3_open(env.st.paths.db.c_str(), &other));
  }
  void TearDown() override { sqlite3_close(other); }

  void hold(const char *sql) { ASSERT_EQ(SQLITE_OK, sqlite3_exec(other, sql, nullptr, nullptr, nullptr)); }
  void release() { ASSERT_EQ(SQLITE_OK, sqlite3_exec(other, "commit", nullptr, nullptr, nullptr)); }

  std::string send(const std::string &name, const std::string &text) {
    std::string path = env.request(name, text_form("admin", 0, text, "5^|^", "", ""));
    env.st.driver_busy = 1;
    std::string answer = send_sms_command(env.st, ("send-sms " + path).c_str());
    EXPECT_FALSE(file_exists(path)) << name;
    return answer;
  }

  void retry() {
    env.st.next_retry_ms = 0;
    job_retry(env.st);
  }

  // The driver asks for work: the text of the job it gets, "" for none.
  std::string hand_out() {
    env.st.driver_busy = 0;
    create_job_from_pending_jobs(env.st, 0);
    std::string notice;
    if (!job_env::take(env.driver_rx, notice)) return "";
    std::string job = read_text(job_env::notice_path(notice));
    std::string outbox;
    job_env::take(env.outbox_rx, outbox);
    return job.size() < 12 ? "?" : job.substr(12, be_get32(reinterpret_cast<const unsigned char *>(job.data()) + 8));
  }
};

// Each row's text: the fourth field of its job_data.
std::string row_text(const std::string &row) {
  size_t data = 0;
  for (int i = 0; i < 4; ++i) data = row.find('|', data) + 1;
  std::vector<std::string> f;
  size_t pos = data;
  for (int i = 0; i < 4; ++i) {
    size_t e = row.find(")|(", pos);
    f.push_back(row.substr(pos, e - pos));
    pos = e + 3;
  }
  return f[3];
}

// The job file a job notice names (after "api " or the broadcast word and its
// modem index), and the text in a job file.
std::string job_of(const std::string &notice) {
  std::string n(notice.c_str());
  return n.substr(n.rfind(' ') + 1);
}
std::string job_text(const std::string &job) {
  std::string bytes = read_text(job);
  if (bytes.size() < 12) return "?";
  return bytes.substr(12, be_get32(reinterpret_cast<const unsigned char *>(bytes.data()) + 8));
}

std::vector<std::string> row_texts(job_env &env) {
  std::vector<std::string> out;
  for (const std::string &r : env.rows()) out.push_back(row_text(r));
  return out;
}

TEST_F(JobFaults, LockedDatabaseKeepsRequestsAndStoresThemInOrderLater) {
  // A reader in the middle of its read transaction, and an administrator
  // holding the whole file: both outlast the short busy time-out. A second
  // busy spell within a minute is not logged again.
  bool first = true;
  for (const char *lock : {"begin; select count(*) from job_table;", "begin exclusive;"}) {
    SCOPED_TRACE(lock);
    env.log.clear();
    std::string stats = "3\n0\n2\n1\n0\n" + std::to_string(env.st.to_driver);
    hold(lock);
    EXPECT_EQ("OK", send("kA-0-0-2", "one"));
    EXPECT_EQ("OK", send("kB-0-0-3", "two"));
    EXPECT_EQ("OK", send("kC-0-0-2", "three"));
    EXPECT_TRUE(file_exists(env.st.paths.held_spool));
    EXPECT_EQ(3u, env.st.held.size());
    EXPECT_EQ(first, env.logged("busy"));
    // Counted as queued while kept.
    EXPECT_EQ(stats, read_text(env.st.paths.stats));
    retry();  // still locked: nothing changes, nothing is lost
    EXPECT_EQ(3u, env.st.held.size());
    release();
    EXPECT_EQ(0u, env.rows().size());
    retry();
    EXPECT_EQ((std::vector<std::string>{"one", "two", "three"}), row_texts(env));
    EXPECT_FALSE(file_exists(env.st.paths.held_spool));
    EXPECT_EQ(first, env.logged("takes writes again"));
    EXPECT_EQ(stats, read_text(env.st.paths.stats));
    first = false;
    EXPECT_EQ("two", hand_out());
    EXPECT_EQ("one", hand_out());
    EXPECT_EQ("three", hand_out());
    EXPECT_EQ("", hand_out());
    EXPECT_EQ(0u, env.rows().size());
  }
}

TEST_F(JobFaults, ServedRowThatCannotBeDeletedIsNeverHandedOutAgain) {
  EXPECT_EQ("OK", send("sA-0-0-2", "first"));
  EXPECT_EQ("OK", send("sB-0-0-2", "second"));
  // A reader keeps its shared lock: rows can be read, not deleted.
  hold("begin; select count(*) from job_table;");
  EXPECT_EQ("first", hand_out());
  EXPECT_EQ(1u, env.st.served.size());
  EXPECT_EQ(std::to_string(env.st.served[0]) + "\n", read_text(env.st.paths.served_spool));
  EXPECT_EQ("second", hand_out());
  EXPECT_EQ("", hand_out());
  EXPECT_EQ("0\n0\n0\n0\n0\n2", read_text(env.st.paths.stats));
  EXPECT_EQ(2u, env.rows().size());  // still in the file
  release();
  retry();
  EXPECT_EQ(0u, env.rows().size());
  EXPECT_TRUE(env.st.served.empty());
  EXPECT_FALSE(file_exists(env.st.paths.served_spool));
  EXPECT_EQ("", hand_out());
}

TEST_F(JobFaults, RestartTakesBackKeptAndServedRows) {
  EXPECT_EQ("OK", send("rA-0-0-2", "served before"));
  EXPECT_EQ("OK", send("rB-0-0-2", "waiting"));
  hold("begin; select count(*) from job_table;");
  EXPECT_EQ("served before", hand_out());
  EXPECT_EQ("OK", send("rC-0-0-2", "kept"));
  ASSERT_EQ(1u, env.st.held.size());
  release();
  // The process ends here without its loop running again.
  sqlite3_close(env.st.db);
  env.st.db = nullptr;

  job_env later;
  later.st.paths = env.st.paths;
  ASSERT_EQ(0, init_sqlite(later.st));
  job_load_hp_flags(later.st);
  later.st.next_retry_ms = 0;
  job_retry(later.st);
  EXPECT_TRUE(later.logged("1 requests kept by an earlier run"));
  // The served row is gone, the kept one stored behind the one that waited.
  EXPECT_EQ((std::vector<std::string>{"waiting", "kept"}), row_texts(later));
  EXPECT_FALSE(file_exists(later.st.paths.held_spool));
  EXPECT_FALSE(file_exists(later.st.paths.served_spool));
  EXPECT_EQ("2\n0\n2\n0\n0\n0", read_text(later.st.paths.stats));
}

// A run killed after a row's job went to the driver and the outbox store but
// before the row left the queue (the files as that moment left them), then
// started again: the row is not handed out a second time. What its peers had
// not taken goes to them again; what they had taken does not. The row is a
// send or a broadcast, in the database or kept while the database was locked
// (broadcast rows of one user and priority share their header).
TEST_F(JobFaults, RunKilledBeforeTheHandedOutRowLeftTheQueue) {
  struct {
    const char *name;
    bool kept, broadcast;
  } sources[] = {
      {"a send in the database", false, false},
      {"a kept send", true, false},
      {"a broadcast in the database", false, true},
      {"a kept broadcast", true, true},
  };
  for (const auto &source : sources)
    for (bool peers_took_it : {false, true}) {
      SCOPED_TRACE(std::string(source.name) + (peers_took_it ? ", the peers took the job" : ", the peers took nothing"));
      job_env first;
      first.book.groups = {{"G1", {"100"}}};
      unsigned char flags[18] = {0};
      ASSERT_EQ(0, init_sqlite(first.st));
      first.st.hp_jobexist = flags;
      sqlite3 *lock = nullptr;
      if (source.kept) {
        ASSERT_EQ(SQLITE_OK, sqlite3_open(first.st.paths.db.c_str(), &lock));
        ASSERT_EQ(SQLITE_OK, sqlite3_exec(lock, "begin exclusive;", nullptr, nullptr, nullptr));
      }
      std::string snapshot = first.dir + ".at-kill.tar";
      first.st.before_row_removed = [&] {
        std::string cmd = "tar -C '" + first.dir + "' --exclude=SQL_SMS -cf '" + snapshot + "' .";
        ASSERT_EQ(0, system(cmd.c_str()));
      };
      first.st.driver_busy = 1;
      if (source.broadcast) {
        job_broadcast_job b;
        b.text = "handed out";
        b.sender = "0";
        b.recipients = "G1]|[";
        b.priority = 2;
        send_build_broadcast(first.st, b, 0);
        b.text = "same header";
        send_build_broadcast(first.st, b, 0);
      } else {
        std::string path = first.request("kh-0-0-2", text_form("admin", 0, "handed out", "5^|^", "", ""));
        ASSERT_EQ("OK", send_sms_command(first.st, ("send-sms " + path).c_str()));
      }
      std::string path = first.request("kn-0-0-1", text_form("admin", 0, "next", "5^|^", "", ""));
      ASSERT_EQ("OK", send_sms_command(first.st, ("send-sms " + path).c_str()));
      ASSERT_EQ(source.kept ? 2u + source.broadcast : 0u, first.st.held.size());
      first.st.driver_busy = 0;
      create_job_from_pending_jobs(first.st, 0);
      std::string notice, add;
      ASSERT_TRUE(job_env::take(first.driver_rx, notice));
      ASSERT_TRUE(job_env::take(first.outbox_rx, add));
      std::string job = job_of(notice), record = add.substr(4, add.size() - 5);
      EXPECT_EQ("handed out", job_text(job));
      EXPECT_FALSE(file_exists(first.st.paths.handout_ledger));  // the row left the queue: nothing to recover

      // The kill: the files as they were at that moment.
      sqlite3_close(lock);
      job_state_close(first.st);
      std::string restore = "find '" + first.dir + "' -type f -delete && tar -C '" + first.dir + "' -xf '" +
                            snapshot + "' && rm -f '" + snapshot + "'";
      ASSERT_EQ(0, system(restore.c_str()));
      ASSERT_TRUE(file_exists(first.st.paths.handout_ledger));
      if (peers_took_it) {
        unlink(record.c_str());  // stored and removed by the outbox store
        write_text(first.st.paths.driver_unfinished, std::string(notice.c_str()) + "\n");
      }

      job_env later;
      later.book.groups = first.book.groups;
      later.st.paths = first.st.paths;
      later.st.hp_jobexist = flags;
      ASSERT_EQ(0, init_sqlite(later.st));
      job_load_hp_flags(later.st);
      later.st.next_retry_ms = 0;
      job_retry(later.st);  // kept rows go into the database
      EXPECT_TRUE(later.logged("handed out by an earlier run"));
      EXPECT_FALSE(file_exists(later.st.paths.handout_ledger));
      EXPECT_EQ(source.broadcast ? 2u : 1u, later.rows().size());
      std::string add_again;
      if (peers_took_it) {
        EXPECT_TRUE(job_env::nothing_waiting(later.outbox_rx));
      } else {
        ASSERT_TRUE(job_env::take(later.outbox_rx, add_again));
        EXPECT_EQ(add, add_again);
      }
      // The driver asks: the notice it never took comes first, then the rows left.
      std::vector<std::string> got;
      for (int turn = 0; turn < 3; ++turn) {
        later.st.driver_busy = 0;
        create_job_from_pending_jobs(later.st, 0);
        for (std::string d; job_env::take(later.driver_rx, d);)
          got.push_back(d == notice ? "the notice again" : job_text(job_of(d)));
      }
      std::vector<std::string> expected;
      if (!peers_took_it) expected.push_back("the notice again");
      if (source.broadcast) expected.push_back("same header");
      expected.push_back("next");
      EXPECT_EQ(expected, got);
    }
}

// The name a damaged file is moved to, from the test's fixed clock.
std::string aside_name(const job_env &env) { return gw_db_aside_name(env.st.paths.db.c_str(), 1700000000); }

TEST_F(JobFaults, DatabaseDamagedUnderTheRunningQueueIsReplaced) {
  EXPECT_EQ("OK", send("dA-0-0-2", "before"));
  // Something overwrites the file in place.
  write_text(env.st.paths.db, std::string(4096, 'J'));
  EXPECT_EQ("OK", send("dB-0-0-2", "after"));
  EXPECT_TRUE(file_exists(aside_name(env)));
  EXPECT_EQ(std::string(4096, 'J'), read_text(aside_name(env)));
  EXPECT_TRUE(env.logged("is damaged"));
  EXPECT_TRUE(env.logged(aside_name(env)));
  EXPECT_EQ((std::vector<std::string>{"after"}), row_texts(env));
  EXPECT_EQ("after", hand_out());
}

TEST(JobStartUp, DamagedOrMissingDatabase) {
  struct {
    const char *name;
    std::string content;  // "" : no file
    bool moved;
  } cases[] = {
      {"not a database", std::string(3000, 'x'), true},
      {"missing", "", false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    job_env env;
    if (!c.content.empty()) write_text(env.st.paths.db, c.content);
    ASSERT_EQ(0, init_sqlite(env.st));
    ASSERT_NE(nullptr, env.st.db);
    EXPECT_EQ(c.moved, file_exists(aside_name(env)));
    EXPECT_EQ(c.moved, env.logged("is damaged"));
    if (c.moved) {
      EXPECT_EQ(c.content, read_text(aside_name(env)));
    }
    std::string path = env.request("zA-0-0-2", text_form("admin", 0, "fresh", "5^|^", "", ""));
    env.st.driver_busy = 1;
    EXPECT_EQ("OK", send_sms_command(env.st, ("send-sms " + path).c_str()));
    EXPECT_EQ(1u, env.rows().size());
  }
}

TEST_F(JobFaults, KeptRowsAreHandedOutWhenTheDatabaseStaysLocked) {
  hold("begin exclusive;");
  EXPECT_EQ("OK", send("hA-0-0-1", "low"));
  EXPECT_EQ("OK", send("hB-0-0-3", "high"));
  EXPECT_EQ("high", hand_out());
  EXPECT_EQ("low", hand_out());
  EXPECT_EQ("", hand_out());
  EXPECT_TRUE(env.st.held.empty());
  EXPECT_FALSE(file_exists(env.st.paths.held_spool));
  release();
  retry();
  EXPECT_EQ(0u, env.rows().size());
}

TEST_F(JobFaults, NoRoomToKeepMoreIsAnsweredWithAnError) {
  hold("begin exclusive;");
  for (int i = 0; i < JOB_HELD_MAX; ++i) ASSERT_EQ("OK", send("fA-0-0-2", "k" + std::to_string(i)));
  write_text(env.st.paths.api_stat, be32(0) + be32(40) + std::string(68, '\0'));
  std::string path = env.request("fB-40-0-2", text_form("u", 0, "one too many", "5^|^", "", ""));
  EXPECT_EQ("ERROR: The job queue cannot store the request now; try again later",
            send_sms_command(env.st, ("send-sms api " + path).c_str()));
  EXPECT_FALSE(file_exists(path));
  EXPECT_EQ(std::string("\x98\x00", 2), read_text(env.st.paths.api_stat).substr(8, 2));  // 608
  EXPECT_TRUE(env.logged("refused"));
  release();
  retry();
  EXPECT_EQ(static_cast<size_t>(JOB_HELD_MAX), env.rows().size());
}

// A peer that is away: the driver's job port unbound, the outbox store's
// socket gone. Notices and records are kept and arrive once, in order, when
// it is back.
TEST_F(JobFaults, NoticesAndRecordsWaitForTheirPeer) {
  uint16_t port = env.st.endpoints.driver_port;
  close(env.driver_rx);
  env.driver_rx = -1;
  close(env.outbox_rx);
  unlink(env.st.endpoints.outbox_socket.c_str());
  env.outbox_rx = -1;

  std::string a = env.request("pA-0-0-2", text_form("admin", 0, "to a", "5^|^", "", ""));
  env.st.driver_busy = 0;
  EXPECT_EQ("", send_sms_command(env.st, ("send-sms " + a).c_str()));
  EXPECT_EQ(1u, env.st.driver_queue.items.size());
  EXPECT_EQ(1u, env.st.outbox_queue.items.size());
  EXPECT_TRUE(file_exists(env.st.paths.driver_spool));
  EXPECT_TRUE(file_exists(env.st.paths.outbox_spool));
  EXPECT_TRUE(env.logged("driver does not take job notices"));
  EXPECT_TRUE(env.logged("outbox store does not take records"));
  // The driver asks (a restarted one would): nothing new goes before the kept notice.
  EXPECT_EQ("OK", send("pB-0-0-2", "to b"));
  env.st.driver_busy = 0;
  create_job_from_pending_jobs(env.st, 0);
  EXPECT_EQ(1u, env.rows().size());

  // Back.
  sockaddr_in sa;
  memset(&sa, 0, sizeof sa);
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  env.driver_rx = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_EQ(0, bind(env.driver_rx, reinterpret_cast<sockaddr *>(&sa), sizeof sa));
  env.outbox_rx = gw_unix_dgram_bind(env.st.endpoints.outbox_socket.c_str());
  retry();
  std::string notice, add;
  ASSERT_TRUE(job_env::take(env.driver_rx, notice));
  EXPECT_TRUE(job_env::nothing_waiting(env.driver_rx));
  std::string job = read_text(job_env::notice_path(notice));
  EXPECT_EQ("to a", job.substr(12, 4));
  ASSERT_TRUE(job_env::take(env.outbox_rx, add));
  EXPECT_EQ(0, add.compare(0, 4, "add "));
  EXPECT_TRUE(file_exists(add.substr(4, add.size() - 5)));
  EXPECT_TRUE(job_env::nothing_waiting(env.outbox_rx));
  EXPECT_FALSE(file_exists(env.st.paths.driver_spool));
  EXPECT_FALSE(file_exists(env.st.paths.outbox_spool));
  // The next request of the driver gets the queued job.
  EXPECT_EQ("to b", hand_out());
}

}  // namespace

namespace {

TEST_F(JobFaults, CancelDropsKeptRowsToo) {
  EXPECT_EQ("OK", send("cA-0-0-1", "stored low"));
  hold("begin exclusive;");
  EXPECT_EQ("OK", send("cB-0-0-2", "kept normal"));
  EXPECT_EQ("OK", send("cC-0-0-1", "kept low"));
  release();
  EXPECT_STREQ("SUCCESS", job_cancel(env.st, 1));
  EXPECT_EQ("1\n0\n1\n0\n0\n0", read_text(env.st.paths.stats));
  retry();
  EXPECT_EQ((std::vector<std::string>{"kept normal"}), row_texts(env));
  EXPECT_STREQ("SUCCESS", job_cancel(env.st, 0));
  EXPECT_EQ("0\n0\n0\n0\n0\n0", read_text(env.st.paths.stats));
  EXPECT_EQ(0u, env.rows().size());
  EXPECT_EQ("", hand_out());
}

}  // namespace

namespace {

TEST_F(JobFaults, RowsOfAnEarlierRunAreCountedOnceALockedDatabaseAnswers) {
  EXPECT_EQ("OK", send("eA-0-0-2", "from before"));
  job_state_close(env.st);
  hold("begin exclusive;");
  job_env later;
  later.st.paths = env.st.paths;
  ASSERT_EQ(0, init_sqlite(later.st));
  job_load_hp_flags(later.st);
  // The driver asks while the database does not answer: nothing to give.
  later.st.driver_busy = 0;
  create_job_from_pending_jobs(later.st, 0);
  EXPECT_TRUE(job_env::nothing_waiting(later.driver_rx));
  later.st.next_retry_ms = 0;
  job_retry(later.st);
  EXPECT_TRUE(job_env::nothing_waiting(later.driver_rx));
  release();
  for (int i = 0; i < 2; ++i) {  // opened and counted, then handed out
    later.st.next_retry_ms = 0;
    job_retry(later.st);
  }
  std::string notice;
  ASSERT_TRUE(job_env::take(later.driver_rx, notice));
  EXPECT_EQ("from before", read_text(job_env::notice_path(notice)).substr(12, 11));
  EXPECT_EQ(0u, later.rows().size());
}

}  // namespace
