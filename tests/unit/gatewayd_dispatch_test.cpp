// The command protocol of the SMS server in-process: the word cutter, the
// length datagram of the framing, the dispatcher's replies for missing and
// unknown words, and the datagrams and shell lines that the modem and job
// commands produce (recorded instead of sent). Expected values are those of
// the protocol's description, not taken from the code.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <string.h>

#include <string>
#include <vector>

#include "Parse_Cgi.h"
#include "command_port.h"
#include "gatewayd.h"
#include "utilities.h"

namespace {

// Keeps its own copy of the bytes, embedded and trailing NULs included, so that a test can compare
// padding and exact length after the sender's buffer is gone.
struct sent_datagram {
  uint16_t port;
  std::string bytes;
};

// The recorders are plain functions without access to the fixture, so what they record lives in
// globals. These outlive a single test and must be emptied in SetUp.
std::vector<std::string> shell_lines;
std::vector<sent_datagram> udp_sent;
std::vector<unsigned> sleeps;

int record_shell(const char *line) {
  shell_lines.emplace_back(line);
  return 0;
}
void record_sleep(unsigned seconds) { sleeps.push_back(seconds); }
int record_udp(uint16_t port, const void *data, size_t len) {
  udp_sent.push_back({port, std::string(static_cast<const char *>(data), len)});
  return 0;
}
// Claims that the whole datagram was sent and records nothing, so traffic on this path does not
// show in udp_sent.
long record_unix(int, const char *, const void *, size_t len) { return static_cast<long>(len); }

class Dispatch : public ::testing::Test {
 protected:
  void SetUp() override {
    shell_lines.clear();
    udp_sent.clear();
    sleeps.clear();
    // The hooks are filled by position, so their order here must follow the declaration of fx. The
    // last two stay null.
    s.fx = {record_shell, record_sleep, record_udp, record_unix, nullptr, nullptr};
  }
  std::string run(const std::string &request) { return gw_dispatch(s, request.c_str()); }
  // googletest builds a new fixture for each test, so server state carries over between run()
  // calls of one test but not between tests.
  gw_server s;
};

std::string padded(const std::string &text, size_t size) {
  std::string out = text;
  out.resize(size, '\0');
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------
// Word cutter
// ---------------------------------------------------------------------------

TEST(WordCutter, WordExistsOnlyWhenItsSeparatorFollows) {
  struct {
    const char *text, *sep;
    bool found;
    const char *word, *rest;
  } cases[] = {
      {"get-sms phone_book 1^|^", " ", true, "get-sms", "phone_book 1^|^"},
      {"get-sms", " ", false, "", "get-sms"},
      {"1^|^", "^|^", true, "1", ""},
      {"1^|", "^|^", false, "", "1^|"},
      {"^|^x", "^|^", true, "", "x"},
      {"", " ", false, "", ""},
      {"a]|[b]|[", "]|[", true, "a", "b]|["},
  };
  for (const auto &c : cases) {
    gw_cutter cut(c.text);
    // The preset value proves that a failed cut empties the word instead of leaving it alone,
    // while rest() must still return the whole text. An empty word can also be a success, as with
    // "^|^x", so only the return value tells the two apart.
    std::string word = "stale";
    EXPECT_EQ(cut.cut(c.sep, word), c.found) << c.text;
    EXPECT_EQ(word, c.word) << c.text;
    EXPECT_EQ(cut.rest(), c.rest) << c.text;
  }
}

TEST(WordCutter, MissingWordLeavesTheTextForTheNextCut) {
  gw_cutter cut("5 rest^|^");
  std::string word;
  // The failed cut must consume nothing: the next one, with another separator, still finds "5" at
  // the start.
  EXPECT_FALSE(cut.cut("]|[", word));
  EXPECT_TRUE(cut.cut(" ", word));
  EXPECT_EQ(word, "5");
  EXPECT_TRUE(cut.cut("^|^", word));
  EXPECT_EQ(word, "rest");
}

TEST(WordCutter, AllFieldsAndTheRestAfterSome) {
  // Only terminated fields count, so "tail" is dropped.
  EXPECT_EQ(gw_cut_all("a^|^b^|^tail", "^|^"), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(gw_cut_all("no separator", "^|^").empty());
  // Skipping three fields (1, enc=0, msg) returns everything behind them untouched, later
  // separators included. With fewer complete fields than asked for, the result is empty.
  EXPECT_EQ(gw_rest_after_fields("1^|^enc=0^|^msg^|^g1]|[^|^", 3), "g1]|[^|^");
  EXPECT_EQ(gw_rest_after_fields("1^|^enc=0", 3), "");
}

// ---------------------------------------------------------------------------
// Framing
// ---------------------------------------------------------------------------

TEST(Framing, LengthIsTheLeadingDigitsWithinTheDatagram) {
  struct {
    std::string datagram;
    size_t length;
  } cases[] = {
      {std::string("5300\0\0", 6), 5300},  // the command client's padded form
      {"23", 23},
      {"abc", 0},  // no digits: length 0
      {"", 0},
      {"12x45", 12},
      {"999999", 999999},  // six digits fill the buffer, no terminator
  };
  for (const auto &c : cases)
    EXPECT_EQ(gw_request_length(c.datagram.data(), c.datagram.size()), c.length) << c.datagram;
  // Only the bytes received count, even when digits follow in memory.
  const char more[] = "123456789";
  // The array holds nine digits but only six are passed as received. Reading on to the terminator
  // would give 123456789.
  EXPECT_EQ(gw_request_length(more, 6), 123456u);
}

namespace {

sockaddr_storage sender(uint16_t port) {
  sockaddr_storage ss;
  // Clears the whole storage first, so that bytes which the IPv4 fields do not cover are the same
  // for every sender built here.
  memset(&ss, 0, sizeof ss);
  sockaddr_in *in = reinterpret_cast<sockaddr_in *>(&ss);
  in->sin_family = AF_INET;
  in->sin_port = htons(port);
  in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return ss;
}

}  // namespace

TEST(Framing, EachSenderPairsItsOwnLengthAndText) {
  // Datagrams in arrival order: sender port, bytes, program time; then the
  // request that datagram completes ("-" when it completes none).
  struct {
    uint16_t port;
    std::string bytes;
    int64_t at_ms;
    const char *request;
  } steps[] = {
      {1001, "22", 0, "-"},
      {1002, "7", 1, "-"},                          // a second client starts between them
      {1003, "99", 2, "-"},                         // a stray length that never gets its text
      {1002, "foo bar and more", 3, "foo bar"},     // cut to its own length
      {1001, "get-sms trigger sms^|^", 4, "get-sms trigger sms^|^"},
      {1001, "xx", 5, "-"},                         // no digits: length 0
      {1001, "dropped", 6, ""},
      {1001, std::string("5\0\0", 3), 7, "-"},
      {1001, std::string("ab\0cd", 5), 8, "ab"},   // the text ends at its first NUL
      {1003, "late", 2 + GW_REQUEST_TEXT_WAIT_MS + 1, "-"},  // its length expired: this is a length
      {1003, "latest", 2 + GW_REQUEST_TEXT_WAIT_MS + 2, ""},
      {1004, "4", 100, "-"},
      {1004, "5", 100 + GW_REQUEST_TEXT_WAIT_MS, "5"},  // in time, at the limit
      {1005, "3", 5 * GW_REQUEST_TEXT_WAIT_MS, "-"},
      {1005, "abc", 4 * GW_REQUEST_TEXT_WAIT_MS - 1, "-"},  // the clock went back: a new length
      {1005, "xyz", 4 * GW_REQUEST_TEXT_WAIT_MS, ""},
      {1006, "3", 4 * GW_REQUEST_TEXT_WAIT_MS, "-"},
      {1006, "abc", 4 * GW_REQUEST_TEXT_WAIT_MS - 5, "abc"},  // a little back: still in time
  };
  // One framing object serves all steps, so each row depends on those before it. For port 1002,
  // "7" is kept as a length and the next datagram is cut to its first seven bytes, "foo bar",
  // while port 1001 still waits for its own text.
  gw_framing f;
  for (const auto &st : steps) {
    sockaddr_storage from = sender(st.port);
    // The preset tells an empty request from an untouched one. A length of 0 still completes a
    // request, so "dropped" must return true and set the text to "".
    std::string text = "unset";
    bool done = gw_framing_take(f, from, sizeof(sockaddr_in), st.bytes.data(), st.bytes.size(), st.at_ms, text);
    if (strcmp(st.request, "-") == 0) {
      EXPECT_FALSE(done) << st.port << " " << st.bytes;
    } else {
      EXPECT_TRUE(done) << st.port << " " << st.bytes;
      EXPECT_EQ(text, st.request) << st.port << " " << st.bytes;
    }
  }
}

TEST(BalancerNotices, OnlyTheBalancersSocketIsTheBalancer) {
  struct {
    uint32_t address;
    uint16_t port;
    socklen_t len;
    bool balancer;
  } cases[] = {
      {INADDR_LOOPBACK, 20208, sizeof(sockaddr_in), true},
      {INADDR_LOOPBACK, 20207, sizeof(sockaddr_in), false},
      {INADDR_LOOPBACK, 40000, sizeof(sockaddr_in), false},
      {INADDR_LOOPBACK + 1, 20208, sizeof(sockaddr_in), false},
      {INADDR_LOOPBACK, 20208, sizeof(sockaddr_in) - 4, false},
  };
  for (const auto &c : cases) {
    sockaddr_storage ss = sender(c.port);
    // sender() fills in the loopback address, which is replaced here by the one of the case.
    // Address, port and a full-length sockaddr_in must all match; the last case fails on its
    // length alone.
    reinterpret_cast<sockaddr_in *>(&ss)->sin_addr.s_addr = htonl(c.address);
    EXPECT_EQ(c.balancer, gw_from_balancer(ss, c.len)) << c.address << ":" << c.port;
  }
  sockaddr_storage un;
  memset(&un, 0, sizeof un);
  // A Unix-domain address has no port or IPv4 address to compare, so it can never count as the
  // balancer.
  un.ss_family = AF_UNIX;
  EXPECT_FALSE(gw_from_balancer(un, sizeof un));
}

TEST(Framing, WaitingLengthsAreBounded) {
  gw_framing f;
  std::string text;
  // Sends one length more than the table holds, each from a port of its own, so that the last one
  // forces an entry out.
  for (uint16_t port = 2000; port < 2000 + GW_REQUEST_HEADS_MAX + 1; port++) {
    sockaddr_storage from = sender(port);
    EXPECT_FALSE(gw_framing_take(f, from, sizeof(sockaddr_in), "3", 1, 0, text));
  }
  EXPECT_EQ(f.heads.size(), GW_REQUEST_HEADS_MAX);
  // The first sender was pushed out: its next datagram is a length again;
  // the last one still pairs.
  sockaddr_storage first = sender(2000), last = sender(2000 + GW_REQUEST_HEADS_MAX);
  // The sender's "abc" has no length waiting any more, so it is stored as a new one and completes
  // nothing. The newest entry must survive that, which the next line checks.
  EXPECT_FALSE(gw_framing_take(f, first, sizeof(sockaddr_in), "abc", 3, 1, text));
  EXPECT_TRUE(gw_framing_take(f, last, sizeof(sockaddr_in), "abc", 3, 1, text));
  EXPECT_EQ(text, "abc");
}

// ---------------------------------------------------------------------------
// Dispatcher
// ---------------------------------------------------------------------------

TEST_F(Dispatch, MissingAndUnknownWords) {
  // Two replies are told apart: a word whose separator is missing makes the request invalid, while
  // a complete word that nobody knows is an ERROR. That is why "get-sms nothing " with its blank
  // gives ERROR and "get-sms" without one does not.
  struct {
    const char *request, *reply;
  } cases[] = {
      {"", "Invalid String to Parse"},
      {"get-sms", "Invalid String to Parse"},  // no blank after the command word
      {"get-sms phone_book", "Invalid String to Parse"},
      {"frobnicate now", "ERROR"},
      {"get-sms nothing ", "ERROR"},
      {"get-sms total-entries ", "Invalid String to Parse"},
      {"get-sms total-entries nothing^|^", "ERROR"},
      {"set-sms-http anything ", "ERROR"},
      {"set-sms-http set-sms-status", "Invalid String to Parse"},
      {"set-sms-http set-sms-status enable", "Invalid String to Parse"},  // state without its blank
      {"add-sms trigger sms", "Invalid String to Parse"},
      {"add-sms trigger ctrl_data enc=0^|^k^|^ADDENTRY^|^NO^|^", "ERROR"},
      {"add-sms modem w1 AT+CSQ w3", "Invalid String to Parse"},
  };
  for (const auto &c : cases) EXPECT_EQ(run(c.request), c.reply) << c.request;
}

TEST_F(Dispatch, ReplyBufferStartsAnewWithEveryRequest) {
  // Leaves an old message in the buffer, which the reply of the next request must replace
  // entirely.
  gw_set_message(s, "ERROR:Key Not Found");
  EXPECT_EQ(run("get-sms groups"), "Invalid String to Parse");
  EXPECT_STREQ(gw_message(s), "Invalid String to Parse");
  // A long message is cut to the buffer.
  gw_set_message(s, std::string(1000, 'x'));
  // The last byte of the buffer is kept for the terminator.
  EXPECT_EQ(strlen(gw_message(s)), static_cast<size_t>(GW_MESSAGE_SIZE - 1));
}

TEST_F(Dispatch, ResponseFileIsTruncatedBeforeEveryGetSms) {
  run("get-sms nothing ");
  run("add-sms nothing ");
  run("get-sms trigger auth-list^|^");
  // Three requests give two truncations: the add-sms adds none, and the get-sms with an unknown
  // word still causes one, so the file is emptied before the second word is judged.
  EXPECT_EQ(shell_lines, (std::vector<std::string>{"> /var/run/RESPONSE_FILE", "> /var/run/RESPONSE_FILE"}));
}

TEST_F(Dispatch, TriggerStorePathsAndFixedActionCount) {
  struct {
    const char *request, *reply;
  } cases[] = {
      {"get-sms trigger sms^|^", "/var/config/trigger_broadcast"},
      {"get-sms trigger ctrl_data^|^", "/var/config/trigger_ctrl"},
      {"get-sms trigger preconf_sms^|^", "/var/config/preconf_sms"},
      {"get-sms trigger auth-list^|^", "/var/config/authenticate_list"},
      {"get-sms total-entries trigger^|^ctrl_data^|^", "5"},
  };
  for (const auto &c : cases) EXPECT_EQ(run(c.request), c.reply) << c.request;
}

TEST_F(Dispatch, ModemResetReachesThePortOfEachModem) {
  // The ports are not consecutive: modem 7 has 40409 but modem 8 has 40411. Adding the modem
  // number to a base port would be wrong for the last one.
  const uint16_t ports[] = {40403, 40404, 40405, 40406, 40407, 40408, 40409, 40411};
  for (int modem = 1; modem <= 8; modem++) {
    udp_sent.clear();
    sleeps.clear();
    EXPECT_EQ(run("sms-modem-reset " + std::to_string(modem)), "SUCCESS");
    ASSERT_EQ(udp_sent.size(), 1u);
    EXPECT_EQ(udp_sent[0].port, ports[modem - 1]);
    // The driver's datagram has a fixed size of 100 bytes: 15 characters of command, the rest NUL.
    EXPECT_EQ(udp_sent[0].bytes, padded("cmd reset_modem", 100));
    // The pause of two seconds is only recorded, so eight resets do not hold up the test run.
    EXPECT_EQ(sleeps, std::vector<unsigned>{2});
  }
}

TEST_F(Dispatch, ModemNumbersWithoutAPortSendNothing) {
  // These are numbers just outside 1 to 8 and a negative one, all answered with ERROR. Text that
  // is no number, below, counts as a malformed request instead.
  for (const char *request : {"sms-modem-reset 0", "sms-modem-reset 9", "sms-modem-reset -1"}) {
    EXPECT_EQ(run(request), "ERROR") << request;
  }
  EXPECT_EQ(run("sms-modem-reset x"), "Invalid String to Parse");
  EXPECT_TRUE(udp_sent.empty());
}

TEST_F(Dispatch, SignalStrengthCommandGoesToConfigDaemonThenDriver) {
  EXPECT_EQ(run("add-sms modem set AT+CSQ x 1"), "SUCCESS");
  ASSERT_EQ(udp_sent.size(), 2u);
  EXPECT_EQ(udp_sent[0].port, 32000);
  // The config daemon gets 32 characters and one NUL, without padding, and the modem number stands
  // in the text. The driver's datagram needs no number, because its port already selects the
  // modem.
  EXPECT_EQ(udp_sent[0].bytes, std::string("set signal_strength_cmd 1 AT+CSQ\0", 33));
  EXPECT_EQ(udp_sent[1].port, 40403);
  EXPECT_EQ(udp_sent[1].bytes, padded("cmd sig_strength_cmd AT+CSQ", 100));
}

TEST_F(Dispatch, DriverCommandTextIsCutTo99Characters) {
  std::string command(200, 'A');
  EXPECT_EQ(run("add-sms modem w " + command + " w 2"), "SUCCESS");
  ASSERT_EQ(udp_sent.size(), 2u);
  EXPECT_EQ(udp_sent[1].port, 40404);
  // The prefix takes 21 characters, so 78 of the 200 letters fit into 99. Byte 100 stays NUL,
  // which keeps the datagram a terminated string.
  std::string expected = ("cmd sig_strength_cmd " + command).substr(0, 99);
  EXPECT_EQ(udp_sent[1].bytes, padded(expected, 100));
}

// The command goes to the serial line as it stands: a line end, Ctrl-Z, ESC
// or any other control byte would make it more than one modem command.
TEST_F(Dispatch, SignalCommandOfControlBytesIsRefused) {
  // The last case, 0xff, is no ASCII control character: a byte above the ASCII range is refused
  // too.
  const char *commands[] = {"AT+CSQ\rAT+CMGS=\"+4917012345\"", "AT+CSQ\nAT+CMGD=1,4", "AT+CSQ\x1a", "AT+CSQ\x1b",
                            "AT\x01+CSQ", "AT+CSQ\x7f", "AT+CSQ\xff"};
  for (const char *c : commands) {
    udp_sent.clear();
    EXPECT_EQ("ERROR", run(std::string("add-sms modem w ") + c + " w 1")) << c;
    // The refusal must come before the first datagram, so that the config daemon does not store a
    // command which the driver never gets.
    EXPECT_TRUE(udp_sent.empty()) << c;
  }
  // Ordinary punctuation such as "=" and "?" must still pass, and both datagrams go out.
  EXPECT_EQ("SUCCESS", run("add-sms modem w AT+CSQ=? w 1"));
  EXPECT_EQ(2u, udp_sent.size());
}

TEST_F(Dispatch, JobCancel) {
  EXPECT_EQ(run("sms-jobs-cancel -1"), "ERROR");
  EXPECT_TRUE(shell_lines.empty());
  run("sms-jobs-cancel 2");
  // The trailing "&" puts the cleanup in the background, so the shell returns without waiting for
  // it. A negative job number is refused before any shell line is built.
  EXPECT_EQ(shell_lines, std::vector<std::string>{"api_stats_cleanup 2 &"});
}

// ---------------------------------------------------------------------------
// Trigger texts
// ---------------------------------------------------------------------------

TEST(TriggerText, ConversionByEncodingDigit) {
  // Digits 0 and 1 keep the text as it is. 2 reads hexadecimal and 3 decimal numbers split by ";",
  // each written as at least four lower-case hex digits: 1589 becomes 0635. 4 turns decimal
  // references into one number and other characters into their byte value, so "A&#1589;" gives
  // 0041 and 0635. In the case for 6, 0xff must become 00ff, so the byte is widened without its
  // sign.
  struct {
    int enc;
    const char *text, *stored;
  } cases[] = {
      {0, "Hello;&#65;", "Hello;&#65;"},
      {1, "caf\xe9", "caf\xe9"},
      {2, "41;42", "00410042"},
      {2, "0635;", "0635"},
      {2, "1F600", "1f600"},  // above ffff: more than four digits
      {3, "65;66", "00410042"},
      {3, "1589", "0635"},
      {4, "A&#1589;", "00410635"},
      {5, "&#x41;", "0026002300780034003100"
                   "3b"},  // not a decimal reference: every byte itself
      {6, "\xff", "00ff"},
      {4, "&#65", "002600230036" "0035"},  // no ";": bytes
  };
  for (const auto &c : cases) EXPECT_EQ(gw_trigger_text_to_hex(c.enc, c.text), c.stored) << c.enc << " " << c.text;
}

TEST(TriggerText, EncodingDigitOfTheEncField) {
  EXPECT_EQ(gw_encoding_digit("enc=3"), 3);
  EXPECT_EQ(gw_encoding_digit("enc=0"), 0);
  // A missing digit and a field of another name both give 0, the same as an explicit "enc=0", so a
  // caller cannot tell these cases apart.
  EXPECT_EQ(gw_encoding_digit("enc="), 0);
  EXPECT_EQ(gw_encoding_digit("x=4"), 0);
}
