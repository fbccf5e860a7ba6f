// address_book: entries and groups in memory (sections 1 and 2), the stored
// files and the sort-mode change (section 3), the international-dialing
// setting (section 4). The response-file pages are in address_book_pages.
#include "address_book.h"

#include <ctype.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <unordered_map>

#include "cli_common_api.h"
#include "fd.h"
#include "trigger_store_hooks.h"

const char AB_SUCCESS[] = "SUCCESS";
const char AB_ERROR[] = "ERROR";
const char AB_MSG_DUPLICATE[] = "ERROR:Duplicates exits already";
const char AB_MSG_MAX_LIMIT[] = "Exceeded MAX Limit";
const char AB_MSG_KEY_NOT_FOUND[] = "ERROR:Key Not Found";
const char AB_MSG_SEARCH_NOT_FOUND[] = "ERROR:Search not found.";
const char AB_MSG_ELEMENT_NOT_FOUND[] = "ERROR:Element Not Found";
const char AB_MSG_GROUP_EXISTS[] = "ERROR:Group Already exists with the name";
const char AB_MSG_GROUP_SEARCH_FAILED[] = "ERROR:Search is Insucessfull";
const char AB_MSG_NO_GROUPS[] = "ERROR:No elements are there in group";
const char AB_MSG_GROUP_NOT_FOUND[] = "ERROR:Element Not Found in the Group";
const char AB_MSG_GROUP_MISSING[] = "ERROR:Group name doesnot exist";
const char AB_MSG_MEMBER_EXISTS[] = "ERROR:Contact is already in the group";
const char AB_MSG_MEMBER_EXISTS_FOUND[] = "ERROR:Contact is already in  the group";
const char AB_MSG_NOT_MEMBER[] = "ERROR:Key is not Present";
const char AB_MSG_RENAME_MISSING[] = "ERROR:Group Doesnot Exist";
const char AB_MSG_EDIT_FAILED[] = "ERROR:Edit Failed";
const char AB_MSG_BAD_ENTRY[] = "ERROR:Invalid characters in name, number or description";
const char AB_MSG_BAD_GROUP[] = "ERROR:Invalid group name";

static const char SEP[] = "^|^";
static const size_t SEP_LEN = 3;

// ---------------------------------------------------------------------------
// 1. Comparison and entries
// ---------------------------------------------------------------------------

namespace {

bool has_line_break(const std::string &text) { return text.find_first_of("\r\n") != std::string::npos; }

}  // namespace

bool ab_valid_name_or_number(const std::string &text) {
  return !has_line_break(text) && text.find(SEP) == std::string::npos && text.find("]|[") == std::string::npos &&
         text.find(")|(") == std::string::npos;
}

bool ab_valid_description(const std::string &text) { return text.find(SEP) == std::string::npos; }

bool ab_valid_group_name(const std::string &name) {
  return !name.empty() && ab_valid_name_or_number(name) && name != "[null]";
}

int ab_casecmp(const std::string &a, const std::string &b) {
  size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; i++) {
    int ca = tolower(static_cast<unsigned char>(a[i]));
    int cb = tolower(static_cast<unsigned char>(b[i]));
    if (ca != cb) return ca - cb;
  }
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

bool ab_key_less::operator()(const std::string &a, const std::string &b) const {
  if (mode == 0) return ab_casecmp(a, b) < 0;
  return a.compare(b) < 0;
}

bool ab_member_less::operator()(const ab_entry *a, const ab_entry *b) const {
  int c = ab_casecmp(*a->key, *b->key);
  if (c != 0) return c < 0;
  c = a->second.compare(b->second);
  if (c != 0) return c < 0;
  return a->key->compare(*b->key) < 0;
}

const std::string &ab_entry_name(const address_book &ab, const ab_entry *e) {
  return ab.sort_mode == 1 ? e->second : *e->key;
}

