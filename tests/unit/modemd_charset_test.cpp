// ISO-8859-1 <-> PCCP437 conversion: the two tables as published for the
// modem's character set, the blanks for bytes without an entry, and the
// diagnostic lines.
#include <gtest/gtest.h>
#include <stdio.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "charset.h"

namespace {

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

// "A1 AD, A3 9C, ..." as pairs.
std::map<int, int> pairs(const char *text) {
  std::map<int, int> out;
  std::istringstream in(text);
  std::string from, to;
  while (in >> from >> to) {
    // Splitting at blanks leaves the comma on the second value of each pair but the last: "A1 AD,"
    // is read as "A1" and "AD,", and stored as out[0xA1] = 0xAD.
    if (!to.empty() && to.back() == ',') to.pop_back();
    out[std::stoi(from, nullptr, 16)] = std::stoi(to, nullptr, 16);
  }
  return out;
}

const char iso_to_pcc[] =
    "A1 AD, A3 9C, A5 9D, A7 15, BF A8, C4 8E, C5 8F, C6 92, C7 80, C9 90, D1 A5, D6 99, D8 9D, DC 9A, DF E1, "
    "E0 85, E1 A0, E2 83, E4 84, E5 86, E6 91, E7 87, E8 8A, E9 82, EA 88, EB 89, EC 8D, ED A1, EE 8C, EF 8B, "
    "F1 A4, F2 95, F3 A2, F4 93, F6 94, F8 9B, F9 97, FA A3, FB 96, FC 81, FF 98";

// 15 is the one entry below 80. The five entries that give 20 expect the same blank as a byte
// without an entry, but they count towards the table's size.
const char pcc_to_iso[] =
    "15 A7, 80 C7, 81 FC, 82 E9, 83 E2, 84 E4, 85 E0, 86 E5, 87 E7, 88 EA, 89 EB, 8A E8, 8B EF, 8C EE, 8D EC, "
    "8E C4, 8F C5, 90 C9, 91 E6, 92 C6, 93 F4, 94 F6, 95 F2, 96 FB, 97 F9, 98 FF, 99 D6, 9A DC, 9B A2, 9C A3, "
    "9D A5, A0 E1, A1 ED, A2 F3, A3 FA, A4 F1, A5 D1, A8 BF, AD A1, E1 DF, E2 20, E4 20, E8 20, E9 20, EA 20";

unsigned char iso2pcc(int c) {
  unsigned char in = static_cast<unsigned char>(c), out = 0;
  Iso2Pcc(&in, 1, &out);
  return out;
}

unsigned char pcc2iso(int c) {
  unsigned char in = static_cast<unsigned char>(c), out = 0;
  Pcc2Iso(&in, 1, &out);
  return out;
}

TEST(Charset, IsoToPccEveryByte) {
  std::map<int, int> table = pairs(iso_to_pcc);
  // A byte listed twice would overwrite its earlier entry in the map, so the size also shows up a
  // slip in the list.
  ASSERT_EQ(41u, table.size());
  // The loop converts 128 bytes of 0x80 or above, each of which writes a diagnostic line;
  // capturing keeps them out of the test output.
  CaptureStderr();
  for (int c = 0; c < 256; c++) {
    // 80 to 9F are blank whatever the table holds. count() comes first because table[c] alone
    // would insert a 0 for a missing byte.
    int expected = c < 0x80 ? c : c < 0xA0 ? 0x20 : table.count(c) ? table[c] : 0x20;
    EXPECT_EQ(expected, iso2pcc(c)) << std::hex << c;
  }
  GetCapturedStderr();
}

TEST(Charset, PccToIsoEveryByte) {
  std::map<int, int> table = pairs(pcc_to_iso);
  ASSERT_EQ(45u, table.size());
  CaptureStderr();
  for (int c = 0; c < 256; c++) {
    // 0x15 is kept out of the identity range so that its table entry, A7, applies.
    int expected = (c < 0x80 && c != 0x15) ? c : table.count(c) ? table[c] : 0x20;
    EXPECT_EQ(expected, pcc2iso(c)) << std::hex << c;
  }
  GetCapturedStderr();
}

TEST(Charset, SampleTextAndTheTablesAreNotInverse) {
  const unsigned char iso[] = {0xD8, 0x72, 0x73, 0x74, 0x65, 0x64, 0x20, 0xA3, 0x35};
  const unsigned char pcc[] = {0x9D, 0x72, 0x73, 0x74, 0x65, 0x64, 0x20, 0x9C, 0x35};
  unsigned char out[sizeof iso];
  CaptureStderr();
  Iso2Pcc(iso, sizeof iso, out);
  GetCapturedStderr();
  EXPECT_EQ(0, memcmp(pcc, out, sizeof out));
  CaptureStderr();
  // D8 becomes 9D, which the other table reads as A5; F8 likewise goes through 9B to A2. Text
  // converted there and back can therefore change.
  EXPECT_EQ(0xA5, pcc2iso(iso2pcc(0xD8)));
  EXPECT_EQ(0xA2, pcc2iso(iso2pcc(0xF8)));
  GetCapturedStderr();
}

TEST(Charset, DiagnosticLines) {
  // Iso2Pcc: one line for every byte of 0x80 or above.
  const unsigned char iso[] = {'a', 0xE9, 0x85};
  unsigned char out[3];
  CaptureStderr();
  Iso2Pcc(iso, 3, out);
  std::string lines = GetCapturedStderr();
  EXPECT_NE(std::string::npos, lines.find(": Iso2Pcc: converting iso[1]:[e9] to pcc[1]:[82]\n"));
  EXPECT_NE(std::string::npos, lines.find(": Iso2Pcc: converting iso[2]:[85] to pcc[2]:[20]\n"));
  // Position 0 means that the output begins with this prefix, not merely that it contains it.
  EXPECT_EQ(0u, lines.find("debug: charset: "));
  // Two line ends for three bytes show that 'a' was converted silently.
  EXPECT_EQ(2, std::count(lines.begin(), lines.end(), '\n'));

  // Pcc2Iso: only for bytes without an entry.
  const unsigned char pcc[] = {0x82, 0xB0, 'z'};
  CaptureStderr();
  Pcc2Iso(pcc, 3, out);
  lines = GetCapturedStderr();
  EXPECT_EQ(0xE9, out[0]);
  EXPECT_EQ(0x20, out[1]);
  EXPECT_EQ('z', out[2]);
  EXPECT_NE(std::string::npos, lines.find(": Pcc2Iso: converting ip[1]:[b0] to op[1]:[20]\n"));
  // 82 has an entry and 'z' stands for itself, so B0 alone is reported.
  EXPECT_EQ(1, std::count(lines.begin(), lines.end(), '\n'));
}

}  // namespace
