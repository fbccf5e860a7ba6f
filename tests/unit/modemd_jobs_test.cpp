// Job processing against a scripted modem: one recipient per call, the parts
// of a long text, the progress and unfinished-jobs files, the API result, the
// notice forms, a restart in the middle of a job and the yielding to a
// priority-3 job.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>

#include <memory>

#include "byte_order.h"
#include "fd.h"
#include "modemd_fake_modem.h"
#include "net.h"
#include "sendsms.h"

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
  // The progress file is replaced, never rewritten in place: the file as it
  // was before a step stays whole (a kill during the write leaves it so).
  write_text(md.paths.progress_file, "0\n");
  int before_step = open(md.paths.progress_file.c_str(), O_RDONLY);
  job_intake(path.c_str());
  ASSERT_GE(before_step, 0);
  for (int k = 1; k <= 3; k++) {
    send_new_sms();
    EXPECT_EQ(std::to_string(12 + 200 + 50 * k) + "\n", read_text(md.paths.progress_file));
    char old_text[16] = {0};
    EXPECT_EQ(2, pread(before_step, old_text, sizeof old_text - 1, 0));
    EXPECT_STREQ("0\n", old_text);
    EXPECT_EQ(static_cast<size_t>(2 * k), texts(modem.lines()).size());
  }
  close(before_step);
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

// A job name that is a link or a FIFO is not read: the job ends as one whose
// file is missing (the name itself goes), and what the link points to is
// neither sent nor deleted.
TEST_F(JobTest, OnlyARegularFileOfItsOwnNameIsSent) {
  fake_modem modem;
  ASSERT_GE(open_driver_line(modem), 0);
  std::string target = write_job("elsewhere", 0, "secret", {"+4917099"});
  std::string link = job_dir + "/Lnk001-0-2";
  ASSERT_EQ(0, symlink(target.c_str(), link.c_str()));
  std::string fifo = job_dir + "/Fif001-0-2";
  ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
  for (const std::string &name : {link, fifo}) {
    job_intake(name.c_str());
    run_queue();
    EXPECT_EQ(std::vector<std::string>{"P_JB"}, all_reports()) << name;
    struct stat st;
    EXPECT_NE(0, lstat(name.c_str(), &st)) << name;
  }
  EXPECT_TRUE(destinations(modem.lines()).empty());
  EXPECT_TRUE(file_exists(target));
}