const std::string &ab_entry_number(const address_book &ab, const ab_entry *e) {
  return ab.sort_mode == 1 ? *e->key : e->second;
}

const std::string &ab_key_of(const address_book &ab, const std::string &name, const std::string &number) {
  return ab.sort_mode == 1 ? number : name;
}

const std::string &ab_second_of(const address_book &ab, const std::string &name, const std::string &number) {
  return ab.sort_mode == 1 ? name : number;
}

namespace {

// The insertion itself; check_limit is false only while an edit replaces an
// entry, which leaves the count as it was.
ab_entry *add_keyed(address_book &ab, const std::string &key, const std::string &second,
                    const std::string &description, std::string &msg, bool check_limit) {
  if (check_limit && ab.entry_count >= AB_MAX_ENTRIES) {
    msg = AB_MSG_MAX_LIMIT;
    return nullptr;
  }
  auto it = ab.keys.find(key);
  if (it != ab.keys.end() && it->second.count(second)) {
    msg = AB_MSG_DUPLICATE;
    return nullptr;
  }
  if (it == ab.keys.end()) it = ab.keys.emplace(key, ab_key_list{}).first;
  auto e = std::make_unique<ab_entry>();
  e->key = &it->first;
  e->second = second;
  e->description = description;
  ab_entry *raw = e.get();
  it->second.emplace(second, std::move(e));
  ab.entry_count++;
  msg = AB_SUCCESS;
  return raw;
}

// Removes the entry at (key_it, entry_it) from every group and the book.
void remove_entry(address_book &ab, ab_key_map::iterator key_it, ab_key_list::iterator entry_it) {
  ab_entry *e = entry_it->second.get();
  for (auto &g : ab.groups) g->members.erase(e);
  key_it->second.erase(entry_it);
  ab.entry_count--;
  if (key_it->second.empty()) ab.keys.erase(key_it);
}

bool group_name_equal(const std::string &a, const std::string &b) {
  return a.size() == b.size() && ab_casecmp(a, b) == 0;
}

}  // namespace

ab_entry *ab_add_keyed(address_book &ab, const std::string &key, const std::string &second,
                       const std::string &description, std::string &msg) {
  return add_keyed(ab, key, second, description, msg, true);
}

ab_entry *ab_add_entry(address_book &ab, const std::string &name, const std::string &number,
                       const std::string &description, std::string &msg) {
  if (!ab_valid_name_or_number(name) || !ab_valid_name_or_number(number) || !ab_valid_description(description)) {
    msg = AB_MSG_BAD_ENTRY;
    return nullptr;
  }
  return add_keyed(ab, ab_key_of(ab, name, number), ab_second_of(ab, name, number), description, msg, true);
}

ab_key_list *ab_find_key(address_book &ab, const std::string &key, std::string &msg) {
  auto it = ab.keys.find(key);
  if (it == ab.keys.end()) {
    msg = AB_MSG_KEY_NOT_FOUND;
    return nullptr;
  }
  msg = AB_SUCCESS;
  return &it->second;
}

ab_entry *ab_find_entry(address_book &ab, const std::string &key, const std::string &second, std::string &msg) {
  auto it = ab.keys.find(key);
  if (it == ab.keys.end()) {
    msg = AB_MSG_SEARCH_NOT_FOUND;
    return nullptr;
  }
  auto e = it->second.find(second);
  return e == it->second.end() ? nullptr : e->second.get();
}

ab_entry *ab_lookup(const address_book &ab, const std::string &name, const std::string &number) {
  auto it = ab.keys.find(ab_key_of(ab, name, number));
  if (it == ab.keys.end()) return nullptr;
  auto e = it->second.find(ab_second_of(ab, name, number));
  return e == it->second.end() ? nullptr : e->second.get();
}

