// The driver's serial and AT layer against a scripted modem on a pty: the
// port settings, single exchanges with their attempts and flags, the response
// classifier, the SIM state, initialisation, init strings, the reset with its
// reset-line request, the LEDs and the log line formats.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include "fd.h"
#include "modemd_fake_modem.h"
#include "net.h"

namespace {

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

// Each test starts from a freshly reset driver state in its own scratch directory. The driver
// works on the global md, so nothing is passed around: a test sets fields of md, calls the driver,
// and compares md, the fake modem's received lines and the captured log.
class SerialTest : public testing::Test {
 protected:
  void SetUp() override { reset_driver_state(dir, &avail); }
  // A serial_fd of -1 means no port is open. Tests that open the port several times close it and
  // store -1 themselves, so the last descriptor is not closed a second time here.
  void TearDown() override {
    if (md.serial_fd >= 0) close(md.serial_fd);
    md.serial_fd = -1;
  }
  scratch_dir dir;
  // SetUp hands the address of this byte to the driver state. The SIM check and the reset change
  // it behind the test's back, so tests read it here: '1' when the SIM is ready, '0' when not.
  unsigned char avail = '0';
};

// The commands of a successful init_modem in the order they go out. The initialisation and the
// reset tests both compare against it, so a command added to the driver's list has to be added
// here at the same position.
const std::vector<std::string> init_list = {"ATE0",      "AT+CMEE=1", "AT+CMGF=1", "AT+CSDH=1",
                                            "AT+WUSS=1", "AT+CSMS=0", "AT+WIND=9", "AT+CNMI=2,2,0,0,0"};

// The settings are read back from the open descriptor with tcgetattr, so the test sees what the
// terminal really took over and not what the driver asked for.
TEST_F(SerialTest, PortIsRawAt115200) {
  fake_modem modem;
  ASSERT_GE(open_driver_line(modem), 0);
  struct termios tio;
  ASSERT_EQ(0, tcgetattr(md.serial_fd, &tio));
  // No input flag at all may be set: carriage returns must arrive untranslated, since the answers
  // are matched with their "\r\n", and bytes like XON and XOFF must not be swallowed as flow
  // control.
  EXPECT_EQ(0u, tio.c_iflag);
  EXPECT_EQ(0u, tio.c_oflag & (OPOST | ONLCR));
  // Without ICANON a read does not wait for a whole line, which a prompt such as "> " never
  // completes. Without ECHO the modem's own output is not sent back to it as if it were a command.
  EXPECT_EQ(0u, tio.c_lflag & (ICANON | ECHO | ECHOE | ECHOK | ECHONL | ISIG | IEXTEN));
  EXPECT_EQ(static_cast<tcflag_t>(CS8), tio.c_cflag & CSIZE);
  // CREAD enables the receiver, and CLOCAL makes the port ignore the modem control lines, so a
  // missing carrier neither blocks the open nor hangs up the line.
  EXPECT_EQ(static_cast<tcflag_t>(CREAD | CLOCAL), tio.c_cflag & (CREAD | CLOCAL));
  EXPECT_EQ(0u, tio.c_cflag & (CSTOPB | PARENB));
  EXPECT_EQ(B115200, cfgetospeed(&tio));
  // With VMIN and VTIME both 0 a read does not wait for data. Waiting for an answer therefore has
  // to happen before the read, which the driver does with select().
  EXPECT_EQ(0, tio.c_cc[VMIN]);
  EXPECT_EQ(0, tio.c_cc[VTIME]);
  EXPECT_STREQ(modem.slave_path().c_str(), md.port.port_name);
  // Blocking, and a read returns at once with what has arrived.
  EXPECT_EQ(0, fcntl(md.serial_fd, F_GETFL) & O_NONBLOCK);
  char buf[8];
  // The modem has sent nothing yet, so the read gives 0 bytes at once instead of blocking the
  // test.
  EXPECT_EQ(0, serial_read(md.serial_fd, buf, 7));
}

// Three paths that getserialfd refuses: an empty name, a missing file and a file that is no
// device. The empty name is refused before the open is tried, so its message has neither the "In -
// else" line nor "Error Opening".
TEST_F(SerialTest, PortErrorsAndTheirMessages) {
  std::string regular = dir.file("plain");
  write_text(regular, "x");
  struct stat st;
  stat(regular.c_str(), &st);
  char type_line[80];
  // The message prints the whole st_mode, including the permission bits, which depend on the
  // umask. The expected line is therefore built from stat() of the same file instead of a fixed
  // number.
  snprintf(type_line, sizeof type_line, "Sig_strength: Serial device type 0x%x, is wrong\n",
           static_cast<unsigned>(st.st_mode));
  struct {
    std::string path;
    std::string messages;
  } cases[] = {
      {"", "Sig_strength: Serial device name not specified \n"},
      {dir.file("missing"), "In - else\r\nSig_strength: Serial device does not exists \n Error Opening \n"},
      {regular, std::string("In - else\r\n") + type_line + " Error Opening \n"},
  };
  for (auto &c : cases) {
    snprintf(md.device_path, sizeof md.device_path, "%s", c.path.c_str());
    CaptureStderr();
    EXPECT_EQ(-1, getserialfd()) << c.path;
    EXPECT_EQ(c.messages, GetCapturedStderr()) << c.path;
  }
}

// A rate outside the table, zero and negative values included, falls back to B115200. 14400 and
// 1000000 show that a plausible rate is not rounded to a neighbour: both give B115200.
TEST(BaudTable, StandardRatesAndFallback) {
  struct {
    int rate;
    speed_t constant;
  } cases[] = {{50, B50},         {75, B75},         {110, B110},       {134, B134},         {150, B150},
               {200, B200},       {300, B300},       {600, B600},       {1200, B1200},       {1800, B1800},
               {2400, B2400},     {4800, B4800},     {9600, B9600},     {19200, B19200},     {38400, B38400},
               {57600, B57600},   {115200, B115200}, {230400, B230400}, {460800, B460800},   {921600, B921600},
               {14400, B115200},  {0, B115200},      {-1, B115200},     {1000000, B115200}};
  for (auto &c : cases) EXPECT_EQ(c.constant, baud_constant(c.rate)) << c.rate;
}

// The results are 1 for success, 2 for an error and 0 for undecided. "+CMGS:" counts as success
// even before its "OK" has arrived. The "> " prompt and the "TIMED OUT" text that read_from_ttyfd
// leaves in the buffer are undecided, neither success nor error.
TEST_F(SerialTest, ClassifierTable) {
  struct {
    const char *text;
    int result;
  } cases[] = {
      {"\r\nOK\r\n", 1},
      {"\r\nERROR\r\n", 2},
      {"\r\n+CME ERROR: 10\r\n", 2},
      {"\r\n+CMS ERROR: 38\r\n", 2},
      {"\r\n+CMGS: 12\r\n", 1},
      {"\r\n+CMGS: 12\r\n\r\nOK\r\n", 1},
      {"ERROR then OK", 1},  // "OK" anywhere decides first
      {"\r\n> ", 0},
      {"", 0},
      {"TIMED OUT", 0},
  };
  for (auto &c : cases) EXPECT_EQ(c.result, classify_response(c.text)) << c.text;
}

TEST_F(SerialTest, SimIndicationsLastFoundWins) {
  struct {
    const char *text;
    uint8_t ready;
    const char *status;
    unsigned char avail;
  } cases[] = {
      {"\r\n+WIND: 4\r\n", 1, "Enabled", '1'},
      {"\r\n+WIND: 0\r\n", 0, "Disabled - No SIM", '0'},
      {"\r\n+WIND: 1\r\n", 0, "Disabled - SIM Inactive", '0'},
      {"+WIND: 0\r\n+WIND: 4\r\n", 1, "Enabled", '1'},
      {"+WIND: 4\r\n+WIND: 0\r\n", 1, "Enabled", '1'},  // tested in the order 0, 1, 4
      {"+WIND: 4\r\n+WIND: 1\r\n", 1, "Enabled", '1'},
      {"+WIND: 1\r\n+WIND: 0\r\n", 0, "Disabled - SIM Inactive", '0'},
  };
  for (auto &c : cases) {
    // Puts the state back to "no SIM" before each case, so a result cannot be left over from the
    // case before.
    check_sim_status("+WIND: 0");
    check_sim_status(c.text);
    EXPECT_EQ(c.ready, md.sim_ready) << c.text;
    EXPECT_STREQ(c.status, md.sim_status) << c.text;
    EXPECT_EQ(c.avail, avail) << c.text;
    // The statistics file follows each change.
    std::string stats = read_text(dir.file("sms_stats_modem0"));
    // The line ends on both sides make the search match the whole line, so a status that merely
    // begins with the expected text would not pass.
    EXPECT_NE(std::string::npos, stats.find(std::string("\nsim_status=") + c.status + "\n")) << c.text << stats;
  }
  // Text without an indication changes nothing.
  check_sim_status("\r\nOK\r\n");
  // Still the state of the last case, whose text held indications 1 and 0: 1 is tested after 0 and
  // so overwrites it.
  EXPECT_STREQ("Disabled - SIM Inactive", md.sim_status);
}

// The test binds the report socket itself and so receives what the driver reports. The job request
// has to go out when the SIM becomes ready for the first time and not again after the SIM was lost
// and came back.
TEST_F(SerialTest, FirstReadySimAsksForTheFirstJobOnce) {
  gw_unique_fd gatewayd(gw_unix_dgram_bind(md.paths.report_socket.c_str()));
  ASSERT_TRUE(gatewayd);
  md.report_fd = gw_unix_dgram_socket();
  // Static, because md.hp_jobexist still points to the array when the test body has returned.
  static const unsigned char no_priority_job[18] = {};
  md.hp_jobexist = no_priority_job;
  check_sim_status("+WIND: 4");
  check_sim_status("+WIND: 0");
  check_sim_status("+WIND: 4");
  char buf[16];
  ASSERT_EQ(4, gw_recv_timeout(gatewayd.get(), buf, sizeof buf, 1000, nullptr, nullptr));
  EXPECT_EQ("P_JB", std::string(buf, 4));
  // The wait runs out with -1, which shows that the second "+WIND: 4" sent no further request.
  EXPECT_EQ(-1, gw_recv_timeout(gatewayd.get(), buf, sizeof buf, 200, nullptr, nullptr));
  EXPECT_EQ(1, md.first_job_requested);
  close(md.report_fd);
}

// The command goes out with "\r\n" added, but is logged without it, while the answer is logged raw
// with its line ends. The busy flag is free again after the exchange.
TEST_F(SerialTest, IssueCommandSucceedsOnOk) {
  fake_modem modem;
  ASSERT_GE(open_driver_line(modem), 0);
  EXPECT_EQ(1, issue_command_to_modem("AT+CMGF=1"));
  EXPECT_EQ("AT+CMGF=1\r\n", modem.bytes());
  EXPECT_EQ(0, md.busy);
  EXPECT_EQ((std::vector<std::string>{"livelog: [SEND] : AT+CMGF=1", "livelog: [RECV] : \r\nOK\r\n"}),
            captured_log());
}

// An error answer and no answer at all are treated alike: the same command is sent three times,
// then the call returns 0. The busy flag must be released on this path too, or later exchanges
// would find the line taken.
TEST_F(SerialTest, IssueCommandGivesUpAfterThreeAttempts) {
  struct {
    const char *answer;
  } cases[] = {{"\r\nERROR\r\n"}, {""}};  // an error, and silence
  for (auto &c : cases) {
    std::string answer = c.answer;
    fake_modem modem([answer](const std::string &) { return modem_reply{answer, "", 0}; });
    ASSERT_GE(open_driver_line(modem), 0);
    EXPECT_EQ(0, issue_command_to_modem("AT+CSCS=\"HEX\""));
    EXPECT_EQ(std::vector<std::string>(3, "AT+CSCS=\"HEX\""), modem.lines());
    EXPECT_EQ(0, md.busy);
    // Each case needs a new pty. Storing -1 after the close keeps TearDown from closing a
    // descriptor number that may already belong to something else.
    close(md.serial_fd);
    md.serial_fd = -1;
  }
}

// The flag belongs to whoever set it. If issue_command_to_modem cleared a flag its caller holds,
// other work could get onto the line in the middle of the caller's exchange. A sweep put off in
// the meantime runs when the call releases a flag it took itself.
TEST_F(SerialTest, IssueCommandReleasesOnlyItsOwnBusyFlag) {
  fake_modem modem;
  ASSERT_GE(open_driver_line(modem), 0);
  // The caller holds the flag: it stays held and the deferred sweep waits.
  md.busy = 1;
  md.pending_sweep = 1;
  issue_command_to_modem("AT");
  EXPECT_EQ(1, md.busy);
  EXPECT_EQ(1, md.pending_sweep);
  // Nobody holds it: taken, released, and the deferred sweep runs.
  md.busy = 0;
  issue_command_to_modem("AT");
  EXPECT_EQ(0, md.busy);
  EXPECT_EQ(0, md.pending_sweep);
}

// The answer carries two "+CMT" blocks before its "OK". Both must be counted as received messages,
// and the command must still succeed on what remains, without a second attempt.
TEST_F(SerialTest, IncomingMessageInsideAResponseIsHandedOn) {
  const std::string block = "+CMT: \"+12025550123\",\"\",\"11/01/09,10:26:26+04\",145,4,0,0,\"+1202555\",145,5\r\nHello\r\n";
  fake_modem modem([block](const std::string &) { return modem_reply{"\r\n" + block + block + "\r\nOK\r\n", "", 0}; });
  ASSERT_GE(open_driver_line(modem), 0);
  EXPECT_EQ(1, issue_command_to_modem("AT+CMGF=1"));
  EXPECT_EQ(2, md.received_in_interval);
  EXPECT_EQ(1u, modem.lines().size());
  // Live-logged once, after the message part was handed on.
  EXPECT_EQ(1u, log_with_prefix("livelog: [RECV]").size());
}

// The modem stays silent, so select() returns 0 without setting errno, and that is the 0 in the
// message. The two readers report it differently: read_atcmd_response returns -1, while
// read_from_ttyfd puts "TIMED OUT" into the buffer in place of an answer.
TEST_F(SerialTest, ReadsTimeOutAfterThirtySeconds) {
  fake_modem modem([](const std::string &) { return modem_reply{}; });
  ASSERT_GE(open_driver_line(modem), 0);
  char buf[64];
  CaptureStderr();
  EXPECT_EQ(-1, read_atcmd_response(md.serial_fd, buf, sizeof buf));
  EXPECT_EQ("select() - errno - 0\n", GetCapturedStderr());
  read_from_ttyfd(md.serial_fd, buf, sizeof buf);
  EXPECT_STREQ("TIMED OUT", buf);

  modem.send("\r\n+WIND: 4\r\nOK\r\n");
  // 16 is the full length with line ends: 2 + 8 for "+WIND: 4" + 2 + 2 for "OK" + 2.
  EXPECT_EQ(16, read_atcmd_response(md.serial_fd, buf, sizeof buf));
  EXPECT_STREQ("\r\n+WIND: 4\r\nOK\r\n", buf);
  modem.send("\r\n+WIND: 1\r\n");
  read_from_ttyfd(md.serial_fd, buf, sizeof buf);
  EXPECT_STREQ("\r\n+WIND: 1\r\n", buf);
  // The indication takes effect through the read alone; the test does not call check_sim_status
  // here.
  EXPECT_STREQ("Disabled - SIM Inactive", md.sim_status);
}

TEST_F(SerialTest, InitialisationSendsTheListInOrder) {
  fake_modem modem;
  ASSERT_GE(open_driver_line(modem), 0);
  EXPECT_EQ(1, init_modem(md.serial_fd));
  EXPECT_EQ(init_list, modem.lines());
  std::string expected_bytes;
  for (auto &c : init_list) expected_bytes += c + "\r\n";
  // The byte comparison also proves that each command ends in exactly one "\r\n", which the list
  // of lines cannot show.
  EXPECT_EQ(expected_bytes, modem.bytes());
  EXPECT_EQ(1, md.sim_ready);  // from the readiness wait
  std::vector<std::string> sent = log_with_prefix("livelog: [SEND] : ");
  ASSERT_EQ(init_list.size(), sent.size());
  for (size_t i = 0; i < sent.size(); i++) EXPECT_EQ("livelog: [SEND] : " + init_list[i], sent[i]);
}

// Failures add up over all commands, and the third ends the initialisation with -1. In the first
// case two commands fail once each and succeed on the retry, so the result is 1. In the second the
// same two failures leave room for one more, so the refused "AT+CNMI" is sent once and not
// retried. In the third one command uses up all three and the rest of the list is not sent.
TEST_F(SerialTest, InitialisationCountsFailuresOverTheWholeList) {
  struct {
    std::vector<std::string> refused_once;  // answered "ERROR" the first time
    std::string refused_always;
    int result;
    std::vector<std::string> lines;
  } cases[] = {
      {{"AT+WUSS=1", "AT+CSMS=0"},
       "",
       1,
       {"ATE0", "AT+CMEE=1", "AT+CMGF=1", "AT+CSDH=1", "AT+WUSS=1", "AT+WUSS=1", "AT+CSMS=0", "AT+CSMS=0",
        "AT+WIND=9", "AT+CNMI=2,2,0,0,0"}},
      {{"AT+WUSS=1", "AT+CSMS=0"},
       "AT+CNMI=2,2,0,0,0",
       -1,
       {"ATE0", "AT+CMEE=1", "AT+CMGF=1", "AT+CSDH=1", "AT+WUSS=1", "AT+WUSS=1", "AT+CSMS=0", "AT+CSMS=0",
        "AT+WIND=9", "AT+CNMI=2,2,0,0,0"}},
      {{}, "AT+WUSS=1", -1, {"ATE0", "AT+CMEE=1", "AT+CMGF=1", "AT+CSDH=1", "AT+WUSS=1", "AT+WUSS=1", "AT+WUSS=1"}},
  };
  for (auto &c : cases) {
    // Shared, because the answering function is const and may be copied: every copy has to see the
    // same list of refusals still to be given.
    auto refused = std::make_shared<std::vector<std::string>>(c.refused_once);
    std::string always = c.refused_always;
    fake_modem modem([refused, always](const std::string &line) {
      for (auto it = refused->begin(); it != refused->end(); ++it) {
        if (*it == line) {
          // A refusal is used up when given, so the retry of the same command gets the standard
          // answer.
          refused->erase(it);
          return modem_reply{"\r\nERROR\r\n", "", 0};
        }
      }
      if (line == always) return modem_reply{"\r\n+CME ERROR: 3\r\n", "", 0};
      return fake_modem::standard(line);
    });
    ASSERT_GE(open_driver_line(modem), 0);
    EXPECT_EQ(c.result, init_modem(md.serial_fd));
    EXPECT_EQ(c.lines, modem.lines());
    close(md.serial_fd);
    md.serial_fd = -1;
  }
}

// Messages the modem passes to the line while the driver sets it up (with the
// readiness indication, in the answer of an initialisation command or of an
// init string) are reported like any other, not dropped with the answer.
TEST_F(SerialTest, MessagesOnTheLineDuringTheSetUpAreReported) {
  // Builds a "+CMT" delivery whose last header field is the length of the text, as the modem sends
  // it.
  auto block = [](const std::string &sender, const std::string &text) {
    return "\r\n+CMT: \"" + sender + "\",\"\",\"24/05/01,12:00:00+08\",145,4,0,0,\"+491710760000\",145," +
           std::to_string(text.size()) + "\r\n" + text + "\r\n";
  };
  fake_modem modem([block](const std::string &line) {
    // The message comes in the second part of the reply, after the "OK" of ATE0 and just ahead of
    // the readiness indication. The other two messages stand in front of the "OK" of their own
    // command.
    if (line == "ATE0") return modem_reply{"\r\nOK\r\n", block("+4917011", "first") + "\r\n+WIND: 4\r\n", 5000};
    if (line == "AT+CSDH=1") return modem_reply{block("+4917022", "second") + "\r\nOK\r\n", "", 0};
    if (line == "ATS0=0") return modem_reply{block("+4917033", "third") + "\r\nOK\r\n", "", 0};
    return fake_modem::standard(line);
  });
  gw_unique_fd gatewayd(gw_unix_dgram_bind(md.paths.report_socket.c_str()));
  md.report_fd = gw_unix_dgram_socket();
  md.first_job_requested = 1;  // no job request when the SIM is found ready
  ASSERT_GE(open_driver_line(modem), 0);
  // The value starts after the first "=", so "ATS0=0" is sent whole although it contains another
  // one.
  write_text(modemd_path(md.paths.initstrings), "initstring1=ATS0=0\n");
  EXPECT_EQ(1, init_modem(md.serial_fd));
  apply_init_strings();
  std::vector<std::string> reports;
  char buf[600];
  ssize_t n;
  // Collects reports until a wait passes with nothing received; the comparison then covers their
  // order and number as well as their text.
  while ((n = gw_recv_timeout(gatewayd.get(), buf, sizeof buf, 100, nullptr, nullptr)) >= 0)
    reports.emplace_back(buf, static_cast<size_t>(n));
  // The time stamp "24/05/01,12:00:00+08" is split at the comma into two fields, and the zone
  // "+08" is left out.
  EXPECT_EQ((std::vector<std::string>{"SMSG^|^+4917011^|^24/05/01^|^12:00:00^|^first^|^0^|^",
                                      "SMSG^|^+4917022^|^24/05/01^|^12:00:00^|^second^|^0^|^",
                                      "SMSG^|^+4917033^|^24/05/01^|^12:00:00^|^third^|^0^|^"}),
            reports);
  EXPECT_EQ(3u, log_with_prefix("recvlog: [RECV FROM] : ").size());
  EXPECT_EQ(1, md.sim_ready);
  close(md.report_fd);
  md.report_fd = -1;
}

// A "AT+CSCS" init string also sets the driver's idea of the character set: "GSM" gives 1, "HEX" 2
// and "PCCP437" 0. When several are given, the last one counts. The key needs no number:
// "initstringx" works as well.
TEST_F(SerialTest, InitStringsAndTheConfiguredCharacterSet) {
  struct {
    std::string file;
    int charset;
    std::vector<std::string> lines;
  } cases[] = {
      {"status=enable\ninitstring1=AT+CSCS=\"HEX\"\ninitstring2=ATS0=0\r\n", 2,
       {"AT+CSCS=\"HEX\"", "ATS0=0"}},
      {"initstringx=AT+CSCS=\"GSM\"\n", 1, {"AT+CSCS=\"GSM\""}},
      {"initstring1=AT+CSCS=\"GSM\"\ninitstring2=AT+CSCS=\"PCCP437\"\n", 0,
       {"AT+CSCS=\"GSM\"", "AT+CSCS=\"PCCP437\""}},
      // The last line without its line feed is sent but does not count.
      {"initstring1=AT+CSCS=\"HEX\"", 0, {"AT+CSCS=\"HEX\""}},
      // Values shorter than two characters with their line end, lines without
      // the key or "=".
      {"initstring1=A\ninitstring2=\nsim_number=+4917000\ninitstring3 AT+X\n", 0, {"A"}},
      // A value that is not one printable command line is not sent.
      {"initstring1=AT+X\x1a\ninitstring2=AT\x1b+Y\ninitstring3=AT\tZ\ninitstring4=AT+CSCS=\"GSM\"\n", 1,
       {"AT+CSCS=\"GSM\""}},
  };
  for (auto &c : cases) {
    fake_modem modem;
    ASSERT_GE(open_driver_line(modem), 0);
    write_text(modemd_path(md.paths.initstrings), c.file);
    md.configured_charset = 0;
    // A value that no case expects, so a match proves that apply_init_strings set the encoding.
    md.current_encoding = 5;
    md.charset_switch_state = CHARSET_CONFIGURED;
    apply_init_strings();
    EXPECT_EQ(c.charset, md.configured_charset) << c.file;
    EXPECT_EQ(c.charset, md.current_encoding) << c.file;
    EXPECT_EQ(c.lines, modem.lines()) << c.file;
    close(md.serial_fd);
    md.serial_fd = -1;
  }
  // While the set is switched for a message the current encoding stays.
  fake_modem modem;
  ASSERT_GE(open_driver_line(modem), 0);
  write_text(modemd_path(md.paths.initstrings), "initstring1=AT+CSCS=\"GSM\"\n");
  // The encoding in use belongs to the job that switched it. The init string sends "GSM" again,
  // but only the switch state is cleared, and the encoding stays 2.
  md.current_encoding = 2;
  md.charset_switch_state = CHARSET_SWITCHED_FOR_JOB;
  apply_init_strings();
  EXPECT_EQ(2, md.current_encoding);
  EXPECT_EQ(0, md.charset_switch_state);
  // No file: nothing on the line.
  unlink(modemd_path(md.paths.initstrings).c_str());
  apply_init_strings();
  // The one line is from the call before; without the file nothing was added.
  EXPECT_TRUE(modem.lines().size() == 1);
}

// Accepts one connection on the control socket and keeps what it received.
class control_listener {
 public:
  // Binds and listens before the thread starts, so a driver call made right after construction
  // finds the socket, even if accept has not been reached yet.
  explicit control_listener(const std::string &path) {
    fd_ = socket(AF_UNIX, SOCK_STREAM, 0);
    struct sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    bind(fd_, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr);
    listen(fd_, 4);
    thread_ = std::thread([this] {
      int c = accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      char buf[256];
      ssize_t n = read(c, buf, sizeof buf);
      if (n > 0) received_.assign(buf, static_cast<size_t>(n));
      // The 13 bytes are the whole reply with its line feed. Whether the write succeeds does not
      // matter to the test, which looks at the request.
      if (write(c, "{\"ok\": true}\n", 13) < 0) {
      }
      close(c);
    });
  }
  // The shutdown wakes the thread if it still waits in accept because nobody connected; without it
  // the join would hang. The descriptor is closed after the join, when the thread no longer uses
  // it.
  ~control_listener() {
    shutdown(fd_, SHUT_RDWR);
    thread_.join();
    close(fd_);
  }
  // Waits until the thread has read the request, so call it after the driver has connected, or it
  // blocks. The join also makes received_ readable without a lock. The empty thread put in its
  // place keeps thread_ joinable, since a second join in the destructor would otherwise throw.
  std::string received() {
    thread_.join();
    thread_ = std::thread([] {});
    return received_;
  }