// Recipients of more than five digits fail at once (the international-dialing
// limit), so that failures cost no modem dialogue.
TEST_F(JobTest, ApiResultArithmetic) {
  fake_modem modem;
  ASSERT_GE(open_driver_line(modem), 0);
  md.international_limit = 5;
  const std::string ok1 = "111", ok2 = "222", bad1 = "666666", bad2 = "777777";
  struct {
    std::vector<std::string> recipients;
    int result;
  } cases[] = {
      {{ok1}, 0},         {{bad1}, 4},         {{ok1, ok2}, 0},     {{bad1, bad2}, 4},
      {{ok1, bad1}, 1},   {{bad1, ok1}, 1},    {{bad1, bad2, ok1}, 1}, {{ok1, ok2, bad1}, 1},
  };
  unsigned id = 70;
  for (const auto &c : cases) {
    std::string path = write_job("job-" + std::to_string(id) + "-0-2", 1, "hello", c.recipients);
    job_intake(("api " + path).c_str());
    run_queue();
    EXPECT_EQ((std::vector<std::string>{"P_JB", "SMSGapi " + std::to_string(id) + " " + std::to_string(c.result)}),
              all_reports())
        << c.recipients.size() << " recipients, case " << id;
    id++;
  }
  EXPECT_EQ("", read_text(md.paths.unfinished_jobs));

  // A job whose file is missing: result 4, and its line goes with it.
  job_intake(("api " + job_dir + "/job-79-0-1").c_str());
  run_queue();
  EXPECT_EQ((std::vector<std::string>{"P_JB", "SMSGapi 79 4"}), all_reports());
  EXPECT_EQ("", read_text(md.paths.unfinished_jobs));

  // A job that is not from the send API reports nothing after an API job.
  std::string plain = write_job("job-0-2", 1, "hello", {ok1});
  job_intake(plain.c_str());
  run_queue();
  EXPECT_EQ(std::vector<std::string>{"P_JB"}, all_reports());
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
  auto modem = std::make_unique<fake_modem>();
  ASSERT_GE(open_driver_line(*modem), 0);
  std::string path = write_job("job-5-2", 1, "hi", {"1", "2", "3", "4", "5"});
  std::string other = write_job("job-6-2", 1, "next", {"9"});
  job_intake(path.c_str());
  job_intake(other.c_str());
  send_new_sms();
  send_new_sms();
  EXPECT_EQ(std::to_string(12 + 2 + 2 * 50) + "\n", read_text(md.paths.progress_file));
  EXPECT_EQ(path + "\n" + other + "\n", read_text(md.paths.unfinished_jobs));

  // The driver ends here; a new one starts with the files left behind.
  close(md.job.fd);
  md.job = running_job{};
  close(md.serial_fd);
  close(md.report_fd);
  md.serial_fd = -1;
  modem.reset();
  reset_driver_state(dir, &avail);
  md.hp_jobexist = hp_flags;
  md.report_fd = gw_unix_dgram_socket();
  md.sim_ready = 1;
  md.first_job_requested = 1;
  fake_modem restarted;
  ASSERT_GE(open_driver_line(restarted), 0);
  process_unfinished_jobs();
  ASSERT_NE(nullptr, md.queue_head);
  EXPECT_EQ(114u, md.queue_head->resume_offset);
  ASSERT_NE(nullptr, md.queue_head->next);
  EXPECT_EQ(0u, md.queue_head->next->resume_offset);
  run_queue();
  EXPECT_EQ((std::vector<std::string>{"3", "4", "5", "9"}), destinations(restarted.lines()));
  EXPECT_EQ("", read_text(md.paths.unfinished_jobs));
  EXPECT_EQ("0\n", read_text(md.paths.progress_file));
  // Extended ASCII: switched for the job, restored at its end.
  std::vector<std::string> cmds = only_commands(restarted.lines());
  EXPECT_EQ((std::vector<std::string>{"AT+CSMP=1,167,0,4", "AT+CSCS=\"GSM\""}),
            std::vector<std::string>(cmds.begin(), cmds.begin() + 2));
  EXPECT_EQ((std::vector<std::string>{"AT+CSMP=1,167,0,0", "AT+CSCS=\"PCCP437\""}),
            std::vector<std::string>(cmds.end() - 2, cmds.end()));
}

TEST_F(JobTest, UnfinishedJobsFileAndEmptyLines) {
  std::string a = write_job("a-0-2", 0, "a", {"1"}), b = write_job("b-5-0-3", 0, "b", {"1"});
  write_text(md.paths.unfinished_jobs, a + "\n\napi " + b + "\n");
  write_text(md.paths.progress_file, "0\n");
  process_unfinished_jobs();
  ASSERT_NE(nullptr, md.queue_head);
  EXPECT_EQ(a, md.queue_head->name);
  EXPECT_EQ(0u, md.queue_head->resume_offset);
  ASSERT_NE(nullptr, md.queue_head->next);
  EXPECT_EQ("api " + b, md.queue_head->next->name);
  EXPECT_EQ(nullptr, md.queue_head->next->next);

  remove_from_jobs_file(b.c_str());
  EXPECT_EQ(a + "\n\n", read_text(md.paths.unfinished_jobs));
}

TEST_F(JobTest, UnfinishedJobsWithoutAFileRepeatsAndLinesPastTheBoundAreLeftOut) {
  std::string a = write_job("a-0-2", 0, "a", {"1"}), b = write_job("b-5-0-3", 0, "b", {"1"});
  std::string text = a + "\n" + job_dir + "/gone-0-2\n" + a + "\napi " + b + "\n" + std::string(150, 'x') + "\n";
  for (int k = 0; k < JOBS_QUEUE_MAX + 10; k++) {
    std::string more = write_job("m" + std::to_string(k) + "-0-1", 0, "m", {"1"});
    text += more + "\n";
  }
  write_text(md.paths.unfinished_jobs, text);
  process_unfinished_jobs();
  std::vector<std::string> queued;
  for (const job_entry *e = md.queue_head; e; e = e->next) queued.push_back(e->name);
  ASSERT_EQ(static_cast<size_t>(JOBS_QUEUE_MAX), queued.size());
  EXPECT_EQ(a, queued[0]);
  EXPECT_EQ("api " + b, queued[1]);
  EXPECT_EQ(job_dir + "/m0-0-1", queued[2]);
  EXPECT_EQ(job_dir + "/m" + std::to_string(JOBS_QUEUE_MAX - 3) + "-0-1", queued.back());
  std::string expected;
  for (const std::string &q : queued) expected += q + "\n";
  EXPECT_EQ(expected, read_text(md.paths.unfinished_jobs));
}

