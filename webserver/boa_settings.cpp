// boa_settings: the web server's settings files read into one structure.
#include "boa_settings.h"

#include <stdlib.h>
#include <string.h>

#include <fstream>
#include <sstream>

namespace {

// Lines are appended, so the caller clears the vector between files. At most 1000 lines are kept.
bool read_lines(const std::string &path, std::vector<std::string> *lines) {
  std::ifstream in(path);
  if (!in) return false;
  std::string line;
  while (std::getline(in, line) && lines->size() < 1000) {
    // Without this a file with CRLF endings would yield "enable\r", which trim leaves alone and
    // the comparison with "enable" rejects.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines->push_back(line);
  }
  return true;
}

// A decimal port 1..65535, or -1.
int parse_port(const std::string &text) {
  // Five digits at most keep atoi within int: 99999 converts cleanly and then fails the range
  // test.
  if (text.empty() || text.size() > 5) return -1;
  for (char c : text)
    if (c < '0' || c > '9') return -1;
  int v = atoi(text.c_str());
  return v >= 1 && v <= 65535 ? v : -1;
}

std::string trim(const std::string &s) {
  size_t a = s.find_first_not_of(" \t");
  if (a == std::string::npos) return "";
  size_t b = s.find_last_not_of(" \t");
  return s.substr(a, b - a + 1);
}

// A page name is one plain file name of the web root.
bool plain_page_name(const std::string &name) {
  return !name.empty() && name.size() < 100 && name.find('/') == std::string::npos && name != "." && name != "..";
}

}  // namespace

// Text after the number is ignored, so "900 x" gives 900, while "-5" gives the fallback because a
// sign is not a digit.
long boa_parse_timeout(const std::string &text, long fallback) {
  const char *p = text.c_str();
  while (*p == ' ' || *p == '\t') ++p;
  if (*p < '0' || *p > '9') return fallback;
  char *end;
  long v = strtol(p, &end, 10);
  // The ceiling is 100 days, 8640000 s. It also catches overflow, where strtol returns LONG_MAX.
  if (v < 0 || v > 100L * 24 * 3600) return fallback;
  return v;
}

boa_settings boa_settings_read(const boa_settings_paths &paths) {
  boa_settings s;
  std::vector<std::string> lines;
  if (read_lines(paths.boa_conf, &lines)) {
    for (const std::string &line : lines) {
      std::istringstream words(line);
      std::string key, value;
      // A line without a second word leaves value empty, which each branch below rejects, keeping
      // the earlier setting.
      words >> key >> value;
      if (key == "Port") {
        int p = parse_port(value);
        if (p > 0) s.port = p;
      } else if (key == "HttpsPort") {
        // "0" is tested first because parse_port refuses it, yet here it means no HTTPS.
        int p = value == "0" ? 0 : parse_port(value);
        if (p >= 0) s.https_port = p;
      } else if (key == "SessionMaxAge") {
        // The fallback of -1 marks bad text. 0 is refused too, so this key cannot switch the age
        // limit off.
        long age = boa_parse_timeout(value, -1);
        if (age > 0) s.absolute_timeout_s = age;
      } else if (key == "RequestTimeout") {
        int t = parse_port(value);
        if (t > 0 && t <= 3600) s.request_timeout_s = t;
      } else if (key == "PublicPage" && plain_page_name(value)) {
        s.public_pages.push_back(value);
      }
    }
  }
  lines.clear();
  // An empty file keeps the default, and a first line of "0" turns idle expiry off.
  if (read_lines(paths.http_timeout, &lines) && !lines.empty()) s.idle_timeout_s = boa_parse_timeout(lines[0], 600);
  lines.clear();
  if (read_lines(paths.api_conf, &lines)) {
    for (const std::string &line : lines) {
      size_t eq = line.find('=');
      if (eq == std::string::npos) continue;
      std::string key = trim(line.substr(0, eq)), value = trim(line.substr(eq + 1));
      // Only the exact word "enable" switches a listener on; other values switch it off.
      if (key == "api-status") s.api_enabled = value == "enable";
      if (key == "tcp-status") s.tcp_enabled = value == "enable";
      if (key == "api-port" && parse_port(value) > 0) s.api_port = parse_port(value);
      if (key == "tcp-port" && parse_port(value) > 0) s.tcp_port = parse_port(value);
    }
  }
  return s;
}
