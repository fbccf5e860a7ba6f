// Job processing against a scripted modem: one recipient per call, the parts
// of a long text, the progress and unfinished-jobs files, the API result, the
// notice forms, a restart in the middle of a job and the yielding to a
// priority-3 job.
#include <gtest/gtest.h>

#include "byte_order.h"
#include "fd.h"
#include "modemd_fake_modem.h"
#include "net.h"

namespace {

class JobTest : public testing::Test {
 protected:
  void SetUp() override {
    char templ[] = "/tmp/modemdjobsXXXXXX";
    job_dir = mkdtemp(templ);
    reset_driver_state(dir, &avail);
    md.hp_jobexist = hp_flags;
    gatewayd = gw_unique_fd(gw_unix_dgram_bind(md.paths.report_socket.c_str()));
    md.report_fd = gw_unix_dgram_socket();
    md.sim_ready = 1;
    md.sim = SIM_READY;
    md.first_job_requested = 1;
  }
  void TearDown() override {
    if (md.job.fd >= 0) close(md.job.fd);
    md.job = running_job{};
    if (md.serial_fd >= 0) close(md.serial_fd);
    close(md.report_fd);
    md.serial_fd = md.report_fd = -1;
    std::string cmd = "rm -rf '" + job_dir + "'";
    if (system(cmd.c_str()) != 0) {
    }
  }
  std::string write_job(const std::string &name, int encoding, const std::string &text,
                        const std::vector<std::string> &recipients) {
    be_writer w;
    w.u32(0);
    w.i32(encoding);
    w.u32(static_cast<uint32_t>(text.size()));
    w.bytes += text;
    for (const std::string &r : recipients) w.text(r.c_str(), 50);
    // Job paths carry their numbers after the first "-": the directory has none.
    std::string path = job_dir + "/" + name;
    write_text(path, w.bytes);
    return path;
  }
  std::vector<std::string> all_reports() {
    std::vector<std::string> out;
    char buf[600];
    ssize_t n;
    while ((n = gw_recv_timeout(gatewayd.get(), buf, sizeof buf, 100, nullptr, nullptr)) >= 0)
      out.emplace_back(buf, static_cast<size_t>(n));
    return out;
  }
  // Runs send_new_sms until the queue is empty (at most limit turns).
  int run_queue(int limit = 100) {
    int turns = 0;
    while (md.queue_head && turns < limit) {
      send_new_sms();
      turns++;
    }
    return turns;
  }
  scratch_dir dir;
  std::string job_dir;
  unsigned char avail = '1';
  unsigned char hp_flags[18] = {};  // big-endian 16-bit flags
  gw_unique_fd gatewayd;
};

// The destinations of "AT+CMGS", in order.
std::vector<std::string> destinations(const std::vector<std::string> &lines) {
  std::vector<std::string> out;
  for (const std::string &l : lines)
    if (l.compare(0, 8, "AT+CMGS=") == 0) out.push_back(l.substr(8));
  return out;
}

// The texts the modem received, in order.
std::vector<std::string> texts(const std::vector<std::string> &lines) {
  std::vector<std::string> out;
  for (const std::string &l : lines)
    if (!l.empty() && l.back() == '\x1a') out.push_back(l.substr(0, l.size() - 1));
  return out;
}

TEST_F(JobTest, OneRecipientPerTurnInParts) {
  fake_modem modem;
  ASSERT_GE(open_driver_line(modem), 0);
  const std::string text(200, 'x');
  std::string path = write_job("job-4-2", 0, text, {"+4917011", "+4917022", "+4917033"});
  job_intake(path.c_str());
  for (int k = 1; k <= 3; k++) {
    send_new_sms();
    EXPECT_EQ(std::to_string(12 + 200 + 50 * k) + "\n", read_text(md.paths.progress_file));
    EXPECT_EQ(static_cast<size_t>(2 * k), texts(modem.lines()).size());
  }
  EXPECT_TRUE(all_reports().empty());
  send_new_sms();  // no recipient left: the job ends
  EXPECT_EQ(nullptr, md.queue_head);
  EXPECT_EQ(std::vector<std::string>{"P_JB"}, all_reports());
  EXPECT_FALSE(file_exists(path));
  EXPECT_EQ("", read_text(md.paths.unfinished_jobs));
  EXPECT_EQ("0\n", read_text(md.paths.progress_file));
  std::vector<std::string> part1 = {"(1of2)" + text.substr(0, 154), "(2of2)" + text.substr(154)};
  std::vector<std::string> expected;
  for (int k = 0; k < 3; k++) expected.insert(expected.end(), part1.begin(), part1.end());
  EXPECT_EQ(expected, texts(modem.lines()));
  std::vector<std::string> numbers;
  for (const std::string &c : only_commands(modem.lines())) numbers.push_back(c);
  EXPECT_EQ((std::vector<std::string>{"AT+CMGS=+4917011", "AT+CMGS=+4917011", "AT+CMGS=+4917022", "AT+CMGS=+4917022",
                                      "AT+CMGS=+4917033", "AT+CMGS=+4917033"}),
            numbers);
}

TEST_F(JobTest, ApiJobResults) {
  fake_modem modem([](const std::string &line) {
    static std::string number;
    if (line.compare(0, 8, "AT+CMGS=") == 0) number = line.substr(8);
    if (!line.empty() && line.back() == '\x1a' && number == "666") return modem_reply{"\r\nERROR\r\n", "", 0};
    return fake_modem::standard(line);
  });
  ASSERT_GE(open_driver_line(modem), 0);
  std::string path = write_job("job-77-0-2", 1, "hello", {"111", "666"});
  job_intake(("api " + path).c_str());
  run_queue();
  std::vector<std::string> reports = all_reports();
  ASSERT_EQ(2u, reports.size());
  EXPECT_EQ("P_JB", reports[0]);
  EXPECT_EQ("SMSGapi 77 1", reports[1]);
  EXPECT_EQ("", read_text(md.paths.unfinished_jobs));

  // All reached, and a job whose file is missing.
  std::string ok = write_job("job-78-0-1", 1, "hello", {"111", "222"});
  job_intake(("api " + ok).c_str());
  job_intake(("api " + job_dir + "/job-79-0-1").c_str());
  run_queue();
  EXPECT_EQ((std::vector<std::string>{"P_JB", "SMSGapi 78 0", "P_JB", "SMSGapi 79 4"}), all_reports());
  // A missing job keeps its line in the unfinished-jobs file.
  EXPECT_EQ("api " + job_dir + "/job-79-0-1" + "\n", read_text(md.paths.unfinished_jobs));
}

TEST_F(JobTest, BroadcastNoticeAndSignalStrengthJob) {
  fake_modem modem;
  ASSERT_GE(open_driver_line(modem), 0);
  std::string path = write_job("job-1-2", 0, "broadcast", {"555"});
  job_intake(("ISABROADCASTTRIGGER 0 " + path).c_str());
  md.sim_ready = 0;
  queue_append("/var/config/signal_strength");
  send_new_sms();  // the broadcast job waits for the SIM
  EXPECT_TRUE(modem.lines().empty());
  md.sim_ready = 1;
  run_queue();
  EXPECT_EQ((std::vector<std::string>{"AT+CMGS=555", "broadcast\x1a", "AT+CSQ"}), modem.lines());
  EXPECT_FALSE(file_exists(path));

  // The signal-strength job runs without the SIM.
  md.sim_ready = 0;
  queue_append("/var/config/signal_strength");
  run_queue(1);
  EXPECT_EQ(nullptr, md.queue_head);
  EXPECT_EQ("AT+CSQ", modem.lines().back());
}

TEST_F(JobTest, RestartContinuesAfterTheLastCompletedRecipient) {
  fake_modem modem;
  ASSERT_GE(open_driver_line(modem), 0);
  std::string path = write_job("job-5-2", 1, "hi", {"1", "2", "3", "4", "5"});
  write_text(md.paths.unfinished_jobs, path + "\n\n");
  write_text(md.paths.progress_file, std::to_string(12 + 2 + 2 * 50) + "\n");
  process_unfinished_jobs();
  ASSERT_NE(nullptr, md.queue_head);
  EXPECT_EQ(nullptr, md.queue_head->next);
  run_queue();
  EXPECT_EQ((std::vector<std::string>{"3", "4", "5"}), destinations(modem.lines()));
  // Extended ASCII: switched for the job, restored at its end.
  std::vector<std::string> cmds = only_commands(modem.lines());
  EXPECT_EQ((std::vector<std::string>{"AT+CSMP=1,167,0,4", "AT+CSCS=\"GSM\""}),
            std::vector<std::string>(cmds.begin(), cmds.begin() + 2));
  EXPECT_EQ((std::vector<std::string>{"AT+CSMP=1,167,0,0", "AT+CSCS=\"PCCP437\""}),
            std::vector<std::string>(cmds.end() - 2, cmds.end()));
}

TEST_F(JobTest, YieldsToAWaitingPriorityJobAndResumes) {
  fake_modem modem;
  ASSERT_GE(open_driver_line(modem), 0);
  std::vector<std::string> recipients;
  for (int i = 1; i <= 12; i++) recipients.push_back(std::to_string(100 + i));
  std::string low = write_job("job-6-2", 1, "low", recipients);
  std::string high = write_job("job-7-3", 1, "high", {"999"});
  job_intake(low.c_str());
  hp_flags[1] = 1;
  for (int i = 0; i < 10; i++) send_new_sms();
  EXPECT_EQ(nullptr, md.queue_head);  // taken off the queue after the tenth
  EXPECT_EQ(std::vector<std::string>{"P_JB"}, all_reports());

  job_intake(high.c_str());
  hp_flags[1] = 0;
  run_queue();
  std::vector<std::string> sent = destinations(modem.lines());
  std::vector<std::string> expected(recipients.begin(), recipients.begin() + 10);
  expected.push_back("999");
  expected.push_back("111");
  expected.push_back("112");
  EXPECT_EQ(expected, sent);
  // The priority-3 job's end brought the yielded job back without a request;
  // its own end asked for the next job.
  EXPECT_EQ(std::vector<std::string>{"P_JB"}, all_reports());
}

}  // namespace
