// address_book: the in-memory address book and its groups, their ordering
// rules and every operation on them with its user-visible message, plus the
// stored files under /var/AddressBook and the international-dialing setting.
// The command words that reach these operations live in address_book_commands;
// the response-file layouts in address_book_pages; the trigger stores that
// book changes update are reached through trigger_store_hooks.
#pragma once

#include <stdint.h>
#include <stdio.h>

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "trigger_store.h"

// Limits of the book.
constexpr int AB_MAX_ENTRIES = 20000;
constexpr int AB_MAX_GROUPS = 50;

// The operations' messages, written into the caller's reply text.
extern const char AB_SUCCESS[];             // "SUCCESS"
extern const char AB_ERROR[];               // "ERROR"
extern const char AB_MSG_DUPLICATE[];       // "ERROR:Duplicates exits already"
extern const char AB_MSG_MAX_LIMIT[];       // "Exceeded MAX Limit"
extern const char AB_MSG_KEY_NOT_FOUND[];   // "ERROR:Key Not Found"
extern const char AB_MSG_SEARCH_NOT_FOUND[];  // "ERROR:Search not found."
extern const char AB_MSG_ELEMENT_NOT_FOUND[];  // "ERROR:Element Not Found"
extern const char AB_MSG_GROUP_EXISTS[];    // "ERROR:Group Already exists with the name"
extern const char AB_MSG_GROUP_SEARCH_FAILED[];  // "ERROR:Search is Insucessfull"
extern const char AB_MSG_NO_GROUPS[];       // "ERROR:No elements are there in group"
extern const char AB_MSG_GROUP_NOT_FOUND[];  // "ERROR:Element Not Found in the Group"
extern const char AB_MSG_GROUP_MISSING[];   // "ERROR:Group name doesnot exist"
extern const char AB_MSG_MEMBER_EXISTS[];   // "ERROR:Contact is already in the group"
extern const char AB_MSG_MEMBER_EXISTS_FOUND[];  // the same with two blanks before "the"
extern const char AB_MSG_NOT_MEMBER[];      // "ERROR:Key is not Present"
extern const char AB_MSG_RENAME_MISSING[];  // "ERROR:Group Doesnot Exist"
extern const char AB_MSG_EDIT_FAILED[];     // "ERROR:Edit Failed"
extern const char AB_MSG_BAD_ENTRY[];       // "ERROR:Invalid characters in name, number or description"
extern const char AB_MSG_BAD_GROUP[];       // "ERROR:Invalid group name"

// What outside text may hold where it becomes part of the stored files, the
// response file, the trigger lists and the lists of send-request files (the
// front ends put names, numbers and groups of the book there). A name or
// number ends up between "^|^" on one line of the book file and of the
// number lookup, between "]|[" in the authorised-user lists and inside a
// ")|("-closed list: no line break (CR or LF) and none of the three
// separators. A description may hold line breaks (the book file carries
// them over lines) but no "^|^". A group name is one line of the group file
// and one item of the trigger target lists besides: the same rule, not
// empty, and not "[null]", which stands for the empty list there.
bool ab_valid_name_or_number(const std::string &text);
bool ab_valid_description(const std::string &text);
bool ab_valid_group_name(const std::string &name);

struct ab_entry;

// Key comparison of the book: sort mode 0 (keyed by name) lowers every byte
// with tolower before comparing; mode 1 (keyed by number) compares bytes.
// Either way a key orders before every longer key that begins with it.
struct ab_key_less {
  int mode = 0;
  bool operator()(std::string_view a, std::string_view b) const;
};

// Case-insensitive byte order (tolower per byte); <0, 0 or >0.
int ab_casecmp(std::string_view a, std::string_view b);

// The links of an entry in one of the book's two indexes: a tree of entries
// kept balanced by a random priority (a treap), each node knowing the size
// of its subtree, so that the entry at a listing position and the position
// of a key are found in O(log n).
struct ab_link {
  ab_entry *left = nullptr;
  ab_entry *right = nullptr;
  uint32_t size = 1;      // entries in the subtree rooted at this entry
  uint32_t priority = 0;  // heap order of the tree: above every child's
};

// One entry, in one allocation: the links of both indexes, then the bytes of
// the key, the second field and the description. Entries under keys that
// compare equal hold the key text as the first entry that created it wrote
// it. Within one key the entries are ordered by second field, byte by byte.
struct ab_entry {
  ab_link by_key;     // listing order: key (mode rules), then second field
  ab_link by_second;  // second field by bytes (then by address)
  uint64_t groups = 0;  // the bits of the groups it belongs to (ab_group::bit)
  uint32_t key_len, second_len, description_len;

