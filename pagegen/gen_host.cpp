// gen_host: escaping, file reading and the shared row and paging markup of the
// status, network and modem generators.
#include "gen_host.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include "fd.h"
#include "pagegen.h"

// The engine's escapers, so that every page escapes one way.
std::string gen_html(const std::string &text) { return pg_html_escaped(text); }
std::string gen_js(const std::string &text) { return pg_js_escaped(text); }
std::string gen_url(const std::string &text) { return pg_url_escaped(text); }

std::string gen_path(const gen_host &host, const std::string &path) { return host.root + path; }

// Reads into a local string and swaps it in only on success, so a failed read leaves the caller's
// out as it was.
bool gen_read(const gen_host &host, const std::string &path, std::string &out, size_t max) {
  std::string data;
  if (gw_read_file(gen_path(host, path).c_str(), data, max) < 0) return false;
  out.swap(data);
  return true;
}

std::vector<std::string> gen_lines(const gen_host &host, const std::string &path) {
  std::vector<std::string> lines;
  std::string data;
  if (!gen_read(host, path, data)) return lines;
  size_t at = 0;
  // The test against data.size() means a final newline adds no empty last line, while empty lines
  // in between are kept: "a\n\nb\n" gives "a", "" and "b".
  while (at < data.size()) {
    size_t nl = data.find('\n', at);
    std::string line = data.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
    if (nl == std::string::npos) break;
    at = nl + 1;
  }
  return lines;
}

bool gen_value(const gen_host &host, const std::string &path, const std::string &key, std::string &out) {
  for (const std::string &line : gen_lines(host, path)) {
    // The key must stand at the very start of the line. Keys are compared as prefixes here, and
    // the checks below reject longer names.
    if (line.compare(0, key.size(), key) != 0) continue;
    size_t at = key.size();
    while (at < line.size() && (line[at] == ' ' || line[at] == '\t')) at++;
    bool has_equal = at < line.size() && line[at] == '=';
    if (has_equal) {
      at++;
      while (at < line.size() && (line[at] == ' ' || line[at] == '\t')) at++;
    } else if (at == key.size() && at < line.size()) {
      // With key "wan", the line "wan2=x" is passed over, since neither a blank, a tab nor "="
      // follows the key. A line holding the key alone is accepted and gives an empty value.
      continue;  // a longer key that begins with this one
    }
    // The first matching line wins, and trailing blanks stay in the value.
    out = line.substr(at);
    return true;
  }
  return false;
}

std::string gen_value_or(const gen_host &host, const std::string &path, const std::string &key,
                         const std::string &fallback) {
  std::string v;
  // A key that is present with an empty value returns the empty string, not fallback.
  return gen_value(host, path, key, v) ? v : fallback;
}

bool gen_exists(const gen_host &host, const std::string &path) {
  struct stat st;
  return stat(gen_path(host, path).c_str(), &st) == 0;
}

std::vector<std::string> gen_words(const std::string &line) {
  std::vector<std::string> words;
  size_t at = 0;
  while (at < line.size()) {
    while (at < line.size() && (line[at] == ' ' || line[at] == '\t')) at++;
    size_t end = at;
    while (end < line.size() && line[end] != ' ' && line[end] != '\t') end++;
    // Trailing blanks bring at to the end of the line with end equal to it, so no empty word is
    // added.
    if (end > at) words.push_back(line.substr(at, end - at));
    at = end;
  }
  return words;
}

long gen_number(const std::string &text, long fallback) {
  const char *p = text.c_str();
  while (*p == ' ' || *p == '\t') p++;
  char *end = nullptr;
  long v = strtol(p, &end, 10);
  // strtol leaves end at p when it finds no digits. Text after the digits is ignored, so "12abc"
  // gives 12.
  return end == p ? fallback : v;
}

void gen_row(long k, std::string &out) {
  out += (k % 2) ? "<tr bgcolor=\"#EEEEEE\">\n" : "<tr bgcolor=\"#FFFFFF\">\n";
}

void gen_pages_of_ten(const gen_host &host, const std::string &page, long start, long total, std::string &out) {
  // Rounds up: 10 entries make one page, which needs no links, and 11 make two.
  long pages = (total + 9) / 10;
  if (pages <= 1) return;
  if (start < 1) start = 1;
  // Links come in blocks of ten pages, that is 100 entries. Start 111 gives block 100, so pages 11
  // to 20 are listed and "<<" leads to entry 1.
  long block = (start / 100) * 100;
  std::string base = page + "?" + std::to_string(host.session) + "&";
  out += "<div class=\"pager\">Pages: ";
  if (start >= 100) out += "<a href=\"" + base + std::to_string(block - 99) + "\">&lt;&lt;</a> ";
  int written = 0;
  for (int i = 0; i < 10; i++) {
    // For block 100 and i 1, first is 111 and number is 12. The page is shown bold only when start
    // is exactly its first entry.
    long first = block + 10 * i + 1;
    long number = (block + 10 * i) / 10 + 1;
    if (number > pages) break;
    written++;
    if (first == start)
      out += "<b>" + std::to_string(number) + "</b> ";
    else
      out += "<a href=\"" + base + std::to_string(first) + "\">" + std::to_string(number) + "</a> ";
  }
  // ">>" needs a full block and entries beyond it: with block 0 and total 205 it leads to entry
  // 101.
  if (written == 10 && total > block + 100) out += "<a href=\"" + base + std::to_string(block + 101) + "\">&gt;&gt;</a>";
  out += "</div>\n";
}
