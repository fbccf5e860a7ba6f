// boa_request: request targets, web-root files, page arguments, cookies, the
// identity file and the upload's sample row.
#include "boa_request.h"

#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

// Turns the text of a request into checked values: paths, files, arguments, session numbers and
// cookies, plus the identity text and the sample row of an upload. A target is first split by
// boa_split_target, whose decoded path then goes to boa_resolve_file, while the query stays raw
// until boa_query_arguments or boa_query_session reads it. The functions share no changing state,
// so several connection threads can use them at once. Results go out through pointers, and the
// path functions set theirs just on success.
const char BOA_SESSION_COOKIE[] = "gw_session";

static int hexval(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

int boa_split_target(const std::string &raw, boa_target *out) {
  if (raw.empty() || raw[0] != '/') return BOA_PATH_BAD;
  size_t q = raw.find('?');
  std::string rawpath = raw.substr(0, q);
  boa_target t;
  if (q != std::string::npos) {
    t.has_query = true;
    t.query = raw.substr(q + 1);
  }
  for (size_t i = 0; i < rawpath.size(); ++i) {
    char c = rawpath[i];
    if (c == '%') {
      // Both digits must be there: in "/a%2" the "%" is at index 2 and 2 + 2 reaches the size 4,
      // so the target is refused.
      if (i + 2 >= rawpath.size() || hexval(rawpath[i + 1]) < 0 || hexval(rawpath[i + 2]) < 0) return BOA_PATH_BAD;
      c = static_cast<char>(hexval(rawpath[i + 1]) * 16 + hexval(rawpath[i + 2]));
      // A decoded separator would change how the path falls into segments after the sender wrote
      // it. Decoding is done once: "%252e" becomes "%2e" and stays so.
      if (c == '/' || c == '\\') return BOA_PATH_BAD;
      i += 2;
    }
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f || c == '\\') return BOA_PATH_BAD;
    t.path.push_back(c);
  }
  for (char c : t.query)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return BOA_PATH_BAD;
  *out = t;
  return BOA_PATH_OK;
}

bool boa_has_dot_segment(const std::string &path) {
  size_t start = 0;
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string::npos) slash = path.size();
    // The segment must be exactly "..": "/a/../b" matches at its third segment, while "/..." and
    // "/..a" do not.
    if (path.compare(start, slash - start, "..") == 0 && slash - start == 2) return true;
    start = slash + 1;
  }
  return false;
}

int boa_resolve_file(const std::string &root, const std::string &path, const std::string &index, std::string *file) {
  if (path.empty() || path[0] != '/') return BOA_PATH_BAD;
  if (boa_has_dot_segment(path)) return BOA_PATH_FORBIDDEN;
  std::string rel = path;
  if (rel.back() == '/') rel += index;
  char real_root[PATH_MAX], real_file[PATH_MAX];
  if (!realpath(root.c_str(), real_root)) return BOA_PATH_MISSING;
  std::string joined = std::string(real_root) + rel;
  if (!realpath(joined.c_str(), real_file)) return BOA_PATH_MISSING;
  std::string resolved = real_file;
  // The closing "/" matters: without it a root "/www" would also accept "/www2/x". Both sides come
  // from realpath, so links are resolved before they are compared.
  std::string prefix = std::string(real_root) + "/";
  if (resolved.compare(0, prefix.size(), prefix) != 0) return BOA_PATH_FORBIDDEN;
  struct stat st;
  if (stat(real_file, &st) != 0) return BOA_PATH_MISSING;
  if (S_ISDIR(st.st_mode)) {
    std::string inner = resolved + "/" + index;
    if (!realpath(inner.c_str(), real_file)) return BOA_PATH_MISSING;
    resolved = real_file;
    // Checked a second time, since the index inside the directory can itself be a link out of the
    // root.
    if (resolved.compare(0, prefix.size(), prefix) != 0) return BOA_PATH_FORBIDDEN;
    if (stat(real_file, &st) != 0) return BOA_PATH_MISSING;
  }
  if (!S_ISREG(st.st_mode)) return BOA_PATH_MISSING;
  *file = resolved;
  return BOA_PATH_OK;
}

static bool ends_with(const std::string &s, const char *suffix) {
  size_t n = strlen(suffix);
  return s.size() >= n && s.compare(s.size() - n, n, suffix) == 0;
}

const char *boa_content_type(const std::string &path) {
  static const struct {
    const char *suffix, *type;
  } TYPES[] = {
      {".html", "text/html"},       {".htm", "text/html"},        {".js", "application/javascript"},
      {".css", "text/css"},         {".png", "image/png"},        {".gif", "image/gif"},
      {".jpg", "image/jpeg"},       {".jpeg", "image/jpeg"},      {".svg", "image/svg+xml"},
      {".ico", "image/x-icon"},     {".txt", "text/plain"},       {".csv", "text/csv"},
      {".gz", "application/gzip"},  {".xml", "text/xml"},         {".json", "application/json"},
  };
  // The comparison respects case, so "a.PNG" falls through to the general binary type.
  for (const auto &t : TYPES)
    if (ends_with(path, t.suffix)) return t.type;
  return "application/octet-stream";
}

