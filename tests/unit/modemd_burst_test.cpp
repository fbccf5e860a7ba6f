// Bursts of incoming messages on the driver's line: more "+CMT:" blocks than
// one read of 599 bytes holds, reads that end inside a block, the discards of
// pending input between recipients and before a signal query, which must
// hand the messages they find to the receive path, and a burst in the middle
// of a sending dialogue, which is neither a missing prompt nor a result.
#include <gtest/gtest.h>

#include "fd.h"
#include "modemd_fake_modem.h"
#include "net.h"
#include "receive.h"
#include "sendsms.h"
#include "utilities.h"

namespace {

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

// A "+CMT:" block as the modem writes it with full headers, and the report
// it gives (independent of the driver: the fields as the block carries them).
std::string block(int k) {
  std::string text = "burst message number " + std::to_string(k) + " with some words to fill it";
  return "\r\n+CMT: \"+4917" + std::to_string(1000 + k) + "\",\"\",\"24/05/01,12:00:" +
         (k % 60 < 10 ? "0" : "") + std::to_string(k % 60) + "+04\",145,4,0,0,\"+491710760000\",145," +
         std::to_string(text.size()) + "\r\n" + text + "\r\n";
}

std::string report(int k) {
  return "SMSG^|^+4917" + std::to_string(1000 + k) + "^|^24/05/01^|^12:00:" + (k % 60 < 10 ? "0" : "") +
         std::to_string(k % 60) + "^|^burst message number " + std::to_string(k) + " with some words to fill it^|^0^|^";
}

class BurstTest : public testing::Test {
 protected:
  void SetUp() override {
    reset_driver_state(dir, &avail);
    gatewayd = gw_unique_fd(gw_unix_dgram_bind(md.paths.report_socket.c_str()));
    md.report_fd = gw_unix_dgram_socket();
    md.sim_ready = 1;
    md.sim = SIM_READY;
    md.first_job_requested = 1;
    CaptureStderr();
  }
  void TearDown() override {
    GetCapturedStderr();
    if (md.serial_fd >= 0) close(md.serial_fd);
    close(md.report_fd);
    md.serial_fd = md.report_fd = -1;
  }
  std::vector<std::string> reports() {
    std::vector<std::string> out;
    char buf[600];
    ssize_t n;
    while ((n = gw_recv_timeout(gatewayd.get(), buf, sizeof buf, 100, nullptr, nullptr)) >= 0)
      out.emplace_back(buf, static_cast<size_t>(n));
    return out;
  }
  scratch_dir dir;
  unsigned char avail = '1';
  gw_unique_fd gatewayd;
};

TEST_F(BurstTest, EveryBlockOfABurstIsReportedOnceAndWhole) {
  fake_modem modem;
  ASSERT_GE(open_driver_line(modem), 0);
  std::string burst;
  std::vector<std::string> expected;
  for (int k = 0; k < 30; ++k) {
    burst += block(k);
    expected.push_back(report(k));
  }
  ASSERT_GT(burst.size(), 4 * 599u);  // several reads, most ending inside a block
  modem.send(burst);
  // gatewayd's socket holds few datagrams: take the reports as they come.
  std::vector<std::string> got;
  while (gw_wait_readable(md.serial_fd, 500) == 1) {
    receive_new_sms();
    for (const std::string &r : reports()) got.push_back(r);
  }
  EXPECT_EQ(expected, got);
  EXPECT_EQ(30, md.received_in_interval);
}

TEST_F(BurstTest, ABlockWhoseRestComesLaterIsReadWhole) {
  fake_modem modem;
  ASSERT_GE(open_driver_line(modem), 0);
  std::string first = block(1), second = block(2);
  // Cut inside the text, and between "+C" and "MT:" of the next block.
  size_t cut = first.size() - 10;
  std::string next_start = "\r\n+C";
  modem.send(first.substr(0, cut));
  ASSERT_EQ(1, gw_wait_readable(md.serial_fd, 2000));
  receive_new_sms();
  EXPECT_TRUE(reports().empty());
  modem.send(first.substr(cut) + next_start);
  ASSERT_EQ(1, gw_wait_readable(md.serial_fd, 2000));
  receive_new_sms();
  EXPECT_EQ(std::vector<std::string>{report(1)}, reports());
  modem.send(second.substr(next_start.size()));
  ASSERT_EQ(1, gw_wait_readable(md.serial_fd, 2000));
  receive_new_sms();
  EXPECT_EQ(std::vector<std::string>{report(2)}, reports());
}

TEST_F(BurstTest, DiscardingPendingInputKeepsTheMessagesInIt) {
  fake_modem modem;
  ASSERT_GE(open_driver_line(modem), 0);
  std::string pending = "\r\nOK\r\n";
  std::vector<std::string> expected;
  for (int k = 0; k < 8; ++k) {  // more than one read, fewer than the socket holds
    pending += block(k);
    expected.push_back(report(k));
  }
  modem.send(pending);
  ASSERT_EQ(1, gw_wait_readable(md.serial_fd, 2000));
  discard_serial_input();
  EXPECT_EQ(expected, reports());
  EXPECT_EQ(8, md.received_in_interval);
  // Nothing is left for the next reader.
  char buf[600];
  EXPECT_EQ(0, serial_read(md.serial_fd, buf, 599));
}

TEST_F(BurstTest, MessagesAheadOfThePromptAndTheResultAreReceivedAndTheMessageSentOnce) {
  // Six blocks (more than one read) come before the prompt, two more and one
  // whose text holds "OK" and a ">" before the result (fewer than gatewayd's
  // socket holds: the reports are taken afterwards).
  std::string before_prompt, before_result;
  for (int k = 0; k < 6; ++k) before_prompt += block(k);
  for (int k = 6; k < 8; ++k) before_result += block(k);
  before_result += "\r\n+CMT: \"+4917555\",\"\",\"24/05/01,12:00:00+04\",145,4,0,0,\"+491710760000\",145,9\r\n"
                   "OK > fine\r\n";
  ASSERT_GT(before_prompt.size(), 599u);
  fake_modem modem([&](const std::string &line) {
    if (line.compare(0, 8, "AT+CMGS=") == 0) return modem_reply{before_prompt + "\r\n> ", "", 0};
    if (!line.empty() && line.back() == '\x1a') return modem_reply{before_result, "\r\n+CMGS: 9\r\n\r\nOK\r\n", 100};
    return fake_modem::standard(line);
  });
  ASSERT_GE(open_driver_line(modem), 0);
  char number[] = "+4917099";
  char text[] = "hello";
  EXPECT_EQ(1, sendsms(number, text));
  std::vector<std::string> expected;
  for (int k = 0; k < 8; ++k) expected.push_back(report(k));
  expected.push_back("SMSG^|^+4917555^|^24/05/01^|^12:00:00^|^OK > fine^|^0^|^");
  EXPECT_EQ(expected, reports());
  // One command, one text: no second "AT+CMGS=" into the open prompt.
  EXPECT_EQ((std::vector<std::string>{"AT+CMGS=+4917099", "hello\x1a"}), modem.lines());
  EXPECT_EQ(1, md.sent_in_interval);
}

TEST_F(BurstTest, ABlockLongerThanTheReadersBufferIsReturnedAsItComes) {
  fake_modem modem;
  ASSERT_GE(open_driver_line(modem), 0);
  // A reader with a small buffer still gets data: a block that fills the
  // whole buffer is not held back.
  std::string b = block(3);
  modem.send(b);
  ASSERT_EQ(1, gw_wait_readable(md.serial_fd, 2000));
  char buf[64];
  EXPECT_EQ(2, serial_read(md.serial_fd, buf, 40));  // the line end before the block
  EXPECT_EQ("\r\n", std::string(buf));
  EXPECT_EQ(40, serial_read(md.serial_fd, buf, 40));
  EXPECT_EQ(b.substr(2, 40), std::string(buf));
  EXPECT_EQ(40, serial_read(md.serial_fd, buf, 40));
  EXPECT_EQ(b.substr(42, 40), std::string(buf));
}

// An 8-bit message carries any byte value, a zero byte too. The zero byte
// ends that message's text (a report is text), but it hides nothing: the
// five messages after it on the line are each reported, by whichever reader
// finds them.
std::string zero_byte_burst() {
  const std::string data("\xff\x01" "ab\0cd\x1a\x1b", 9);
  std::string burst = "\r\n+CMT: \"+4917555\",\"\",\"24/05/01,12:00:00+04\",145,4,0,4,\"+491710760000\",145,9\r\n" +
                      data + "\r\n";
  for (int k = 1; k <= 5; ++k) burst += block(k);
  return burst;
}

std::vector<std::string> zero_byte_reports() {
  std::vector<std::string> expected = {"SMSG^|^+4917555^|^24/05/01^|^12:00:00^|^\xff\x01" "ab^|^1^|^"};
  for (int k = 1; k <= 5; ++k) expected.push_back(report(k));
  return expected;
}

TEST_F(BurstTest, AZeroByteHidesNoMessageFromTheMainLoopsReader) {
  fake_modem modem;
  ASSERT_GE(open_driver_line(modem), 0);
  modem.send(zero_byte_burst());
  while (gw_wait_readable(md.serial_fd, 500) == 1) receive_new_sms();
  EXPECT_EQ(zero_byte_reports(), reports());
  EXPECT_EQ(6, md.received_in_interval);
  EXPECT_TRUE(md.held_cmt_block.empty());
}

TEST_F(BurstTest, AZeroByteHidesNoMessageFromTheDiscard) {
  fake_modem modem;
  ASSERT_GE(open_driver_line(modem), 0);
  modem.send(zero_byte_burst());
  ASSERT_EQ(1, gw_wait_readable(md.serial_fd, 2000));
  discard_serial_input();
  EXPECT_EQ(zero_byte_reports(), reports());
  EXPECT_EQ(6, md.received_in_interval);
  EXPECT_TRUE(md.held_cmt_block.empty());
}

TEST_F(BurstTest, AZeroByteHidesNoMessageFromACommandsResponse) {
  // One read of the response holds the 8-bit message, the one after it and
  // the "OK" that ends the exchange.
  const std::string burst = zero_byte_burst().substr(0, zero_byte_burst().find(block(2)));
  fake_modem modem([&burst](const std::string &line) {
    return line == "AT+CNMI=2,2,0,0,0" ? modem_reply{burst + "\r\nOK\r\n", "", 0} : fake_modem::standard(line);
  });
  ASSERT_GE(open_driver_line(modem), 0);
  EXPECT_EQ(1, issue_command_to_modem("AT+CNMI=2,2,0,0,0"));
  std::vector<std::string> expected = zero_byte_reports();
  expected.resize(2);
  EXPECT_EQ(expected, reports());
  EXPECT_EQ(2, md.received_in_interval);
  EXPECT_EQ(std::vector<std::string>{"AT+CNMI=2,2,0,0,0"}, modem.lines());
}

}  // namespace