int ab_delete_entry(address_book &ab, const std::string &name, const std::string &number, std::string &msg) {
  auto key_it = ab.keys.find(ab_key_of(ab, name, number));
  if (key_it == ab.keys.end()) {
    msg = AB_MSG_ELEMENT_NOT_FOUND;
    return 0;
  }
  auto entry_it = key_it->second.find(ab_second_of(ab, name, number));
  if (entry_it != key_it->second.end()) remove_entry(ab, key_it, entry_it);
  msg = AB_SUCCESS;
  return 1;
}

int ab_edit_entry(address_book &ab, const std::string &old_name, const std::string &old_number,
                  const std::string &new_name, const std::string &new_number,
                  const std::string &description, std::string &msg) {
  if (!ab_valid_name_or_number(new_name) || !ab_valid_name_or_number(new_number) ||
      !ab_valid_description(description)) {
    msg = AB_MSG_BAD_ENTRY;
    return 0;
  }
  ab_entry *old_e = ab_lookup(ab, old_name, old_number);
  if (old_name == new_name && old_number == new_number) {
    if (!old_e) {
      msg = AB_MSG_EDIT_FAILED;
      return 0;
    }
    old_e->description = description;
    msg = AB_SUCCESS;
    return 1;
  }
  if (!old_e || ab_lookup(ab, new_name, new_number)) {
    msg = AB_MSG_EDIT_FAILED;
    return 0;
  }
  // The new entry replaces the old one, so the entry limit does not apply.
  std::string ignored;
  ab_entry *new_e = add_keyed(ab, ab_key_of(ab, new_name, new_number), ab_second_of(ab, new_name, new_number),
                              description, ignored, false);
  if (!new_e) {
    msg = AB_MSG_EDIT_FAILED;
    return 0;
  }
  for (auto &g : ab.groups) {
    if (g->members.erase(old_e)) g->members.insert(new_e);
  }
  auto key_it = ab.keys.find(ab_key_of(ab, old_name, old_number));
  remove_entry(ab, key_it, key_it->second.find(ab_second_of(ab, old_name, old_number)));
  if (trigger_auth_remove(ab.paths.triggers, old_name, old_number))
    trigger_auth_add(ab.paths.triggers, new_name, new_number);
  trigger_users_replace(ab.paths.triggers, old_name, old_number, new_name, new_number, false);
  msg = AB_SUCCESS;
  return 1;
}

void ab_for_each(const address_book &ab, const std::function<void(const ab_entry *)> &fn) {
  for (auto &k : ab.keys)
    for (auto &e : k.second) fn(e.second.get());
}

namespace {

// Entries whose field (the key when key_field, else the second field) equals
// text byte by byte. A key lookup finds the list at once; a second field
// needs the whole walk.
std::vector<const ab_entry *> entries_with(const address_book &ab, const std::string &text, bool key_field) {
  std::vector<const ab_entry *> out;
  if (key_field) {
    auto it = ab.keys.find(text);
    if (it != ab.keys.end() && it->first == text)
      for (auto &e : it->second) out.push_back(e.second.get());
    return out;
  }
  ab_for_each(ab, [&](const ab_entry *e) {
    if (e->second == text) out.push_back(e);
  });
  return out;
}

}  // namespace

std::vector<const ab_entry *> ab_entries_named(const address_book &ab, const std::string &name) {
  return entries_with(ab, name, ab.sort_mode == 0);
}

std::vector<const ab_entry *> ab_entries_numbered(const address_book &ab, const std::string &number) {
  return entries_with(ab, number, ab.sort_mode == 1);
}

// ---------------------------------------------------------------------------
// 2. Groups
// ---------------------------------------------------------------------------

ab_group *ab_group_by_name(const address_book &ab, const std::string &name) {
  for (auto &g : ab.groups)
    if (group_name_equal(g->name, name)) return g.get();
  return nullptr;
}

int ab_group_number(const address_book &ab, const ab_group *g) {
  for (size_t i = 0; i < ab.groups.size(); i++)
    if (ab.groups[i].get() == g) return static_cast<int>(i) + 1;
  return 0;
}

