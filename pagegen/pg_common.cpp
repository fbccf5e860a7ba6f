// pg_common: helpers shared by the generator families: session and request
// identity, model facts, numbers from outside, converters, paging links.
#include "pg_common.h"

#include <stdio.h>
#include <string.h>

#include "fd.h"
#include "model.h"
#include "pagegen.h"
#include "parsing.h"

// An unreadable value and a value that does not start with a digit both give 0, since pg_number
// gets 0 as its fallback. The limit keeps the result within int for the cast.
int pg_session_number(void) {
  char value[32] = {0};
  if (read_named_value("/var/run/user_id", "id", value, sizeof value) != 0) return 0;
  // Session numbers run up to 2^30 + 2985 (formpost's draw), past nine digits.
  return static_cast<int>(pg_number(value, 0, 2147483647));
}

std::string pg_request_user(void) {
  gw_unique_file f(fopen("/var/run/tmp_ses_file", "re"));
  if (!f) return std::string();
  char line[50];
  // fgets delivers at most 49 characters and the key takes nine, so a name is cut after 40. The
  // first matching line wins.
  while (fgets(line, sizeof line, f.get())) {
    if (strncmp(line, "username=", 9) == 0) {
      std::string name(line + 9);
      while (!name.empty() && (name.back() == '\n' || name.back() == '\r')) name.pop_back();
      return name;
    }
  }
  return std::string();
}

int pg_modem_count(void) {
  if (gw_starts_with(pg.model_no, "TG080-G")) return 8;
  if (gw_starts_with(pg.model_no, "TG040-G")) return 4;
  return 1;
}

// *present is set on each path, so a caller can tell a missing file (false) from an empty one
// (true), though both return "". It must point to a bool.
std::string pg_date_format(bool *present) {
  gw_unique_file f(fopen("/var/config/date_format", "re"));
  *present = static_cast<bool>(f);
  if (!f) return std::string();
  char line[32] = {0};
  if (!fgets(line, sizeof line, f.get())) return std::string();
  std::string s(line);
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  return s;
}

// Gives "" instead of a null pointer, so the result can go straight into string functions or
// pg_number, which then returns its fallback. Only the upper bound is checked: i must not be
// negative.
const char *pg_word(int wordc, char **words, int i) { return i < wordc && words[i] ? words[i] : ""; }

// The fallback is returned as given, without clamping to limit.
long pg_number(const char *text, long fallback, long limit) {
  if (!text || text[0] < '0' || text[0] > '9') return fallback;
  long v = 0;
  for (const char *p = text; *p >= '0' && *p <= '9'; p++) {
    v = v * 10 + (*p - '0');
    // Checked after each digit, so a long run of digits stops early: with limit 50, "123" goes 1,
    // 12, 123 and returns 50.
    if (v > limit) return limit;
  }
  return v;
}

void pg_row_start(int index) { pg_put(index % 2 ? "<tr bgcolor=\"#EEEEEE\">\n" : "<tr bgcolor=\"#FFFFFF\">\n"); }

std::string pg_unstar(const std::string &text) {
  std::string s;
  s.reserve(text.size());
  for (size_t i = 0; i < text.size(); i++) {
    // Near the end compare sees fewer than three characters and cannot match. The scan resumes
    // after the mark, so "a*^*b" gives "a b" and "*^*^*" gives a space followed by "^*".
    if (text.compare(i, 3, "*^*") == 0) {
      s.push_back(' ');
      i += 2;
    } else {
      s.push_back(text[i]);
    }
  }
  return s;
}

// ---------------------------------------------------------------------------
// Converters
// ---------------------------------------------------------------------------

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The groups of four characters of stored; each group's value ends at its
// first character that is not a hexadecimal digit. digits receives the
// group's leading hexadecimal digits.
template <typename F>
void each_group(const std::string &stored, F f) {
  // One to three characters left over at the end are dropped. The callback runs for each full
  // group, even one without a leading digit, which arrives as value 0 with empty digits; "00G1"
  // arrives as 0 with "00".
  for (size_t i = 0; i + 4 <= stored.size(); i += 4) {
    unsigned value = 0;
    std::string digits;
    for (size_t j = i; j < i + 4; j++) {
      int v = hex_value(stored[j]);
      if (v < 0) break;
      value = value * 16 + static_cast<unsigned>(v);
      digits.push_back(stored[j]);
    }
    f(value, digits);
  }
}

}  // namespace