  const char *bytes() const { return reinterpret_cast<const char *>(this + 1); }
  std::string_view key_view() const { return {bytes(), key_len}; }
  std::string_view second_view() const { return {bytes() + key_len, second_len}; }
  std::string_view description_view() const { return {bytes() + key_len + second_len, description_len}; }
  std::string key() const { return std::string(key_view()); }
  std::string second() const { return std::string(second_view()); }
  std::string description() const { return std::string(description_view()); }
};

// Walks over many entries at scattered addresses ask for the entries some
// steps ahead: first the head (links, lengths, the start of the fields),
// then, with the head in the cache, the rest of the bytes.
inline void ab_prefetch_head(const ab_entry *e) {
  __builtin_prefetch(e);
  __builtin_prefetch(reinterpret_cast<const char *>(e) + 64);
}

inline void ab_prefetch_rest(const ab_entry *e) {
  const char *p = reinterpret_cast<const char *>(e) + 128;
  const char *end = e->bytes() + e->key_len + e->second_len + e->description_len;
  for (; p < end; p += 64) __builtin_prefetch(p);
}

// The book's listing-order index, keyed by the mode of its comparison.
struct ab_key_map {
  ab_key_less less;
  ab_entry *root = nullptr;
  ab_key_map() = default;
  explicit ab_key_map(ab_key_less l) : less(l) {}
};

// Group members: by key without regard to case, then second field by bytes.
// The raw key bytes break the remaining ties, so that two distinct entries
// never count as the same member.
struct ab_member_less {
  bool operator()(const ab_entry *a, const ab_entry *b) const;
};

// Fixed-size blocks carved from a few large allocations, for the nodes of
// one group's member set: a group's members then lie together in memory
// (a walk over them stays within a few pages) instead of among the entries.
// Given-back blocks are reused; the memory goes back when the pool ends.
class ab_node_pool {
 public:
  ab_node_pool() = default;
  ~ab_node_pool();
  ab_node_pool(const ab_node_pool &) = delete;
  ab_node_pool &operator=(const ab_node_pool &) = delete;
  void *take(size_t size);  // size: the same for every call
  void give(void *block);

 private:
  std::vector<void *> chunks_;
  void *free_ = nullptr;  // given-back blocks, each holding the next
  char *next_ = nullptr, *end_ = nullptr;
  size_t size_ = 0, chunk_blocks_ = 32;
};

template <typename T>
struct ab_pool_allocator {
  using value_type = T;
  ab_node_pool *pool;
  explicit ab_pool_allocator(ab_node_pool *p) : pool(p) {}
  template <typename U>
  ab_pool_allocator(const ab_pool_allocator<U> &other) : pool(other.pool) {}
  T *allocate(size_t n) {
    if (n != 1) return std::allocator<T>().allocate(n);
    return static_cast<T *>(pool->take(sizeof(T)));
  }
  void deallocate(T *p, size_t n) {
    if (n != 1) return std::allocator<T>().deallocate(p, n);
    pool->give(p);
  }
  template <typename U>
  bool operator==(const ab_pool_allocator<U> &other) const { return pool == other.pool; }
  template <typename U>
  bool operator!=(const ab_pool_allocator<U> &other) const { return pool != other.pool; }
};

// A group's members, ordered by ab_member_less. While an entry is a member
// it carries the group's bit in ab_entry::groups, so that a walk over the
// entries learns their groups without searching the member sets.
class ab_member_set {
 public:
  using set_type = std::set<ab_entry *, ab_member_less, ab_pool_allocator<ab_entry *>>;
  using const_iterator = set_type::const_iterator;
  using iterator = const_iterator;

  ab_member_set(ab_node_pool *pool, uint64_t bit) : bit_(bit), set_(ab_member_less(), ab_pool_allocator<ab_entry *>(pool)) {}
  ~ab_member_set() { clear(); }
  ab_member_set(const ab_member_set &) = delete;
  // Takes the other set's members (this set keeps its own bit).
  ab_member_set &operator=(const ab_member_set &other) {
    if (this != &other) {
      clear();
      for (ab_entry *e : other.set_) insert(set_.end(), e);
    }
    return *this;
  }