ab_group *ab_create_group(address_book &ab, const std::string &name, std::string &msg, bool beyond_limit) {
  if (!ab_valid_group_name(name)) {
    msg = AB_MSG_BAD_GROUP;
    return nullptr;
  }
  if (ab_group_by_name(ab, name)) {
    msg = AB_MSG_GROUP_EXISTS;
    return nullptr;
  }
  if (!beyond_limit && ab.groups.size() >= static_cast<size_t>(AB_MAX_GROUPS)) return nullptr;
  auto g = std::make_unique<ab_group>();
  g->name = name;
  ab_group *raw = g.get();
  auto pos = std::find_if(ab.groups.begin(), ab.groups.end(),
                          [&](const std::unique_ptr<ab_group> &o) { return ab_casecmp(name, o->name) < 0; });
  ab.groups.insert(pos, std::move(g));
  return raw;
}

ab_group *ab_find_group(address_book &ab, const std::string &name, std::string &msg) {
  ab_group *g = ab_group_by_name(ab, name);
  msg = g ? AB_SUCCESS : AB_MSG_GROUP_SEARCH_FAILED;
  return g;
}

int ab_delete_group(address_book &ab, const std::string &name, std::string &msg) {
  if (ab.groups.empty()) {
    msg = AB_MSG_NO_GROUPS;
    return 0;
  }
  for (auto it = ab.groups.begin(); it != ab.groups.end(); ++it) {
    if (group_name_equal((*it)->name, name)) {
      ab.groups.erase(it);
      msg = AB_SUCCESS;
      return 1;
    }
  }
  msg = AB_MSG_GROUP_NOT_FOUND;
  return 0;
}

int ab_add_member_by_name(address_book &ab, const std::string &group_name, ab_entry *e, std::string &msg) {
  if (!e) {
    msg = AB_MSG_KEY_NOT_FOUND;
    return 0;
  }
  ab_group *g = ab_group_by_name(ab, group_name);
  if (!g) {
    msg = AB_MSG_GROUP_MISSING;
    return 0;
  }
  if (!g->members.insert(e).second) {
    msg = AB_MSG_MEMBER_EXISTS;
    return 0;
  }
  msg = AB_SUCCESS;
  return 1;
}

int ab_add_member(ab_group *g, ab_entry *e, std::string &msg) {
  if (!e) {
    msg = AB_MSG_KEY_NOT_FOUND;
    return 0;
  }
  if (!g->members.insert(e).second) {
    msg = AB_MSG_MEMBER_EXISTS_FOUND;
    return 0;
  }
  msg = AB_SUCCESS;
  return 1;
}

int ab_remove_member(address_book &ab, const std::string &group_name, const std::string &name,
                     const std::string &number, std::string &msg) {
  ab_group *g = ab_group_by_name(ab, group_name);
  if (!g) {
    msg = AB_MSG_GROUP_MISSING;
    return 0;
  }
  ab_entry *e = ab_lookup(ab, name, number);
  if (!e || !g->members.erase(e)) {
    msg = AB_MSG_NOT_MEMBER;
    return 0;
  }
  msg = AB_SUCCESS;
  return 1;
}

int ab_rename_group(address_book &ab, const std::string &old_name, const std::string &new_name, std::string &msg) {
  ab_group *old_g = ab_group_by_name(ab, old_name);
  if (!old_g) {
    msg = AB_MSG_RENAME_MISSING;
    return 0;
  }
  // The old group is about to go, so the new one may be the 51st for a moment.
  ab_group *new_g = ab_create_group(ab, new_name, msg, true);
  if (!new_g) return 0;
  new_g->members = old_g->members;
  ab.groups.erase(std::find_if(ab.groups.begin(), ab.groups.end(),
                               [&](const std::unique_ptr<ab_group> &g) { return g.get() == old_g; }));
  trigger_groups_rename(ab.paths.triggers, old_name, new_name, false);
  msg = AB_SUCCESS;
  return 1;
}