std::string pg_to_hex_list(const std::string &stored) {
  std::string s;
  char buf[16];
  // Each value writes at least one digit, so an empty s reliably means that no separator is due
  // yet. "00410627" gives "41;627" here and "65;1575" in the decimal list.
  each_group(stored, [&](unsigned v, const std::string &) {
    if (!s.empty()) s.push_back(';');
    snprintf(buf, sizeof buf, "%x", v);
    s += buf;
  });
  return s;
}

std::string pg_to_dec_list(const std::string &stored) {
  std::string s;
  char buf[16];
  each_group(stored, [&](unsigned v, const std::string &) {
    if (!s.empty()) s.push_back(';');
    snprintf(buf, sizeof buf, "%u", v);
    s += buf;
  });
  return s;
}

std::string pg_to_char_refs(const std::string &stored) {
  std::string s;
  each_group(stored, [&](unsigned, const std::string &digits) {
    if (digits.empty()) return;  // no character to refer to
    s += "&#x";
    s += digits;
    s.push_back(';');
  });
  return s;
}

// The result is already escaped or built from digits and reference marks, so it goes out through
// pg_put; pg_html would escape it twice. Negative encodings take the escaped path too.
std::string pg_shown_text(const std::string &stored, int encoding) {
  if (encoding == 2) return pg_to_hex_list(stored);
  if (encoding == 3) return pg_to_dec_list(stored);
  if (encoding >= 4) return pg_to_char_refs(stored);
  return pg_html_escaped(stored);
}

const char *pg_encoding_name(int encoding) {
  static const char *const names[] = {"ASCII",         "Extended ASCII", "Unicode Hexadecimal", "Unicode Decimal",
                                      "Unicode Arabic", "Unicode Hindi",  "Unicode Any"};
  return encoding >= 0 && encoding <= 6 ? names[encoding] : "";
}

// ---------------------------------------------------------------------------
// Paging links
// ---------------------------------------------------------------------------

int pg_page_count(long total, int per_page) {
  // Adding per_page - 1 rounds up: 41 entries at 10 a page give 50 / 10 = 5. per_page must not be
  // 0.
  if (total <= 0) return 0;
  return static_cast<int>((total + per_page - 1) / per_page);
}

