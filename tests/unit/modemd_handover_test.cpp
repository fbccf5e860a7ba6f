// The driver's hand-over to gatewayd: reports kept while gatewayd's socket is
// not served, sent in order when it is; the spool a restarted driver sends
// again what gatewayd had not read; the modem told to keep messages on its
// SIM while the queue is full. Checked on the datagrams at gatewayd's socket,
// the spool's bytes and the commands on the modem's line.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include "fd.h"
#include "handover.h"
#include "modemd.h"
#include "modemd_fake_modem.h"
#include "net.h"
#include "receive.h"
#include "report_spool.h"
#include "reports.h"

namespace {

class HandoverTest : public testing::Test {
 protected:
  void SetUp() override {
    reset_driver_state(dir, &avail);
    md.report_fd = gw_unix_dgram_socket();
    md.sim_ready = 1;
    md.sim = SIM_READY;
  }
  void TearDown() override {
    if (md.serial_fd >= 0) close(md.serial_fd);
    close(md.report_fd);
    md.serial_fd = md.report_fd = -1;
  }
  void bind_gatewayd() { gatewayd = gw_unique_fd(gw_unix_dgram_bind(md.paths.report_socket.c_str())); }
  std::vector<std::string> reports() {
    std::vector<std::string> out;
    char buf[600];
    ssize_t n;
    while ((n = gw_recv_timeout(gatewayd.get(), buf, sizeof buf, 100, nullptr, nullptr)) >= 0)
      out.emplace_back(buf, static_cast<size_t>(n));
    return out;
  }
  // The spool's records: {32-bit big-endian length, datagram}, behind a
  // head (0xffffffff, the driver's pid, reports let go of before them).
  std::vector<std::string> spooled() {
    std::string bytes = read_text(dir.file("modemd_reports0"));
    if (bytes.empty()) return {};
    EXPECT_EQ(std::string(4, '\xff'), bytes.substr(0, 4));
    std::vector<std::string> out;
    for (size_t at = 16; at + 4 <= bytes.size();) {
      size_t n = (static_cast<unsigned char>(bytes[at]) << 24) | (static_cast<unsigned char>(bytes[at + 1]) << 16) |
                 (static_cast<unsigned char>(bytes[at + 2]) << 8) | static_cast<unsigned char>(bytes[at + 3]);
      out.push_back(bytes.substr(at + 4, n));
      at += 4 + n;
    }
    return out;
  }
  // A new driver on the same files, as gatewayd starts one after killing
  // the old.
  void restart_driver() {
    close(md.report_fd);
    reset_driver_state(dir, &avail);
    md.report_fd = gw_unix_dgram_socket();
    handover_start();
  }
  static std::string smsg(int k) {
    return "SMSG^|^+49" + std::to_string(k) + "^|^26/12/21^|^10:00:00^|^text " + std::to_string(k) + "^|^0^|^";
  }