// ---------------------------------------------------------------------------
// 3. Stored files and the sort mode
// ---------------------------------------------------------------------------

void ab_clear(address_book &ab) {
  ab.groups.clear();
  ab.keys.clear();
  ab.entry_count = 0;
}

namespace {

std::string book_file(const address_book &ab, const char *name) { return ab.paths.dir + "/" + name; }

// Writes text as the whole file; false when it cannot be created.
bool write_whole(const std::string &path, const std::string &text) {
  return gw_write_file(path.c_str(), text.data(), text.size()) == 0;
}

// The first line of a file without its line end; false when it is missing.
bool read_first_line(const std::string &path, std::string &line) {
  std::string text;
  if (gw_read_file(path.c_str(), text) != 0) return false;
  size_t nl = text.find('\n');
  line = text.substr(0, nl);
  return true;
}

// The records of the book file: key "^|^" second "^|^" description "^|^"
// group numbers "^|^", or with the first two fields swapped. Records are
// returned in byte order, as the shell's sort in the C locale orders lines,
// but each record is kept whole: a description may hold line breaks, and
// sorting its lines apart would tear the record.
std::vector<std::string> book_records(const address_book &ab, bool swapped) {
  std::unordered_map<const ab_entry *, std::string> numbers;
  for (size_t i = 0; i < ab.groups.size(); i++)
    for (const ab_entry *m : ab.groups[i]->members) numbers[m] += std::to_string(i + 1) + ",";
  std::vector<std::string> records;
  records.reserve(ab.entry_count);
  ab_for_each(ab, [&](const ab_entry *e) {
    const std::string &first = swapped ? e->second : *e->key;
    const std::string &second = swapped ? *e->key : e->second;
    auto n = numbers.find(e);
    records.push_back(first + SEP + second + SEP + e->description + SEP + (n == numbers.end() ? "" : n->second) +
                      SEP);
  });
  std::sort(records.begin(), records.end());
  return records;
}

// Writes the book file; false when it cannot be created.
bool write_book_file(const address_book &ab, const std::string &path, bool swapped) {
  gw_unique_file out(fopen(path.c_str(), "w"));
  if (!out) return false;
  for (const std::string &r : book_records(ab, swapped)) {
    fwrite(r.data(), 1, r.size(), out.get());
    fputc('\n', out.get());
  }
  return true;
}

std::string group_lines(const address_book &ab) {
  std::string text;
  for (auto &g : ab.groups) text += g->name + "\n";
  return text;
}

size_t count_separators(const std::string &text) {
  size_t n = 0;
  for (size_t pos = text.find(SEP); pos != std::string::npos; pos = text.find(SEP, pos + SEP_LEN)) n++;
  return n;
}

// Loads a group file and a book file into the (empty) book. Group numbers
// of the book file refer to the non-empty lines of the group file.
void load_files(address_book &ab, const std::string &groups_path, const std::string &book_path) {
  std::vector<ab_group *> by_number;
  std::string text;
  std::string ignored;
  if (gw_read_file(groups_path.c_str(), text, 1 << 20) == 0) {
    size_t pos = 0;
    while (pos < text.size() && ab.groups.size() < static_cast<size_t>(AB_MAX_GROUPS)) {
      size_t nl = text.find('\n', pos);
      std::string line = text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
      pos = nl == std::string::npos ? text.size() : nl + 1;
      if (line.empty()) continue;
      ab_group *g = ab_create_group(ab, line, ignored);
      by_number.push_back(g ? g : ab_group_by_name(ab, line));
    }
  }
  text.clear();
  if (gw_read_file(book_path.c_str(), text, 64u << 20) != 0) return;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    std::string record = text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
    pos = nl == std::string::npos ? text.size() : nl + 1;
    if (record.empty()) continue;
    // A description with line breaks continues over the following lines.
    while (count_separators(record) < 3 && pos < text.size()) {
      nl = text.find('\n', pos);
      record += "\n" + text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
      pos = nl == std::string::npos ? text.size() : nl + 1;
    }
    size_t s1 = record.find(SEP);
    size_t s2 = s1 == std::string::npos ? s1 : record.find(SEP, s1 + SEP_LEN);
    size_t s3 = s2 == std::string::npos ? s2 : record.find(SEP, s2 + SEP_LEN);
    if (s3 == std::string::npos) continue;
    std::string key = record.substr(0, s1);
    std::string second = record.substr(s1 + SEP_LEN, s2 - s1 - SEP_LEN);
    std::string description = record.substr(s2 + SEP_LEN, s3 - s2 - SEP_LEN);
    size_t s4 = record.find(SEP, s3 + SEP_LEN);
    std::string numbers = record.substr(s3 + SEP_LEN, s4 == std::string::npos ? std::string::npos : s4 - s3 - SEP_LEN);
    ab_entry *e = ab_add_keyed(ab, key, second, description, ignored);
    if (!e) continue;
    size_t p = 0;
    while (p < numbers.size()) {
      size_t comma = numbers.find(',', p);
      std::string item = numbers.substr(p, comma == std::string::npos ? std::string::npos : comma - p);
      p = comma == std::string::npos ? numbers.size() : comma + 1;
      long n = strtol(item.c_str(), nullptr, 10);
      if (n >= 1 && static_cast<size_t>(n) <= by_number.size() && by_number[n - 1])
        by_number[n - 1]->members.insert(e);
    }
  }
}