namespace {

enum link_form { LINK_BOOK, LINK_SENT, LINK_GROUP, LINK_OTHER, LINK_INBOX, LINK_PLAIN };

// Holds what stays the same for all links of one pager; write_link adds the start entry and label.
// page is borrowed and must outlive the target.
struct link_target {
  link_form form;
  const char *page;
  int session;
  std::string what;  // search text, group name or inbox filter
};

// label is written unescaped, so it must be ready markup such as "&lt;"; form decides which
// arguments follow the session number and in what order.
void write_link(const link_target &t, long start, const char *label) {
  if (t.form == LINK_GROUP) {
    pg_printf("<a href=\"javascript:editgrp('%s?%d','", t.page, t.session);
    pg_js(t.what);
    pg_printf("','%ld')\">%s</a>\n", start, label);
    return;
  }
  pg_printf("<a href=\"%s?%d", t.page, t.session);
  switch (t.form) {
    case LINK_BOOK: pg_put("&amp;"); pg_url(t.what); pg_printf("&amp;%ld&amp;5", start); break;
    case LINK_OTHER: pg_put("&amp;"); pg_url(t.what); pg_printf("&amp;%ld", start); break;
    case LINK_INBOX: pg_printf("&amp;%ld&amp;", start); pg_url(t.what); break;
    case LINK_SENT:
    case LINK_PLAIN:
    // The group form has returned above; its label here only completes the switch over link_form.
    case LINK_GROUP: pg_printf("&amp;%ld", start); break;
  }
  pg_printf("\">%s</a>\n", label);
}

// The shared scheme over blocks of ten pages of ten entries.
void pages_of(const link_target &t, int pages, long start, long total) {
  if (pages <= 1) return;
  long a = start < 1 ? 1 : start;
  pg_printf("Page %ld of %d&nbsp;&nbsp;\n", (a + 10) / 10, pages);
  // b counts the entries before the current block of ten pages: start 121 gives 100, so the block
  // shows pages 11 to 20.
  long b = a / 100 * 100;
  if (a >= 100) {
    write_link(t, 1, "&lt;&lt; First");
    // First entry of the previous block: b = 200 leads to 101, the start of page 11.
    write_link(t, b - 99, "&lt;");
  }
  int written = 0;
  for (int i = 0; i < 10; i++) {
    long first = b + 10 * i + 1;
    long number = (b + 10 * i) / 10 + 1;
    if (number > pages) break;
    // The current page is bold only when start is exactly its first entry; a start of 125 matches
    // none and leaves each number a link.
    if (first == a) {
      pg_printf("<b>%ld</b>\n", number);
    } else {
      char label[24];
      snprintf(label, sizeof label, "%ld", number);
      write_link(t, first, label);
    }
    written++;
  }
  // A further block exists only if this one is full and entries remain: with b = 0, a total of 100
  // writes no link and 101 does. The last link goes to the first entry of the final page, 121 for
  // 13 pages.
  if (written == 10 && total > b + 100) {
    write_link(t, b + 101, "&gt;");
    write_link(t, 10L * pages - 9, "Last &gt;&gt;");
  }
  pg_put("<input type=\"text\" name=\"pg_no\" id=\"pg_no\" size=\"5\">\n");
  pg_printf("<input type=\"button\" value=\"Go\" onclick=\"submitpg('%s?%d','", t.page, t.session);
  pg_js(t.what);
  pg_put("',this)\">\n");
  pg_printf("<input type=\"hidden\" name=\"max_pg_no\" value=\"%d\">\n", pages);
}

}  // namespace

void pg_pages_of(int pages, const std::string &what, const char *page, long start, long total, int session) {
  // The page name picks the link layout; an unknown page gets the search text and the start entry.
  // The sent layout leaves the text out of its links, but the Go button still passes it on.
  link_form form = LINK_OTHER;
  if (strcmp(page, "smsPhone.html") == 0) form = LINK_BOOK;
  else if (strcmp(page, "smsSent.html") == 0) form = LINK_SENT;
  else if (strcmp(page, "smsEditgrp.html") == 0) form = LINK_GROUP;
  pages_of(link_target{form, page, session, what}, pages, start, total);
}

void pg_pages_inbox(int pages, const char *page, long start, long total, int session, int filter) {
  pages_of(link_target{LINK_INBOX, page, session, std::to_string(filter)}, pages, start, total);
}

void pg_pages_plain(int per_page, int pages, const char *page, long start, long total, int session) {
  if (pages <= 1) return;
  link_target t{LINK_PLAIN, page, session, std::string()};
  long a = start < 1 ? 1 : start;
  // A block holds per_page pages: ten pages of ten entries, or five of five.
  int block_pages = per_page;
  long block = static_cast<long>(per_page) * block_pages;
  pg_put("Pages:&nbsp;\n");
  // As in pages_of, but with a variable block size. With five a page a block is 25 entries: start
  // 31 gives b = 25, so pages 6 to 10 are listed and page 7 is bold.
  long b = a / block * block;
  if (a >= block) write_link(t, b - block + 1, "&lt;&lt;");
  int written = 0;
  for (int i = 0; i < block_pages; i++) {
    long first = b + static_cast<long>(per_page) * i + 1;
    long number = (b + static_cast<long>(per_page) * i) / per_page + 1;
    if (number > pages) break;
    if (first == a) {
      pg_printf("<b>%ld</b>\n", number);
    } else {
      char label[24];
      snprintf(label, sizeof label, "%ld", number);
      write_link(t, first, label);
    }
    written++;
  }
  // With b = 25 and blocks of 25, the link to entry 51 appears only when the total exceeds 50.
  if (written == block_pages && total > b + block) write_link(t, b + block + 1, "&gt;&gt;");
}
