// address_book_pages: writers of the response-file layouts over the book.
// Positions count from 1 in listing order; a page stops walking once its last
// position is written, except where a count of all matches is needed.
#include "address_book_pages.h"

#include <ctype.h>

namespace {

void put(FILE *out, const std::string &text) { fwrite(text.data(), 1, text.size(), out); }

}  // namespace

void ab_write_entry_record(const address_book &ab, FILE *out, const ab_entry *e) {
  std::string text = "^|^" + ab_entry_name(ab, e) + "^|^" + ab_entry_number(ab, e) + "^|^" + e->description + "^|^";
  put(out, std::to_string(text.size()) + text);
}

void ab_write_trailer(FILE *out, int count) {
  char text[64];
  int n = snprintf(text, sizeof text, "^|^MAX_ELEMENTS=%d", count);
  fprintf(out, "%d%s", n, text);
}

namespace {

// Positions are worked out in long long so that no start value can overflow.
long long first_position(int start) { return start < 1 ? 1 : start; }

bool has_letter(const std::string &text) {
  for (unsigned char c : text)
    if (isalpha(c)) return true;
  return false;
}

bool begins_with_nocase(const std::string &key, const std::string &prefix) {
  if (key.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); i++)
    if (tolower(static_cast<unsigned char>(key[i])) != tolower(static_cast<unsigned char>(prefix[i]))) return false;
  return true;
}

}  // namespace

void ab_page_book(const address_book &ab, FILE *out, int start) {
  long long first = first_position(start);
  long long last = first + AB_PAGE_SIZE - 1;
  long long p = 0;
  for (auto &k : ab.keys) {
    for (auto &e : k.second) {
      if (++p > last) break;
      if (p >= first) ab_write_entry_record(ab, out, e.second.get());
    }
    if (p > last) break;
  }
  ab_write_trailer(out, ab.entry_count);
}

int ab_page_search(address_book &ab, FILE *out, const std::string &search, int start) {
  bool count_all = start <= 1;
  long long first = first_position(start);
  long long last = first + AB_PAGE_SIZE - 1;
  int p = 0;
  // The matching keys lie together unless the keys are compared by bytes
  // and the search text holds letters; then every key is looked at.
  bool contiguous = ab.sort_mode == 0 || !has_letter(search);
  auto it = contiguous ? ab.keys.lower_bound(search) : ab.keys.begin();
  for (; it != ab.keys.end(); ++it) {
    if (!begins_with_nocase(it->first, search)) {
      if (contiguous) break;
      continue;
    }
    for (auto &e : it->second) {
      p++;
      if (p >= first && p <= last) ab_write_entry_record(ab, out, e.second.get());
    }
    if (!count_all && p >= last) break;
  }
  if (count_all) {
    if (p == 0) return 0;
    ab.search_count = p;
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
    put(out, ab_entry_name(ab, e) + "^|^" + number + "^|^" + e->description + "^|^\n");
    n++;
  }
  return n;
}

int ab_write_name_lookup(const address_book &ab, FILE *out, const std::string &name) {
  int n = 0;
  for (const ab_entry *e : ab_entries_named(ab, name)) {
    put(out, ab_entry_number(ab, e) + "^|^" + name + "^|^" + e->description + "^|^\n");
    n++;
  }
  return n;
}