int mode_of(const std::string &text) { return atoi(text.c_str()) == 1 ? 1 : 0; }

void reset_mode(address_book &ab, int mode) {
  ab_clear(ab);
  ab.sort_mode = mode;
  ab.keys = ab_key_map(ab_key_less{mode});
}

}  // namespace

const char *ab_write_out(address_book &ab) {
  write_whole(book_file(ab, "sort_bootup"), ab.sort_mode == 1 ? "1\n" : "0\n");
  if (!write_book_file(ab, book_file(ab, "Address_Book"), false)) return AB_ERROR;
  if (!ab.groups.empty())
    write_whole(book_file(ab, "groups"), group_lines(ab));
  else
    unlink(book_file(ab, "groups").c_str());
  return AB_SUCCESS;
}

void ab_load_at_startup(address_book &ab) {
  std::string line;
  int mode = read_first_line(book_file(ab, "sort_bootup"), line) ? mode_of(line) : 0;
  write_whole(book_file(ab, "sort_status"), mode == 1 ? "1\n" : "0\n");
  reset_mode(ab, mode);
  load_files(ab, book_file(ab, "groups"), book_file(ab, "Address_Book"));
  unlink(book_file(ab, "Address_Book").c_str());
  unlink(book_file(ab, "groups").c_str());
  unlink(ab.paths.init_marker.c_str());
}

const char *ab_change_sort_mode(address_book &ab, const std::string &mode_text) {
  std::string text = mode_text.substr(0, mode_text.find('?'));
  if (has_line_break(text)) return AB_ERROR;  // "sort_status" holds the text as one line
  std::string status_path = book_file(ab, "sort_status");
  std::string current;
  bool had_status = read_first_line(status_path, current);
  if (had_status && current == text) return AB_ERROR;
  // Another text for the mode in force would swap the fields without
  // changing the keying, leaving numbers where names belong.
  if (mode_of(text) == ab.sort_mode) return AB_ERROR;
  std::string old_status;
  gw_read_file(status_path.c_str(), old_status);
  write_whole(status_path, text + "\n");
  std::string work_book = book_file(ab, "Temp_Address_Book");
  std::string work_groups = book_file(ab, "temp_groups");
  if (!write_book_file(ab, work_book, true)) {
    if (had_status)
      write_whole(status_path, old_status);
    else
      unlink(status_path.c_str());
    return AB_ERROR;
  }
  write_whole(work_groups, group_lines(ab));
  std::string status;
  read_first_line(status_path, status);
  reset_mode(ab, mode_of(status));
  load_files(ab, work_groups, work_book);
  unlink(work_book.c_str());
  unlink(work_groups.c_str());
  return AB_SUCCESS;
}

