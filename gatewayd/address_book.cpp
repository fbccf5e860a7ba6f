// address_book: entries and groups in memory (sections 1 and 2), the stored
// files and the sort-mode change (section 3), the international-dialing
// setting (section 4). The response-file pages are in address_book_pages.
#include "address_book.h"

#include <ctype.h>
#include <errno.h>
#include <malloc.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <new>

#include "byte_order.h"
#include "cli_common_api.h"
#include "fd.h"
#include "fold_case.h"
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
// 1. Comparison, the two indexes and entries
// ---------------------------------------------------------------------------

namespace {

// The first 16 bytes of a sort key (zero-padded) as two numbers read in
// big-endian order: they compare as memcmp compares the bytes, in two integer
// compares instead of a library call, which is where the sorts of a whole
// book spent most of their time.
struct sort_head {
  uint64_t hi = 0, lo = 0;
  bool operator<(const sort_head &o) const { return hi != o.hi ? hi < o.hi : lo < o.lo; }
  bool operator==(const sort_head &o) const { return hi == o.hi && lo == o.lo; }
  bool operator!=(const sort_head &o) const { return !(*this == o); }
};

sort_head head_of(const unsigned char bytes[16]) { return {be_get64(bytes), be_get64(bytes + 8)}; }

int bytes_cmp(std::string_view a, std::string_view b) {
  size_t n = std::min(a.size(), b.size());
  int c = n ? memcmp(a.data(), b.data(), n) : 0;
  if (c != 0) return c;
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

int key_cmp(int mode, std::string_view a, std::string_view b) { return mode == 0 ? ab_casecmp(a, b) : bytes_cmp(a, b); }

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

int ab_casecmp(std::string_view a, std::string_view b) {
  const unsigned char *to = gw_fold();
  size_t n = std::min(a.size(), b.size());
  for (size_t i = gw_equal_prefix(a.data(), b.data(), n); i < n; i++) {
    unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x == y) continue;
    int ca = to[x], cb = to[y];
    if (ca != cb) return ca - cb;
  }
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

bool ab_key_less::operator()(std::string_view a, std::string_view b) const { return key_cmp(mode, a, b) < 0; }

bool ab_member_less::operator()(const ab_entry *a, const ab_entry *b) const {
  int c = ab_casecmp(a->key_view(), b->key_view());
  if (c != 0) return c < 0;
  c = bytes_cmp(a->second_view(), b->second_view());
  if (c != 0) return c < 0;
  return bytes_cmp(a->key_view(), b->key_view()) < 0;
}

std::string_view ab_name_view(const address_book &ab, const ab_entry *e) {
  return ab.sort_mode == 1 ? e->second_view() : e->key_view();
}

std::string_view ab_number_view(const address_book &ab, const ab_entry *e) {
  return ab.sort_mode == 1 ? e->key_view() : e->second_view();
}

std::string ab_entry_name(const address_book &ab, const ab_entry *e) { return std::string(ab_name_view(ab, e)); }

std::string ab_entry_number(const address_book &ab, const ab_entry *e) { return std::string(ab_number_view(ab, e)); }

const std::string &ab_key_of(const address_book &ab, const std::string &name, const std::string &number) {
  return ab.sort_mode == 1 ? number : name;
}

const std::string &ab_second_of(const address_book &ab, const std::string &name, const std::string &number) {
  return ab.sort_mode == 1 ? name : number;
}

namespace {

// The treap over one of the two link sets. Positions count from 0. Every
// walk is iterative except split and merge, whose depth is the tree's
// height (O(log n) with the random priorities).
using link_field = ab_link ab_entry::*;

uint32_t subtree(const ab_entry *e, link_field l) { return e ? (e->*l).size : 0; }

void resize(ab_entry *e, link_field l) { (e->*l).size = 1 + subtree((e->*l).left, l) + subtree((e->*l).right, l); }

ab_entry *merge(ab_entry *a, ab_entry *b, link_field l) {
  if (!a) return b;
  if (!b) return a;
  if ((a->*l).priority > (b->*l).priority) {
    (a->*l).right = merge((a->*l).right, b, l);
    resize(a, l);
    return a;
  }
  (b->*l).left = merge(a, (b->*l).left, l);
  resize(b, l);
  return b;
}

// The number of entries before the first one for which at_or_after holds;
// at_or_after must be false for a prefix of the order and true after it.
// The entries on either side of that point go to *before and *at (NULL at
// the ends) when asked for.
template <typename P>
uint32_t position_of(ab_entry *t, link_field l, P at_or_after, ab_entry **before = nullptr, ab_entry **at = nullptr) {
  uint32_t pos = 0;
  ab_entry *b = nullptr, *a = nullptr;
  while (t) {
    if (at_or_after(t)) {
      a = t;
      t = (t->*l).left;
    } else {
      b = t;
      pos += subtree((t->*l).left, l) + 1;
      t = (t->*l).right;
    }
  }
  if (before) *before = b;
  if (at) *at = a;
  return pos;
}

ab_entry *entry_at(ab_entry *t, uint32_t pos, link_field l) {
  while (t) {
    uint32_t left = subtree((t->*l).left, l);
    if (pos < left) {
      t = (t->*l).left;
    } else if (pos == left) {
      return t;
    } else {
      pos -= left + 1;
      t = (t->*l).right;
    }
  }
  return nullptr;
}

// Splits t into the entries before the point where after starts to hold
// (*a) and those from it on (*b).
template <typename P>
void split_where(ab_entry *t, P &after, ab_entry **a, ab_entry **b, link_field l) {
  if (!t) {
    *a = *b = nullptr;
    return;
  }
  if (after(t)) {
    split_where((t->*l).left, after, a, &(t->*l).left, l);
    *b = t;
  } else {
    split_where((t->*l).right, after, &(t->*l).right, b, l);
    *a = t;
  }
  resize(t, l);
}

// Puts e into t where after starts to hold (after(x): x orders after e);
// one walk down the tree.
template <typename P>
ab_entry *insert_where(ab_entry *t, ab_entry *e, P &after, link_field l) {
  if (!t) return e;
  if ((e->*l).priority > (t->*l).priority) {
    split_where(t, after, &(e->*l).left, &(e->*l).right, l);
    resize(e, l);
    return e;
  }
  if (after(t))
    (t->*l).left = insert_where((t->*l).left, e, after, l);
  else
    (t->*l).right = insert_where((t->*l).right, e, after, l);
  resize(t, l);
  return t;
}

// Takes e out of t (after(x): x orders after e); one walk down the tree.
template <typename P>
ab_entry *erase_where(ab_entry *t, const ab_entry *e, P &after, link_field l) {
  if (!t) return nullptr;
  if (t == e) return merge((t->*l).left, (t->*l).right, l);
  if (after(t))
    (t->*l).left = erase_where((t->*l).left, e, after, l);
  else
    (t->*l).right = erase_where((t->*l).right, e, after, l);
  resize(t, l);
  return t;
}

// Visits positions [first, last) of the subtree t in order.
template <typename F>
void visit(const ab_entry *t, uint32_t first, uint32_t last, link_field l, F &fn) {
  while (t && first < last) {
    uint32_t left = subtree((t->*l).left, l);
    if (first < left) visit((t->*l).left, first, std::min(last, left), l, fn);
    if (first <= left && left < last) fn(t);
    if (last <= left + 1) return;
    first = first > left + 1 ? first - left - 1 : 0;
    last -= left + 1;
    t = (t->*l).right;
  }
}

// Every entry of the listing index in listing order. The tree is walked
// level by level, and the entry a few places ahead in that walk is fetched
// while the current one is handled: at 200,000 entries nearly every entry
// is a cache miss, and a walk down the links waits for each in turn. An
// entry's place is the first place of its subtree plus the size of its left
// subtree, which the left child knows when its turn comes; so does the first
// place of the right sibling's subtree.
std::vector<const ab_entry *> listing_of(const ab_entry *root) {
  constexpr uint32_t NONE = UINT32_MAX;
  struct item {
    const ab_entry *e;
    const ab_entry *parent;  // when e is a left child: the entry it places
    uint32_t first;          // first listing place of e's subtree
    uint32_t sibling;        // when e is a left child: its right sibling's item
  };
  uint32_t n = subtree(root, &ab_entry::by_key);
  std::vector<const ab_entry *> out(n);
  if (!root) return out;
  std::vector<item> queue;
  queue.reserve(n);
  queue.push_back({root, nullptr, 0, NONE});
  constexpr size_t AHEAD = 16;
  for (size_t i = 0; i < queue.size(); i++) {
    if (i + AHEAD < queue.size()) __builtin_prefetch(queue[i + AHEAD].e);
    const item it = queue[i];
    const ab_link &l = it.e->by_key;
    if (it.parent) {
      uint32_t parent_place = it.first + l.size;
      out[parent_place] = it.parent;
      if (it.sibling != NONE) queue[it.sibling].first = parent_place + 1;
    }
    if (l.left) {
      uint32_t sibling = l.right ? static_cast<uint32_t>(queue.size() + 1) : NONE;
      queue.push_back({l.left, it.e, it.first, sibling});
    } else {
      out[it.first] = it.e;
    }
    if (l.right) queue.push_back({l.right, nullptr, l.left ? 0 : it.first + 1, NONE});
  }
  return out;
}

// Frees every entry of the listing index.
void free_all(ab_entry *t) {
  while (t) {
    free_all(t->by_key.left);
    ab_entry *right = t->by_key.right;
    t->~ab_entry();
    free(t);
    t = right;
  }
}

// Listing order of an entry against a (key, second) pair: <0, 0 or >0.
int listing_cmp(int mode, const ab_entry *e, std::string_view key, std::string_view second) {
  int c = key_cmp(mode, e->key_view(), key);
  return c != 0 ? c : bytes_cmp(e->second_view(), second);
}

uint32_t listing_position(const address_book &ab, std::string_view key, std::string_view second) {
  int mode = ab.keys.less.mode;
  return position_of(ab.keys.root, &ab_entry::by_key,
                     [&](const ab_entry *x) { return listing_cmp(mode, x, key, second) >= 0; });
}

// Position of the first entry whose key is at or after key (mode rules).
uint32_t key_position(const address_book &ab, std::string_view key) {
  int mode = ab.keys.less.mode;
  return position_of(ab.keys.root, &ab_entry::by_key,
                     [&](const ab_entry *x) { return key_cmp(mode, x->key_view(), key) >= 0; });
}

// The order of the second-field index: second field by bytes, then address.
bool second_after(const ab_entry *x, const ab_entry *e) {
  int c = bytes_cmp(x->second_view(), e->second_view());
  return c != 0 ? c > 0 : std::less<const ab_entry *>()(e, x);
}

uint32_t next_priority() {
  static uint64_t state = 0x9e3779b97f4a7c15ull;
  state ^= state << 13;
  state ^= state >> 7;
  state ^= state << 17;
  return static_cast<uint32_t>(state >> 16);
}

// A new entry in one allocation; NULL when memory is short.
ab_entry *make_entry(std::string_view key, std::string_view second, std::string_view description) {
  size_t size = sizeof(ab_entry) + key.size() + second.size() + description.size();
  void *raw = malloc(size);
  if (!raw) return nullptr;
  ab_entry *e = new (raw) ab_entry;
  e->key_len = static_cast<uint32_t>(key.size());
  e->second_len = static_cast<uint32_t>(second.size());
  e->description_len = static_cast<uint32_t>(description.size());
  char *bytes = reinterpret_cast<char *>(e + 1);
  if (!key.empty()) memcpy(bytes, key.data(), key.size());
  if (!second.empty()) memcpy(bytes + key.size(), second.data(), second.size());
  if (!description.empty()) memcpy(bytes + key.size() + second.size(), description.data(), description.size());
  return e;
}

// Puts e into the listing index and, unless additions in bulk build that
// index at their end, into the second-field index.
void link_entry(address_book &ab, ab_entry *e) {
  int mode = ab.keys.less.mode;
  auto after_key = [&](const ab_entry *x) { return listing_cmp(mode, x, e->key_view(), e->second_view()) > 0; };
  auto after_second = [&](const ab_entry *x) { return second_after(x, e); };
  e->by_key = ab_link{};
  e->by_key.priority = next_priority();
  e->by_second = ab_link{};
  e->by_second.priority = next_priority();
  ab.keys.root = insert_where(ab.keys.root, e, after_key, &ab_entry::by_key);
  if (!ab.bulk) ab.by_second = insert_where(ab.by_second, e, after_second, &ab_entry::by_second);
  ab.entry_count++;
}

// Builds the second-field index of every entry at once, after a load: its
// entries sorted by the first bytes of their second fields kept beside them
// (few walks through the entries), then a balanced tree whose priorities fall
// with depth, under which later entries, with random priorities, settle.
void rebuild_second_index(address_book &ab) {
  struct item {
    sort_head head;
    ab_entry *e;
  };
  std::vector<item> items;
  std::vector<const ab_entry *> listing = listing_of(ab.keys.root);
  items.reserve(listing.size());
  constexpr size_t AHEAD = 8;
  for (size_t i = 0; i < listing.size(); i++) {
    if (i + AHEAD < listing.size()) ab_prefetch_head(listing[i + AHEAD]);
    const ab_entry *e = listing[i];
    item it;
    std::string_view s = e->second_view();
    unsigned char head[16] = {};
    memcpy(head, s.data(), std::min(s.size(), sizeof head));
    it.head = head_of(head);
    it.e = const_cast<ab_entry *>(e);
    items.push_back(it);
  }
  std::vector<const ab_entry *>().swap(listing);
  std::sort(items.begin(), items.end(), [](const item &a, const item &b) {
    if (a.head != b.head) return a.head < b.head;
    return second_after(b.e, a.e);
  });
  struct builder {
    std::vector<item> &items;
    ab_entry *build(size_t lo, size_t hi, uint32_t depth) {
      if (lo >= hi) return nullptr;
      size_t mid = lo + (hi - lo) / 2;
      ab_entry *e = items[mid].e;
      e->by_second.priority = UINT32_MAX - depth;
      e->by_second.left = build(lo, mid, depth + 1);
      e->by_second.right = build(mid + 1, hi, depth + 1);
      resize(e, &ab_entry::by_second);
      return e;
    }
  } b{items};
  ab.by_second = b.build(0, items.size(), 0);
}

// Takes e out of both indexes (not out of the groups) without freeing it.
void unlink_entry(address_book &ab, ab_entry *e) {
  int mode = ab.keys.less.mode;
  auto after_key = [&](const ab_entry *x) { return listing_cmp(mode, x, e->key_view(), e->second_view()) > 0; };
  auto after_second = [&](const ab_entry *x) { return second_after(x, e); };
  ab.keys.root = erase_where(ab.keys.root, e, after_key, &ab_entry::by_key);
  ab.by_second = erase_where(ab.by_second, e, after_second, &ab_entry::by_second);
  ab.entry_count--;
}

// The insertion itself; check_limit is false only while an edit replaces an
// entry, which leaves the count as it was.
ab_entry *add_keyed(address_book &ab, std::string_view key, std::string_view second, std::string_view description,
                    std::string &msg, bool check_limit) {
  if (check_limit && ab.entry_count >= ab.max_entries) {
    msg = AB_MSG_MAX_LIMIT;
    return nullptr;
  }
  int mode = ab.keys.less.mode;
  // Entries with keys that compare equal lie together, and the new pair's
  // place is among them: the entry before it or the one at it has the key.
  ab_entry *before, *at;
  position_of(ab.keys.root, &ab_entry::by_key, [&](const ab_entry *x) { return listing_cmp(mode, x, key, second) >= 0; },
              &before, &at);
  if (at && listing_cmp(mode, at, key, second) == 0) {
    msg = AB_MSG_DUPLICATE;
    return nullptr;
  }
  // A key that compares equal to an existing one takes that key's text.
  if (at && key_cmp(mode, at->key_view(), key) == 0)
    key = at->key_view();
  else if (before && key_cmp(mode, before->key_view(), key) == 0)
    key = before->key_view();
  ab_entry *e = make_entry(key, second, description);
  if (!e) return nullptr;
  link_entry(ab, e);
  msg = AB_SUCCESS;
  return e;
}

// Removes e from every group and the book, and frees it.
void remove_entry(address_book &ab, ab_entry *e) {
  for (auto &g : ab.groups) g->members.erase(e);
  unlink_entry(ab, e);
  e->~ab_entry();
  free(e);
}

bool group_name_equal(const std::string &a, const std::string &b) {
  return a.size() == b.size() && ab_casecmp(a, b) == 0;
}

}  // namespace

address_book::~address_book() { ab_clear(*this); }

ab_node_pool::~ab_node_pool() {
  for (void *chunk : chunks_) free(chunk);
}

void *ab_node_pool::take(size_t size) {
  if (free_) {
    void *block = free_;
    free_ = *static_cast<void **>(block);
    return block;
  }
  // The nodes hold pointers and smaller fields: pointer alignment is theirs.
  if (size_ == 0) size_ = std::max((size + sizeof(void *) - 1) & ~(sizeof(void *) - 1), sizeof(void *));
  if (next_ == end_) {
    void *chunk = malloc(size_ * chunk_blocks_);
    if (!chunk) throw std::bad_alloc();
    chunks_.push_back(chunk);
    next_ = static_cast<char *>(chunk);
    end_ = next_ + size_ * chunk_blocks_;
    if (chunk_blocks_ < 4096) chunk_blocks_ *= 2;
  }
  void *block = next_;
  next_ += size_;
  return block;
}

void ab_node_pool::give(void *block) {
  *static_cast<void **>(block) = free_;
  free_ = block;
}

void ab_bulk_begin(address_book &ab) { ab.bulk = true; }

void ab_bulk_end(address_book &ab) {
  if (!ab.bulk) return;
  ab.bulk = false;
  rebuild_second_index(ab);
}

ab_entry *ab_add_keyed(address_book &ab, const std::string &key, const std::string &second,
                       const std::string &description, std::string &msg) {
  return add_keyed(ab, key, second, description, msg, true);
}

namespace {

// Fields from outside that the book may hold.
bool storable(const std::string &name, const std::string &number, const std::string &description) {
  return ab_valid_name_or_number(name) && ab_valid_name_or_number(number) && ab_valid_description(description);
}

}  // namespace

ab_entry *ab_add_entry(address_book &ab, const std::string &name, const std::string &number,
                       const std::string &description, std::string &msg) {
  if (!storable(name, number, description)) {
    msg = AB_MSG_BAD_ENTRY;
    return nullptr;
  }
  return add_keyed(ab, ab_key_of(ab, name, number), ab_second_of(ab, name, number), description, msg, true);
}

namespace {

// The first entry of the key (mode rules), or NULL.
ab_entry *first_of_key(const address_book &ab, std::string_view key) {
  ab_entry *e = entry_at(ab.keys.root, key_position(ab, key), &ab_entry::by_key);
  return e && key_cmp(ab.keys.less.mode, e->key_view(), key) == 0 ? e : nullptr;
}

ab_entry *find_pair(const address_book &ab, std::string_view key, std::string_view second) {
  ab_entry *e = entry_at(ab.keys.root, listing_position(ab, key, second), &ab_entry::by_key);
  return e && listing_cmp(ab.keys.less.mode, e, key, second) == 0 ? e : nullptr;
}

}  // namespace

ab_entry *ab_find_key(address_book &ab, const std::string &key, std::string &msg) {
  ab_entry *e = first_of_key(ab, key);
  msg = e ? AB_SUCCESS : AB_MSG_KEY_NOT_FOUND;
  return e;
}

ab_entry *ab_find_entry(address_book &ab, const std::string &key, const std::string &second, std::string &msg) {
  if (!first_of_key(ab, key)) {
    msg = AB_MSG_SEARCH_NOT_FOUND;
    return nullptr;
  }
  return find_pair(ab, key, second);
}

ab_entry *ab_lookup(const address_book &ab, const std::string &name, const std::string &number) {
  return find_pair(ab, ab_key_of(ab, name, number), ab_second_of(ab, name, number));
}

int ab_delete_entry(address_book &ab, const std::string &name, const std::string &number, std::string &msg) {
  if (!first_of_key(ab, ab_key_of(ab, name, number))) {
    msg = AB_MSG_ELEMENT_NOT_FOUND;
    return 0;
  }
  ab_entry *e = find_pair(ab, ab_key_of(ab, name, number), ab_second_of(ab, name, number));
  if (e) remove_entry(ab, e);
  msg = AB_SUCCESS;
  return 1;
}

namespace {

// Puts fresh in the place of old in every group that holds old.
void move_memberships(address_book &ab, ab_entry *old_e, ab_entry *fresh) {
  for (auto &g : ab.groups) {
    if (g->members.erase(old_e)) g->members.insert(fresh);
  }
}

}  // namespace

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
    // An entry is one allocation: a new description means a new entry in
    // the old one's place, with its key text and memberships.
    ab_entry *fresh = make_entry(old_e->key_view(), old_e->second_view(), description);
    if (!fresh) {
      msg = AB_MSG_EDIT_FAILED;
      return 0;
    }
    move_memberships(ab, old_e, fresh);
    unlink_entry(ab, old_e);
    link_entry(ab, fresh);
    old_e->~ab_entry();
    free(old_e);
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
  move_memberships(ab, old_e, new_e);
  remove_entry(ab, old_e);
  if (trigger_auth_remove(ab.paths.triggers, old_name, old_number))
    trigger_auth_add(ab.paths.triggers, new_name, new_number);
  trigger_users_replace(ab.paths.triggers, old_name, old_number, new_name, new_number, false);
  msg = AB_SUCCESS;
  return 1;
}

std::vector<const ab_entry *> ab_listing(const address_book &ab) { return listing_of(ab.keys.root); }

void ab_for_each(const address_book &ab, const std::function<void(const ab_entry *)> &fn) {
  visit(ab.keys.root, 0, subtree(ab.keys.root, &ab_entry::by_key), &ab_entry::by_key, fn);
}

void ab_for_positions(const address_book &ab, long long first, long long last,
                      const std::function<void(const ab_entry *)> &fn) {
  long long count = subtree(ab.keys.root, &ab_entry::by_key);
  if (first < 0) first = 0;
  if (last > count) last = count;
  if (first >= last) return;
  visit(ab.keys.root, static_cast<uint32_t>(first), static_cast<uint32_t>(last), &ab_entry::by_key, fn);
}

namespace {

void prefix_range(const address_book &ab, int mode, std::string_view prefix, long long *first, long long *last) {
  size_t m = prefix.size();
  *first = position_of(ab.keys.root, &ab_entry::by_key,
                       [&](const ab_entry *x) { return key_cmp(mode, x->key_view(), prefix) >= 0; });
  *last = position_of(ab.keys.root, &ab_entry::by_key,
                      [&](const ab_entry *x) { return key_cmp(mode, x->key_view().substr(0, m), prefix) > 0; });
}

}  // namespace

bool ab_prefix_range(const address_book &ab, std::string_view prefix, long long *first, long long *last) {
  int mode = ab.keys.less.mode;
  if (mode == 1) {
    // Keys compared by bytes lie together for a prefix only when no byte of
    // it has another case.
    for (unsigned char c : prefix)
      if (isalpha(c)) return false;
  }
  prefix_range(ab, mode, prefix, first, last);
  return true;
}

void ab_prefix_range_bytes(const address_book &ab, std::string_view prefix, long long *first, long long *last) {
  prefix_range(ab, 1, prefix, first, last);
}

namespace {

// Entries whose field (the key when key_field, else the second field) equals
// text byte by byte, in listing order.
std::vector<const ab_entry *> entries_with(const address_book &ab, const std::string &text, bool key_field) {
  std::vector<const ab_entry *> out;
  if (key_field) {
    // Keys that compare equal share their text: the first one tells.
    uint32_t pos = key_position(ab, text);
    for (const ab_entry *e; (e = entry_at(ab.keys.root, pos, &ab_entry::by_key)) && e->key_view() == text; pos++)
      out.push_back(e);
    return out;
  }
  uint32_t pos = position_of(ab.by_second, &ab_entry::by_second,
                             [&](const ab_entry *x) { return bytes_cmp(x->second_view(), text) >= 0; });
  for (const ab_entry *e; (e = entry_at(ab.by_second, pos, &ab_entry::by_second)) && e->second_view() == text; pos++)
    out.push_back(e);
  int mode = ab.keys.less.mode;
  std::sort(out.begin(), out.end(), [mode](const ab_entry *a, const ab_entry *b) {
    return listing_cmp(mode, a, b->key_view(), b->second_view()) < 0;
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
  uint64_t taken = 0;
  for (auto &o : ab.groups) taken |= o->bit;
  if (~taken == 0) return nullptr;
  auto g = std::make_unique<ab_group>(~taken & (taken + 1));  // the lowest free bit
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
  free_all(ab.keys.root);
  ab.keys.root = nullptr;
  ab.by_second = nullptr;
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

// The records of the book file: first "^|^" second "^|^" description "^|^"
// group numbers "^|^", one per entry. The entries are held in listing order
// and the group numbers of all of them in one text, each entry's at its
// span (read from the group bits the entries carry: no member set is
// searched); a record is seen as its eight pieces without being built.
struct book_records {
  struct span {
    uint32_t from = 0, len = 0;
  };
  std::vector<const ab_entry *> entries;
  std::vector<span> groups_at;  // per entry: its part of groups
  std::string groups;           // the group numbers, each followed by ","
};

struct record_pieces {
  std::string_view piece[8];
  record_pieces(const book_records &r, uint32_t i, bool swapped) {
    const ab_entry *e = r.entries[i];
    piece[0] = swapped ? e->second_view() : e->key_view();
    piece[2] = swapped ? e->key_view() : e->second_view();
    piece[4] = e->description_view();
    piece[6] = std::string_view(r.groups).substr(r.groups_at[i].from, r.groups_at[i].len);
    piece[1] = piece[3] = piece[5] = piece[7] = std::string_view(SEP, SEP_LEN);
  }
};

// Byte order of the whole record texts, as the shell's sort in the C locale
// orders lines (unsigned bytes, a text before its continuations).
bool record_less(const record_pieces &a, const record_pieces &b) {
  int i = 0, j = 0;
  size_t x = 0, y = 0;
  for (;;) {
    while (i < 8 && x == a.piece[i].size()) i++, x = 0;
    while (j < 8 && y == b.piece[j].size()) j++, y = 0;
    if (i == 8 || j == 8) return i == 8 && j != 8;
    size_t n = std::min(a.piece[i].size() - x, b.piece[j].size() - y);
    int c = memcmp(a.piece[i].data() + x, b.piece[j].data() + y, n);
    if (c != 0) return c < 0;
    x += n;
    y += n;
  }
}

void append_number(std::string &text, size_t n) {
  char digits[24];
  size_t k = sizeof digits;
  do {
    digits[--k] = static_cast<char>('0' + n % 10);
    n /= 10;
  } while (n);
  text.append(digits + k, sizeof digits - k);
}

// The group numbers of the entry at listing place i, from the bits it
// carries: number_of[bit] is the group's 1-based number.
void add_groups(book_records &r, size_t i, const uint32_t number_of[64]) {
  uint32_t numbers[64];
  size_t k = 0;
  for (uint64_t bits = r.entries[i]->groups; bits; bits &= bits - 1) {
    uint32_t number = number_of[__builtin_ctzll(bits)];
    if (number == 0) continue;
    size_t at = k++;
    for (; at > 0 && numbers[at - 1] > number; at--) numbers[at] = numbers[at - 1];
    numbers[at] = number;
  }
  size_t from = r.groups.size();
  for (size_t j = 0; j < k; j++) {
    append_number(r.groups, numbers[j]);
    r.groups += ',';
  }
  r.groups_at[i] = {static_cast<uint32_t>(from), static_cast<uint32_t>(r.groups.size() - from)};
}

// A record's place in the sort: its first bytes (zero-padded, ordering as
// the records do except where they are equal) and its number. Sorting these
// small keys moves no strings and seldom visits an entry.
struct record_key {
  sort_head head;
  uint32_t index;
};

record_key key_of(const book_records &r, uint32_t index, bool swapped) {
  unsigned char head[16] = {};
  record_pieces p(r, index, swapped);
  size_t n = 0;
  for (const std::string_view &piece : p.piece) {
    size_t take = std::min(piece.size(), sizeof head - n);
    if (take) memcpy(head + n, piece.data(), take);
    n += take;
    if (n == sizeof head) break;
  }
  return {head_of(head), index};
}

// Collects output into large writes.
struct write_buffer {
  static constexpr size_t CAPACITY = 1 << 16;
  FILE *out;
  std::string text;
  explicit write_buffer(FILE *f) : out(f) { text.reserve(CAPACITY + 4096); }
  void put(std::string_view bytes) {
    text.append(bytes.data(), bytes.size());
    if (text.size() >= CAPACITY) flush();
  }
  void flush() {
    if (!text.empty()) fwrite(text.data(), 1, text.size(), out);
    text.clear();
  }
};

// Writes the book file; false when it cannot be created. The records go out
// in their byte order, which visits the entries at scattered addresses: the
// entries some records ahead are fetched while one is written (first their
// heads, then, with the lengths known, the rest of their bytes).
bool write_book_file(const address_book &ab, const std::string &path, bool swapped) {
  gw_unique_file out(fopen(path.c_str(), "w"));
  if (!out) return false;
  book_records records;
  records.entries = ab_listing(ab);
  size_t n = records.entries.size();
  records.groups_at.resize(n);
  uint32_t number_of[64] = {};
  for (size_t g = 0; g < ab.groups.size(); g++) number_of[__builtin_ctzll(ab.groups[g]->bit)] = static_cast<uint32_t>(g + 1);
  std::vector<record_key> order;
  order.reserve(n);
  constexpr size_t AHEAD = 8;
  for (size_t i = 0; i < n; i++) {
    if (i + AHEAD < n) ab_prefetch_head(records.entries[i + AHEAD]);
    if (!ab.groups.empty()) add_groups(records, i, number_of);
    order.push_back(key_of(records, static_cast<uint32_t>(i), swapped));
  }
  std::sort(order.begin(), order.end(), [&](const record_key &a, const record_key &b) {
    if (a.head != b.head) return a.head < b.head;
    return record_less(record_pieces(records, a.index, swapped), record_pieces(records, b.index, swapped));
  });
  write_buffer buf(out.get());
  for (size_t k = 0; k < n; k++) {
    if (k + 2 * AHEAD < n) ab_prefetch_head(records.entries[order[k + 2 * AHEAD].index]);
    if (k + AHEAD < n) ab_prefetch_rest(records.entries[order[k + AHEAD].index]);
    record_pieces p(records, order[k].index, swapped);
    for (const std::string_view &piece : p.piece) buf.put(piece);
    buf.put("\n");
  }
  buf.flush();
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

// Reads the next line without its line end; false at the end of the file.
bool next_line(FILE *in, char **buf, size_t *cap, std::string &line) {
  ssize_t len = getline(buf, cap, in);
  if (len < 0) return false;
  if (len > 0 && (*buf)[len - 1] == '\n') len--;
  line.assign(*buf, static_cast<size_t>(len));
  return true;
}

// A record read from a book file: its entry, made but not yet in the book,
// and where its group numbers are in the list of all of them.
struct loaded_record {
  ab_entry *e;
  uint32_t numbers_from, numbers_len;
};

// A record's place in the listing: the first bytes of its key as the mode
// compares them (folded to one case while keyed by name; zero-padded, as a
// key orders before every longer one that begins with it) and its place in
// the file, which orders records of equal key and second field.
struct listing_key {
  sort_head head;
  uint32_t index;
};

// The listing index built balanced from entries in listing order; the
// priorities fall with depth, and entries added later, with random
// priorities, settle under it.
ab_entry *build_balanced(const std::vector<ab_entry *> &listing, size_t lo, size_t hi, uint32_t depth) {
  if (lo >= hi) return nullptr;
  size_t mid = lo + (hi - lo) / 2;
  ab_entry *e = listing[mid];
  e->by_key.priority = UINT32_MAX - depth;
  e->by_key.left = build_balanced(listing, lo, mid, depth + 1);
  e->by_key.right = build_balanced(listing, mid + 1, hi, depth + 1);
  resize(e, &ab_entry::by_key);
  return e;
}

// Puts the records read from a file into the empty book with the effect of
// adding them one by one in file order: a record whose key and second field
// an earlier one holds is left out, and so is every record once the entry
// limit is reached; entries under keys that compare equal take the key text
// of the first of them in the file. Instead of one walk down the index per
// record (a cache miss per step in a large book), the records are sorted
// once by small keys and the index is built from that order; each group's
// members go in in member order.
void put_loaded(address_book &ab, std::vector<loaded_record> &recs, const std::vector<uint32_t> &numbers,
                const std::vector<ab_group *> &by_number) {
  int mode = ab.keys.less.mode;
  const unsigned char *fold = gw_fold();
  size_t n = recs.size();
  std::vector<listing_key> order(n);
  for (size_t i = 0; i < n; i++) {
    unsigned char head[16] = {};
    std::string_view key = recs[i].e->key_view();
    size_t take = std::min(key.size(), sizeof head);
    for (size_t j = 0; j < take; j++) {
      unsigned char c = static_cast<unsigned char>(key[j]);
      head[j] = mode == 0 ? fold[c] : c;
    }
    order[i] = {head_of(head), static_cast<uint32_t>(i)};
  }
  std::sort(order.begin(), order.end(), [&](const listing_key &a, const listing_key &b) {
    if (a.head != b.head) return a.head < b.head;
    const ab_entry *y = recs[b.index].e;
    int c = listing_cmp(mode, recs[a.index].e, y->key_view(), y->second_view());
    return c != 0 ? c < 0 : a.index < b.index;
  });
  // Left out: every record after the first with the same key and second
  // field, then, counted in file order, every record beyond the limit.
  constexpr size_t AHEAD = 8;
  std::vector<char> kept(n, 1);
  for (size_t k = 1; k < n; k++) {
    if (k + AHEAD < n) ab_prefetch_head(recs[order[k + AHEAD].index].e);
    const ab_entry *cur = recs[order[k].index].e;
    if (order[k - 1].head == order[k].head &&
        listing_cmp(mode, recs[order[k - 1].index].e, cur->key_view(), cur->second_view()) == 0)
      kept[order[k].index] = 0;
  }
  long long room = static_cast<long long>(ab.max_entries) - ab.entry_count;
  for (size_t i = 0; i < n; i++)
    if (kept[i] && room-- <= 0) kept[i] = 0;
  std::vector<ab_entry *> listing;
  std::vector<uint32_t> places;  // file places of the listing's entries
  listing.reserve(n);
  places.reserve(n);
  for (size_t k = 0; k < n; k++) {
    uint32_t i = order[k].index;
    if (kept[i]) {
      listing.push_back(recs[i].e);
      places.push_back(i);
    } else {
      recs[i].e->~ab_entry();
      free(recs[i].e);
    }
  }
  std::vector<listing_key>().swap(order);
  // Keys that compare equal lie together: each takes the text of the
  // first of them in the file (of the same length, as they compare equal).
  for (size_t k = 0; k < listing.size();) {
    size_t end = k + 1, first = k;
    while (end < listing.size() && key_cmp(mode, listing[end]->key_view(), listing[k]->key_view()) == 0) {
      if (places[end] < places[first]) first = end;
      end++;
    }
    for (size_t j = k; j < end; j++)
      if (j != first && listing[j]->key_view() != listing[first]->key_view())
        memcpy(const_cast<char *>(listing[j]->bytes()), listing[first]->bytes(), listing[first]->key_len);
    k = end;
  }
  ab.keys.root = build_balanced(listing, 0, listing.size(), 0);
  ab.entry_count += static_cast<int>(listing.size());
  // Each group's members in listing order, which is their order unless
  // keyed by number (names then break ties differently): sorted only then.
  std::vector<std::vector<ab_entry *>> members(by_number.size());
  for (size_t k = 0; k < listing.size(); k++) {
    const loaded_record &r = recs[places[k]];
    for (uint32_t j = r.numbers_from; j < r.numbers_from + r.numbers_len; j++) members[numbers[j]].push_back(listing[k]);
  }
  ab_member_less member_less;
  for (size_t g = 0; g < by_number.size(); g++) {
    std::vector<ab_entry *> &m = members[g];
    if (m.empty()) continue;
    if (!std::is_sorted(m.begin(), m.end(), member_less)) std::sort(m.begin(), m.end(), member_less);
    for (ab_entry *e : m) by_number[g]->members.insert(by_number[g]->members.end(), e);
  }
}

// Loads a group file and a book file into the (empty) book. Group numbers
// of the book file refer to the non-empty lines of the group file. The book
// file is read line by line, so that loading never holds it whole; its
// records are put into the book together (put_loaded).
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
  gw_unique_file in(fopen(book_path.c_str(), "r"));
  if (!in) return;
  ab_bulk_begin(ab);
  char *buf = nullptr;
  size_t cap = 0;
  std::string record, more;
  std::vector<loaded_record> recs;
  std::vector<uint32_t> numbers_of;  // 0-based places in by_number
  while (next_line(in.get(), &buf, &cap, record)) {
    if (record.empty()) continue;
    // A description with line breaks continues over the following lines.
    while (count_separators(record) < 3 && next_line(in.get(), &buf, &cap, more)) record += "\n" + more;
    size_t s1 = record.find(SEP);
    size_t s2 = s1 == std::string::npos ? s1 : record.find(SEP, s1 + SEP_LEN);
    size_t s3 = s2 == std::string::npos ? s2 : record.find(SEP, s2 + SEP_LEN);
    if (s3 == std::string::npos) continue;
    std::string_view r(record);
    std::string_view key = r.substr(0, s1);
    std::string_view second = r.substr(s1 + SEP_LEN, s2 - s1 - SEP_LEN);
    std::string_view description = r.substr(s2 + SEP_LEN, s3 - s2 - SEP_LEN);
    size_t s4 = record.find(SEP, s3 + SEP_LEN);
    std::string_view numbers =
        r.substr(s3 + SEP_LEN, s4 == std::string::npos ? std::string::npos : s4 - s3 - SEP_LEN);
    ab_entry *e = make_entry(key, second, description);
    if (!e) continue;
    loaded_record loaded{e, static_cast<uint32_t>(numbers_of.size()), 0};
    size_t p = 0;
    while (p < numbers.size()) {
      size_t comma = numbers.find(',', p);
      std::string item(numbers.substr(p, comma == std::string::npos ? std::string::npos : comma - p));
      p = comma == std::string::npos ? numbers.size() : comma + 1;
      long n = strtol(item.c_str(), nullptr, 10);
      if (n >= 1 && static_cast<size_t>(n) <= by_number.size() && by_number[n - 1]) {
        numbers_of.push_back(static_cast<uint32_t>(n - 1));
        loaded.numbers_len++;
      }
    }
    recs.push_back(loaded);
  }
  free(buf);
  put_loaded(ab, recs, numbers_of, by_number);
  std::vector<loaded_record>().swap(recs);
  std::vector<uint32_t>().swap(numbers_of);
  ab_bulk_end(ab);
  // The lists above lay beside the entries only for the load: what they
  // held goes back to the system rather than staying with the process.
  malloc_trim(0);
}

int mode_of(const std::string &text) { return atoi(text.c_str()) == 1 ? 1 : 0; }

// Empties the book for the other keying and gives the freed memory back to
// the system: the book is about to be built again from its work files.
void reset_mode(address_book &ab, int mode) {
  ab_clear(ab);
  ab.sort_mode = mode;
  ab.keys = ab_key_map(ab_key_less{mode});
  malloc_trim(0);
}

}  // namespace

ab_batch::ab_batch(address_book &book)
    : ab_(book), count_before_(book.entry_count), together_(book.entry_count == 0) {}

ab_batch::~ab_batch() { finish(); }

void ab_batch::add(const std::string &name, const std::string &number, const std::string &description) {
  std::string ignored;
  if (!together_) {
    ab_add_entry(ab_, name, number, description, ignored);
    return;
  }
  if (!storable(name, number, description)) return;
  if (ab_entry *e = make_entry(ab_key_of(ab_, name, number), ab_second_of(ab_, name, number), description))
    made_.push_back(e);
  // As many as the limit leaves room for are made; past them, whether an
  // entry is added depends on what the ones before left out.
  if (made_.size() >= static_cast<size_t>(std::max(0, ab_.max_entries - ab_.entry_count))) {
    finish();
    together_ = false;
  }
}

int ab_batch::finish() {
  if (!made_.empty()) {
    std::vector<loaded_record> recs;
    recs.reserve(made_.size());
    for (ab_entry *e : made_) recs.push_back({e, 0, 0});
    std::vector<ab_entry *>().swap(made_);
    put_loaded(ab_, recs, {}, {});
  }
  return ab_.entry_count - count_before_;
}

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

// The sinks take each number through one reused buffer: a fan-out over
// thousands of entries makes no string per entry.
void ab_all_numbers(const address_book &ab, const ab_number_sink &add) {
  std::string number;
  ab_for_each(ab, [&](const ab_entry *e) { add(number.assign(ab_number_view(ab, e))); });
}

void ab_all_group_numbers(const address_book &ab, const ab_number_sink &add) {
  std::string number;
  for (auto &g : ab.groups)
    for (const ab_entry *m : g->members) add(number.assign(ab_number_view(ab, m)));
}

bool ab_group_numbers(const address_book &ab, const std::string &group, const ab_number_sink &add) {
  const ab_group *g = ab_group_by_name(ab, group);
  if (!g) return false;
  std::string number;
  for (const ab_entry *m : g->members) add(number.assign(ab_number_view(ab, m)));
  return true;
}

bool ab_name_numbers(const address_book &ab, const std::string &name, const ab_number_sink &add) {
  std::string key = name;
  if (ab.sort_mode == 1) {
    std::vector<const ab_entry *> named = ab_entries_named(ab, name);
    if (named.empty()) return false;
    key = named.front()->key();
  }
  uint32_t pos = key_position(ab, key);
  const ab_entry *e = entry_at(ab.keys.root, pos, &ab_entry::by_key);
  if (!e || key_cmp(ab.keys.less.mode, e->key_view(), key) != 0) return false;
  for (; e && key_cmp(ab.keys.less.mode, e->key_view(), key) == 0; e = entry_at(ab.keys.root, ++pos, &ab_entry::by_key))
    add(ab_entry_number(ab, e));
  return true;
}