  scratch_dir dir;
  unsigned char avail = '1';
  gw_unique_fd gatewayd;
};

TEST_F(HandoverTest, ReportsWaitForGatewaydAndGoInOrderWhenItIsBack) {
  report_received_message("+490", "26/12/21", "10:00:00", "text 0", 0);
  sendmessagetogatewayd("P_JB", 4);
  report_api_result(17, 4);
  report_received_message("+491", "26/12/21", "10:00:00", "text 1", 0);
  // Received messages and API results are in the spool; the job request is not.
  EXPECT_EQ((std::vector<std::string>{smsg(0), "SMSGapi 17 4", smsg(1)}), spooled());
  handover_turn();  // still nobody there
  bind_gatewayd();
  handover_turn();
  EXPECT_EQ((std::vector<std::string>{smsg(0), "P_JB", "SMSGapi 17 4", smsg(1)}), reports());
  handover_turn();  // gatewayd has read them
  EXPECT_TRUE(spooled().empty());
  EXPECT_TRUE(md.handover.queue.empty());
  restart_driver();
  EXPECT_TRUE(reports().empty());
}

TEST_F(HandoverTest, ADriverKilledBeforeGatewaydReadSendsTheReportsAgain) {
  bind_gatewayd();
  report_received_message("+490", "26/12/21", "10:00:00", "text 0", 0);
  report_received_message("+491", "26/12/21", "10:00:00", "text 1", 0);
  handover_turn();
  // gatewayd read nothing (it hung, and is killed with its socket): the
  // spool still holds both.
  EXPECT_EQ((std::vector<std::string>{smsg(0), smsg(1)}), spooled());
  gatewayd = gw_unique_fd();
  bind_gatewayd();
  restart_driver();
  EXPECT_EQ((std::vector<std::string>{smsg(0), smsg(1)}), reports());
  handover_turn();
  EXPECT_TRUE(spooled().empty());
}

// gatewayd counts the kept reports it has taken of a driver run; before the
// next driver starts it drops those from the spool, whose head says how many
// the run had let go of itself. A driver killed between gatewayd's read and
// its own release (gatewayd alive: it takes what is still unread, then
// corrects the spool) or a gatewayd killed after its read (what it had not
// read is lost with its socket) does not make a report go twice.
TEST_F(HandoverTest, ReportsGatewaydTookAreNotSentAgainByTheNextDriver) {
  struct {
    bool gatewayd_killed;
    std::vector<std::string> again;
  } cases[] = {{false, {}}, {true, {smsg(3)}}};
  for (const auto &c : cases) {
    reset_driver_state(dir, &avail);
    md.report_fd = gw_unix_dgram_socket();
    bind_gatewayd();
    report_received_message("+490", "26/12/21", "10:00:00", "text 0", 0);
    report_received_message("+491", "26/12/21", "10:00:00", "text 1", 0);
    EXPECT_EQ((std::vector<std::string>{smsg(0), smsg(1)}), reports());
    handover_turn();  // read: let go of
    EXPECT_TRUE(spooled().empty());
    report_received_message("+492", "26/12/21", "10:00:00", "text 2", 0);
    report_received_message("+493", "26/12/21", "10:00:00", "text 3", 0);
    char buf[600];
    ASSERT_GT(recv(gatewayd.get(), buf, sizeof buf, 0), 0);  // gatewayd takes report 2 only
    // The driver is killed before its next turn.
    std::string head = read_text(dir.file("modemd_reports0")).substr(0, 16);
    EXPECT_EQ(std::string("\0\0\0\0\0\0\0\x02", 8), head.substr(8));  // two let go of before these
    EXPECT_EQ((std::vector<std::string>{smsg(2), smsg(3)}), spooled());
    uint64_t taken = 3;
    if (c.gatewayd_killed) {
      gatewayd = gw_unique_fd();  // report 3 goes with its socket
      bind_gatewayd();
    } else {
      EXPECT_EQ(std::vector<std::string>{smsg(3)}, reports());
      taken = 4;
    }
    EXPECT_EQ(static_cast<long>(taken - 2),
              report_spool_drop_taken(dir.file("modemd_reports0").c_str(), static_cast<uint32_t>(getpid()), taken));
    restart_driver();
    EXPECT_EQ(c.again, reports()) << c.gatewayd_killed;
    close(md.report_fd);
  }
  md.report_fd = gw_unix_dgram_socket();
}

TEST_F(HandoverTest, ATornLastRecordOfTheSpoolIsLeftOut) {
  std::string one = smsg(1), two = smsg(2);
  std::string bytes = std::string("\0\0\0", 3) + static_cast<char>(one.size()) + one + std::string("\0\0\0", 3) +
                      static_cast<char>(two.size()) + two.substr(0, 10);
  write_text(dir.file("modemd_reports0"), bytes);
  bind_gatewayd();
  handover_start();
  EXPECT_EQ(std::vector<std::string>{one}, reports());
}

TEST_F(HandoverTest, AFullQueueKeepsNewMessagesOnTheSimUntilItDrains) {
  fake_modem modem;
  ASSERT_GE(open_driver_line(modem), 0);
  md.handover.max = 4;
  for (int k = 0; k < 4; k++) report_received_message(("+49" + std::to_string(k)).c_str(), "26/12/21", "10:00:00",
                                                      ("text " + std::to_string(k)).c_str(), 0);
  handover_turn();
  EXPECT_TRUE(handover_holding());
  EXPECT_EQ(std::vector<std::string>{"AT+CNMI=2,1,0,0,0"}, only_commands(modem.lines()));
  // An announced message stays on the SIM meanwhile.
  read_announced_message("\r\n+CMTI: \"SM\",3\r\n");
  EXPECT_EQ(1u, only_commands(modem.lines()).size());
  bind_gatewayd();
  handover_turn();
  EXPECT_EQ(4u, reports().size());
  handover_turn();
  EXPECT_FALSE(handover_holding());
  std::vector<std::string> commands = only_commands(modem.lines());
  ASSERT_GE(commands.size(), 3u);
  EXPECT_EQ("AT+CMGL=\"REC UNREAD\"", commands[1]);
  EXPECT_EQ("AT+CNMI=2,2,0,0,0", commands.back());
}

}  // namespace