// ---------------------------------------------------------------------------
// 4. International dialing
// ---------------------------------------------------------------------------

void ab_read_intl_dialing(address_book &ab) {
  const char *path = ab.paths.intl_dialing.c_str();
  char value[64];
  ab.max_digits = 0;
  if (access(path, F_OK) != 0) return;
  if (cli_read_key_value(path, "int-dialing", value, sizeof value) && strcmp(value, "disable") == 0) return;
  if (cli_read_key_value(path, "max-digits", value, sizeof value)) ab.max_digits = atoi(value);
}

const char *ab_set_intl_dialing(address_book &ab, const std::string &which, const std::string &value) {
  bool dialing = which == "dialing";
  if (!dialing && which != "max-digits") return AB_ERROR;
  if (dialing ? value != "enable" && value != "disable"
              : value.empty() || value.size() > 9 || value.find_first_not_of("0123456789") != std::string::npos)
    return AB_ERROR;
  std::string text;
  if (gw_read_file(ab.paths.intl_dialing.c_str(), text) != 0) return AB_ERROR;
  bool disable = dialing && value == "disable";
  std::string out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    std::string line = text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
    pos = nl == std::string::npos ? text.size() : nl + 1;
    if (dialing) {
      if (line.compare(0, 11, "int-dialing") == 0)
        line = "int-dialing=" + value;
      else if (disable)
        line = "max-digits=0";
    } else if (line.compare(0, 10, "max-digits") == 0) {
      line = "max-digits=" + value;
    }
    out += line + "\n";
  }
  if (!write_whole(ab.paths.intl_work, out)) return AB_ERROR;
  if (rename(ab.paths.intl_work.c_str(), ab.paths.intl_dialing.c_str()) != 0) {
    // The work file may sit on another file system than the setting.
    bool ok = write_whole(ab.paths.intl_dialing, out);
    unlink(ab.paths.intl_work.c_str());
    if (!ok) return AB_ERROR;
  }
  if (disable) ab.max_digits = 0;
  if (!dialing) ab.max_digits = atoi(value.c_str());
  return AB_SUCCESS;
}

void ab_check_intl_dialing(address_book &ab) {
  char value[64] = "";
  if (!cli_read_key_value(ab.paths.intl_dialing.c_str(), "int-dialing", value, sizeof value) ||
      strcmp(value, "enable") != 0)
    ab.max_digits = 0;
}

// ---------------------------------------------------------------------------
// 5. Recipient expansion
// ---------------------------------------------------------------------------

void ab_all_numbers(const address_book &ab, const ab_number_sink &add) {
  ab_for_each(ab, [&](const ab_entry *e) { add(ab_entry_number(ab, e)); });
}

void ab_all_group_numbers(const address_book &ab, const ab_number_sink &add) {
  for (auto &g : ab.groups)
    for (const ab_entry *m : g->members) add(ab_entry_number(ab, m));
}

bool ab_group_numbers(const address_book &ab, const std::string &group, const ab_number_sink &add) {
  const ab_group *g = ab_group_by_name(ab, group);
  if (!g) return false;
  for (const ab_entry *m : g->members) add(ab_entry_number(ab, m));
  return true;
}

bool ab_name_numbers(const address_book &ab, const std::string &name, const ab_number_sink &add) {
  std::string key = name;
  if (ab.sort_mode == 1) {
    std::vector<const ab_entry *> named = ab_entries_named(ab, name);
    if (named.empty()) return false;
    key = *named.front()->key;
  }
  auto it = ab.keys.find(key);
  if (it == ab.keys.end()) return false;
  for (auto &e : it->second) add(ab_entry_number(ab, e.second.get()));
  return true;
}
