// The dial-out bridge's settings: line speeds, the dial-out table from the
// service lines and the switch, and admission by the allowed networks.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "dialbridge.h"

namespace {

// mkstemp writes the final name into the array, so it cannot be a constant. The caller has to
// unlink the returned path. EXPECT is used because ASSERT cannot appear in a function that returns
// a value.
std::string temp_file(const std::string &content) {
  char path[] = "/tmp/dialbridge-test-XXXXXX";
  int fd = mkstemp(path);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
  close(fd);
  return path;
}

// A missing value and "0" give 115200, while a number outside the table, such as 12345 or -5,
// gives 921600.
TEST(DialoutSpeed, Table) {
  const struct {
    const char *value;
    long bits;
    speed_t speed;
  } cases[] = {{nullptr, 115200, B115200}, {"0", 115200, B115200}, {"9600", 9600, B9600},
               {"50", 50, B50},            {"921600", 921600, B921600}, {"12345", 921600, B921600},
               {"230400", 230400, B230400}, {"-5", 921600, B921600}};
  for (const auto &c : cases) {
    // Cleared for each row, so a call that does not set it cannot pass on the previous result.
    long bits = 0;
    EXPECT_EQ(dialout_speed(c.value, &bits), c.speed) << (c.value ? c.value : "missing");
    EXPECT_EQ(bits, c.bits);
  }
}

TEST(DialoutTable, PortsFromServiceLinesAndTheSwitch) {
  // The telnet service and the commented line must not take a table entry: 2001 lands in entry 0,
  // 2002 in entry 1, and the next one stays 0.
  std::string inetd = temp_file(
      "telnet,23 stream tcp nowait root /usr/sbin/telnetd telnetd\n"
      "# telnet-dialout,1999 commented\n"
      "telnet-dialout,2001 stream tcp nowait root /bin/dialbridge dialbridge\n"
      "telnet-dialout,2002 stream tcp nowait root /bin/dialbridge dialbridge\n");
  std::string auth = temp_file("auth1=enable\nauth0=enable\n");
  dialout_entry t[DIALOUT_MODEMS];
  dialout_load(auth.c_str(), inetd.c_str(), t);
  EXPECT_EQ(t[0].port, 2001);
  EXPECT_EQ(t[1].port, 2002);
  EXPECT_EQ(t[2].port, 0);
  EXPECT_EQ(t[0].enabled, 1);
  // Only the exact word "enable" switches a modem on; "enabled" does not. The same table is loaded
  // again, so old ports and switches must be cleared too.
  std::string off = temp_file("auth0=enabled\n");
  dialout_load(off.c_str(), "/nonexistent", t);
  EXPECT_EQ(t[0].enabled, 0);
  EXPECT_EQ(t[0].port, 0);
  unlink(inetd.c_str());
  unlink(auth.c_str());
  unlink(off.c_str());
}

TEST(DialoutAdmission, AllowedNetworks) {
  std::string f = temp_file("192.168.1.0 255.255.255.0\nbad line here\n10.0.0.7\t255.255.255.255\n");
  const struct {
    uint32_t client;
    bool admitted;
  } cases[] = {{0xC0A80105, true}, {0xC0A80205, false}, {0x0A000007, true}, {0x0A000008, false}};
  for (const auto &c : cases) EXPECT_EQ(dialout_admitted(f.c_str(), c.client), c.admitted) << c.client;
  std::string all = temp_file("0.0.0.0 0.0.0.0\n");
  EXPECT_TRUE(dialout_admitted(all.c_str(), 0x01020304));
  EXPECT_FALSE(dialout_admitted("/nonexistent", 0x01020304));
  unlink(f.c_str());
  unlink(all.c_str());
}

}  // namespace
