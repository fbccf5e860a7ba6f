// The driver's skeleton: job-port commands, the statistics file, the driver
// record, the international-dialing setting, the reports to gatewayd, the
// timer tick, the signal-strength query and turns of the main loop.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include "byte_order.h"
#include "commands.h"
#include "fd.h"
#include "modemd_fake_modem.h"
#include "net.h"
#include "reports.h"
#include "sendsms.h"

namespace {

class LoopTest : public testing::Test {
 protected:
  void SetUp() override {
    reset_driver_state(dir, &avail);
    md.hp_jobexist = hp_flags;
    gatewayd = gw_unique_fd(gw_unix_dgram_bind(md.paths.report_socket.c_str()));
    md.report_fd = gw_unix_dgram_socket();
  }
  void TearDown() override {
    if (md.serial_fd >= 0) close(md.serial_fd);
    if (md.report_fd >= 0) close(md.report_fd);
    if (md.job_fd >= 0) close(md.job_fd);
    md.serial_fd = md.report_fd = md.job_fd = -1;
  }
  // The next report gatewayd received, or "" after a short wait.
  std::string next_report() {
    char buf[600];
    ssize_t n = gw_recv_timeout(gatewayd.get(), buf, sizeof buf, 500, nullptr, nullptr);
    return n < 0 ? std::string() : std::string(buf, static_cast<size_t>(n));
  }
  scratch_dir dir;
  unsigned char avail = '0';
  unsigned char hp_flags[18] = {};
  gw_unique_fd gatewayd;
};

TEST_F(LoopTest, SignalCommandNeedsAtAndAThirdWord) {
  struct {
    const char *datagram;
    const char *sig_cmd;
  } cases[] = {
      {"cmd sig_strength_cmd AT+CCED", "AT+CCED"},
      {"cmd sig_strength_cmd +CSQ", "AT+CCED"},  // no "AT" or "at": ignored
      {"cmd sig_strength_cmd AT+CSQ", "AT+CSQ"},
      {"cmd sig_strength_cmd   at+csq", "at+csq"},
      {"cmd sig_strength_cmd AT", "AT"},
      {"cmd sig_strength_cmd ", "AT"},  // no third word
      {"cmd sig_strength_cmd AT+CSQ;+CCED=0,1;+WIND=1234567890123456789012345678",
       "AT+CSQ;+CCED=0,1;+WIND=12345678901234567890123456"},  // cut to 49 characters
  };
  for (auto &c : cases) {
    put_in_send_queue(c.datagram);
    EXPECT_STREQ(c.sig_cmd, md.sig_cmd) << c.datagram;
  }
  EXPECT_EQ(nullptr, md.queue_head);
}

// Refused where it is sent too: a command of control bytes leaves the one
// in use.
TEST_F(LoopTest, SignalCommandOfControlBytesIsRefused) {
  const char *datagrams[] = {"cmd sig_strength_cmd AT+CSQ\rAT+CMGS=\"+4917012345\"",
                             "cmd sig_strength_cmd AT+CSQ\nAT+CMGD=1,4", "cmd sig_strength_cmd AT+CSQ\x1a",
                             "cmd sig_strength_cmd AT+CSQ\x1b", "cmd sig_strength_cmd AT\t+CSQ"};
  put_in_send_queue("cmd sig_strength_cmd AT+CCED");
  for (const char *d : datagrams) {
    put_in_send_queue(d);
    EXPECT_STREQ("AT+CCED", md.sig_cmd) << d;
  }
  EXPECT_EQ(nullptr, md.queue_head);
}

TEST_F(LoopTest, InternationalLimitCommandAndItsEffect) {
  put_in_send_queue("cmd set_international_num_dial 10");
  EXPECT_EQ(10, md.international_limit);
  put_in_send_queue("cmd set_international_num_dial");
  EXPECT_EQ(10, md.international_limit);
  md.sim_ready = 1;
  char number[] = "+12345678901";
  char text[] = "hi";
  EXPECT_EQ(0, sendsms(number, text));
  EXPECT_EQ(1u, log_with_prefix("faillog: [FAILED TO] : +12345678901 : [MSG] : International").size());
  EXPECT_EQ(nullptr, md.queue_head);
}

// Other datagrams are job notices, taken only when they name a job file as
// gatewayd makes them (in its job directory, a six-character base name and
// the route of the notice's kind); a refused one leaves no trace.
TEST_F(LoopTest, OtherDatagramsAreJobNoticesOfGatewaydsJobFiles) {
  md.paths.job_dir = "/tmp";  // the intake looks at names only
  const std::string d = md.paths.job_dir;
  struct {
    std::string notice;
    bool queued;
  } cases[] = {
      {d + "/Ab3xYz-0-2", true},
      {"api " + d + "/Qw9Er1-7-0-3", true},
      {"ISABROADCASTTRIGGER 0 " + d + "/Zz00Yy-9-0-1", true},
      {"cmd something_else", false},
      {"/etc/victim", false},
      {"api /etc/victim", false},
      {"ISABROADCASTTRIGGER 0 /etc/victim", false},
      {"/var/config/signal_strength", false},
      {"/var/tmp/job-3-2", false},
      {d + "/../victim-0-2", false},
      {d + "/Ab3xYz-7-0-3", false},               // a plain notice has two route numbers
      {"api " + d + "/Ab3xYz-0-2", false},        // an API notice three
      {"ISABROADCASTTRIGGER 0 " + d + "/Ab3xYz-0-2", false},
      {"ISABROADCASTTRIGGERx0 " + d + "/Ab3xYz-9-0-1", false},
      {"ISABROADCASTTRIGGER 10 " + d + "/Ab3xYz-9-0-1", false},
      {" " + d + "/Ab3xYz-0-2", false},
      // Longer than a queue entry keeps: the entry would name another file.
      {"ISABROADCASTTRIGGER 0 " + d + "/Zz00Yy-4294967295-4294967295-1", false},
  };
  std::vector<std::string> expected;
  std::string lines;
  for (auto &c : cases) {
    put_in_send_queue(c.notice.c_str());
    if (!c.queued) continue;
    expected.push_back(c.notice);
    lines += c.notice + "\n";
  }
  std::vector<std::string> queued;
  for (job_entry *e = md.queue_head; e; e = e->next) queued.push_back(e->name);
  EXPECT_EQ(expected, queued);
  EXPECT_EQ(lines, read_text(md.paths.unfinished_jobs));
}

TEST_F(LoopTest, ResetCommandResetsTheModem) {
  fake_modem modem;
  ASSERT_GE(open_driver_line(modem), 0);
  put_in_send_queue("cmd reset_modem");
  std::vector<std::string> lines = modem.lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ("AT+CFUN=0", lines.front());
  EXPECT_EQ("AT+CNMI=2,2,0,0,0", lines.back());
  EXPECT_EQ(1, md.modem_ready);
}

TEST_F(LoopTest, StatisticsFileBytesAndRestore) {
  snprintf(md.sig_value, sizeof md.sig_value, "17");
  md.sms_count = 1234;
  md.send_rate = 3;
  md.recv_rate = 0;
  EXPECT_EQ(0, write_stats_file());
  const std::string path = dir.file("sms_stats_modem0");
  EXPECT_EQ("sigVal=17\nsmsCount=1234\nsend_rate=3\nrecv_rate=0\nsim_status=Disabled - No SIM\n", read_text(path));

  // A new driver takes the figures up again, the SIM status included.
  write_text(path, "sigVal=21\nsmsCount=77\nsend_rate=5\nrecv_rate=2\nsim_status=Enabled\n");
  md = modemd_state{};
  md.paths.stats_file = dir.file("sms_stats_modem%d");
  restore_stats_file();
  EXPECT_STREQ("21", md.sig_value);
  EXPECT_EQ(77, md.sms_count);
  EXPECT_EQ(5, md.send_rate);
  EXPECT_EQ(2, md.recv_rate);
  EXPECT_STREQ("Enabled", md.sim_status);
  EXPECT_EQ(0, write_stats_file());
  EXPECT_EQ("sigVal=21\nsmsCount=77\nsend_rate=5\nrecv_rate=2\nsim_status=Enabled\n", read_text(path));

  // Missing keys keep what there was; a long status is cut to 29 characters.
  write_text(path, "smsCount=9\nsim_status=" + std::string(40, 'x') + "\n");
  restore_stats_file();
  EXPECT_STREQ("21", md.sig_value);
  EXPECT_EQ(9, md.sms_count);
  EXPECT_EQ(std::string(29, 'x'), md.sim_status);
}

TEST_F(LoopTest, DriverRecordAtTheStartOfTheFile) {
  snprintf(md.device_path, sizeof md.device_path, "/dev/ttyS0");
  EXPECT_EQ(-1, write_pid_file());  // not created when missing
  EXPECT_FALSE(file_exists(md.paths.pid_file));

  write_text(md.paths.pid_file, std::string(152, '\0'));
  EXPECT_EQ(0, write_pid_file());
  std::string bytes = read_text(md.paths.pid_file);
  ASSERT_EQ(152u, bytes.size());
  std::string expected = std::string("/dev/ttyS0") + std::string(6, '\0');
  uint16_t pid = static_cast<uint16_t>(getpid());
  expected.push_back(static_cast<char>(pid >> 8));
  expected.push_back(static_cast<char>(pid & 0xFF));
  expected += std::string(2, '\0');
  EXPECT_EQ(expected, bytes.substr(0, 20));
  EXPECT_EQ(std::string(132, '\0'), bytes.substr(20));
}

TEST_F(LoopTest, InternationalDialingFile) {
  struct {
    const char *file;
    int limit;
  } cases[] = {
      {"int-dialing=enable\nmax-digits=12\n", 12},
      {"int-dialing=disable\nmax-digits=12\n", 0},
      {"max-digits=9\nint-dialing=disable\n", 9},
      {"int-dialing=enable\n", 5},  // no limit given: the old one stays
      {"", 5},
  };
  for (auto &c : cases) {
    md.international_limit = 5;
    write_text(md.paths.international_dialing, c.file);
    read_international_dialing();
    EXPECT_EQ(c.limit, md.international_limit) << c.file;
  }
  unlink(md.paths.international_dialing.c_str());
  read_international_dialing();
  EXPECT_EQ(5, md.international_limit);
}

TEST_F(LoopTest, ReportsToGatewayd) {
  report_received_message("+12025550123", "11/01/09", "10:26:26", "Hello", 0);
  EXPECT_EQ("SMSG^|^+12025550123^|^11/01/09^|^10:26:26^|^Hello^|^0^|^", next_report());
  report_received_message("+12025550123", "11/01/09", "10:26:26", "00480069", 2);
  EXPECT_EQ("SMSG^|^+12025550123^|^11/01/09^|^10:26:26^|^00480069^|^2^|^", next_report());
  md.modem_index = 3;
  report_received_message("1", "d", "t", "x", 1);
  EXPECT_EQ(std::string("SMSG\x03^|^1^|^d^|^t^|^x^|^1^|^"), next_report());
  report_api_result(4000000000u, 1);
  EXPECT_EQ("SMSGapi 4000000000 1", next_report());
  // Nobody listening: traced and ignored.
  gatewayd.reset();
  report_api_result(1, 0);
}

TEST_F(LoopTest, TimerTick) {
  md.sent_in_interval = 7;
  md.received_in_interval = 3;
  modemd_tick();
  EXPECT_EQ(4, md.tick_count);
  EXPECT_EQ(3, md.send_rate);
  EXPECT_EQ(1, md.recv_rate);
  EXPECT_EQ(0, md.sent_in_interval);
  EXPECT_EQ(0, md.received_in_interval);
  ASSERT_NE(nullptr, md.queue_head);
  EXPECT_STREQ("/var/config/signal_strength", md.queue_head->name);
  EXPECT_FALSE(file_exists(md.paths.unfinished_jobs));  // timer jobs are not kept

  // The fourteenth tick falls on the sweep; a busy dialogue defers it.
  md.tick_count = 26;
  modemd_tick();
  EXPECT_EQ(0, md.pending_sweep);
  md.busy = 1;
  modemd_tick();  // 30
  EXPECT_EQ(1, md.pending_sweep);
  md.pending_sweep = 0;
  modemd_tick();  // 32
  EXPECT_EQ(0, md.pending_sweep);
}

TEST_F(LoopTest, SignalStrengthQuery) {
  struct {
    const char *cmd;
    std::string answer;
    const char *sig_value;
    const char *leds;
  } cases[] = {
      {"AT+CSQ", "\r\n+CSQ: 17,99\r\n\r\nOK\r\n", "17", "7 on\n8 on\n9 off\n"},
      {"AT+CSQ", "\r\n+CSQ: 99,99\r\n\r\nOK\r\n", "99", "7 off\n8 off\n9 off\n"},
      {"AT+CCED", "\r\n+CCED: 26,1\r\n\r\nOK\r\n", "26", "7 on\n8 on\n9 on\n"},
      {"AT+CCED", "\r\n+CSQ: 5,99\r\n\r\nOK\r\n", "0", ""},  // not the command's answer
      {"ATI", "\r\nWAVECOM: 9\r\n\r\nOK\r\n", "0", ""},        // a command without "+"
  };
  for (auto &c : cases) {
    std::string answer = c.answer;
    fake_modem modem([answer](const std::string &) { return modem_reply{answer, "", 0}; });
    ASSERT_GE(open_driver_line(modem), 0);
    write_text(md.paths.ledman, "");
    snprintf(md.sig_cmd, sizeof md.sig_cmd, "%s", c.cmd);
    snprintf(md.sig_value, sizeof md.sig_value, "0");
    query_signal_strength();
    EXPECT_EQ(std::string(c.cmd) + "\r\n", modem.bytes());
    EXPECT_STREQ(c.sig_value, md.sig_value) << c.answer;
    EXPECT_EQ(c.leds, read_text(md.paths.ledman)) << c.answer;
    close(md.serial_fd);
    md.serial_fd = -1;
  }
}

TEST_F(LoopTest, LoopTurnConsumesTheReregistrationFlagOnce) {
  fake_modem modem;
  ASSERT_GE(open_driver_line(modem), 0);
  std::string flag = dir.file("reregister_now.0");
  write_text(flag, "");
  modemd_loop_turn();
  EXPECT_FALSE(file_exists(flag));
  modemd_loop_turn();
  std::vector<std::string> lines = modem.lines();
  EXPECT_EQ(1, std::count(lines.begin(), lines.end(), "AT+CFUN=1"));
  EXPECT_EQ(0, std::count(lines.begin(), lines.end(), "AT+CFUN=0"));
}

TEST_F(LoopTest, LoopTurnTakesJobPortDatagramsAndRunsTheQueue) {
  fake_modem modem([](const std::string &line) {
    if (line == "AT+CSQ") return modem_reply{"\r\n+CSQ: 20,99\r\n\r\nOK\r\n", "", 0};
    return fake_modem::standard(line);
  });
  ASSERT_GE(open_driver_line(modem), 0);
  md.job_fd = gw_udp_bind("127.0.0.1", 0);
  struct sockaddr_in addr;
  socklen_t len = sizeof addr;
  getsockname(md.job_fd, reinterpret_cast<struct sockaddr *>(&addr), &len);
  gw_unique_fd sender(gw_udp_socket());
  md.sim_ready = 1;

  // A job notice whose file is missing: dropped with its unfinished-jobs
  // line, and the next job requested.
  const std::string notice = dir.file("Nj0b05-5-2");
  gw_udp_send(sender.get(), "127.0.0.1", ntohs(addr.sin_port), notice.data(), notice.size());
  modemd_loop_turn();
  EXPECT_EQ(nullptr, md.queue_head);
  EXPECT_EQ("P_JB", next_report());
  EXPECT_EQ("", read_text(md.paths.unfinished_jobs));

  // A command datagram changes the setting and queues nothing.
  const char command[] = "cmd sig_strength_cmd AT+CSQ";
  gw_udp_send(sender.get(), "127.0.0.1", ntohs(addr.sin_port), command, strlen(command));
  modemd_loop_turn();
  EXPECT_EQ(nullptr, md.queue_head);

  // The tick queues the signal-strength job, which the same turn runs.
  md_tick_flag = 1;
  modemd_loop_turn();
  EXPECT_EQ(std::vector<std::string>{"AT+CSQ"}, modem.lines());
  EXPECT_STREQ("20", md.sig_value);
  EXPECT_EQ(nullptr, md.queue_head);

  // SIGUSR1's flag writes the statistics file in the next turn.
  md_stats_flag = 1;
  modemd_loop_turn();
  EXPECT_EQ("sigVal=20\nsmsCount=0\nsend_rate=0\nrecv_rate=0\nsim_status=Disabled - No SIM\n",
            read_text(dir.file("sms_stats_modem0")));
}

}  // namespace
