// api_users: SMS-user check with constant-time comparisons.
#include "api_users.h"

#include <string.h>

#include <vector>

#include "fd.h"

namespace {

// Finds the level of an SMS user by comparing a name and a password with the lines of the user
// file. Unusable credentials do not end the check early: the file is still read and compared, and
// the result is only barred from matching. The first full match fixes the level, yet the scan runs
// on to the end of the list.
bool usable_credential(const std::string &s) {
  if (s.empty() || s.size() > 63) return false;
  for (char c : s)
    if (c == '\0' || c == '\r' || c == '\n') return false;
  return s.find("^|^") == std::string::npos && s.find("]|[") == std::string::npos &&
         s.find(")|(") == std::string::npos;
}

}  // namespace

bool api_equal_constant_time(const std::string &a, const std::string &b) {
  size_t n = a.size() > b.size() ? a.size() : b.size();
  // The length difference is put in first, because the shorter string is padded with zeros below:
  // "a" and "a" plus a zero byte would otherwise be equal. volatile makes each update of diff
  // really happen, so the loop is not cut short.
  volatile unsigned char diff = static_cast<unsigned char>(a.size() != b.size());
  for (size_t i = 0; i < n; i++) {
    unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
    unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
    diff = static_cast<unsigned char>(diff | (x ^ y));
  }
  return diff == 0;
}

api_user_level api_user_check(const char *users_path, const std::string &user, const std::string &passwd) {
  bool usable = usable_credential(user) && usable_credential(passwd);
  std::string content;
  if (gw_read_file(users_path, content, 1 << 16) != 0) return API_USER_NONE;
  api_user_level found = API_USER_NONE;
  size_t pos = 0;
  while (pos < content.size()) {
    size_t nl = content.find('\n', pos);
    size_t end = nl == std::string::npos ? content.size() : nl;
    if (end == pos) break;  // a line holding only its newline ends the list
    // The rest of an overlong line is skipped, as pos moves past its newline.
    std::string line = content.substr(pos, end - pos < 255 ? end - pos : 255);
    pos = nl == std::string::npos ? content.size() : nl + 1;
    size_t s1 = line.find("^|^");
    if (s1 == std::string::npos) continue;
    size_t s2 = line.find("^|^", s1 + 3);
    if (s2 == std::string::npos) continue;
    size_t s3 = line.find("^|^", s2 + 3);
    std::string name = line.substr(0, s1);
    // In "bob^|^pw^|^Sender^|^", s1 is 3 and s2 is 8, which gives two bytes from offset 6.
    std::string pw = line.substr(s1 + 3, s2 - s1 - 3);
    // Both compared on every line, so the time does not tell which one failed.
    bool name_ok = api_equal_constant_time(name, user);
    bool pw_ok = api_equal_constant_time(pw, passwd);
    if (s3 == std::string::npos || !usable || found != API_USER_NONE) continue;
    if (name_ok && pw_ok) {
      std::string level = line.substr(s2 + 3, s3 - s2 - 3).substr(0, 9);
      found = level == "Sender" ? API_USER_SENDER : API_USER_OTHER;
    }
  }
  return found;
}
