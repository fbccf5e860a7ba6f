// The words of a datagram as the configuration daemon takes them: where the
// text ends, and which bytes and shapes are refused before any handler runs.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "confd.h"

namespace {

// The datagram is a std::string, not a C string, so that a row can hold zero bytes in the middle.
struct words_case {
  std::string datagram;
  std::string refusal;              // "" when accepted
  std::vector<std::string> words;   // when accepted
};

// Each limit is tried from both sides: 16 words pass and 17 are refused. 1024 bytes are accepted
// but cut to 1023, and 1025 are refused. The 26 bytes of the second row are 15 of command, a zero
// and 10 of junk that must not reach the words.
const words_case CASES[] = {
    {"get sntp status", "", {"get", "sntp", "status"}},
    {std::string("get sntp status\0junk after", 26), "", {"get", "sntp", "status"}},
    {"set http timeout 1\nset http timeout 2", "", {"set", "http", "timeout", "1"}},
    {"set http timeout 1 \r", "", {"set", "http", "timeout", "1"}},
    {"", "ERROR: empty command", {}},
    {"  ", "ERROR: empty command", {}},
    {" get version", "ERROR: empty word (words are separated by one blank)", {}},
    {"get  version", "ERROR: empty word (words are separated by one blank)", {}},
    {"get\tversion", "ERROR: only printable ASCII characters are accepted", {}},
    {"set admin email b\xc3\xa9@x.org", "ERROR: only printable ASCII characters are accepted", {}},
    {"set a b\x7f", "ERROR: only printable ASCII characters are accepted", {}},
    {"set sms-user a]|[b p L", "ERROR: the separators ^|^ ]|[ )|( are not accepted in a value", {}},
    {"set x )|( y", "ERROR: the separators ^|^ ]|[ )|( are not accepted in a value", {}},
    {"a b c d e f g h i j k l m n o p", "", {"a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "k", "l", "m", "n", "o", "p"}},
    {"a b c d e f g h i j k l m n o p q", "ERROR: too many words (at most 16)", {}},
    {std::string(1024, 'x'), "", {std::string(1023, 'x')}},
    {std::string(1025, 'x'), "ERROR: the command is longer than 1023 bytes", {}},
};

TEST(ConfdWords, TextEndsAtZeroOrNewlineAndBadShapesAreRefused) {
  for (const words_case &c : CASES) {
    cmd_words w;
    // Data and size are passed separately, so the splitter sees the bytes after an embedded zero
    // and has to stop there itself.
    std::string refusal = confd_split(c.datagram.data(), c.datagram.size(), &w);
    EXPECT_EQ(c.refusal, refusal) << c.datagram.substr(0, 40);
    // The words are compared only for accepted rows; for refused ones the test makes no promise
    // about what the structure holds.
    if (c.refusal.empty()) {
      EXPECT_EQ(c.words, w.w) << c.datagram.substr(0, 40);
    }
  }
}

}  // namespace
