// Settings-file helpers: line-matching rules, rewrites through a temporary
// copy, the address and mask helpers, cli_split and the field matcher.
#include <dirent.h>
#include <gtest/gtest.h>

#include <set>

#include "cli_common_api.h"
#include "test_files.h"

namespace {

// Names of cli_replace_line's temporary copies now in /tmp (only the
// replace-line test makes them, so parallel tests do not disturb the count).
std::set<std::string> temp_copies() {
  std::set<std::string> names;
  DIR *d = opendir("/tmp");
  // The ternary makes a failed opendir end the loop at once, giving an empty set instead of a
  // crash. 23 is the length of the prefix, so the rest of the name is free to vary.
  while (struct dirent *e = d ? readdir(d) : nullptr)
    if (strncmp(e->d_name, "cm-cli-common-api-rpln-", 23) == 0) names.insert(e->d_name);
  if (d) closedir(d);
  return names;
}

// googletest builds a new fixture object for each test, so files written by one test are not seen
// by the next. dir must stay declared before path, because path's initializer calls dir.file and
// members are initialized in declaration order. Nothing exists at path until a test writes it.
class CliFiles : public ::testing::Test {
 protected:
  scratch_dir dir;
  std::string path = dir.file("conf");
};

TEST_F(CliFiles, WriteKeyValueCreatesMissingFileWithOneLine) {
  EXPECT_EQ(1, cli_write_key_value(path.c_str(), "port", "81"));
  EXPECT_EQ("port=81\n", read_text(path));
}

TEST_F(CliFiles, WriteKeyValueReplacesOnlyExactKeysAndAllOfThem) {
  struct {
    const char *before, *after;
  } cases[] = {
      {"portal=1\nport=2\n", "portal=1\nport=9\n"},
      {"port=1\nx=2\nport=3\n", "port=9\nx=2\nport=9\n"},
      {"portal=1\nport =2\n", "portal=1\nport =2\nport=9\n"},
      {"a=1\nlast", "a=1\nlastport=9\n"},  // a last line without newline is copied as it is
  };
  // In the last case no line has the key, so "port=9" is appended straight behind "last" and the
  // two run together as "lastport=9". In the third, "port =2" does not count as the key because of
  // the blank, so a new line is added.
  for (auto &c : cases) {
    write_text(path, c.before);
    EXPECT_EQ(1, cli_write_key_value(path.c_str(), "port", "9"));
    EXPECT_EQ(c.after, read_text(path)) << c.before;
  }
}

TEST_F(CliFiles, ReadKeyValueNeedsEqualsRightAfterKey) {
  // The first two lines must be passed over: one has a blank before the equals sign, the other a
  // longer key. The third then wins over the later "port=9", and its value runs to the end of the
  // line, blanks included.
  write_text(path, "port =5\nportal=7\nport=8 with blanks\nport=9\n");
  char out[256] = "untouched";
  EXPECT_EQ(1, cli_read_key_value(path.c_str(), "port", out, sizeof out));
  EXPECT_STREQ("8 with blanks", out);
  EXPECT_EQ(0, cli_read_key_value(path.c_str(), "por", out, sizeof out));
  EXPECT_EQ(0, cli_read_key_value(dir.file("missing").c_str(), "port", out, sizeof out));
  // Neither the unknown key nor the missing file changed the buffer, so a caller can preload a
  // default and ignore a result of 0.
  EXPECT_STREQ("8 with blanks", out);
}

TEST_F(CliFiles, ReadersNeverWritePastTheBuffer) {
  write_text(path, "key=" + std::string(300, 'v') + "\nname " + std::string(300, 'w') + "\n");
  char out[16];
  memset(out, 'Z', sizeof out);
  char guard[8];
  memset(guard, 'G', sizeof guard);
  // The size given is 8 although out holds 16: seven characters and the terminator fill out[0] to
  // out[7], so the 'Z' at out[8] must survive.
  ASSERT_EQ(1, cli_read_key_value(path.c_str(), "key", out, 8));
  EXPECT_STREQ("vvvvvvv", out);
  EXPECT_EQ('Z', out[8]);
  ASSERT_EQ(1, cli_read_option(path.c_str(), "name", out, 5));
  EXPECT_STREQ("wwww", out);
  EXPECT_EQ(std::string(8, 'G'), std::string(guard, 8));
}

TEST_F(CliFiles, ReadKeyValuesFillsByKeyOrderAndStopsWhenAllFound) {
  write_text(path, "b=2\nnoequals\na=1\nc=x=y\nb=late\n");
  // The fourth key is empty and its output pointer is null. The call below still returns 1, so
  // such an entry neither counts as missing nor gets written through.
  const char *keys[] = {"a", "b", "c", ""};
  char a[16] = "", b[16] = "", c[16] = "";
  char *outs[] = {a, b, c, nullptr};
  EXPECT_EQ(1, cli_read_key_values(path.c_str(), 4, keys, outs, 16));
  EXPECT_STREQ("1", a);
  EXPECT_STREQ("2", b);  // reading stopped before the later b=
  // The value starts after the first equals sign; a later one belongs to the value.
  EXPECT_STREQ("x=y", c);
  EXPECT_EQ(0, cli_read_key_values(path.c_str(), -1, keys, outs, 16));
  EXPECT_EQ(0, cli_read_key_values(dir.file("none").c_str(), 3, keys, outs, 16));
}

TEST_F(CliFiles, OptionFileReadAndWriteRules) {
  write_text(path, "hostname box\nhost other\nflag\n");
  char out[64];
  // "hostname box" comes first but is skipped, since the reader wants the name to end where the
  // option name ends. The writer below is looser.
  EXPECT_EQ(1, cli_read_option(path.c_str(), "host", out, sizeof out));
  EXPECT_STREQ("other", out);
  EXPECT_EQ(0, cli_read_option(path.c_str(), "flag", out, sizeof out));  // the name alone has no value

  // Writing uses a plain prefix test: both host lines change.
  EXPECT_STREQ("SUCCESS", cli_write_to_options_file(path.c_str(), "host", "new", 0));
  EXPECT_EQ("host new\nhost new\nflag\n", read_text(path));
  // A null value writes the name alone, without a trailing blank. As no line starts with "mode",
  // it is added at the end.
  EXPECT_STREQ("SUCCESS", cli_write_to_options_file(path.c_str(), "mode", nullptr, 0));
  EXPECT_EQ("host new\nhost new\nflag\nmode\n", read_text(path));

  write_text(path, "a 1\ntime 10:20\nb 2\n");
  // With 1 as the last argument the line "time 10:20" is replaced although it does not begin with
  // "clock", and the value "x" is left out of the result.
  EXPECT_STREQ("SUCCESS", cli_write_to_options_file(path.c_str(), "clock", "x", 1));
  EXPECT_EQ("a 1\nclock\nb 2\n", read_text(path));

  std::string fresh = dir.file("fresh");
  // A missing options file is created, unlike the line-list helpers, which return 0 and leave it
  // missing.
  EXPECT_STREQ("SUCCESS", cli_write_to_options_file(fresh.c_str(), "name", "v", 0));
  EXPECT_EQ("name v\n", read_text(fresh));
}

TEST_F(CliFiles, LineListHelpers) {
  write_text(path, "a\nb\na\n");
  // Just the first "a" goes; the second one stays behind "b". cli_remove_line below drops both,
  // even the last one that has no newline.
  EXPECT_EQ(1, cli_remove_once(path.c_str(), "a"));
  EXPECT_EQ("b\na\n", read_text(path));
  write_text(path, "a\nb\na");
  EXPECT_EQ(1, cli_remove_line(path.c_str(), "a"));
  EXPECT_EQ("b\n", read_text(path));

  EXPECT_EQ(1, cli_append_line_once(path.c_str(), "10.0.0.1"));
  EXPECT_EQ(1, cli_append_line_once(path.c_str(), "10.0.0.1"));
  EXPECT_EQ("b\n10.0.0.1\n", read_text(path));
  EXPECT_EQ(1, cli_line_exists(path.c_str(), "10.0.0.1"));
  EXPECT_EQ(0, cli_line_exists(path.c_str(), "10.0.0"));

  std::string missing = dir.file("missing");
  EXPECT_EQ(0, cli_append_line_once(missing.c_str(), "x"));
  EXPECT_EQ(0, cli_remove_line(missing.c_str(), "x"));
  EXPECT_EQ(0, cli_remove_once(missing.c_str(), "x"));
  EXPECT_FALSE(file_exists(missing));
  EXPECT_EQ(0, cli_remove_line(nullptr, "x"));
}

TEST_F(CliFiles, ReplaceLineBySubstring) {
  write_text(path, "one\ntwo\nthree\n");
  // "o" occurs in "one" and "two" but not in "three", so two lines become "X". The newline is
  // supplied by the helper, as the argument has none.
  EXPECT_STREQ("SUCCESS", cli_replace_line(path.c_str(), "o", "X"));
  EXPECT_EQ("X\nX\nthree\n", read_text(path));
  EXPECT_STREQ("SUCCESS", cli_replace_line(path.c_str(), "thr", ""));  // empty new line drops it
  EXPECT_EQ("X\nX\n", read_text(path));

  // Taken just before the failing call, so that copies left in /tmp by earlier runs do not upset
  // the comparison.
  auto before = temp_copies();
  EXPECT_STREQ("ERROR", cli_replace_line(path.c_str(), "nomatch", "Y\n"));
  EXPECT_EQ("X\nX\n", read_text(path));
  EXPECT_EQ(before, temp_copies());  // the unused copy is deleted
  // An empty search text is refused; as a substring it would match whatever line the file holds.
  EXPECT_STREQ("ERROR", cli_replace_line(path.c_str(), "", "Y"));
  EXPECT_STREQ("ERROR", cli_replace_line(dir.file("missing").c_str(), "a", "Y"));
}

TEST_F(CliFiles, StringSearchAndReplaceRebuildsMatchingLines) {
  write_text(path, "g1::alice::bob::\nalice alone\nx::alicex::y\n");
  // The first line splits into g1, alice and bob, and is rebuilt without its trailing "::". The
  // other two stay as they are, because neither "alice alone" nor "alicex" equals "alice" as a
  // whole field.
  EXPECT_EQ(0, string_search_and_replace(path.c_str(), "alice", "carol", "::"));
  // Fields split at any delimiter character, empty fields vanish, joined by the text.
  EXPECT_EQ("g1::carol::bob\nalice alone\nx::alicex::y\n", read_text(path));
  EXPECT_EQ(-1, string_search_and_replace(dir.file("missing").c_str(), "a", "b", ":"));
}

// A failed copy or install leaves the target byte for byte unchanged and
// reports failure (a rename that fails is not reported as success).
TEST_F(CliFiles, FailedRewriteLeavesTargetUnchanged) {
  const std::string original = "k=1\na\nb\n";
  write_text(path, original);
  // The lambdas need a local copy, since a simple capture cannot name the member path.
  std::string p = path;
  struct {
    const char *name;
    std::function<int()> call;
    // The helpers report failure as 0, "ERROR" or -1. The lambdas map the last two to 0, so one
    // comparison in the loop serves the whole table.
    int failure;
  } helpers[] = {
      {"write_key_value", [p] { return cli_write_key_value(p.c_str(), "k", "2"); }, 0},
      {"remove_line", [p] { return cli_remove_line(p.c_str(), "a"); }, 0},
      {"remove_once", [p] { return cli_remove_once(p.c_str(), "a"); }, 0},
      {"replace_line", [p] { return strcmp(cli_replace_line(p.c_str(), "a", "z"), "ERROR") == 0 ? 0 : 1; }, 0},
      {"options", [p] { return strcmp(cli_write_to_options_file(p.c_str(), "a", "z", 0), "ERROR") == 0 ? 0 : 1; },
       0},
      {"search_replace", [p] { return string_search_and_replace(p.c_str(), "a", "z", "\n") == -1 ? 0 : 1; }, 0},
  };
  for (auto &h : helpers) {
    // Room for the target only: the temporary copy cannot be created.
    EXPECT_EQ(h.failure, run_with_spare_descriptors(1, h.call)) << h.name;
    EXPECT_EQ(original, read_text(path)) << h.name;
  }
  // The install step fails: the target is a directory now.
  std::string as_dir = dir.file("isdir");
  // rename cannot put a regular file in the place of a directory, so these calls have to return 0.
  mkdir(as_dir.c_str(), 0755);
  EXPECT_EQ(0, cli_write_key_value(as_dir.c_str(), "k", "v"));
  EXPECT_EQ(0, cli_remove_line(as_dir.c_str(), "x"));
}

TEST_F(CliFiles, RewriteAcrossFileSystemsIsStillWhole) {
  // /dev/shm is a different file system from /tmp on most hosts; the move
  // must still produce the complete file.
  std::string target = "/dev/shm/gwtest-" + std::to_string(getpid());
  write_text(target, "a=1\n");
  EXPECT_EQ(1, cli_write_key_value(target.c_str(), "b", "2"));
  EXPECT_EQ("a=1\nb=2\n", read_text(target));
  // This file lies outside the fixture's scratch directory, so it has to be removed here.
  unlink(target.c_str());
}

TEST(CliWords, EnableDisablePrefixes) {
  struct {
    const char *word;
    int expected;
  } cases[] = {{"en", 1}, {"enable", 1}, {"disable", 1}, {"dis", 1}, {"e", 1}, {"", 1},
               {"enabled", 0}, {"x", 0}, {"Enable", 0}};
  // Accepted are "enable", "disable" and their prefixes, down to the empty string. "enabled" is
  // longer than the word and "Enable" differs in case, so both give 0.
  for (auto &c : cases) EXPECT_EQ(c.expected, cli_is_enable_disable(c.word)) << c.word;
}

TEST(CliAddresses, HostAddressRules) {
  struct {
    const char *text;
    int expected;
  } cases[] = {{"10.0.0.0", 1},  {"192.168.1.1", 1}, {"223.1.1.1", 1}, {"10.0.0.255", 0},
               {"224.0.0.1", 0}, {"1.2.3.4x", 0},    {"1.2.3", 0},     {"1.2.3.256", 0},
               {"1..2.3", 0},    {"", 0},            {"1.2.3.4.5", 0}, {" 1.2.3.4", 0}};
  // The first number may reach 223 but not 224. A last number of 0 passes while 255 does not. The
  // text must be exactly four numbers, with no blank, missing part or trailing character.
  for (auto &c : cases) EXPECT_EQ(c.expected, cli_valid_host_address(c.text)) << c.text;
}

TEST(CliAddresses, NetmaskAndPrefix) {
  struct {
    const char *mask;
    int prefix;
  } masks[] = {{"255.255.255.0", 24}, {"255.0.255.0", 0},     {"127.0.0.0", 0},  {"255.255.255.255", 32},
               {"128.0.0.0", 1},      {"255.255.254.0", 23}, {"0.0.0.0", 0},    {"255.255.255", 0}};
  for (auto &m : masks) EXPECT_EQ(m.prefix, cli_netmask_to_prefix(m.mask)) << m.mask;

  struct {
    const char *prefix, *mask;
  } prefixes[] = {{"24", "255.255.255.0"}, {"0", "0.0.0.0"},   {"-3", "0.0.0.0"}, {"33", "255.255.255.255"},
                  {"1", "128.0.0.0"},      {"23", "255.255.254.0"}};
  // Out-of-range prefixes are clamped, not refused: "-3" acts as 0 and "33" as 32.
  for (auto &p : prefixes) EXPECT_STREQ(p.mask, cli_prefix_to_netmask(p.prefix)) << p.prefix;
}

TEST_F(CliFiles, LookupAddressAndRoutes) {
  write_text(path, "lan 192.168.1.1 255.255.255.0\nwan 10.1.2.3 255.0.255.0\n");
  EXPECT_STREQ("192.168.1.1", cli_lookup_address(path.c_str(), "lan", 'i'));
  EXPECT_STREQ("255.255.255.0", cli_lookup_address(path.c_str(), "lan", 'm'));
  EXPECT_STREQ("192.168.1.1/24", cli_lookup_address(path.c_str(), "lan", 'b'));
  EXPECT_STREQ("ERROR", cli_lookup_address(path.c_str(), "wan", 'b'));
  EXPECT_STREQ("ERROR", cli_lookup_address(path.c_str(), "lan", 'x'));
  EXPECT_STREQ("ERROR", cli_lookup_address(path.c_str(), "dmz", 'i'));

  std::string routes = dir.file("routes");
  write_text(routes, "r1 office 10.0.0.1\nr2 home 192.168.0.1\n");
  char out[32] = "";
  EXPECT_EQ(1, cli_route_lookup_in(routes.c_str(), "home", out, sizeof out));
  EXPECT_STREQ("192.168.0.1", out);
  // The lookup goes by the second column and returns the third. "r1" stands in the first column
  // and so is not found.
  EXPECT_EQ(0, cli_route_lookup_in(routes.c_str(), "r1", out, sizeof out));
}

TEST_F(CliFiles, FieldMatcherComparesDecoratedField) {
  write_text(path, "1^|^Alice^|^+4917^|^\nno delimiter Bob\n2^|^[Bob]^|^x^|^\n");
  cli_field_rule rule = {};
  snprintf(rule.path, sizeof rule.path, "%s", path.c_str());
  snprintf(rule.delimiter, sizeof rule.delimiter, "^|^");
  rule.field = 2;
  EXPECT_EQ(1, cli_field_matches("Alice", &rule));
  // Fields count from 1, so field 2 of the last line is "[Bob]". With prefix and suffix still zero
  // the bare "Bob" does not equal it; once both brackets are set, it does.
  EXPECT_EQ(0, cli_field_matches("Bob", &rule));
  rule.prefix = '[';
  rule.suffix = ']';
  EXPECT_EQ(1, cli_field_matches("Bob", &rule));
  rule.field = 5;
  EXPECT_EQ(0, cli_field_matches("Bob", &rule));
}

TEST(CliSplit, WordsAndLimits) {
  // One slot more than the limit of 4 passed below, because a null pointer follows the last word
  // even when the limit is reached.
  char *words[5];
  EXPECT_EQ(3, cli_split("a, b,,c", words, 4, ", "));
  EXPECT_STREQ("a", words[0]);
  EXPECT_STREQ("b", words[1]);
  EXPECT_STREQ("c", words[2]);
  EXPECT_EQ(nullptr, words[3]);

  EXPECT_EQ(2, cli_split("1 2 3 4", words, 2, " "));
  EXPECT_EQ(nullptr, words[2]);

  // The 300 characters overrun the 255 that fit, so the blank and "tail" are lost before splitting
  // and the count is 1, not 2.
  std::string longtext = std::string(300, 'x') + " tail";
  EXPECT_EQ(1, cli_split(longtext.c_str(), words, 4, " "));
  EXPECT_EQ(255u, strlen(words[0]));  // cut at the module buffer
}

TEST(CliSplit, CallerBufferHoldsTheWords) {
  char first[16], second[16];
  char *a[4], *b[4];
  EXPECT_EQ(2, cli_split_into("one two", first, sizeof first, a, 3, " "));
  EXPECT_EQ(3, cli_split_into("x,y,z", second, sizeof second, b, 3, ","));
  // The first split's words are untouched by the second.
  EXPECT_STREQ("one", a[0]);
  EXPECT_STREQ("two", a[1]);
  EXPECT_EQ(nullptr, a[2]);
  EXPECT_STREQ("z", b[2]);
  EXPECT_EQ(nullptr, b[3]);
  EXPECT_EQ(1, cli_split_into("abcdefghijklmnopqrstuvwxyz", first, 8, a, 3, " "));
  EXPECT_STREQ("abcdefg", a[0]);  // cut to the caller's buffer
  EXPECT_EQ(0, cli_split_into("a b", nullptr, 8, a, 3, " "));
  // a[0] still pointed into first from the call above. A refused split clears it, so a caller
  // walking the list up to the null pointer finds it empty.
  EXPECT_EQ(nullptr, a[0]);
}

}  // namespace