TEST_F(JobTest, JobFilesHandedOutWithoutANoticeTakenAreQueuedAtStartUp) {
  // A directory with a name as short as gatewayd's, so that a broadcast
  // notice fits the queue's name.
  rmdir(job_dir.c_str());
  char templ[] = "/tmp/mjXXXXXX";
  job_dir = mkdtemp(templ);
  md.paths.job_dir = job_dir;
  std::string listed = write_job("Lst001-0-2", 0, "a", {"1"});
  std::string plain = write_job("Pln002-0-1", 0, "b", {"1"});
  std::string api = write_job("Api003-77-0-3", 0, "c", {"1"});
  std::string phone = write_job("Brd004-0-0-2", 0, "d", {"1"});
  write_job("gwreq00001-0-0-2", 0, "a request file, not a job", {"1"});
  // Oldest first: the api job was handed out first, then the others.
  struct timespec times[2] = {{1000, 0}, {1000, 0}};
  utimensat(AT_FDCWD, api.c_str(), times, 0);
  times[0].tv_sec = times[1].tv_sec = 2000;
  utimensat(AT_FDCWD, plain.c_str(), times, 0);
  times[0].tv_sec = times[1].tv_sec = 3000;
  utimensat(AT_FDCWD, phone.c_str(), times, 0);
  write_text(md.paths.unfinished_jobs, listed + "\n");
  process_unfinished_jobs();
  std::vector<std::string> queued;
  for (const job_entry *e = md.queue_head; e; e = e->next) queued.push_back(e->name);
  EXPECT_EQ((std::vector<std::string>{listed, "api " + api, plain, "ISABROADCASTTRIGGER 0 " + phone}), queued);
  EXPECT_EQ(listed + "\napi " + api + "\n" + plain + "\nISABROADCASTTRIGGER 0 " + phone + "\n",
            read_text(md.paths.unfinished_jobs));
}

TEST_F(JobTest, AFloodOfNoticesQueuesEachJobOnceAndNoMoreThanTheBound) {
  std::string a = write_job("a-0-2", 0, "a", {"1"});
  for (int k = 0; k < 1000; k++) job_intake(a.c_str());
  for (int k = 0; k < 2 * JOBS_QUEUE_MAX; k++) job_intake((job_dir + "/n" + std::to_string(k) + "-0-2").c_str());
  size_t queued = 0;
  for (const job_entry *e = md.queue_head; e; e = e->next) queued++;
  EXPECT_EQ(static_cast<size_t>(JOBS_QUEUE_MAX), queued);
  std::string file = read_text(md.paths.unfinished_jobs);
  EXPECT_EQ(static_cast<long>(JOBS_QUEUE_MAX), std::count(file.begin(), file.end(), '\n'));
  EXPECT_EQ(0u, file.find(a + "\n" + job_dir + "/n0-0-2\n"));
  // The ones whose file is missing leave the queue and the file in one
  // turn, with one job request for all.
  md.sim_ready = 1;
  queue_pop();  // a itself is not of interest here
  remove_from_jobs_file(a.c_str());
  send_new_sms();
  EXPECT_EQ(nullptr, md.queue_head);
  EXPECT_EQ("", read_text(md.paths.unfinished_jobs));
  EXPECT_EQ(std::vector<std::string>{"P_JB"}, all_reports());
}

TEST_F(JobTest, MissingApiJobsAreDroppedTogetherAndTheNextJobStarts) {
  fake_modem modem;
  ASSERT_GE(open_driver_line(modem), 0);
  std::string real = write_job("job-0-2", 1, "hello", {"111"});
  job_intake(("api " + job_dir + "/job-81-0-2").c_str());
  job_intake((job_dir + "/job-0-1").c_str());
  job_intake(("api " + job_dir + "/job-82-0-2").c_str());
  job_intake(real.c_str());
  send_new_sms();  // three dropped, the fourth sends its one recipient
  EXPECT_EQ((std::vector<std::string>{"P_JB", "SMSGapi 81 4", "SMSGapi 82 4"}), all_reports());
  ASSERT_NE(nullptr, md.queue_head);
  EXPECT_EQ(real, md.queue_head->name);
  EXPECT_EQ(real + "\n", read_text(md.paths.unfinished_jobs));
  EXPECT_EQ(1, md.queue_head->done);
}

