// Broadcast jobs: the job file and outbox record of a broadcast, and a
// broadcast queued while the driver is busy and handed out later with the
// 120-byte broadcast notice.
#include "send_broadcast.h"

#include <gtest/gtest.h>

#include "gatewayd_job_env.h"
#include "job_file.h"
#include "send_request.h"

namespace {

// Fixture for the broadcast tests. The environment supplies the server state, the phone book and
// the receiving ends of the driver, balancer and outbox sockets, so a test can follow a job from
// the call to the bytes handed out.
class Broadcast : public ::testing::Test {
 protected:
  job_env env;

  void SetUp() override {
    ASSERT_EQ(0, init_sqlite(env.st));
    // 100 belongs to both G1 and G2, so a broadcast to both shows that duplicates are removed;
    // Empty exists but yields no number.
    env.book.groups = {{"G1", {"300", "100"}}, {"G2", {"100", "200"}}, {"Empty", {}}};
  }

  job_broadcast_job job(const std::string &sender, const std::string &groups, uint32_t msgid = 7) {
    job_broadcast_job j;
    j.msgid = msgid;
    j.modem = 0;
    j.encoding = 1;
    j.sender = sender;
    // The carriage return is deliberate: the text is 7 bytes here and in a queued row, but 6 bytes
    // in the job file and outbox record.
    j.text = "hel\r\nlo";
    j.recipients = groups;
    j.priority = 3;
    return j;
  }
};

TEST_F(Broadcast, PhoneTriggerSendsToTheSenderAndTheGroups) {
  send_build_broadcast(env.st, job("+4912345", "G1]|[G2]|["), 0);
  EXPECT_FALSE(env.st.broadcast_veto);
  EXPECT_EQ(1, env.st.driver_busy);
  std::string path = env.st.job_path;
  ASSERT_GE(path.size(), 6u);
  // The path ends in message id, modem and priority, here 7, 0 and 3.
  EXPECT_EQ("-7-0-3", path.substr(path.size() - 6));
  // Four recipients: the sender plus 100, 200 and 300, with 100 counted once. The sender comes
  // first because '+' sorts before the digits.
  EXPECT_EQ(be32(4) + be32(1) + be32(6) + "hel\nlo" + padded("+4912345", 50) + padded("100", 50) + padded("200", 50) +
                padded("300", 50),
            read_text(path));
  std::string add;
  ASSERT_TRUE(job_env::take(env.outbox_rx, add));
  // The outbox request is "add ", the record path and a closing NUL, so 4 bytes come off the front
  // and 5 in total.
  std::string record = add.substr(4, add.size() - 5);
  std::string recipients = ",+4912345,G1,G2";
  // The outbox record names the groups as they were addressed, whereas the job file holds their
  // members.
  EXPECT_EQ(be32(static_cast<uint32_t>(recipients.size())) + recipients + be32(0) + be32(1) + be32(7) + be32(6) +
                "hel\nlo" + be32(5) + "admin",
            read_text(record));
}

TEST_F(Broadcast, NoRecipientVetoesAndLeavesNoFiles) {
  // A sender of "0" adds no recipient, so with an empty group the set is empty and the job is
  // vetoed before the driver is marked busy.
  send_build_broadcast(env.st, job("0", "Empty]|["), 0);
  EXPECT_TRUE(env.st.broadcast_veto);
  EXPECT_TRUE(env.st.broadcast_no_recipient);
  EXPECT_EQ(0, env.st.driver_busy);
  EXPECT_STREQ("", env.st.job_path);
  EXPECT_TRUE(job_env::nothing_waiting(env.outbox_rx));
}

TEST_F(Broadcast, QueuedWhileBusyThenHandedOutWithTheBroadcastNotice) {
  env.st.driver_busy = 1;
  send_build_broadcast(env.st, job("+4912345", "G1]|["), 0);
  EXPECT_TRUE(env.st.broadcast_veto);
  std::vector<std::string> rows = env.rows();
  ASSERT_EQ(1u, rows.size());
  // The length field says 7 because the row keeps the text with its carriage return; the cleaning
  // shows only in the job file built later.
  EXPECT_EQ("ISABROADCASTTRIGGER admin 3|0|3|23/11/14:22:13:20|7)|(0)|(1)|(7)|(+4912345)|(hel\r\nlo)|(G1]|[", rows[0]);
  EXPECT_FALSE(file_exists(env.st.paths.pending_broadcast + "-7-0-3"));

  // The driver must be free before the pending queue is worked off, as a busy driver is what sent
  // the job there.
  env.st.driver_busy = 0;
  create_job_from_pending_jobs(env.st, 0);
  std::string notice;
  ASSERT_TRUE(job_env::take(env.driver_rx, notice));
  ASSERT_EQ(120u, notice.size());
  std::string path = env.st.job_path;
  EXPECT_EQ(padded("ISABROADCASTTRIGGER 0 " + path, 120), notice);
  EXPECT_EQ(be32(3) + be32(1) + be32(6) + "hel\nlo" + padded("+4912345", 50) + padded("100", 50) + padded("300", 50),
            read_text(path));
  EXPECT_TRUE(env.rows().empty());
  // The sixth counter goes up for a job given to the driver; the balancer test below expects the
  // fifth instead.
  EXPECT_EQ("0\n0\n0\n0\n0\n1", read_text(env.st.paths.stats));
  EXPECT_FALSE(file_exists(env.st.paths.broadcast_dir + "/ISABROADCASTTRIGGER"));
}

// A phone trigger queued while the driver was busy and then handed to the
// balancer goes to the slave's recipients only: nothing of it stays queued
// for the local driver or a later request, so each member gets it once.
TEST_F(Broadcast, QueuedPhoneBroadcastForTheBalancerGoesOutOnce) {
  env.st.driver_busy = 1;
  send_build_broadcast(env.st, job("+4912345", "G1]|[G2]|[", 0), 0);
  ASSERT_EQ(1u, env.rows().size());

  job_balancer_notice(env.st, "LB_OK");
  std::string answer;
  ASSERT_TRUE(job_env::take(env.balancer_rx, answer));
  ASSERT_EQ(100u, answer.size());
  // The 100-byte answer is filled up with NULs, so the path ends at the first one.
  std::string path = answer.substr(0, answer.find('\0'));
  EXPECT_EQ(env.st.job_path, path);
  EXPECT_EQ("-0-0-3", path.substr(path.size() - 6));
  // The count is 3, not 4: the sender's own number, which a driver job would include, is left out
  // for the balancer.
  EXPECT_EQ(be32(3) + be32(1) + be32(6) + "hel\nlo" + padded("100", 50) + padded("200", 50) + padded("300", 50),
            read_text(path));
  EXPECT_TRUE(env.rows().empty());
  EXPECT_EQ("0\n0\n0\n0\n1\n0", read_text(env.st.paths.stats));

  // The outcome comes with the next request: nothing is left to hand out,
  // to the balancer or to the driver.
  job_balancer_notice(env.st, "LB_OK request 0 0 10.0.0.2:2:811");
  ASSERT_TRUE(job_env::take(env.balancer_rx, answer));
  EXPECT_EQ(std::string("NOJOBS\0", 7), answer);
  env.st.driver_busy = 0;
  // The busy flag and the hold are both cleared, so neither can be the reason why the driver
  // receives nothing.
  env.st.balancer_hold = false;
  create_job_from_pending_jobs(env.st, 0);
  EXPECT_TRUE(job_env::nothing_waiting(env.driver_rx));
  EXPECT_TRUE(env.rows().empty());
}

TEST_F(Broadcast, QueuedApiBroadcastWithoutRecipientsRecords611) {
  // The status file is a 4-byte head followed by 72-byte records, each a 4-byte id and 68 further
  // bytes.
  write_text(env.st.paths.api_stat, be32(0) + be32(9) + std::string(68, '\0'));
  snprintf(env.st.owner, sizeof env.st.owner, "%s", "client");
  env.st.driver_busy = 1;
  send_build_broadcast(env.st, job("0", "Empty]|[", 9), 0);
  ASSERT_EQ(1u, env.rows().size());
  EXPECT_EQ(0u, env.rows()[0].find("SENDAPIBRD client 3|"));

  env.st.driver_busy = 0;
  create_job_from_pending_jobs(env.st, 0);
  EXPECT_TRUE(job_env::nothing_waiting(env.driver_rx));
  // Offset 8 skips the head and the id. 611 shifted left by 6 is 39104, or 0x98c0.
  EXPECT_EQ(std::string("\x98\xc0", 2), read_text(env.st.paths.api_stat).substr(8, 2));
  // The flag must not outlive this job.
  EXPECT_FALSE(env.st.broadcast_no_recipient);
  EXPECT_TRUE(env.rows().empty());
}

TEST_F(Broadcast, BalancerGetsNojobsWhenTheBroadcastHasNoRecipient) {
  env.st.driver_busy = 1;
  send_build_broadcast(env.st, job("0", "Empty]|[", 0), 0);
  job_balancer_notice(env.st, "LB_OK");
  std::string answer;
  ASSERT_TRUE(job_env::take(env.balancer_rx, answer));
  EXPECT_EQ(std::string("NOJOBS\0", 7), answer);
}

}  // namespace
