// Receiving messages: the parse of "+CMT:" blocks and "+CMGR:" answers with
// their drop rules, the encoding from the field group, hexadecimal decoding,
// and, against a scripted modem and a stand-in for gatewayd's socket, the
// reports and receive-log lines, the reset on a missing service-centre
// address, reading a stored message, the "+CMTI:" announcement and the
// unread-message sweep.
#include <gtest/gtest.h>

#include <map>

#include "fd.h"
#include "modemd_fake_modem.h"
#include "net.h"
#include "handover.h"
#include "receive.h"
#include "report_spool.h"
#include "sendsms.h"

namespace {

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

// The parser is expected to take "+12025550123", "11/01/09" and "10:26:26" from this block and to
// leave the offset "+04" out of the time. Several tests compare against literal strings built from
// it, so a change here has to be carried into their expected reports and log lines.
const std::string hello_block =
    "+CMT: \"+12025550123\",\"\",\"11/01/09,10:26:26+04\",145,4,0,0,\"+1202555\",145,5\r\nHello\r\n";

// A "+CMT:" block as the modem writes it with full headers.
std::string cmt(const std::string &sender, const std::string &stamp, int dcs, const std::string &text,
                const std::string &sca = "\"+491710760000\",145") {
  // `sca` goes in verbatim, quotes and address type included, so a case can leave the address out:
  // passing "," gives ",0,,,5" at the end of the header. The length field is the number of bytes
  // in `text`, so the UCS-2 text "00480069" is announced as 8.
  return "+CMT: \"" + sender + "\",\"\",\"" + stamp + "\",145,4,0," + std::to_string(dcs) + "," + sca + "," +
         std::to_string(text.size()) + "\r\n" + text + "\r\n";
}

// ---------------------------------------------------------------------------
// The parse

struct parse_case {
  const char *what;
  std::string block;
  sms_parse_result result;
  // The defaults let a case that expects no message stop after its result; the loops skip these
  // fields unless the result is SMS_PARSED.
  const char *sender = "", *date = "", *time = "";  // the fields of a parsed message
  int encoding = 0;
  const char *text = "";
};

// Two refusals are kept apart: SMS_NO_SCA for an address that is omitted, empty or not closed, and
// SMS_DROPPED for other damage. The difference matters to the driver, which resets the modem for
// the first and not for the second.
TEST(ReceiveParse, CmtBlocks) {
  const std::string long_sender(60, '7');
  // A named string, because the table stores the pointer from c_str() and the loop reads it later;
  // a temporary would be gone by then.
  const std::string cut_sender(49, '7');
  // The data coding values 0, 4 and 8 are expected as encodings 0, 1 and 2. UCS-2 text leaves the
  // parser as the hexadecimal digits it came in. A text cut off before its CR LF is still
  // accepted: "Hel" is parsed although the header announces 5.
  const parse_case cases[] = {
      {"the example block", hello_block, SMS_PARSED, "+12025550123", "11/01/09", "10:26:26", 0, "Hello"},
      {"negative offset", cmt("+12025550123", "11/01/09,10:26:26-08", 0, "Hello"), SMS_PARSED, "+12025550123",
       "11/01/09", "10:26:26", 0, "Hello"},
      {"no offset", cmt("+1", "24/12/31,23:59:59", 0, "x"), SMS_PARSED, "+1", "24/12/31", "23:59:59", 0, "x"},
      {"UCS-2 stays hexadecimal", cmt("+4930", "11/01/10,08:00:00+04", 8, "00480069"), SMS_PARSED, "+4930",
       "11/01/10", "08:00:00", 2, "00480069"},
      {"8-bit data", cmt("+4930", "11/01/10,08:00:00+04", 4, "abc"), SMS_PARSED, "+4930", "11/01/10", "08:00:00",
       1, "abc"},
      {"text ends at its CR LF", hello_block + "\r\nOK\r\n", SMS_PARSED, "+12025550123", "11/01/09", "10:26:26", 0,
       "Hello"},
      {"text to the end of the block",
       "+CMT: \"+12025550123\",\"\",\"11/01/09,10:26:26+04\",145,4,0,0,\"+1202555\",145,5\r\nHel", SMS_PARSED,
       "+12025550123", "11/01/09", "10:26:26", 0, "Hel"},
      {"sender cut at 49", cmt(long_sender, "11/01/09,10:26:26+04", 0, "x"), SMS_PARSED,
       cut_sender.c_str(), "11/01/09", "10:26:26", 0, "x"},
      {"no blank", "+CMT:\"+1\",\"\",\"11/01/09,10:26:26+04\",145,4,0,0,\"+1\",145,1\r\nx\r\n", SMS_DROPPED},
      {"sender not closed", "+CMT: \"+12025550123", SMS_DROPPED},
      {"empty sender", cmt("", "11/01/09,10:26:26+04", 0, "x"), SMS_DROPPED},
      {"no name field", "+CMT: \"+1\",11/01/09,10:26:26+04,145\r\nx\r\n", SMS_DROPPED},
      {"no time stamp", "+CMT: \"+1\",\"\",\r\nx\r\n", SMS_DROPPED},
      {"no time", "+CMT: \"+1\",\"\",\"11/01/09,\",145,4,0,0,\"+1\",145,1\r\nx\r\n", SMS_DROPPED},
      {"no field group", "+CMT: \"+1\",\"\",\"11/01/09,10:26:26+04\"", SMS_DROPPED},
      {"address omitted", cmt("+1", "11/01/09,10:26:26+04", 0, "Hello", ","), SMS_NO_SCA},
      {"address empty", cmt("+1", "11/01/09,10:26:26+04", 0, "Hello", "\"\",129"), SMS_NO_SCA},
      {"address not closed", "+CMT: \"+1\",\"\",\"11/01/09,10:26:26+04\",145,4,0,0,\"+1202555", SMS_NO_SCA},
      {"no address type", "+CMT: \"+1\",\"\",\"11/01/09,10:26:26+04\",145,4,0,0,\"+1202555\"\r\nx\r\n", SMS_DROPPED},
      {"no length line", "+CMT: \"+1\",\"\",\"11/01/09,10:26:26+04\",145,4,0,0,\"+1202555\",145,5", SMS_DROPPED},
      {"empty text", cmt("+1", "11/01/09,10:26:26+04", 0, ""), SMS_DROPPED},
      {"empty text at the end", "+CMT: \"+1\",\"\",\"11/01/09,10:26:26+04\",145,4,0,0,\"+1\",145,0\r\n", SMS_DROPPED},
  };
  for (const parse_case &c : cases) {
    SCOPED_TRACE(c.what);
    received_sms m;
    // A marker that has to survive a refused block, which shows that the parser does not leave
    // half a result in the sender.
    m.sender = "untouched";
    // ASSERT rather than EXPECT: after a wrong result the fields below would be compared for
    // nothing. It leaves the whole test, so the cases after the failing one do not run.
    ASSERT_EQ(c.result, parse_received_sms(c.block.c_str(), c.block.size(), SMS_FROM_CMT, &m));
    if (c.result != SMS_PARSED) {
      EXPECT_EQ("untouched", m.sender);
      continue;
    }
    EXPECT_EQ(c.sender, m.sender);
    EXPECT_EQ(c.date, m.date);
    EXPECT_EQ(c.time, m.time);
    EXPECT_EQ(c.encoding, m.encoding);
    EXPECT_EQ(c.text, m.text);
  }
}

// The same parser with the other source flag. The rule for empty text differs: a stored message
// without text is parsed with "", while an empty "+CMT:" block is dropped.
TEST(ReceiveParse, CmgrAnswers) {
  // Ends just before the data coding value, so a case goes on with that value, the service-centre
  // address, its type and the length. Compared with "+CMT:" there is one more quoted field, the
  // status, ahead of the sender.
  const std::string head = "+CMGR: \"REC UNREAD\",\"+12025550123\",\"\",\"11/01/09,10:26:26+04\",145,4,0,";
  const parse_case cases[] = {
      {"a stored message", head + "0,\"+1202555\",145,5\r\nHello\r\n\r\nOK\r\n", SMS_PARSED, "+12025550123",
       "11/01/09", "10:26:26", 0, "Hello"},
      {"empty text", head + "0,\"+1202555\",145,0\r\n\r\n\r\nOK\r\n", SMS_PARSED, "+12025550123", "11/01/09",
       "10:26:26", 0, ""},
      {"UCS-2", head + "8,\"+1202555\",145,4\r\n00480069\r\n\r\nOK\r\n", SMS_PARSED, "+12025550123", "11/01/09",
       "10:26:26", 2, "00480069"},
      {"nothing after the header", head + "0,\"+1202555\",145,5\r\n", SMS_DROPPED},
      {"no comma", "+CMGR: \"REC UNREAD\"\r\n", SMS_DROPPED},
      {"address omitted", head + "0,,,5\r\nHello\r\n\r\nOK\r\n", SMS_NO_SCA},
  };
  for (const parse_case &c : cases) {
    SCOPED_TRACE(c.what);
    received_sms m;
    ASSERT_EQ(c.result, parse_received_sms(c.block.c_str(), c.block.size(), SMS_FROM_CMGR, &m));
    if (c.result != SMS_PARSED) continue;
    EXPECT_EQ(c.sender, m.sender);
    EXPECT_EQ(c.date, m.date);
    EXPECT_EQ(c.time, m.time);
    EXPECT_EQ(c.encoding, m.encoding);
    EXPECT_EQ(c.text, m.text);
  }
}

TEST(ReceiveParse, EncodingFromTheTenthCharacterOfTheFieldGroup) {
  // Counted from 1, ",145,4,0,8," has its "8" as the tenth character. The search goes on past that
  // place: in ",129,36,0,4," the tenth is a comma and the "4" after it still gives 1, and
  // ",145,4,0,24," gives 1 through its second digit. A group of nine characters or fewer gives 0.
  const std::pair<const char *, int> cases[] = {
      {",145,4,0,8,", 2}, {",145,4,0,4,", 1}, {",145,4,0,0,", 0},  // the "4" of the first octet is too early
      {",129,36,0,4,", 1}, {",145,4,0,24,", 1}, {",145,4,0,", 0}, {"", 0},
  };
  for (const auto &c : cases) EXPECT_EQ(c.second, encoding_of_field_group(c.first)) << c.first;
}

TEST(ReceiveParse, HexadecimalDecoding) {
  // Digits are taken in pairs of either case, and a zero byte ends the text, so "4800" is just
  // "H". A digit without a usable partner stands for its own value: "4G" gives 0x04, and the last
  // digit of "486" gives 0x06.
  const std::pair<std::string, std::string> cases[] = {
      {"48656C6C6F", "Hello"}, {"48656c6c6f", "Hello"}, {"4G", "\x04"}, {"4800", "H"},
      {"48G1", "H"},  // a pair without a hexadecimal beginning is a zero byte
      {"486", "H\x06"}, {"", ""},
  };
  for (const auto &c : cases) EXPECT_EQ(c.second, decode_hex_text(c.first)) << c.first;
}

// ---------------------------------------------------------------------------
// Against a modem and gatewayd's socket

class ReceiveTest : public testing::Test {
 protected:
  // The reset has to come first, since the socket path is read from md.paths and the fields set
  // below are departures from the reset state.
  void SetUp() override {
    reset_driver_state(dir, &avail);
    // The test plays gatewayd by holding the receiving end of the report socket. It is bound
    // before any block is handled, so that a report has somewhere to go.
    gatewayd = gw_unique_fd(gw_unix_dgram_bind(md.paths.report_socket.c_str()));
    md.report_fd = gw_unix_dgram_socket();
    // The SIM has to count as ready, because the sweep does nothing while sim_ready is 0.
    md.sim_ready = 1;
    md.sim = SIM_READY;
    md.first_job_requested = 1;
    // Google Test allows one stderr capture at a time, so TearDown has to end this one or the next
    // test's capture would abort the run.
    CaptureStderr();  // traces of dropped blocks and conversions
  }
  void TearDown() override {
    GetCapturedStderr();
    // A test that closes the line itself sets the descriptor to -1, which keeps it from being
    // closed a second time here.
    if (md.serial_fd >= 0) close(md.serial_fd);
    close(md.report_fd);
    md.serial_fd = md.report_fd = -1;
  }
  // Drains the socket until a wait ends without a datagram, and returns the reports in the order
  // of arrival. Reading consumes them, so a second call returns just what was sent since the
  // first, and an empty result means that nothing came within the wait.
  std::vector<std::string> reports() {
    std::vector<std::string> out;
    char buf[600];
    ssize_t n;
    while ((n = gw_recv_timeout(gatewayd.get(), buf, sizeof buf, 100, nullptr, nullptr)) >= 0)
      out.emplace_back(buf, static_cast<size_t>(n));
    return out;
  }
  // read_new_sms() takes a writable buffer, so it gets a copy and the caller's block stays as it
  // was for later comparisons. This path handles a single block and leaves the received counter
  // alone.
  void handle(const std::string &block) {
    std::string copy = block;
    read_new_sms(&copy[0], copy.size());
  }
  // Members are destroyed in reverse order, so the socket goes before the directory that holds its
  // path.
  scratch_dir dir;
  // SetUp hands out the address of this byte, so it belongs to the fixture and lives as long as
  // the test does.
  unsigned char avail = '1';
  gw_unique_fd gatewayd;
};

std::string smsg(const std::string &sender, const std::string &date, const std::string &time,
                 const std::string &text, int encoding) {
  // The encoding comes last, after the text, and a separator closes the report as well. smsg("+1",
  // "24/05/01", "12:00:00", "x", 0) gives "SMSG^|^+1^|^24/05/01^|^12:00:00^|^x^|^0^|^".
  return "SMSG^|^" + sender + "^|^" + date + "^|^" + time + "^|^" + text + "^|^" + std::to_string(encoding) + "^|^";
}

TEST_F(ReceiveTest, ExampleBlockGivesTheReportAndTheReceiveLog) {
  handle(hello_block);
  // Written out instead of built with smsg(), so that the format is pinned even if the helper
  // changes along with the driver.
  EXPECT_EQ(std::vector<std::string>{"SMSG^|^+12025550123^|^11/01/09^|^10:26:26^|^Hello^|^0^|^"}, reports());
  EXPECT_EQ(std::vector<std::string>{"recvlog: [RECV FROM] : +12025550123 : [MSG] : Hello"},
            log_with_prefix("recvlog"));
  EXPECT_EQ(0, md.received_in_interval);  // counted by whoever found the block
}

TEST_F(ReceiveTest, TwoBlocksInOneBufferCountTwice) {
  const std::string second = cmt("+4930", "11/01/10,08:00:00+04", 8, "00480069");
  // read_new_sms_buffer() looks for the blocks itself, past the blank lines and the closing OK,
  // and counts each one it hands on. That is why the counter reaches 2 here and stays at 0 after
  // handle().
  read_new_sms_buffer(("\r\n" + hello_block + "\r\n" + second + "\r\nOK\r\n").c_str());
  EXPECT_EQ((std::vector<std::string>{smsg("+12025550123", "11/01/09", "10:26:26", "Hello", 0),
                                      smsg("+4930", "11/01/10", "08:00:00", "00480069", 2)}),
            reports());
  EXPECT_EQ(2, md.received_in_interval);
}

TEST_F(ReceiveTest, TextsAsReportedBySettings) {
  struct text_case {
    const char *what;
    // The configured set is 0 for code page 437, 1 for GSM and 2 for HEX. `switched` becomes the
    // switch state; when it is not 0 the set on the line belongs to an outgoing message, and the
    // text is not decoded.
    int configured, switched;
    const char *mung;  // value of mung_incoming_sms_plus, nullptr: no file
    int dcs;
    std::string line, reported;
    int encoding;
  };
  // Decoding comes before the plus replacement: "312B31" becomes "1+1" and then "1 1". The
  // replacement is a character code in decimal or hexadecimal, so "32" is a blank and "0x2d" a
  // minus. The literals are split, as in "\xE1" "e", because a hexadecimal escape would otherwise
  // swallow the following "e" or "5" as another digit.
  const text_case cases[] = {
      {"hexadecimal under HEX", 2, 0, nullptr, 0, "48656C6C6F", "Hello", 0},
      {"8-bit data under HEX", 2, 0, nullptr, 4, "41422B43", "AB+C", 1},
      {"switched for a message: as it is", 2, 1, nullptr, 0, "48656C6C6F", "48656C6C6F", 0},
      {"UCS-2 under HEX: as it is", 2, 0, nullptr, 8, "00480069", "00480069", 2},
      {"code page 437 to ISO-8859-1", 0, 0, nullptr, 0, "Gr\x81\xE1" "e \x9C" "5", "Gr\xFC\xDF" "e \xA3" "5", 0},
      {"8-bit data keeps its bytes", 0, 0, nullptr, 4, "\x81\xE1", "\x81\xE1", 1},
      {"plus as a blank", 0, 0, "32", 0, "1+1", "1 1", 0},
      {"plus in hexadecimal notation", 0, 0, "0x2d", 0, "1+1", "1-1", 0},
      {"plus kept by its own code", 0, 0, "43", 0, "1+1", "1+1", 0},
      {"hexadecimal then plus", 2, 0, "32", 0, "312B31", "1 1", 0},
  };
  for (const text_case &c : cases) {
    SCOPED_TRACE(c.what);
    md.configured_charset = c.configured;
    md.charset_switch_state = static_cast<charset_switch>(c.switched);
    // The cases share one directory, so the previous case's file has to go or a case with nullptr
    // would still see its value. The new content is expected to take effect at the very next
    // message.
    unlink(md.paths.mung_conf.c_str());
    if (c.mung) write_text(md.paths.mung_conf, std::string("mung_incoming_sms_plus=") + c.mung + "\n");
    handle(cmt("+4917099", "24/05/01,12:00:00+08", c.dcs, c.line));
    EXPECT_EQ(std::vector<std::string>{smsg("+4917099", "24/05/01", "12:00:00", c.reported, c.encoding)}, reports());
  }
}

// The order of decoding and cutting decides the result. Cutting 600 digits to 280 first would
// leave 140 letters; decoding first gives 300 bytes, of which 280 remain.
TEST_F(ReceiveTest, LongTextsAreCutAfterDecoding) {
  const std::string hex(600, '4');  // 300 bytes of 0x44 once decoded
  md.configured_charset = 2;
  // Built by hand because cmt() would announce 600, the number of digits, where the header here
  // gives the 300 characters they stand for.
  std::string block = "+CMT: \"+1\",\"\",\"24/05/01,12:00:00+08\",145,4,0,0,\"+1\",145,300\r\n" + hex + "\r\n";
  read_new_sms(&block[0], block.size());
  EXPECT_EQ(std::vector<std::string>{smsg("+1", "24/05/01", "12:00:00", std::string(280, 'D'), 0)}, reports());

  md.configured_charset = 0;
  // UCS-2 text is not decoded, so the limit of 280 counts hexadecimal digits here: 280 of the 300
  // are kept, which is 70 characters of four digits.
  const std::string ucs2(300, '0');
  block = "+CMT: \"+1\",\"\",\"24/05/01,12:00:00+08\",145,4,0,8,\"+1\",145,150\r\n" + ucs2 + "\r\n";
  read_new_sms(&block[0], block.size());
  EXPECT_EQ(std::vector<std::string>{smsg("+1", "24/05/01", "12:00:00", std::string(280, '0'), 2)}, reports());
}

TEST_F(ReceiveTest, BlockWithoutServiceCentreIsDroppedAndResetsTheModem) {
  // The address left out, and the address given as an empty string with a type. Both have to lead
  // to the reset.
  for (const char *sca : {",", "\"\",129"}) {
    SCOPED_TRACE(sca);
    // A new modem for each form, so that its recorded lines start empty and cmds[0] below is the
    // first command this block caused.
    fake_modem modem;
    ASSERT_GE(open_driver_line(modem), 0);
    handle(cmt("+4917099", "24/05/01,12:00:00+08", 0, "lost", sca));
    EXPECT_TRUE(reports().empty());
    EXPECT_TRUE(log_with_prefix("recvlog").empty());
    std::vector<std::string> cmds = only_commands(modem.lines());
    ASSERT_FALSE(cmds.empty());
    EXPECT_EQ("AT+CFUN=0", cmds[0]);
    // The reset has to run to its end inside the call: the driver counts the modem as ready again
    // by the time handle() returns.
    EXPECT_EQ(1, md.modem_ready);
    close(md.serial_fd);
    // Marks the line as closed, since TearDown closes any descriptor that is not negative.
    md.serial_fd = -1;
  }
  // A malformed block is dropped without a reset.
  fake_modem modem;
  ASSERT_GE(open_driver_line(modem), 0);
  handle(cmt("+4917099", "24/05/01,12:00:00+08", 0, ""));
  EXPECT_TRUE(reports().empty());
  EXPECT_TRUE(modem.lines().empty());
}

// Stored messages go through sendback(), whose rules differ from direct delivery in two points:
// the plus stays although the setting asks for a blank, and 8-bit text is converted from code page
// 437 too, so "\x81\xE1" is reported as "\xFC\xDF" with encoding 1.
TEST_F(ReceiveTest, StoredMessagesSkipThePlusReplacementAndFollowTheConfiguredSet) {
  write_text(md.paths.mung_conf, "mung_incoming_sms_plus=32\n");
  const std::string head = "+CMGR: \"REC UNREAD\",\"+4917099\",\"\",\"24/05/01,12:00:00+08\",145,4,0,";
  sendback((head + "0,\"+49171\",145,3\r\n1+1\r\n\r\nOK\r\n").c_str());
  // Code page 437 applies to every stored message while it is the configured set.
  sendback((head + "4,\"+49171\",145,2\r\n\x81\xE1\r\n\r\nOK\r\n").c_str());
  sendback((head + "0,\"+49171\",145,0\r\n\r\n\r\nOK\r\n").c_str());
  // With GSM configured the same two bytes have to come through unchanged, which shows that the
  // conversion hangs on the configured set and not on the message's encoding.
  md.configured_charset = 1;
  sendback((head + "4,\"+49171\",145,2\r\n\x81\xE1\r\n\r\nOK\r\n").c_str());
  EXPECT_EQ((std::vector<std::string>{smsg("+4917099", "24/05/01", "12:00:00", "1+1", 0),
                                      smsg("+4917099", "24/05/01", "12:00:00", "\xFC\xDF", 1),
                                      smsg("+4917099", "24/05/01", "12:00:00", "", 0),
                                      smsg("+4917099", "24/05/01", "12:00:00", "\x81\xE1", 1)}),
            reports());
  // The prefix ends where the text begins, so the message with empty text is counted as well.
  EXPECT_EQ(4u, log_with_prefix("recvlog: [RECV FROM] : +4917099 : [MSG] : ").size());
}

// A modem with a message store: "AT+CMGL" lists what is unread, "AT+CMGR"
// answers a stored message, "AT+CMGD" deletes one or, with ",4", all.
struct message_store {
  // A std::map lists its entries by rising index, which fixes the order in which the sweep meets
  // the messages.
  std::map<int, std::pair<std::string, std::string>> messages;  // index: sender, text
  std::vector<std::string> deleted;
  // Leaves a message in the store after it was read, as if the driver had died before the delete
  // was done.
  bool refuse_delete = false;  // "AT+CMGD" answers ERROR and deletes nothing

