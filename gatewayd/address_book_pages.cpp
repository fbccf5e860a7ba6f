// address_book_pages: writers of the response-file layouts over the book.
// Positions count from 1 in listing order; a page stops walking once its last
// position is written, except where a count of all matches is needed.
#include "address_book_pages.h"

#include <ctype.h>

#include <algorithm>
#include <utility>
#include <vector>

namespace {

void put(FILE *out, std::string_view text) {
  if (!text.empty()) fwrite(text.data(), 1, text.size(), out);
}

}  // namespace

void ab_write_entry_record(const address_book &ab, FILE *out, const ab_entry *e) {
  std::string_view name = ab_name_view(ab, e), number = ab_number_view(ab, e), description = e->description_view();
  fprintf(out, "%zu^|^", name.size() + number.size() + description.size() + 12);
  put(out, name);
  put(out, "^|^");
  put(out, number);
  put(out, "^|^");
  put(out, description);
  put(out, "^|^");
}

void ab_write_trailer(FILE *out, int count) {
  char text[64];
  int n = snprintf(text, sizeof text, "^|^MAX_ELEMENTS=%d", count);
  fprintf(out, "%d%s", n, text);
}

namespace {

// Positions are worked out in long long so that no start value can overflow.
long long first_position(int start) { return start < 1 ? 1 : start; }

bool begins_with_nocase(std::string_view key, std::string_view prefix) {
  if (key.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); i++)
    if (tolower(static_cast<unsigned char>(key[i])) != tolower(static_cast<unsigned char>(prefix[i]))) return false;
  return true;
}

}  // namespace

void ab_page_book(const address_book &ab, FILE *out, int start) {
  long long first = first_position(start);
  ab_for_positions(ab, first - 1, first - 1 + AB_PAGE_SIZE, [&](const ab_entry *e) { ab_write_entry_record(ab, out, e); });
  ab_write_trailer(out, ab.entry_count);
}

namespace {

// The listing ranges of the keys that begin with search without regard to
// case, in listing order: one range when they lie together; otherwise (keys
// compared by bytes, a search with letters) one per spelling of the letters,
// in byte order, up to 2^10 spellings. False beyond that.
bool search_ranges(const address_book &ab, const std::string &search, std::vector<std::pair<long long, long long>> &out) {
  long long first, last;
  if (ab_prefix_range(ab, search, &first, &last)) {
    out.emplace_back(first, last);
    return true;
  }
  std::vector<size_t> letters;
  for (size_t i = 0; i < search.size(); i++)
    if (isalpha(static_cast<unsigned char>(search[i]))) letters.push_back(i);
  if (letters.size() > 10) return false;
  std::string spelling = search;
  for (unsigned long bits = 0; bits < (1ul << letters.size()); bits++) {
    // The most significant bit chooses the case of the first letter; upper
    // case sorts before lower, so counting up walks the spellings in order.
    for (size_t k = 0; k < letters.size(); k++) {
      unsigned char c = static_cast<unsigned char>(search[letters[k]]);
      bool lower = bits & (1ul << (letters.size() - 1 - k));
      spelling[letters[k]] = static_cast<char>(lower ? tolower(c) : toupper(c));
    }
    // Digits and signs only now: the range lies together.
    long long lo = 0, hi = 0;
    ab_prefix_range_bytes(ab, spelling, &lo, &hi);
    if (lo < hi) out.emplace_back(lo, hi);
  }
  return true;
}

}  // namespace

int ab_page_search(address_book &ab, FILE *out, const std::string &search, int start) {
  bool count_all = start <= 1;
  long long first = first_position(start);
  long long last = first + AB_PAGE_SIZE - 1;
  long long p = 0;
  auto write_matches = [&](long long lo, long long hi) {
    // Positions p+1 .. p+(hi-lo) of the matches lie at lo .. hi-1.
    long long from = std::max(first, p + 1), to = std::min(last, p + (hi - lo));
    if (from <= to)
      ab_for_positions(ab, lo + (from - p - 1), lo + (to - p), [&](const ab_entry *e) { ab_write_entry_record(ab, out, e); });
    p += hi - lo;
  };
  std::vector<std::pair<long long, long long>> ranges;
  if (search_ranges(ab, search, ranges)) {
    for (auto &r : ranges) write_matches(r.first, r.second);
  } else {
    // Too many spellings: every key is looked at.
    long long pos = 0;
    ab_for_each(ab, [&](const ab_entry *e) {
      if (begins_with_nocase(e->key_view(), search)) write_matches(pos, pos + 1);
      pos++;
    });
  }
  if (count_all) {
    if (p == 0) return 0;
    ab.search_count = static_cast<int>(p);
  }
  ab_write_trailer(out, ab.search_count);
  return 1;
}

void ab_page_groups(const address_book &ab, FILE *out, int start) {
  long long last = static_cast<long long>(start) + AB_PAGE_SIZE - 1;
  long long block_end = static_cast<long long>(start) / AB_PAGE_SIZE * AB_PAGE_SIZE + AB_PAGE_SIZE;
  if (last > block_end) last = block_end;
  long long count = static_cast<long long>(ab.groups.size());
  for (long long p = start < 1 ? 1 : start; p <= last && p <= count; p++)
    put(out, ab.groups[p - 1]->name + "\n");
  fprintf(out, "MAX_ELEMENTS=%zu\n", ab.groups.size());
}

int ab_page_group(address_book &ab, FILE *out, const std::string &group, int start, bool search_form) {
  ab_group *g = ab_group_by_name(ab, group);
  if (!g) {
    ab_write_trailer(out, ab.group_page_count);
    return 0;
  }
  long long first = first_position(start);
  long long last = first + AB_PAGE_SIZE - 1;
  long long p = 0;
  for (const ab_entry *m : g->members) {
    if (++p > last) break;
    if (p >= first) ab_write_entry_record(ab, out, m);
  }
  ab.group_page_count = static_cast<int>(g->members.size());
  if (search_form)
    ab_write_trailer(out, first == 1 ? 0 : ab.search_count);
  else
    ab_write_trailer(out, ab.group_page_count);
  return 1;
}

int ab_write_number_lookup(const address_book &ab, FILE *out, const std::string &number) {
  int n = 0;
  for (const ab_entry *e : ab_entries_numbered(ab, number)) {
    put(out, ab_name_view(ab, e));
    put(out, "^|^");
    put(out, number);
    put(out, "^|^");
    put(out, e->description_view());
    put(out, "^|^\n");
    n++;
  }
  return n;
}

int ab_write_name_lookup(const address_book &ab, FILE *out, const std::string &name) {
  int n = 0;
  for (const ab_entry *e : ab_entries_named(ab, name)) {
    put(out, ab_number_view(ab, e));
    put(out, "^|^");
    put(out, name);
    put(out, "^|^");
    put(out, e->description_view());
    put(out, "^|^\n");
    n++;
  }
  return n;
}