bool boa_is_dynamic_page(const std::string &path) { return ends_with(path, ".html") || ends_with(path, ".htm"); }

static bool decode_argument(const std::string &raw, std::string *out) {
  std::string v;
  v.reserve(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (c == '%' && i + 2 < raw.size() && hexval(raw[i + 1]) >= 0 && hexval(raw[i + 2]) >= 0) {
      c = static_cast<char>(hexval(raw[i + 1]) * 16 + hexval(raw[i + 2]));
      i += 2;
    }
    unsigned char u = static_cast<unsigned char>(c);
    // Tested after decoding, so "%0a" is refused like a raw line feed.
    if (u < 0x20 || u == 0x7f) return false;
    v.push_back(c);
  }
  *out = v;
  return true;
}

bool boa_query_arguments(const std::string &query, std::vector<std::string> *args) {
  args->clear();
  size_t start = 0;
  bool first = true;
  while (start <= query.size()) {
    size_t amp = query.find('&', start);
    if (amp == std::string::npos) amp = query.size();
    // Example: "7&a=1&%2B49" gives "a=1" and "+49"; "7&" gives one empty argument, because the
    // loop also runs with start at the end of the text.
    if (!first) {
      std::string arg;
      if (!decode_argument(query.substr(start, amp - start), &arg)) {
        args->clear();
        return false;
      }
      args->push_back(arg);
    }
    first = false;
    start = amp + 1;
    // Later arguments are dropped without an error, which bounds the generator's argument list.
    if (args->size() >= 64) break;
  }
  return true;
}

bool boa_session_text_valid(const std::string &text) {
  if (text.empty() || text.size() > 10) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  // Ten digits fit a long long, and the bound rejects 2147483648, so callers can use atoi on
  // accepted text.
  return strtoll(text.c_str(), nullptr, 10) <= INT_MAX;
}

int boa_query_session(const std::string &query) {
  std::string first = query.substr(0, query.find('&'));
  // formpost's return address for a page without arguments is "page?N?N"
  // (its stage 11 adds "?N" and redirect_page adds "?N" once more).
  first = first.substr(0, first.find('?'));
  // "12&x" and "12?12?12" both give 12; "abc" and an empty query give 0.
  return boa_session_text_valid(first) ? atoi(first.c_str()) : 0;
}

std::string boa_cookie_value(const std::string &header, const std::string &name) {
  size_t start = 0;
  while (start < header.size()) {
    size_t end = header.find(';', start);
    if (end == std::string::npos) end = header.size();
    std::string item = header.substr(start, end - start);
    size_t a = item.find_first_not_of(' ');
    if (a != std::string::npos) item = item.substr(a);
    size_t eq = item.find('=');
    if (eq != std::string::npos && item.compare(0, eq, name) == 0 && eq == name.size()) {
      std::string v = item.substr(eq + 1);
      size_t b = v.find_last_not_of(' ');
      // The first cookie of that name wins, and an "=" inside its value is kept.
      return b == std::string::npos ? "" : v.substr(0, b + 1);
    }
    start = end + 1;
  }
  return "";
}

std::string boa_identity_text(const std::string &address, const std::string &user) {
  // Lines of at most 49 characters; neither value holds a line end.
  std::string a = address.substr(0, 49 - 6), u = user.substr(0, 49 - 9);
  return "RADDR=" + a + "\nusername=" + u + "\n";
}

// The number of non-empty fields of one line (quotes hold commas).
static int filled_fields(const std::string &line) {
  int count = 0;
  bool quoted = false, filled = false;
  for (char c : line) {
    // A quote alone does not fill a field: "\"\",a" counts 1, while "\"a,b\",,c" counts 2, as its
    // first comma lies inside quotes.
    if (c == '"') {
      quoted = !quoted;
    } else if (c == ',' && !quoted) {
      if (filled) ++count;
      filled = false;
    } else if (c != ' ' && c != '\r' && c != '\t') {
      filled = true;
    }
  }
  if (filled) ++count;
  return count;
}

std::string boa_max_filled_row(const std::string &csv) {
  std::string best;
  int best_count = 0;
  size_t start = 0;
  while (start < csv.size()) {
    size_t end = csv.find('\n', start);
    if (end == std::string::npos) end = csv.size();
    std::string line = csv.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    int n = filled_fields(line);
    // The strict comparison keeps the earliest of several equally filled lines.
    if (n > best_count) {
      best_count = n;
      // 1998 bytes here and the line feed added at the end make 1999.
      best = line.substr(0, 1999 - 1);
    }
    start = end + 1;
  }
  return best_count ? best + "\n" : "";
}

bool boa_csv_plausible(const std::string &csv) {
  for (char c : csv) {
    unsigned char u = static_cast<unsigned char>(c);
    // Bytes from 0x80 up pass, so names in UTF-8 or an 8-bit character set are accepted.
    if (u < 0x20 && u != '\t' && u != '\r' && u != '\n') return false;
    if (u == 0x7f) return false;
  }
  return true;
}