  // Plays the store's part of the dialogue and leaves all other commands to the standard modem. A
  // delete that is carried out also ends there and gets the standard answer.
  modem_reply answer(const std::string &line) {
    // Both filters list the whole store, so a test tells them apart by the command the driver sent
    // and not by the messages that come back.
    if (line == "AT+CMGL=\"REC UNREAD\"" || line == "AT+CMGL=\"ALL\"") {
      std::string out;
      for (const auto &m : messages)
        out += "\r\n+CMGL: " + std::to_string(m.first) + ",\"REC UNREAD\",\"" + m.second.first +
               "\",\"\",\"24/05/01,12:00:00+08\",145," + std::to_string(m.second.second.size()) + "\r\n" +
               m.second.second;
      return {out + "\r\n\r\nOK\r\n", "", 0};
    }
    // "AT+CMGR=" has 8 characters, so the index starts at position 8; "AT+CMGD=" below has the
    // same length.
    if (line.compare(0, 8, "AT+CMGR=") == 0) {
      auto it = messages.find(atoi(line.c_str() + 8));
      if (it == messages.end()) return {"\r\n+CMS ERROR: 321\r\n", "", 0};
      return {"\r\n+CMGR: \"REC READ\",\"" + it->second.first + "\",\"\",\"24/05/01,12:00:00+08\",145,4,0,0,"
              "\"+49171\",145," + std::to_string(it->second.second.size()) + "\r\n" + it->second.second +
                  "\r\n\r\nOK\r\n",
              "", 0};
    }
    if (line.compare(0, 8, "AT+CMGD=") == 0) {
      if (refuse_delete) return {"\r\nERROR\r\n", "", 0};
      deleted.push_back(line.substr(8));
      // This form needs its own branch: atoi() stops at the comma, so "1,4" would read as 1 and
      // delete a single message.
      if (line == "AT+CMGD=1,4")
        messages.clear();
      else
        messages.erase(atoi(line.c_str() + 8));
    }
    return fake_modem::standard(line);
  }
};

TEST_F(ReceiveTest, ReadingAStoredMessageReportsAndDeletesIt) {
  auto store = std::make_shared<message_store>();
  store->messages[3] = {"+4917033", "stored"};
  // The lambda holds its own shared pointer, so the store lives as long as the modem that answers
  // from it, while the test can still look into it.
  fake_modem modem([store](const std::string &line) { return store->answer(line); });
  ASSERT_GE(open_driver_line(modem), 0);
  readmsg(3);
  EXPECT_EQ(std::vector<std::string>{smsg("+4917033", "24/05/01", "12:00:00", "stored", 0)}, reports());
  EXPECT_EQ((std::vector<std::string>{"AT+CMGR=3", "AT+CMGD=3"}), modem.lines());
  // readmsg() counts the message itself, unlike read_new_sms().
  EXPECT_EQ(1, md.received_in_interval);
  EXPECT_EQ(0, md.busy);
  EXPECT_EQ((std::vector<std::string>{"livelog: [SEND] : AT+CMGR=3", "livelog: [SEND] : AT+CMGD=3"}),
            log_with_prefix("livelog: [SEND]"));

  // A message that is not there: the fail log, and nothing deleted.
  readmsg(4);
  EXPECT_TRUE(reports().empty());
  EXPECT_EQ("AT+CMGR=4", modem.lines().back());
  EXPECT_EQ(std::vector<std::string>{"faillog: [FAILED TO] : AT+CMGR=4 : [MSG] : AT+CMGR=4 failed"},
            log_with_prefix("faillog"));
  EXPECT_EQ(0, md.busy);

  // A negative index must not reach the line: the three lines are the read and delete of message 3
  // and the failed read of message 4.
  readmsg(-1);
  EXPECT_EQ(3u, modem.lines().size());
}

// Messages on the line ahead of a stored message's answer fill whole reads:
// they are reported, and the answer after them is the stored message's, not
// left on the line for the next "AT+CMGR" to take as its own (which reported
// a message under another's place and deleted that one unread).
TEST_F(ReceiveTest, MessagesAheadOfAStoredMessagesAnswerAreReadPast) {
  auto store = std::make_shared<message_store>();
  store->messages[3] = {"+4917033", "third"};
  store->messages[4] = {"+4917044", "fourth"};
  std::string burst;
  std::vector<std::string> expected;
  // Each round adds 95 bytes, the leading CR LF included, so eight make 760. A shorter text or
  // fewer rounds could fit into a single read, and the test would no longer reach the case it is
  // for; the ASSERT below guards that.
  for (int k = 0; k < 8; k++) {
    std::string sender = "+4930100" + std::to_string(k);
    burst += "\r\n" + cmt(sender, "24/05/01,12:00:00+08", 0, "on the line " + std::to_string(k));
    expected.push_back(smsg(sender, "24/05/01", "12:00:00", "on the line " + std::to_string(k), 0));
  }
  ASSERT_GT(burst.size(), 600u);  // more than one read of the driver
  fake_modem modem([store, burst](const std::string &line) {
    modem_reply r = store->answer(line);
    // The burst goes in front of the answer for place 3 alone. The read of place 4 then shows
    // whether anything was left behind on the line.
    if (line == "AT+CMGR=3") r.now = burst + r.now;
    return r;
  });
  ASSERT_GE(open_driver_line(modem), 0);
  EXPECT_TRUE(readmsg(3));
  EXPECT_TRUE(readmsg(4));
  // The reports have to keep the order of the line: the eight direct messages first, then the
  // stored one whose answer came behind them.
  expected.push_back(smsg("+4917033", "24/05/01", "12:00:00", "third", 0));
  expected.push_back(smsg("+4917044", "24/05/01", "12:00:00", "fourth", 0));
  EXPECT_EQ(expected, reports());
  EXPECT_EQ((std::vector<std::string>{"AT+CMGR=3", "AT+CMGD=3", "AT+CMGR=4", "AT+CMGD=4"}), modem.lines());
  EXPECT_TRUE(store->messages.empty());
  EXPECT_TRUE(log_with_prefix("faillog").empty());
}

TEST_F(ReceiveTest, SendResultAnnouncingAStoredMessage) {
  auto store = std::make_shared<message_store>();
  store->messages[3] = {"+4917033", "while sending"};
  fake_modem modem([store](const std::string &line) {
    // The modem takes 0x1A as the end of a message text, so this line is the text and not a
    // command. Its result carries the announcement behind the OK, in the same data.
    if (!line.empty() && line.back() == '\x1a')
      return modem_reply{"\r\n+CMGS: 12\r\n\r\nOK\r\n\r\n+CMTI: \"SM\",3\r\n", "", 0};
    return store->answer(line);
  });
  ASSERT_GE(open_driver_line(modem), 0);
  // Arrays and not literals, because sendsms() takes writable buffers.
  char number[] = "5551234";
  char text[] = "out";
  EXPECT_EQ(1, sendsms(number, text));
  // The announced message is fetched before sendsms() returns, and the send still counts as
  // successful.
  EXPECT_EQ((std::vector<std::string>{"AT+CMGS=5551234", "out\x1a", "AT+CMGR=3", "AT+CMGD=3"}), modem.lines());
  EXPECT_EQ(std::vector<std::string>{smsg("+4917033", "24/05/01", "12:00:00", "while sending", 0)}, reports());

  // Announcements without an index read nothing.
  read_announced_message("\r\n+CMTI: \"SM\"\r\n");
  read_announced_message("\r\n+CMTI: \"SM\",\r\n");
  EXPECT_EQ(4u, modem.lines().size());
}

TEST_F(ReceiveTest, SweepReadsEachUnreadMessageThenEmptiesTheStore) {
  auto store = std::make_shared<message_store>();
  store->messages[1] = {"+4917011", "first"};
  store->messages[2] = {"+4917022", "second"};
  // The gap after 2 shows that the indexes come from the list and are not counted up.
  store->messages[5] = {"+4917055", "third"};
  fake_modem modem([store](const std::string &line) { return store->answer(line); });
  ASSERT_GE(open_driver_line(modem), 0);
  // Set beforehand to show that the sweep clears the request it carries out.
  md.pending_sweep = 1;
  process_rec_unread();
  // Each message is deleted right after it was read, and the store-wide delete comes when all have
  // been read. Sent earlier, it would destroy messages not yet reported.
  EXPECT_EQ((std::vector<std::string>{"AT+CMGL=\"REC UNREAD\"", "AT+CMGR=1", "AT+CMGD=1", "AT+CMGR=2", "AT+CMGD=2",
                                      "AT+CMGR=5", "AT+CMGD=5", "AT+CMGD=1,4", "AT+CNMI=2,2,0,0,0"}),
            modem.lines());
  EXPECT_EQ((std::vector<std::string>{smsg("+4917011", "24/05/01", "12:00:00", "first", 0),
                                      smsg("+4917022", "24/05/01", "12:00:00", "second", 0),
                                      smsg("+4917055", "24/05/01", "12:00:00", "third", 0)}),
            reports());
  EXPECT_EQ(3, md.received_in_interval);
  EXPECT_EQ(0, md.busy);
  EXPECT_EQ(0, md.pending_sweep);
  // The store-wide delete is not live-logged.
  for (const std::string &l : captured_log()) EXPECT_EQ(std::string::npos, l.find("AT+CMGD=1,4")) << l;

  // Nothing unread: no delete, direct delivery still re-armed.
  process_rec_unread();
  std::vector<std::string> lines = modem.lines();
  // Nine lines from the first sweep and two from this one.
  ASSERT_EQ(11u, lines.size());
  EXPECT_EQ((std::vector<std::string>{"AT+CMGL=\"REC UNREAD\"", "AT+CNMI=2,2,0,0,0"}),
            std::vector<std::string>(lines.end() - 2, lines.end()));
  EXPECT_TRUE(reports().empty());
}

// A driver killed after a message read from the SIM was spooled but before
// it was deleted there leaves it on the SIM. The spool names its place with
// the report (a note once gatewayd has the report), and the next driver's
// first sweep deletes it instead of reporting it again; a different message
// at that place is reported.
TEST_F(ReceiveTest, AMessageLeftOnTheSimByAKilledDriverIsNotReportedTwice) {
  const std::string kept = smsg("+4917033", "24/05/01", "12:00:00", "kept", 0);
  const std::string newer = smsg("+4917044", "24/05/01", "12:00:00", "newer", 0);
  // The four moments differ in what the spool still holds: a note that place 3 was reported, or
  // the report itself because gatewayd had not read it.
  enum killed_when { AFTER_RELEASE, BEFORE_RELEASE_GATEWAYD_TOOK_IT, BEFORE_GATEWAYD_READ, OTHER_MESSAGE_THERE };
  struct {
    killed_when when;
    std::vector<report_spool_sim> notes;  // the spool after the kill (and gatewayd's correction)
    std::vector<std::string> records;
    std::vector<std::string> next_reports;  // what the next driver reports
    size_t next_recvlog;
  } cases[] = {
      {AFTER_RELEASE, {{3, kept}}, {}, {}, 0},
      {BEFORE_RELEASE_GATEWAYD_TOOK_IT, {{3, kept}}, {}, {}, 0},
      {BEFORE_GATEWAYD_READ, {}, {kept}, {kept}, 0},
      {OTHER_MESSAGE_THERE, {{3, kept}}, {}, {newer}, 1},
  };
  const std::string spool = dir.file("modemd_reports0");
  for (const auto &c : cases) {
    SCOPED_TRACE(c.when);
    auto store = std::make_shared<message_store>();
    store->messages[3] = {"+4917033", "kept"};
    // readmsg() still succeeds when the delete is refused, so the message is reported and stays at
    // place 3, which is the state a kill would leave.
    store->refuse_delete = true;  // the driver dies before the delete is done
    fake_modem modem([store](const std::string &line) { return store->answer(line); });
    ASSERT_GE(open_driver_line(modem), 0);
    ASSERT_TRUE(readmsg(3));
    if (c.when == BEFORE_GATEWAYD_READ) {
      // Replacing the socket throws away the datagram waiting in it, so this report was sent but
      // not read by gatewayd.
      gatewayd = gw_unique_fd(gw_unix_dgram_bind(md.paths.report_socket.c_str()));  // killed with its socket
    } else {
      EXPECT_EQ(std::vector<std::string>{kept}, reports());
      // Does what gatewayd does to a dead driver's spool: it takes out the one record it has
      // already received, and the note for place 3 stays. The process id is the test's own, since
      // the test is the driver here.
      if (c.when == BEFORE_RELEASE_GATEWAYD_TOOK_IT)
        EXPECT_EQ(1, report_spool_drop_taken(spool.c_str(), static_cast<uint32_t>(getpid()), 1));
      else
        handover_turn();  // the driver saw it read and let go of it
    }
    report_spool after = report_spool_parse(read_text(spool));
    EXPECT_EQ(c.notes, after.notes);
    EXPECT_EQ(c.records, after.records);
    // record_sim runs alongside the records and gives the SIM place of each, so it holds a single
    // 3 when the record is left and nothing otherwise.
    EXPECT_EQ(c.records.empty() ? std::vector<int>{} : std::vector<int>{3}, after.record_sim);

    // The next driver.
    close(md.serial_fd);
    close(md.report_fd);
    reset_driver_state(dir, &avail);
    md.report_fd = gw_unix_dgram_socket();
    md.sim_ready = 1;
    md.sim = SIM_READY;
    md.first_job_requested = 1;
    // Asks for the list of all messages. The killed driver has already read this one, so a modem
    // no longer counts it as unread and the usual list would pass over it.
    md.sweep_all = true;
    store->refuse_delete = false;
    if (c.when == OTHER_MESSAGE_THERE) store->messages[3] = {"+4917044", "newer"};
    // The same modem serves both drivers; the lines of the first are cut off by this count before
    // the commands are compared.
    const size_t first_run = modem.lines().size();
    ASSERT_GE(open_driver_line(modem), 0);
    // The spool has to be taken over before the sweep, which needs the old notes to recognise the
    // message at place 3. The record gatewayd had not read is sent again from here too, without a
    // new line in the receive log.
    handover_start();
    process_rec_unread();
    std::vector<std::string> lines = modem.lines();
    lines.erase(lines.begin(), lines.begin() + static_cast<long>(first_run));
    // The commands are the same in all four cases: the message is read and deleted either way.
    // What was read decides about the report, so "newer" at place 3 is reported although a note
    // names that place.
    EXPECT_EQ((std::vector<std::string>{"AT+CMGL=\"ALL\"", "AT+CMGR=3", "AT+CMGD=3", "AT+CMGD=1,4",
                                        "AT+CNMI=2,2,0,0,0"}),
              only_commands(lines));
    EXPECT_TRUE(store->messages.empty());
    EXPECT_EQ(c.next_reports, reports());
    EXPECT_EQ(c.next_recvlog, log_with_prefix("recvlog").size());
    handover_turn();
    // With the message deleted and the reports read, neither a note nor a record may remain, or a
    // later message could be taken for the old one.
    EXPECT_EQ("", read_text(spool));
    close(md.serial_fd);
    md.serial_fd = -1;
  }
}

TEST_F(ReceiveTest, SweepWithAnIncomingBlockInTheList) {
  fake_modem modem([](const std::string &line) {
    // The answer to the list holds a direct delivery and no "+CMGL:" entry. The block has to be
    // reported, and with nothing listed there is neither a read nor a store-wide delete.
    if (line == "AT+CMGL=\"REC UNREAD\"") return modem_reply{"\r\n" + hello_block + "\r\nOK\r\n", "", 0};
    return fake_modem::standard(line);
  });
  ASSERT_GE(open_driver_line(modem), 0);
  process_rec_unread();
  EXPECT_EQ(std::vector<std::string>{"SMSG^|^+12025550123^|^11/01/09^|^10:26:26^|^Hello^|^0^|^"}, reports());
  EXPECT_EQ((std::vector<std::string>{"AT+CMGL=\"REC UNREAD\"", "AT+CNMI=2,2,0,0,0"}), modem.lines());
}

TEST_F(ReceiveTest, SweepThatTimesOutStillRearmsDirectDelivery) {
  fake_modem modem([](const std::string &line) {
    // An empty reply keeps the modem silent, so the list command runs into its time-out.
    if (line == "AT+CMGL=\"REC UNREAD\"") return modem_reply{};
    return fake_modem::standard(line);
  });
  ASSERT_GE(open_driver_line(modem), 0);
  process_rec_unread();
  EXPECT_EQ((std::vector<std::string>{"AT+CMGL=\"REC UNREAD\"", "AT+CNMI=2,2,0,0,0"}), modem.lines());
  EXPECT_EQ(0, md.busy);

  // Without the SIM the sweep does nothing at all.
  md.sim_ready = 0;
  md.pending_sweep = 1;
  process_rec_unread();
  EXPECT_EQ(2u, modem.lines().size());
  EXPECT_EQ(0, md.busy);
  EXPECT_EQ(0, md.pending_sweep);
}

TEST_F(ReceiveTest, MessageOutsideADialogue) {
  fake_modem modem;
  ASSERT_GE(open_driver_line(modem), 0);
  modem.send("\r\n" + hello_block);
  // Waits until the modem's bytes are on the line, as receive_new_sms() is called directly here
  // and not because data was seen.
  ASSERT_EQ(1, gw_wait_readable(md.serial_fd, 2000));
  receive_new_sms();
  EXPECT_EQ(std::vector<std::string>{"SMSG^|^+12025550123^|^11/01/09^|^10:26:26^|^Hello^|^0^|^"}, reports());
  EXPECT_EQ(1, md.received_in_interval);
  // Data that held a message is live-logged twice.
  EXPECT_EQ(2u, log_with_prefix("livelog: [RECV] : \r\n+CMT: ").size());

  // An announcement outside a dialogue waits for the sweep.
  modem.send("\r\n+CMTI: \"SM\",1\r\n");
  ASSERT_EQ(1, gw_wait_readable(md.serial_fd, 2000));
  receive_new_sms();
  EXPECT_TRUE(reports().empty());
  // No "AT+CMGR" may go out for the announcement, unlike in sendsms(), which reads the announced
  // message at once.
  EXPECT_TRUE(modem.lines().empty());
}

}  // namespace