  std::pair<const_iterator, bool> insert(ab_entry *e) {
    auto done = set_.insert(e);
    if (done.second) e->groups |= bit_;
    return done;
  }
  const_iterator insert(const_iterator hint, ab_entry *e) {
    size_t before = set_.size();
    auto at = set_.insert(hint, e);
    if (set_.size() != before) e->groups |= bit_;
    return at;
  }
  size_t erase(ab_entry *e) {
    size_t n = set_.erase(e);
    if (n) e->groups &= ~bit_;
    return n;
  }
  void clear() {
    for (ab_entry *e : set_) e->groups &= ~bit_;
    set_.clear();
  }
  size_t count(ab_entry *e) const { return set_.count(e); }
  size_t size() const { return set_.size(); }
  bool empty() const { return set_.empty(); }
  const_iterator begin() const { return set_.begin(); }
  const_iterator end() const { return set_.end(); }

 private:
  uint64_t bit_;
  set_type set_;
};

// At most 64 groups at once (AB_MAX_GROUPS, and one more while a group is
// renamed), each with its own bit among the book's groups.
static_assert(AB_MAX_GROUPS < 64, "a group's bit must fit ab_entry::groups");
struct ab_group {
  std::string name;
  uint64_t bit;
  ab_node_pool pool;  // before members: it outlives them
  ab_member_set members;
  explicit ab_group(uint64_t b) : bit(b), members(&pool, b) {}
  ab_group(const ab_group &) = delete;
  ab_group &operator=(const ab_group &) = delete;
};

// Where the book keeps its files; the defaults are the appliance's paths.
struct ab_paths {
  std::string dir = "/var/AddressBook";
  std::string init_marker = "/var/run/init_address_book";
  std::string intl_dialing = "/var/config/international_dialing";
  std::string intl_work = "/var/tmp/temp_file_test";
  // The trigger stores that entry and group changes update.
  trigger_paths triggers;
};

// The whole book: one per server, touched only by the main loop.
struct address_book {
  ab_paths paths;
  int sort_mode = 0;                     // 0 keyed by name, 1 keyed by number
  ab_key_map keys{ab_key_less{0}};      // every entry, in listing order
  ab_entry *by_second = nullptr;         // root of the second-field index
  int entry_count = 0;
  int max_entries = AB_MAX_ENTRIES;  // the entry limit (benchmarks lift it)
  bool bulk = false;                 // between ab_bulk_begin and ab_bulk_end
  std::vector<std::unique_ptr<ab_group>> groups;  // ordered by name, no case
  int search_count = 0;      // trailer of search pages after the first
  int group_page_count = 0;  // trailer of the last group member page
  int max_digits = 0;        // international dialing: 0 = none

  address_book() = default;
  ~address_book();
  address_book(const address_book &) = delete;
  address_book &operator=(const address_book &) = delete;
};

// ---------------------------------------------------------------------------
// Entries
// ---------------------------------------------------------------------------

// Name and number of an entry, whichever of them keys the book.
std::string_view ab_name_view(const address_book &ab, const ab_entry *e);
std::string_view ab_number_view(const address_book &ab, const ab_entry *e);
std::string ab_entry_name(const address_book &ab, const ab_entry *e);
std::string ab_entry_number(const address_book &ab, const ab_entry *e);

// Key and second field for a name/number pair in the current mode.
const std::string &ab_key_of(const address_book &ab, const std::string &name, const std::string &number);
const std::string &ab_second_of(const address_book &ab, const std::string &name, const std::string &number);

// Adds (key, second field, description). msg: AB_MSG_MAX_LIMIT at the entry
// limit, AB_MSG_DUPLICATE when the key already holds that second field,
// AB_SUCCESS otherwise. The new entry, or NULL when refused (book unchanged).
ab_entry *ab_add_keyed(address_book &ab, const std::string &key, const std::string &second,
                       const std::string &description, std::string &msg);

// Many additions in a row (a load, an import): between the two calls the
// second-field index is left alone, and ab_bulk_end builds it at once. Only
// additions may come between them; lookups by second field see nothing.
void ab_bulk_begin(address_book &ab);
void ab_bulk_end(address_book &ab);

// ab_add_keyed with the fields given as name and number, for text from
// outside: NULL and AB_MSG_BAD_ENTRY when a field may not be stored.
ab_entry *ab_add_entry(address_book &ab, const std::string &name, const std::string &number,
                       const std::string &description, std::string &msg);