// The 16-bit flags of hp_jobexist as gatewayd writes them: big-endian.
void set_hp_flag(unsigned char *flags, uint16_t value) { be_put16(flags, value); }

TEST_F(JobTest, YieldsAfterTheTenthRecipientAndResumesWithoutARequest) {
  fake_modem modem;
  ASSERT_GE(open_driver_line(modem), 0);
  std::vector<std::string> recipients;
  for (int i = 1; i <= 25; i++) recipients.push_back(std::to_string(100 + i));
  std::string low = write_job("job-0-2", 1, "low", recipients);
  std::string high = write_job("job-0-3", 1, "high", {"999"});
  job_intake(low.c_str());
  set_hp_flag(hp_flags, 1);
  for (int i = 0; i < 10; i++) send_new_sms();
  EXPECT_EQ(nullptr, md.queue_head);  // taken off the queue after the tenth
  EXPECT_EQ(std::vector<std::string>{"P_JB"}, all_reports());
  EXPECT_EQ(1, md.job.preempted);
  EXPECT_EQ(-1, md.job.priority);
  // Its line stays; the progress file names the eleventh recipient.
  EXPECT_EQ(low + "\n", read_text(md.paths.unfinished_jobs));
  EXPECT_EQ(std::to_string(12 + 3 + 10 * 50) + "\n", read_text(md.paths.progress_file));

  // gatewayd hands out the waiting job and clears the flag.
  set_hp_flag(hp_flags, 0);
  job_intake(high.c_str());
  run_queue();
  std::vector<std::string> expected(recipients.begin(), recipients.begin() + 10);
  expected.push_back("999");
  expected.insert(expected.end(), recipients.begin() + 10, recipients.end());
  EXPECT_EQ(expected, destinations(modem.lines()));
  // The priority-3 job's end brought the yielded job back without a request;
  // its own end asked for the next job.
  EXPECT_EQ(std::vector<std::string>{"P_JB"}, all_reports());
  EXPECT_EQ(0, md.job.preempted);
  EXPECT_FALSE(file_exists(low));
  EXPECT_EQ("", read_text(md.paths.unfinished_jobs));
}

TEST_F(JobTest, FlagsAreReadBigEndian) {
  fake_modem modem;
  ASSERT_GE(open_driver_line(modem), 0);
  std::vector<std::string> recipients;
  for (int i = 1; i <= 12; i++) recipients.push_back(std::to_string(200 + i));
  // 0x0100: not "a priority-3 job waits" (a little-endian read would say 1).
  hp_flags[0] = 1;
  hp_flags[1] = 0;
  job_intake(write_job("job-0-2", 1, "x", recipients).c_str());
  run_queue();
  EXPECT_EQ(12u, destinations(modem.lines()).size());
  EXPECT_EQ(std::vector<std::string>{"P_JB"}, all_reports());
  EXPECT_EQ(0, md.job.preempted);
  // The flag of modem 1 does not concern this driver.
  hp_flags[0] = 0;
  set_hp_flag(hp_flags + 2, 1);
  job_intake(write_job("job-1-2", 1, "x", recipients).c_str());
  run_queue();
  EXPECT_EQ(24u, destinations(modem.lines()).size());
  EXPECT_EQ(0, md.job.preempted);
}

TEST_F(JobTest, PriorityThreeJobsNeverYield) {
  fake_modem modem;
  ASSERT_GE(open_driver_line(modem), 0);
  std::vector<std::string> recipients;
  for (int i = 1; i <= 12; i++) recipients.push_back(std::to_string(300 + i));
  set_hp_flag(hp_flags, 1);
  job_intake(write_job("job-0-3", 1, "urgent", recipients).c_str());
  run_queue();
  EXPECT_EQ(recipients, destinations(modem.lines()));
  EXPECT_EQ(std::vector<std::string>{"P_JB"}, all_reports());
  EXPECT_EQ(0, md.job.preempted);
  // An API job takes its priority from the third number.
  job_intake(("api " + write_job("job-40-0-3", 1, "urgent", recipients)).c_str());
  run_queue();
  EXPECT_EQ(24u, destinations(modem.lines()).size());
  EXPECT_EQ((std::vector<std::string>{"P_JB", "SMSGapi 40 0"}), all_reports());
  // So does a broadcast-trigger job (message id 0, modem index 0, priority 3),
  // not from the modem index. Its name is short: the notice fills the 51
  // characters of a queue entry.
  job_intake(("ISABROADCASTTRIGGER 0 " + write_job("j-0-0-3", 1, "urgent", recipients)).c_str());
  run_queue();
  EXPECT_EQ(36u, destinations(modem.lines()).size());
  EXPECT_EQ(std::vector<std::string>{"P_JB"}, all_reports());
  EXPECT_EQ(0, md.job.preempted);
}

