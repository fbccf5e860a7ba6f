// Sending one SMS over "AT+CMGS" against a scripted modem: number cleaning and
// the international-dialing limit, the text replacements, the bytes of each
// encoding on the line, the attempts, resets and fail-log lines, the
// character-set switching, splitting, the replay of an interrupted message and
// the time-setting loop-back.
#include <gtest/gtest.h>

#include <memory>

#include "modemd_fake_modem.h"
#include "sendsms.h"

namespace {

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

class SendTest : public testing::Test {
 protected:
  // The SIM has to be marked ready, since sendsms() otherwise returns -1 before it writes anything
  // to the line. Stderr is captured until TearDown, which has to end the capture before the next
  // test starts another.
  void SetUp() override {
    reset_driver_state(dir, &avail);
    md.sim_ready = 1;
    md.sim = SIM_READY;
    CaptureStderr();  // the conversion traces
  }
  void TearDown() override {
    GetCapturedStderr();
    if (md.serial_fd >= 0) close(md.serial_fd);
    md.serial_fd = -1;
  }
  // sendsms() takes writable, zero-terminated buffers, so both strings are copied into vectors.
  // The caller's text stays as it was and can be compared with the log afterwards.
  int send(const std::string &number, const std::string &text) {
    std::vector<char> n(number.begin(), number.end()), t(text.begin(), text.end());
    n.push_back('\0');
    t.push_back('\0');
    return sendsms(n.data(), t.data());
  }
  scratch_dir dir;
  unsigned char avail = '1';
};

// The commands expected after "AT+CFUN=0" in a reset, in this order. The last one arms direct
// delivery, and it is sent once more when the sweep that follows is done.
const std::vector<std::string> init_list = {"ATE0",      "AT+CMEE=1", "AT+CMGF=1", "AT+CSDH=1",
                                            "AT+WUSS=1", "AT+CSMS=0", "AT+WIND=9", "AT+CNMI=2,2,0,0,0"};

size_t count(const std::vector<std::string> &lines, const std::string &line) {
  return static_cast<size_t>(std::count(lines.begin(), lines.end(), line));
}

// A plus survives at the very start and nowhere else: "++12" gives "+12" and "12+34" gives "1234".
// A lone "+" is kept, so a caller has to check for digits separately.
TEST(NumberCleaning, KeepsLeadingPlusAndDigits) {
  struct {
    const char *in, *out;
  } cases[] = {{"+44 (0)20-7946 0000", "+4402079460000"},
               {"0049 170/123", "0049170123"},
               {"++12", "+12"},
               {"12+34", "1234"},
               {"abc", ""},
               {"+", "+"},
               {"", ""}};
  for (auto &c : cases) {
    // The cleaning works in place, so the literal is copied into a buffer that may be changed.
    char buf[64];
    snprintf(buf, sizeof buf, "%s", c.in);
    clean_number(buf);
    EXPECT_STREQ(c.out, buf) << c.in;
  }
}

TEST_F(SendTest, RefusedNumbersNeverReachTheModem) {
  fake_modem modem;
  ASSERT_GE(open_driver_line(modem), 0);
  // The cleaned number has 13 digits, the plus not counted. A limit of 12 refuses it and a limit
  // of 13 lets it through, so the limit is the highest number of digits allowed.
  md.international_limit = 12;
  EXPECT_EQ(0, send("+44 (0)20-7946 0000", "hi"));
  EXPECT_EQ(std::vector<std::string>{"faillog: [FAILED TO] : +4402079460000 : [MSG] : "
                                     "International messaging is disabled, message cannot be sent."},
            captured_log());
  captured_log().clear();
  md.international_limit = 13;
  EXPECT_EQ(1, send("+44 (0)20-7946 0000", "hi"));
  EXPECT_EQ("AT+CMGS=+4402079460000", modem.lines().front());

  md.international_limit = 0;
  captured_log().clear();
  // Cleaned, this is a "+" without digits. It is refused without a fail-log line, and the two
  // lines on the modem are still those of the message sent before.
  EXPECT_EQ(0, send("+ (--)", "hi"));
  EXPECT_TRUE(captured_log().empty());
  EXPECT_EQ(2u, modem.lines().size());
}

TEST_F(SendTest, EachEncodingOnTheLine) {
  // In ISO-8859-1 0xE9 is an e with an acute accent and 0xA3 the pound sign; code page 437 has
  // them at 0x82 and 0x9C. Encoding 0 converts them and encoding 1 sends the bytes as they are.
  const std::string text = "Caf\xe9 \xa3" "5\r\nline";
  struct {
    int encoding;
    std::string text;
    std::string on_line;
  } cases[] = {
      {0, text, "Caf\x82 \x9c" "5\n\nline\x1a"},
      {1, text, "Caf\xe9 \xa3" "5\n\nline\x1a"},
      {2, "004800690021", "004800690021\x1a"},
  };
  for (auto &c : cases) {
    fake_modem modem;
    ASSERT_GE(open_driver_line(modem), 0);
    captured_log().clear();
    md.current_encoding = c.encoding;
    md.sent_in_interval = 0;
    md.sms_count = 41;
    EXPECT_EQ(1, send("+49 170 1234567", c.text));
    // The command ends with CR LF, while the text ends with 0x1A and no line end. The comparison
    // uses the raw bytes, so an additional character between the two would show.
    EXPECT_EQ("AT+CMGS=+491701234567\r\n" + c.on_line, modem.bytes()) << c.encoding;
    // The logs hold the text after CR was replaced by LF but before the conversion to code page
    // 437, so they differ from the line for encoding 0.
    std::string as_sent = c.text;
    std::replace(as_sent.begin(), as_sent.end(), '\r', '\n');
    EXPECT_EQ((std::vector<std::string>{"livelog: [SEND] : AT+CMGS=+491701234567", "livelog: [RECV] : \r\n> ",
                                        "livelog: [SEND] : " + as_sent,
                                        "livelog: [RECV] : \r\n+CMGS: 7\r\n\r\nOK\r\n",
                                        "sentlog: [SENT TO] : +491701234567 : [MSG] : " + as_sent}),
              captured_log());
    EXPECT_EQ(1, md.sent_in_interval);
    EXPECT_EQ(42, md.sms_count);
    EXPECT_EQ(0, md.busy);
    close(md.serial_fd);
    md.serial_fd = -1;
  }
}

TEST_F(SendTest, PlusReplacementFromMungConf) {
  // The value is read with the usual C prefixes: 0x20 is hexadecimal, 040 is octal and 43 is
  // decimal. The first two both mean a blank, and 43 is the plus itself. The setting for incoming
  // messages must not touch outgoing ones.
  struct {
    const char *conf;
    const char *on_line;
  } cases[] = {
      {"mung_outgoing_sms_plus=0x20\n", "1 1=2\x1a"},
      {"mung_outgoing_sms_plus=43\n", "1+1=2\x1a"},
      {"mung_outgoing_sms_plus=040\n", "1 1=2\x1a"},
      {"mung_incoming_sms_plus=32\n", "1+1=2\x1a"},
  };
  for (auto &c : cases) {
    fake_modem modem;
    ASSERT_GE(open_driver_line(modem), 0);
    write_text(md.paths.mung_conf, c.conf);
    // Encoding 1 keeps the bytes as they are, so the plus is all that can change.
    md.current_encoding = 1;
    EXPECT_EQ(1, send("123", "1+1=2"));
    EXPECT_EQ(c.on_line, modem.lines().back()) << c.conf;
    close(md.serial_fd);
    md.serial_fd = -1;
  }
}

TEST_F(SendTest, NoPromptFailsAfterThreeAttemptsWithOneReset) {
  fake_modem modem([](const std::string &line) {
    // An OK without the "> " prompt. The text must not be sent without the prompt, so the expected
    // list holds three commands and no text, followed by a single reset.
    if (line.compare(0, 8, "AT+CMGS=") == 0) return modem_reply{"\r\nOK\r\n", "", 0};
    return fake_modem::standard(line);
  });
  ASSERT_GE(open_driver_line(modem), 0);
  EXPECT_EQ(0, send("5551234", "never sent"));
  std::vector<std::string> expected(3, "AT+CMGS=5551234");
  expected.push_back("AT+CFUN=0");
  expected.insert(expected.end(), init_list.begin(), init_list.end());
  // The reset ends with the unread-message sweep.
  expected.push_back("AT+CMGL=\"REC UNREAD\"");
  expected.push_back("AT+CNMI=2,2,0,0,0");
  EXPECT_EQ(expected, only_commands(modem.lines()));
  EXPECT_EQ(std::vector<std::string>{"faillog: [FAILED TO] : 5551234 : [MSG] : never sent"},
            log_with_prefix("faillog"));
  EXPECT_TRUE(log_with_prefix("sentlog").empty());
  EXPECT_EQ(0, md.sms_count);
}

TEST_F(SendTest, ErrorResultsAreRetriedThenFailed) {
  fake_modem modem([](const std::string &line) {
    // Here the prompt comes and the error follows the text, so an attempt repeats both the command
    // and the text: three of each, then one reset and one fail-log line.
    if (!line.empty() && line.back() == '\x1a') return modem_reply{"\r\n+CMS ERROR: 38\r\n", "", 0};
    return fake_modem::standard(line);
  });
  ASSERT_GE(open_driver_line(modem), 0);
  EXPECT_EQ(0, send("5551234", "text"));
  std::vector<std::string> lines = modem.lines();
  EXPECT_EQ(3u, count(lines, "AT+CMGS=5551234"));
  EXPECT_EQ(3u, count(lines, "text\x1a"));
  EXPECT_EQ(1u, count(lines, "AT+CFUN=0"));
  EXPECT_EQ(std::vector<std::string>{"faillog: [FAILED TO] : 5551234 : [MSG] : text"}, log_with_prefix("faillog"));
}

TEST_F(SendTest, SilentModemCostsAResetPerTimeOutAndOneMore) {
  fake_modem modem([](const std::string &line) {
    // No answer at all. Each of the three time-outs costs a reset and the given-up message one
    // more, which makes four. Unlike the two failures above, this one leaves no fail-log line.
    if (line.compare(0, 8, "AT+CMGS=") == 0) return modem_reply{};
    return fake_modem::standard(line);
  });
  ASSERT_GE(open_driver_line(modem), 0);
  EXPECT_EQ(0, send("5551234", "text"));
  std::vector<std::string> lines = modem.lines();
  EXPECT_EQ(3u, count(lines, "AT+CMGS=5551234"));
  EXPECT_EQ(0u, count(lines, "text\x1a"));
  EXPECT_EQ(4u, count(lines, "AT+CFUN=0"));
  EXPECT_TRUE(log_with_prefix("faillog").empty());
  EXPECT_EQ(4u, log_with_prefix("livelog: [SEND] : Modem Reset").size());
}

TEST_F(SendTest, SimNotReadyStopsTheDialogue) {
  fake_modem modem([](const std::string &line) {
    // The prompt does arrive, but behind a "+WIND: 1" that reports the SIM as gone. The text must
    // not follow it.
    if (line.compare(0, 8, "AT+CMGS=") == 0) return modem_reply{"\r\n+WIND: 1\r\n> ", "", 0};
    return fake_modem::standard(line);
  });
  ASSERT_GE(open_driver_line(modem), 0);
  md.sim_ready = 0;
  // -1 tells the caller that the SIM is missing, as opposed to 0 for a message that failed. With
  // sim_ready at 0 not even the command is written.
  EXPECT_EQ(-1, send("5551234", "text"));
  EXPECT_TRUE(modem.lines().empty());
  md.sim_ready = 1;
  EXPECT_EQ(-1, send("5551234", "text"));  // the prompt carried the SIM's loss
  EXPECT_EQ(std::vector<std::string>{"AT+CMGS=5551234"}, modem.lines());
  EXPECT_STREQ("Disabled - SIM Inactive", md.sim_status);
  EXPECT_EQ(0, md.busy);
}

TEST_F(SendTest, ResultWithAnIncomingMessageCountsAsSent) {
  fake_modem modem([](const std::string &line) {
    if (!line.empty() && line.back() == '\x1a')
      return modem_reply{"\r\n+CMGS: 12\r\n\r\nOK\r\n+CMT: \"+12025550123\",\"\",\"11/01/09,10:26:26+04\",145,4,0,0,"
                         "\"+12025550000\",145,5\r\nHello\r\n",
                         "", 0};
    return fake_modem::standard(line);
  });
  ASSERT_GE(open_driver_line(modem), 0);
  EXPECT_EQ(1, send("5551234", "text"));
  EXPECT_EQ(1, md.received_in_interval);
  EXPECT_EQ(1u, log_with_prefix("sentlog").size());
}

TEST(Split, PlansAndHeaders) {
  struct {
    int encoding, length;
    bool split;
    int part_size, parts;
  } cases[] = {
      {0, 160, false, 154, 1}, {0, 161, true, 154, 2}, {0, 308, true, 154, 2}, {0, 309, true, 154, 3},
      {1, 140, false, 134, 1}, {1, 300, true, 134, 3}, {2, 280, false, 256, 1}, {2, 300, true, 256, 2},
      {3, 300, true, 256, 2}, {7, 281, true, 256, 2},
  };
  for (auto &c : cases) {
    split_plan p = plan_split(c.encoding, c.length);
    EXPECT_EQ(c.split, p.split) << c.encoding << " " << c.length;
    EXPECT_EQ(c.part_size, p.part_size) << c.encoding << " " << c.length;
    EXPECT_EQ(c.parts, p.parts) << c.encoding << " " << c.length;
  }
  EXPECT_EQ("(2of3)", part_header(0, 2, 3));
  EXPECT_EQ("(1of12)", part_header(1, 1, 12));
  // For encoding 2 each character of the header becomes four hexadecimal digits: "(" is 0028 and
  // "1" is 0031.
  EXPECT_EQ("00280031006F006600320029", part_header(2, 1, 2));
  EXPECT_EQ("00280032006F006600320029", part_header(2, 2, 2));
  EXPECT_EQ("002800310030006F0066003100320029", part_header(2, 10, 12));
}

TEST_F(SendTest, CharacterSetSwitchingAndRestoring) {
  struct {
    int configured, encoding;
    std::vector<std::string> lines;
  } cases[] = {
      {0, 2, {"AT+CSMP=1,167,0,8", "AT+CSCS=\"HEX\""}},
      {1, 0, {"AT+CSMP=1,167,0,0", "AT+CSCS=\"PCCP437\""}},
      {0, 1, {"AT+CSMP=1,167,0,4", "AT+CSCS=\"GSM\""}},
      {2, 2, {}},  // Unicode only switches from PCCP437 or GSM
      {2, 5, {}},
      {2, 0, {"AT+CSMP=1,167,0,0", "AT+CSCS=\"PCCP437\""}},
  };
  for (auto &c : cases) {
    fake_modem modem;
    ASSERT_GE(open_driver_line(modem), 0);
    md.configured_charset = c.configured;
    switch_charset(c.encoding);
    EXPECT_EQ(c.lines, modem.lines()) << c.configured << " " << c.encoding;
    EXPECT_EQ(c.encoding, md.current_encoding);
    close(md.serial_fd);
    md.serial_fd = -1;
  }
  fake_modem modem;
  ASSERT_GE(open_driver_line(modem), 0);
  // The way back: the job left the line at encoding 2, and restoring has to return to the
  // configured set 1 and clear the switch state.
  md.configured_charset = 1;
  md.charset_switch_state = CHARSET_SWITCHED_FOR_JOB;
  md.current_encoding = 2;
  restore_charset();
  EXPECT_EQ((std::vector<std::string>{"AT+CSMP=1,167,0,4", "AT+CSCS=\"GSM\""}), modem.lines());
  EXPECT_EQ(0, md.charset_switch_state);
  EXPECT_EQ(1, md.current_encoding);
}

TEST_F(SendTest, InterruptedMessageResumesAtItsPart) {
  // One byte over the limit of 160. The first part takes the 154 letters "a" and the second the
  // remaining seven characters.
  const std::string text = std::string(154, 'a') + "bcdefgh";  // 161 bytes: two ASCII parts
  struct {
    int parts, part_no;
    std::vector<std::string> texts;
  } cases[] = {
      {2, 2, {"(2of2)bcdefgh\x1a"}},
      {2, 1, {"(1of2)" + std::string(154, 'a') + "\x1a", "(2of2)bcdefgh\x1a"}},
      {1, 1, {text + "\x1a"}},
  };
  for (auto &c : cases) {
    fake_modem modem;
    ASSERT_GE(open_driver_line(modem), 0);
    interrupted_message &rec = md.interrupted;
    rec.pending = 1;
    snprintf(rec.number, sizeof rec.number, "5551234");
    rec.text = text.c_str();
    rec.encoding = 0;
    rec.parts = static_cast<uint8_t>(c.parts);
    rec.part_no = static_cast<uint8_t>(c.part_no);
    rec.part_size = 154;
    resume_interrupted_message();
    std::vector<std::string> texts;
    // The texts are told from the commands by the "AT" at the start, which none of the texts here
    // begins with.
    for (const std::string &l : modem.lines())
      if (l.compare(0, 2, "AT") != 0) texts.push_back(l);
    EXPECT_EQ(c.texts, texts) << c.parts << " " << c.part_no;
    // The record has to be cleared once it has been replayed, or the message would go out again at
    // the next resume.
    EXPECT_EQ(0, md.interrupted.pending);
    close(md.serial_fd);
    md.serial_fd = -1;
  }
  // A record in another encoding than the configured one switches first; with
  // no job file open the switch state becomes 2.
  fake_modem modem;
  ASSERT_GE(open_driver_line(modem), 0);
  // In the order of the fields: pending, number, text, encoding 2, one part in all, part 1, part
  // size 256. The configured set is not 2, so two switching commands come before the message.
  md.interrupted = interrupted_message{1, "5551234", "0041", 2, 1, 1, 256};
  resume_interrupted_message();
  EXPECT_EQ((std::vector<std::string>{"AT+CSMP=1,167,0,8", "AT+CSCS=\"HEX\"", "AT+CMGS=5551234", "0041\x1a"}),
            modem.lines());
  EXPECT_EQ(2, md.charset_switch_state);
}

TEST_F(SendTest, TimeSettingLoopBack) {
  struct {
    const char *file;
    int configured;
    std::vector<std::string> lines;
  } cases[] = {
      {"sim_number=+491700000001\n", 0, {"AT+CMGS=+491700000001", "TIMESETTINGS_LOOP_BACK_MSG\x1a"}},
      {"sim_number=+491700000001\n",
       1,
       {"AT+CSMP=1,167,0,0", "AT+CSCS=\"PCCP437\"", "AT+CMGS=+491700000001", "TIMESETTINGS_LOOP_BACK_MSG\x1a",
        "AT+CSMP=1,167,0,4", "AT+CSCS=\"GSM\""}},
      {"sim_number=+491700000001\n",
       2,
       {"AT+CSMP=1,167,0,0", "AT+CSCS=\"PCCP437\"", "AT+CMGS=+491700000001", "TIMESETTINGS_LOOP_BACK_MSG\x1a",
        "AT+CSMP=1,167,0,8", "AT+CSCS=\"HEX\""}},
      {"sim_number=none\n", 0, {}},
      {"status=enable\n", 0, {}},
  };
  for (auto &c : cases) {
    fake_modem modem;
    ASSERT_GE(open_driver_line(modem), 0);
    write_text(modemd_path(md.paths.initstrings), c.file);
    md.configured_charset = c.configured;
    // Starts with the line in its configured set, so that the checks at the end show whether it
    // was really put back there.
    md.current_encoding = c.configured;
    send_time_loopback();
    EXPECT_EQ(c.lines, modem.lines()) << c.file << c.configured;
    EXPECT_EQ(0, md.charset_switch_state);
    EXPECT_EQ(c.configured, md.current_encoding);
    close(md.serial_fd);
    md.serial_fd = -1;
  }
}

}  // namespace