// Many entries from outside added as one (a CSV import), with the effect of
// ab_add_entry on each in turn (entries it refuses are left out). Into an
// empty book they are made as they come and put in together, as a start-up
// load puts its records (one sort instead of a walk down the index per
// entry), up to as many as the limit leaves room for; the rest, and every
// entry into a book that holds some, are added one by one. Used between
// ab_bulk_begin and ab_bulk_end; finish puts in what waits.
class ab_batch {
 public:
  explicit ab_batch(address_book &book);
  ~ab_batch();
  ab_batch(const ab_batch &) = delete;
  ab_batch &operator=(const ab_batch &) = delete;
  void add(const std::string &name, const std::string &number, const std::string &description);
  // Puts in the entries made so far; the number of entries the batch added.
  int finish();

 private:
  address_book &ab_;
  int count_before_;
  bool together_;
  std::vector<ab_entry *> made_;
};

// The first entry of the key (mode rules), or NULL. msg AB_SUCCESS or
// AB_MSG_KEY_NOT_FOUND.
ab_entry *ab_find_key(address_book &ab, const std::string &key, std::string &msg);

// The entry (key, second field), or NULL. msg AB_MSG_SEARCH_NOT_FOUND when
// the key is missing; untouched otherwise.
ab_entry *ab_find_entry(address_book &ab, const std::string &key, const std::string &second, std::string &msg);

// The entry for name and number in the current mode, or NULL; writes nothing.
ab_entry *ab_lookup(const address_book &ab, const std::string &name, const std::string &number);

// Deletes the entry (name, number) from every group and from the book. 1 when
// the key exists (whether or not it held that number; msg AB_SUCCESS), 0 when
// it does not (msg AB_MSG_ELEMENT_NOT_FOUND).
int ab_delete_entry(address_book &ab, const std::string &name, const std::string &number, std::string &msg);

// Edit of "edit-sms phone_book": same pair = new description; otherwise the
// new pair replaces the old one with its group memberships, and the
// authentication list and broadcast-trigger users follow. 1 and AB_SUCCESS,
// or 0 and AB_MSG_EDIT_FAILED (AB_MSG_BAD_ENTRY for a new name, number or
// description that may not be stored) with the book unchanged.
int ab_edit_entry(address_book &ab, const std::string &old_name, const std::string &old_number,
                  const std::string &new_name, const std::string &new_number,
                  const std::string &description, std::string &msg);

// Calls fn for every entry in listing order: ascending keys, then list order.
void ab_for_each(const address_book &ab, const std::function<void(const ab_entry *)> &fn);

// Every entry in listing order, fetched with few waits on memory: for walks
// over the whole book.
std::vector<const ab_entry *> ab_listing(const address_book &ab);

// Calls fn for the entries at 0-based listing positions first..last-1 (those
// that exist), in listing order; O(log n) plus the entries visited.
void ab_for_positions(const address_book &ab, long long first, long long last,
                      const std::function<void(const ab_entry *)> &fn);

// The listing positions [*first, *last) of the entries whose key begins with
// prefix without regard to case, when they lie together (keyed by name, or a
// prefix without letters); false when they may not.
bool ab_prefix_range(const address_book &ab, std::string_view prefix, long long *first, long long *last);

// The same for keys that begin with prefix byte by byte, in a book keyed by
// number (keys compared by bytes).
void ab_prefix_range_bytes(const address_book &ab, std::string_view prefix, long long *first, long long *last);

// Entries whose name (or number) equals text byte by byte, in listing order.
std::vector<const ab_entry *> ab_entries_named(const address_book &ab, const std::string &name);
std::vector<const ab_entry *> ab_entries_numbered(const address_book &ab, const std::string &number);

// ---------------------------------------------------------------------------
// Groups
// ---------------------------------------------------------------------------

// The group of that name (no case), or NULL; writes nothing.
ab_group *ab_group_by_name(const address_book &ab, const std::string &name);

// 1-based group number in the group order, 0 when not a group of the book.
int ab_group_number(const address_book &ab, const ab_group *g);

// Creates an empty group. NULL and AB_MSG_GROUP_EXISTS when the name exists,
// AB_MSG_BAD_GROUP when it is no valid group name; NULL without a message
// at AB_MAX_GROUPS groups (unless beyond_limit).
ab_group *ab_create_group(address_book &ab, const std::string &name, std::string &msg, bool beyond_limit = false);