// A yielded API job keeps its result; the job that runs meanwhile neither
// reports under its id nor mixes its own outcomes in.
TEST_F(JobTest, YieldedApiJobKeepsItsResult) {
  fake_modem modem;
  ASSERT_GE(open_driver_line(modem), 0);
  md.international_limit = 5;
  std::vector<std::string> recipients(10, "666666");  // ten failures
  recipients.push_back("111");                         // then one success
  std::string low = write_job("job-55-0-2", 1, "low", recipients);
  std::string high = write_job("job-0-3", 1, "high", {"999"});
  job_intake(("api " + low).c_str());
  // The job waits a turn for the SIM, keeping its notice.
  md.sim_ready = 0;
  send_new_sms();
  EXPECT_STREQ(("api " + low).c_str(), md.queue_head->name);
  md.sim_ready = 1;
  set_hp_flag(hp_flags, 1);
  for (int i = 0; i < 10; i++) send_new_sms();
  ASSERT_EQ(1, md.job.preempted);
  EXPECT_EQ(std::vector<std::string>{"P_JB"}, all_reports());

  set_hp_flag(hp_flags, 0);
  job_intake(high.c_str());
  run_queue();
  EXPECT_EQ((std::vector<std::string>{"999", "111"}), destinations(modem.lines()));
  EXPECT_EQ((std::vector<std::string>{"P_JB", "SMSGapi 55 1"}), all_reports());
}

// SIM loss in the middle of a split message: the interrupted part is kept for
// the main loop, the recipient is not counted, and the job goes on with the
// next recipient once the part went out.
TEST_F(JobTest, SimLossKeepsTheInterruptedPart) {
  auto cmgs_count = std::make_shared<int>(0);
  fake_modem modem([cmgs_count](const std::string &line) {
    if (line.compare(0, 8, "AT+CMGS=") == 0 && ++*cmgs_count == 4) return modem_reply{"\r\n+WIND: 0\r\n", "", 0};
    return fake_modem::standard(line);
  });
  ASSERT_GE(open_driver_line(modem), 0);
  const std::string text = std::string(154, 'a') + "the tail";  // 162 bytes: two parts
  std::string path = write_job("job-0-2", 0, text, {"501", "502", "503"});
  job_intake(path.c_str());
  send_new_sms();
  send_new_sms();  // the second part to 502 meets the SIM loss
  const uint32_t after_second = 12 + 162 + 2 * 50;
  ASSERT_EQ(1, md.interrupted.pending);
  EXPECT_STREQ("502", md.interrupted.number);
  EXPECT_EQ(2, md.interrupted.part_no);
  EXPECT_EQ(2, md.interrupted.parts);
  EXPECT_EQ(154, md.interrupted.part_size);
  EXPECT_EQ(after_second, md.queue_head->resume_offset);
  EXPECT_EQ(1, md.queue_head->done);
  EXPECT_EQ(std::to_string(12 + 162 + 50) + "\n", read_text(md.paths.progress_file));
  EXPECT_TRUE(job_file_open());

  send_new_sms();  // no SIM: nothing happens
  EXPECT_EQ(4, *cmgs_count);
  md.sim_ready = 1;
  md.sim = SIM_READY;
  resume_interrupted_message();
  run_queue();
  EXPECT_EQ((std::vector<std::string>{"501", "501", "502", "502", "502", "503", "503"}),
            destinations(modem.lines()));
  std::vector<std::string> sent = texts(modem.lines());
  ASSERT_EQ(6u, sent.size());
  EXPECT_EQ("(2of2)the tail", sent[3]);
  EXPECT_EQ("(1of2)" + text.substr(0, 154), sent[4]);
  EXPECT_EQ(std::vector<std::string>{"P_JB"}, all_reports());
}

}  // namespace
