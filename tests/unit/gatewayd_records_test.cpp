// Fixed layouts of the SMS server: the 20-byte driver record (big-endian, as
// on the board), the modem list file and the modem command port table.
#include <gtest/gtest.h>

#include <string>

#include "driver_supervision.h"
#include "utilities.h"

// Pins the 20 bytes by hand: a 16-byte device field filled with NULs, then the process id and the
// dial-out value as two bytes each.
TEST(DriverRecord, BytesOfARecord) {
  gw_driver_record r;
  r.device = "/dev/ttyS0";
  r.pid = 0x1234;
  r.dialout = 1;
  // The explicit length 20 is needed because the literal holds NUL bytes, at which a plain C
  // string would end.
  std::string expected("/dev/ttyS0\0\0\0\0\0\0\x12\x34\x00\x01", 20);
  EXPECT_EQ(gw_driver_record_encode(r), expected);

  gw_driver_record back;
  ASSERT_TRUE(gw_driver_record_decode(expected.data(), expected.size(), back));
  EXPECT_EQ(back.device, "/dev/ttyS0");
  EXPECT_EQ(back.pid, 0x1234);
  EXPECT_EQ(back.dialout, 1);
}

TEST(DriverRecord, LongDeviceNameKeepsItsTerminator) {
  gw_driver_record r;
  r.device = "/dev/a-very-long-device-name";
  std::string bytes = gw_driver_record_encode(r);
  ASSERT_EQ(bytes.size(), 20u);
  // The name has 28 characters; 15 of them are kept so that byte 16 of the field stays NUL.
  EXPECT_EQ(bytes.substr(0, 16), std::string("/dev/a-very-lon\0", 16));
}

TEST(DriverRecord, ShortInputIsRefusedAndLeavesTheRecord) {
  gw_driver_record r;
  r.device = "keep";
  EXPECT_FALSE(gw_driver_record_decode("short", 5, r));
  EXPECT_EQ(r.device, "keep");
}

TEST(ModemList, OneModemAndSeveral) {
  EXPECT_EQ(gw_modem_list_text(1), "/dev/ttyS0\n");
  EXPECT_EQ(gw_modem_list_text(4), "/dev/ttyMU1a\n/dev/ttyMU1b\n/dev/ttyMU1c\n/dev/ttyMU1d\n");
}

TEST(ModemPorts, TableSkips40410) {
  // The index is the modem number: 8 gives 40411, while 0, 9 and negative numbers give 0.
  const uint16_t expected[] = {0, 40403, 40404, 40405, 40406, 40407, 40408, 40409, 40411, 0};
  for (int n = 0; n <= 9; n++) EXPECT_EQ(gw_modem_port(n), expected[n]) << n;
  EXPECT_EQ(gw_modem_port(-3), 0);
}
