// Text helpers: the field cutter, name=value lookup, character translation
// with its trace lines, white-space helpers and the hex-dump layout.
#include <gtest/gtest.h>

#include <vector>

#include "parsing.h"
#include "test_files.h"

namespace {

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

// Collects fields the way a caller does: the text on the first call, then a null pointer to go on
// from the place parse_field keeps between calls. It works on a writable copy with its own
// terminator, because the cutter takes a non-const buffer. Each field is copied into a string
// before the next call.
std::vector<std::string> all_fields(std::string text, const char *sep) {
  std::vector<std::string> fields;
  std::vector<char> buf(text.begin(), text.end());
  buf.push_back('\0');
  for (char *f = parse_field(buf.data(), sep); f; f = parse_field(nullptr, sep)) fields.push_back(f);
  return fields;
}

TEST(ParseField, FieldsAreTerminatedNotSeparated) {
  struct {
    const char *text;
    std::vector<std::string> fields;
  } cases[] = {
      {"a^|^^|^b^|^c", {"a", "", "b"}},  // the trailing c has no terminator
      {"one^|^", {"one"}},
      {"no separator", {}},
      {"", {}},
      {"^|^^|^", {"", ""}},
  };
  for (auto &c : cases) EXPECT_EQ(c.fields, all_fields(c.text, "^|^")) << c.text;
}

// With its own cursor a caller does not share the place kept by parse_field. The call with no
// cursor returns null and leaves the text whole, so the next one still finds x. Once the text is
// used up, or when neither text nor cursor gives a place to start, the result is null as well.
TEST(ParseField, OwnCursorAndAbsentArguments) {
  char text[] = "x]|[y]|[";
  char *cursor = nullptr;
  EXPECT_EQ(nullptr, parse_next_field(text, "]|[", nullptr));
  EXPECT_STREQ("x", parse_next_field(text, "]|[", &cursor));
  EXPECT_STREQ("y", parse_next_field(nullptr, "]|[", &cursor));
  EXPECT_EQ(nullptr, parse_next_field(nullptr, "]|[", &cursor));
  char *empty_cursor = nullptr;
  EXPECT_EQ(nullptr, parse_next_field(nullptr, "]|[", &empty_cursor));
  // No separator: NULL and the cursor stays where it was.
  char rest[] = "tail";
  char *kept = rest;
  EXPECT_EQ(nullptr, parse_next_field(rest, "^|^", &kept));
  EXPECT_EQ(rest, kept);
}

// Differs from the field cutter in its last item: 555^|^777 gives both numbers here, while
// parse_field would drop the 777. A final separator does not add an empty item, so a lone
// separator gives one empty item and an empty text gives none.
TEST(SplitList, ItemsEachFollowedBySeparator) {
  struct {
    const char *text;
    const char *sep;
    std::vector<std::string> items;
  } cases[] = {
      {"555^|^111^|^", "^|^", {"555", "111"}},
      {"555^|^777", "^|^", {"555", "777"}},  // a last item without its separator still counts
      {"G1]|[G2]|[", "]|[", {"G1", "G2"}},
      {"]|[G]|[]|[", "]|[", {"", "G", ""}},  // empty items are kept for the caller to skip
      {"^|^", "^|^", {""}},
      {"", "^|^", {}},
      {"a^|b", "^|^", {"a^|b"}},  // a part of the separator is text
      {"x]|[y", "^|^", {"x]|[y"}},
  };
  for (auto &c : cases) EXPECT_EQ(c.items, gw_split_list(c.text, c.sep)) << c.text;
}

TEST(StartsWith, PrefixOfTextOrString) {
  struct {
    const char *text;
    const char *prefix;
    bool expected;
  } cases[] = {
      {"send-sms /tmp/x", "send-sms", true}, {"send", "send-sms", false}, {"anything", "", true},
      {"", "", true},                        {"Send-sms", "send-sms", false},
  };
  for (auto &c : cases) {
    EXPECT_EQ(c.expected, gw_starts_with(c.text, c.prefix)) << c.text << " / " << c.prefix;
    EXPECT_EQ(c.expected, gw_starts_with(std::string(c.text), c.prefix)) << c.text << " / " << c.prefix;
  }
  // The cast picks the C string overload, which has to answer false for null; a std::string cannot
  // be built from a null pointer.
  EXPECT_FALSE(gw_starts_with(static_cast<const char *>(nullptr), "x"));
  // A string holding a zero byte is compared byte for byte.
  EXPECT_FALSE(gw_starts_with(std::string("ab\0c", 4), "abc"));
  EXPECT_TRUE(gw_starts_with(std::string("ab\0c", 4), "ab"));
}

// Blanks and equal signs before the name are skipped, and just one such character after it is
// dropped. So "port = 81" gives "= 81" and "host  name" keeps one of its two blanks. The first
// matching line wins, so port=82 is not reached. The result is 0 when found, -1 for unusable
// arguments, -2 when the file cannot be opened and -3 when there is no value.
TEST(ReadNamedValue, SeparatorsAndResults) {
  scratch_dir dir;
  std::string path = dir.file("conf");
  write_text(path, "empty=\nport = 81\nport=82\nhost  name\n  =lead=x\nlong=" + std::string(40, 'y') + "\n");
  char out[16];
  EXPECT_EQ(0, read_named_value(path.c_str(), "port", out, sizeof out));
  EXPECT_STREQ("= 81", out);
  EXPECT_EQ(0, read_named_value(path.c_str(), "host", out, sizeof out));
  EXPECT_STREQ(" name", out);
  EXPECT_EQ(0, read_named_value(path.c_str(), "lead", out, sizeof out));
  EXPECT_STREQ("x", out);
  EXPECT_EQ(-3, read_named_value(path.c_str(), "empty", out, sizeof out));  // an empty value does not count
  // A value too long for the buffer is cut and still counts as found: eight bytes hold seven
  // characters and the terminator.
  EXPECT_EQ(0, read_named_value(path.c_str(), "long", out, 8));
  EXPECT_STREQ("yyyyyyy", out);
  EXPECT_EQ(-3, read_named_value(path.c_str(), "missing", out, sizeof out));
  EXPECT_EQ(-2, read_named_value(dir.file("none").c_str(), "port", out, sizeof out));
  EXPECT_EQ(-1, read_named_value(path.c_str(), "port", out, 0));
  EXPECT_EQ(-1, read_named_value(nullptr, "port", out, 4));

  write_text(path, "port 81\n");
  EXPECT_EQ(0, read_named_value(path.c_str(), "port", out, sizeof out));
  EXPECT_STREQ("81", out);
}

// The text is changed in place and the same pointer is returned. The first trace line shows the
// text before the change and the second after it, so the exact order and wording of both are
// compared.
TEST(LameImitationTr, ReplacesAndTracesTwice) {
  char text[] = "a b c";
  CaptureStderr();
  EXPECT_EQ(text, lame_imitation_tr(text, ' ', '_'));
  std::string trace = GetCapturedStderr();
  EXPECT_STREQ("a_b_c", text);
  EXPECT_EQ(
      "debug: ../common-corvex/parsing: entering lame_imitation_tr(str:[a b c], oldc:[ ], newc:[_]\n"
      "debug: ../common-corvex/parsing: exiting  lame_imitation_tr(str:[a_b_c], oldc:[ ], newc:[_]\n",
      trace);
  // Replacing a character by itself must still come to an end; a loop that searched again from the
  // start until none was left would never finish.
  char same[] = "aaa";
  CaptureStderr();
  lame_imitation_tr(same, 'a', 'a');
  GetCapturedStderr();
  EXPECT_STREQ("aaa", same);
  EXPECT_EQ(nullptr, lame_imitation_tr(nullptr, 'a', 'b'));
}

// The helpers work inside the caller's buffer, so the texts are arrays and not literals. A text of
// blanks only must trim to empty without running past its start. The cut is made at the last
// newline, so earlier ones stay, and a text without any is left as it is.
TEST(WhiteSpace, SkipTrimAndCut) {
  char lead[] = " \t\r\n\v\fx y";
  EXPECT_STREQ("x y", skip_spaces(lead));
  char trail[] = "x y \t\r\n";
  EXPECT_STREQ("x y", trim_trailing_spaces(trail));
  char blanks[] = "   ";
  EXPECT_STREQ("", trim_trailing_spaces(blanks));
  char lines[] = "a\nb\nc";
  EXPECT_STREQ("a\nb", cut_at_last_newline(lines));
  char none[] = "abc";
  EXPECT_STREQ("abc", cut_at_last_newline(none));
}

TEST(FileSize, ExistingAndMissing) {
  scratch_dir dir;
  write_text(dir.file("f"), "12345");
  EXPECT_EQ(5, file_size(dir.file("f").c_str()));
  // A missing file counts as size 0 and not as an error, so the result alone does not show whether
  // the file exists.
  EXPECT_EQ(0, file_size(dir.file("missing").c_str()));
}

// Seventeen bytes force a second line with a single byte on it. Its offset is in hex, 000010 for
// 16, and three blanks stand for each of the 15 absent bytes so that the text column lines up.
// Bytes 00 and 7f cannot be printed and appear as dots.
TEST(HexDump, LinesOfSixteen) {
  unsigned char bytes[17];
  for (int i = 0; i < 17; i++) bytes[i] = static_cast<unsigned char>(0x41 + i);
  bytes[1] = 0x00;
  bytes[16] = 0x7f;
  CaptureStderr();
  hex_dump(bytes, sizeof bytes);
  std::string out = GetCapturedStderr();
  std::string first =
      "000000: 41 00 43 44 45 46 47 48 49 4a 4b 4c 4d 4e 4f 50  A.CDEFGHIJKLMNOP\n";
  std::string second = "000010: 7f " + std::string(15 * 3, ' ') + " .\n";
  EXPECT_EQ(first + second, out);
  CaptureStderr();
  // No bytes means no output at all, not even an offset.
  hex_dump(bytes, 0);
  EXPECT_EQ("", GetCapturedStderr());
}

}  // namespace
