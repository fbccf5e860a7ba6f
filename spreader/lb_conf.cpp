// lb_conf: the lines of "/var/config/lb_conf" and "/var/tmp/lb_mod_conf".
#include <stdlib.h>
#include <string.h>

#include "fd.h"
#include "spreader.h"

namespace {

// Blanks are spaces and tabs. Runs of them and blanks at either end give no empty word, because a
// word is kept only when at least one character lies between start and i.
std::vector<std::string> blank_words(const std::string &line) {
  std::vector<std::string> words;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) i++;
    size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') i++;
    if (i > start) words.push_back(line.substr(start, i - start));
  }
  return words;
}

bool all_digits(const std::string &w) {
  if (w.empty()) return false;
  for (char c : w)
    if (c < '0' || c > '9') return false;
  return true;
}

// Four decimal numbers 0 to 255 joined by dots, nothing else.
bool dotted_ipv4(const std::string &w) {
  int parts = 0;
  size_t i = 0;
  while (parts < 4) {
    size_t start = i;
    while (i < w.size() && w[i] >= '0' && w[i] <= '9') i++;
    size_t len = i - start;
    // The length test comes before atoi, so at most three digits are converted: "256" fails on its
    // value, "1000" on its length.
    if (len == 0 || len > 3 || atoi(w.substr(start, len).c_str()) > 255) return false;
    parts++;
    if (parts < 4) {
      if (i >= w.size() || w[i] != '.') return false;
      i++;
    }
  }
  // Whatever follows the fourth number makes the word fail: in "1.2.3.4.5" i stops at 7 while the
  // size is 9.
  return i == w.size();
}

bool printable(const std::string &w) {
  // The unsigned type matters: bytes from 0x80 up, as in UTF-8 text, pass here, while as negative
  // signed chars they would fall below 0x21.
  for (unsigned char c : w)
    if (c < 0x21 || c == 0x7f) return false;
  return true;
}

lb_conf_line bad(const std::string &why) {
  lb_conf_line l;
  l.why = why;
  return l;
}

}  // namespace

lb_conf_line lb_parse_conf_line(const std::string &raw) {
  std::string line = raw;
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  if (line.size() > LB_LINE_MAX) return bad("longer than " + std::to_string(LB_LINE_MAX) + " characters");
  std::vector<std::string> w = blank_words(line);
  if (w.empty()) return bad("empty");
  for (const std::string &word : w)
    if (!printable(word)) return bad("control characters");
  lb_conf_line l;
  if (w[0] == "master") {
    if (w.size() != 2) return bad("a master line has two words");
    l.kind = LB_LINE_MASTER;
    // Only the first six characters count, and case matters: "enabled" switches the role on, while
    // "disable" or "Enable" leaves it off.
    l.enabled = w[1].compare(0, 6, "enable") == 0;
    return l;
  }
  if (w.size() != 6) return bad("a slave line has six words, this one " + std::to_string(w.size()));
  // The size is tested first, so that reading w[0][5] stays inside the word.
  if (w[0].size() != 6 || w[0].compare(0, 5, "slave") != 0 || w[0][5] < '1' || w[0][5] > '4')
    return bad("the slave name is not slave1 to slave4");
  if (w[2].size() > LB_USER_MAX) return bad("user name longer than " + std::to_string(LB_USER_MAX));
  if (w[3].size() > LB_PASSWORD_MAX) return bad("password longer than " + std::to_string(LB_PASSWORD_MAX));
  if (!dotted_ipv4(w[4])) return bad("address not a dotted IPv4 address");
  // Five digits at most keep atol in range. Anything else becomes 0, which the range test refuses
  // together with a value such as 70000.
  long port = all_digits(w[5]) && w[5].size() <= 5 ? atol(w[5].c_str()) : 0;
  if (port < 1 || port > 65535) return bad("port not 1 to 65535");
  l.kind = LB_LINE_SLAVE;
  l.name = w[0];
  l.number = w[0][5] - '0';
  l.enabled = w[1].compare(0, 6, "enable") == 0;
  l.user = w[2];
  l.password = w[3];
  l.address = w[4];
  l.port = static_cast<int>(port);
  return l;
}

bool lb_read_lines(const std::string &path, std::vector<std::string> &lines) {
  std::string bytes;
  if (gw_read_regular_file(path.c_str(), bytes, 1 << 16) != 0) return false;
  lines.clear();
  size_t pos = 0;
  while (pos < bytes.size()) {
    size_t nl = bytes.find('\n', pos);
    // The last line may lack its newline. Empty lines are kept, so that lb_load_conf can name a
    // skipped line by index plus one.
    if (nl == std::string::npos) nl = bytes.size();
    lines.push_back(bytes.substr(pos, nl - pos));
    pos = nl + 1;
  }
  return true;
}