 private:
  int fd_;
  std::thread thread_;
  std::string received_;
};

TEST_F(SerialTest, ResetRequestsTheResetLineAndReinitialises) {
  fake_modem modem;
  ASSERT_GE(open_driver_line(modem), 0);
  write_text(modemd_path(md.paths.initstrings), "initstring1=AT+CSCS=\"GSM\"\n");
  control_listener control(md.paths.modem_control);
  // With nullptr for the command the driver sends its default, "AT+CFUN=0".
  resetmodem(md.serial_fd, nullptr);
  EXPECT_EQ("{\"cmd\": \"reset_line\", \"line\": 0}\n", control.received());
  // The order matters: the switch-off, the full initialisation, then the init strings, which need
  // a modem that is set up, and last the sweep for messages that came in meanwhile.
  std::vector<std::string> expected = {"AT+CFUN=0"};
  expected.insert(expected.end(), init_list.begin(), init_list.end());
  expected.push_back("AT+CSCS=\"GSM\"");
  // Then the unread-message sweep, which re-arms direct delivery.
  expected.push_back("AT+CMGL=\"REC UNREAD\"");
  expected.push_back("AT+CNMI=2,2,0,0,0");
  EXPECT_EQ(expected, only_commands(modem.lines()));
  // The prefix fits both outcomes, so comparing the whole list shows that one result was logged
  // and no contrary one.
  std::vector<std::string> resets = log_with_prefix("livelog: [SEND] : Modem Reset");
  EXPECT_EQ(std::vector<std::string>{"livelog: [SEND] : Modem Reset successful"}, resets);
  EXPECT_EQ('1', avail);
  EXPECT_EQ(1, md.modem_ready);
  EXPECT_EQ(0, md.busy);
  EXPECT_EQ(1, md.configured_charset);
}

TEST_F(SerialTest, ResetWithoutControllerOrMethod) {
  fake_modem modem;
  ASSERT_GE(open_driver_line(modem), 0);
  // Nobody listens on the control socket: the request failed, the reset goes on.
  resetmodem(md.serial_fd, "AT+CFUN=1");
  // Lower-case "unsuccessful" marks a failed line request after which the reset continues;
  // "Unsuccessful" below marks a reset that ended early. The two differ in this one letter.
  EXPECT_EQ(std::vector<std::string>{"livelog: [SEND] : Modem Reset unsuccessful"},
            log_with_prefix("livelog: [SEND] : Modem Reset"));
  EXPECT_EQ("AT+CFUN=1", modem.lines().front());
  EXPECT_EQ(1, md.modem_ready);

  // A board modem count without a reset method ends the reset there.
  captured_log().clear();
  md.modem_count = 2;
  resetmodem(md.serial_fd, "AT+CFUN=0");
  EXPECT_EQ(std::vector<std::string>{"livelog: [SEND] : Modem Reset Unsuccessful"},
            log_with_prefix("livelog: [SEND] : Modem Reset"));
  // The command itself still goes out first. Being the last line, it also shows that no
  // initialisation followed.
  EXPECT_EQ("AT+CFUN=0", modem.lines().back());
  EXPECT_EQ(0, md.modem_ready);
}

TEST_F(SerialTest, ResetLineNumberByModemCount) {
  struct {
    int count;
    uint8_t index;
    int line;
  } cases[] = {{1, 0, 0}, {4, 0, 0}, {4, 1, 2}, {4, 3, 6}, {8, 5, 5}, {8, 7, 7}};
  for (auto &c : cases) {
    md.modem_count = c.count;
    md.modem_index = c.index;
    control_listener control(md.paths.modem_control);
    EXPECT_EQ(1, reset_line_request());
    EXPECT_EQ("{\"cmd\": \"reset_line\", \"line\": " + std::to_string(c.line) + "}\n", control.received());
    // The socket file outlives the listener, and bind fails on a path that exists, so it must go
    // before the next case.
    unlink(md.paths.modem_control.c_str());
  }
  md.modem_count = 3;
  EXPECT_EQ(-1, reset_line_request());
}

// The cases sit on both sides of each step: the first LED comes on at 7, the second at 15 and the
// third at 24. From 50 on all are off again, as with 99.
TEST_F(SerialTest, SignalLeds) {
  struct {
    int value;
    const char *file;
  } cases[] = {
      {99, "7 off\n8 off\n9 off\n"}, {0, "7 off\n8 off\n9 off\n"}, {6, "7 off\n8 off\n9 off\n"},
      {7, "7 on\n8 off\n9 off\n"},   {14, "7 on\n8 off\n9 off\n"}, {15, "7 on\n8 on\n9 off\n"},
      {23, "7 on\n8 on\n9 off\n"},   {24, "7 on\n8 on\n9 on\n"},   {31, "7 on\n8 on\n9 on\n"},
      {49, "7 on\n8 on\n9 on\n"},    {50, "7 off\n8 off\n9 off\n"},
  };
  // Longer than any state that is written, so leftovers would show if the file were not truncated.
  write_text(md.paths.ledman, "old content that is longer than any state\n");
  for (auto &c : cases) {
    EXPECT_EQ(1, toggle_gpio_pins(c.value));
    EXPECT_EQ(c.file, read_text(md.paths.ledman)) << c.value;
  }
  unlink(md.paths.ledman.c_str());
  CaptureStderr();
  EXPECT_EQ(0, toggle_gpio_pins(20));
  EXPECT_EQ("Unable to open LED device\n", GetCapturedStderr());
  // A missing LED file is an error and must not be created by the open.
  EXPECT_FALSE(file_exists(md.paths.ledman));
}

// The closing "\r\nOK\r\n" of an answer is cut off the received text. The failed text, where "OK"
// is followed by more, is logged as it stands, line ends included.
TEST_F(SerialTest, LogLineFormats) {
  live_log("AT+CSQ", "SEND");
  message_log("+4917012345", "SENT TO", "sentlog", "hello");
  message_log("+4917012345", "FAILED TO", "faillog", "a\r\nOK b");
  message_log("+4917012345", "RECV FROM", "recvlog", "hi there\r\nOK\r\n");
  EXPECT_EQ((std::vector<std::string>{
                "livelog: [SEND] : AT+CSQ",
                "sentlog: [SENT TO] : +4917012345 : [MSG] : hello",
                "faillog: [FAILED TO] : +4917012345 : [MSG] : a\r\nOK b",
                "recvlog: [RECV FROM] : +4917012345 : [MSG] : hi there",
            }),
            captured_log());
}

}  // namespace