// The group; msg AB_SUCCESS or AB_MSG_GROUP_SEARCH_FAILED.
ab_group *ab_find_group(address_book &ab, const std::string &name, std::string &msg);

// Deletes a group (its entries stay in the book). 1 and AB_SUCCESS; 0 and
// AB_MSG_NO_GROUPS or AB_MSG_GROUP_NOT_FOUND.
int ab_delete_group(address_book &ab, const std::string &name, std::string &msg);

// Adds entry e (NULL: missing entry) to the group named group_name. 1 and
// AB_SUCCESS; 0 and AB_MSG_KEY_NOT_FOUND, AB_MSG_GROUP_MISSING or
// AB_MSG_MEMBER_EXISTS.
int ab_add_member_by_name(address_book &ab, const std::string &group_name, ab_entry *e, std::string &msg);

// Adds e to a group already found: as above, but the duplicate message is
// AB_MSG_MEMBER_EXISTS_FOUND and g must not be NULL.
int ab_add_member(ab_group *g, ab_entry *e, std::string &msg);

// Removes entry (name, number) from the group. 1 and AB_SUCCESS; 0 and
// AB_MSG_GROUP_MISSING or AB_MSG_NOT_MEMBER.
int ab_remove_member(address_book &ab, const std::string &group_name, const std::string &name,
                     const std::string &number, std::string &msg);

// Renames a group, keeping its members, also in the trigger stores. 1 and
// AB_SUCCESS; 0 and AB_MSG_RENAME_MISSING or AB_MSG_GROUP_EXISTS.
int ab_rename_group(address_book &ab, const std::string &old_name, const std::string &new_name, std::string &msg);

// ---------------------------------------------------------------------------
// Stored files and the sort mode
// ---------------------------------------------------------------------------

// Empties the book and its groups (the sort mode stays).
void ab_clear(address_book &ab);

// Writes sort_bootup, Address_Book (sorted) and groups (or removes groups
// when there are none). AB_SUCCESS, or AB_ERROR when Address_Book cannot be
// created.
const char *ab_write_out(address_book &ab);

// Start-up load: mode from sort_bootup (missing: 0) into sort_status, then
// groups and Address_Book; afterwards both files and the init marker are
// removed. Missing files give an empty book.
void ab_load_at_startup(address_book &ab);

// "sort-address-book": mode_text is cut at its first '?'. AB_ERROR when it
// equals sort_status, names the mode already in force, or the work file
// cannot be created (the book is then unchanged); AB_SUCCESS after the book
// has been rebuilt through Temp_Address_Book and temp_groups.
const char *ab_change_sort_mode(address_book &ab, const std::string &mode_text);

// ---------------------------------------------------------------------------
// International dialing
// ---------------------------------------------------------------------------

// Reads the maximum digits into ab.max_digits: 0 when the file is missing or
// holds "int-dialing=disable", else its "max-digits" value.
void ab_read_intl_dialing(address_book &ab);

// Rewrites the setting file: which is "dialing" (value enable/disable) or
// "max-digits" (value a number); updates ab.max_digits. AB_SUCCESS, or
// AB_ERROR when the file is missing or cannot be rewritten, and for a value
// that is neither "enable" nor "disable", or not 1 to 9 decimal digits,
// which would otherwise put its own lines into the file.
const char *ab_set_intl_dialing(address_book &ab, const std::string &which, const std::string &value);

// "get-sms international-dialing dialing": when "int-dialing" is not
// "enable" the in-memory maximum becomes 0.
void ab_check_intl_dialing(address_book &ab);

// ---------------------------------------------------------------------------
// Recipient expansion (send requests and broadcasts)
// ---------------------------------------------------------------------------

using ab_number_sink = std::function<void(const std::string &number)>;

// The number of every entry, in listing order.
void ab_all_numbers(const address_book &ab, const ab_number_sink &add);

// The numbers of the members of every group (group order, member order).
void ab_all_group_numbers(const address_book &ab, const ab_number_sink &add);

// The numbers of the group's members; false when no group has the name.
bool ab_group_numbers(const address_book &ab, const std::string &group, const ab_number_sink &add);

// The numbers of every entry under the key the name selects: the name itself
// (mode rules) while keyed by name, the number of the first entry so named
// while keyed by number. False when there is no such key.
bool ab_name_numbers(const address_book &ab, const std::string &name, const ab_number_sink &add);
