// The address book: ordering rules of both sort modes, limits, entry and
// group operations with their messages, the response-file pages, write-out,
// load, the sort-mode change and the international-dialing file. Expected
// bytes are written out by hand from the documented layouts.
#include <gtest/gtest.h>

#include <limits.h>

#include <algorithm>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "address_book.h"
#include "address_book_pages.h"
#include "test_files.h"

namespace {

// Runs the address book's functions against real files in a scratch directory and checks return
// values, message texts, listing order and the exact bytes written. GoogleTest builds a new
// fixture for every test, so a test starts with an empty book keyed by name and an empty
// directory. Most steps add entries and groups through the book functions, then read the result
// back through the helpers here or straight from the stored files. The shared msg keeps its last
// text between calls, so a test that checks it must do so before another call overwrites it.
struct book_fixture : testing::Test {
  scratch_dir dir;
  address_book ab;
  std::string msg;

  void SetUp() override {
    // The stored files (Address_Book, groups, sort_bootup, sort_status) are found by name under
    // this directory. The three paths below are complete paths of their own, so they have to be
    // pointed into the scratch directory separately.
    ab.paths.dir = dir.path();
    ab.paths.init_marker = dir.file("init_address_book");
    ab.paths.intl_dialing = dir.file("international_dialing");
    ab.paths.intl_work = dir.file("temp_file_test");
  }

  // ASSERT_NE returns from this helper only, not from the calling test: after a refused entry the
  // test is marked failed but goes on with the entry missing. The macro also needs a function
  // returning void, which is why no entry pointer is handed back.
  void add(const std::string &name, const std::string &number, const std::string &desc = "") {
    ASSERT_NE(nullptr, ab_add_entry(ab, name, number, desc, msg)) << name << " " << number << ": " << msg;
  }

  // "name/number" of every entry in listing order.
  std::vector<std::string> listing() {
    // Name and number are taken through the accessors rather than from the key, so the text has
    // the name in front in both sort modes and lists from both can be compared.
    std::vector<std::string> out;
    ab_for_each(ab, [&](const ab_entry *e) { out.push_back(ab_entry_name(ab, e) + "/" + ab_entry_number(ab, e)); });
    return out;
  }

  std::vector<std::string> group_names() {
    std::vector<std::string> out;
    for (auto &g : ab.groups) out.push_back(g->name);
    return out;
  }

  // An unknown group gives an empty list, just as a group without members does. A test that must
  // tell the two apart looks the group up itself with ab_group_by_name.
  std::vector<std::string> members(const std::string &group) {
    std::vector<std::string> out;
    ab_group *g = ab_group_by_name(ab, group);
    if (!g) return out;
    for (const ab_entry *e : g->members) out.push_back(ab_entry_name(ab, e) + "/" + ab_entry_number(ab, e));
    return out;
  }

  // What a page writer puts into a file.
  template <typename F>
  std::string page(F writer) {
    std::string path = dir.file("RESPONSE_FILE");
    // Opening for writing truncates the file, so several page calls in one test do not see each
    // other's output.
    FILE *f = fopen(path.c_str(), "w");
    writer(f);
    // Closing comes before reading because the text may still sit in the stream's buffer until
    // then.
    fclose(f);
    return read_text(path);
  }
};

// An entry record as the layout gives it: length, then the fields.
std::string record(const std::string &name, const std::string &number, const std::string &desc) {
  // The count takes in the leading separator and the trailing one but not its own digits. For Bob,
  // 555 and desc it is 3+3+3+3+3+4+3 = 22, which gives "22^|^Bob^|^555^|^desc^|^". No separator is
  // needed after the count since the text starts with one.
  std::string text = "^|^" + name + "^|^" + number + "^|^" + desc + "^|^";
  return std::to_string(text.size()) + text;
}

// ---------------------------------------------------------------------------
// Ordering and entries
// ---------------------------------------------------------------------------

TEST_F(book_fixture, NameKeysIgnoreCaseAndKeepTheFirstSpelling) {
  // The four names share prefixes so that the order shows: "Al" is a prefix of the other two and
  // comes first, and the digit in "al2" sorts before the letter in "Alan".
  add("Alan", "1");
  add("al2", "2");
  add("Al", "3");
  add("Bob", "111");
  // Differs from the stored pair in the case of the name only, which makes it a duplicate: nothing
  // is added and the count stays at four.
  EXPECT_EQ(nullptr, ab_add_entry(ab, "bob", "111", "", msg));
  EXPECT_EQ("ERROR:Duplicates exits already", msg);
  EXPECT_EQ(4, ab.entry_count);
  // A new number under a key that compares equal joins that key, which is why the listing below
  // shows Bob for "bob" and "BOB" too.
  add("bob", "222");
  EXPECT_EQ("SUCCESS", msg);
  add("BOB", "1000");
  // Byte order within a key: "1000" before "111" before "222".
  EXPECT_EQ((std::vector<std::string>{"Al/3", "al2/2", "Alan/1", "Bob/1000", "Bob/111", "Bob/222"}), listing());
}

TEST_F(book_fixture, NumberKeysCompareBytes) {
  ab.sort_mode = 1;
  // The comparison object carries the mode, so setting sort_mode alone would leave the map
  // ordering its keys by the old rule. The map is replaced while it is still empty, before the
  // first entry goes in.
  ab.keys = ab_key_map(ab_key_less{1});
  // By byte value '+' comes before the digits, digits before upper case and upper case before
  // lower case. "1" precedes "10" as its prefix, and "10" precedes "9" because numbers are
  // compared as text. "A1" and "a1" stay two separate keys.
  for (const char *n : {"9", "a1", "10", "A1", "+44", "1"}) add("x", n);
  // One number may belong to two names; only the pair of number and name must be unique, as the
  // refused "x" and "1" on the next line shows.
  add("y", "1");
  EXPECT_EQ(nullptr, ab_add_entry(ab, "x", "1", "", msg));
  EXPECT_EQ((std::vector<std::string>{"x/+44", "x/1", "y/1", "x/10", "x/9", "x/A1", "x/a1"}), listing());
}

TEST_F(book_fixture, EntryLimit) {
  for (int i = 0; i < AB_MAX_ENTRIES; i++) add("n" + std::to_string(i), "1");
  // The name is new, so the limit is the only reason to refuse it.
  EXPECT_EQ(nullptr, ab_add_entry(ab, "last", "1", "", msg));
  EXPECT_EQ("Exceeded MAX Limit", msg);
  EXPECT_EQ(AB_MAX_ENTRIES, ab.entry_count);
}

TEST_F(book_fixture, FindMessages) {
  add("Bob", "111");
  EXPECT_NE(nullptr, ab_find_key(ab, "BOB", msg));
  EXPECT_EQ("SUCCESS", msg);
  // A key must match in full apart from case: "Bo" is a prefix of the stored key and is still not
  // found.
  EXPECT_EQ(nullptr, ab_find_key(ab, "Bo", msg));
  EXPECT_EQ("ERROR:Key Not Found", msg);
  // The marker text shows that ab_find_entry leaves msg alone once the name exists, whether or not
  // the number matches. Only an unknown name writes an error, so after a null result msg may still
  // hold the text of an earlier call.
  msg = "before";
  EXPECT_NE(nullptr, ab_find_entry(ab, "bob", "111", msg));
  EXPECT_EQ(nullptr, ab_find_entry(ab, "bob", "112", msg));
  EXPECT_EQ("before", msg);
  EXPECT_EQ(nullptr, ab_find_entry(ab, "carl", "111", msg));
  EXPECT_EQ("ERROR:Search not found.", msg);
}

TEST_F(book_fixture, DeleteEntry) {
  add("Bob", "111");
  add("Carl", "222");
  ab_group *g = ab_create_group(ab, "G", msg);
  ASSERT_TRUE(g);
  // Membership is given before the deletions so that the end of the test can check that it goes
  // away with the entry.
  ab_add_member(g, ab_lookup(ab, "Bob", "111"), msg);
  // Another number under an existing key: done, nothing removed.
  EXPECT_EQ(1, ab_delete_entry(ab, "Bob", "999", msg));
  EXPECT_EQ("SUCCESS", msg);
  EXPECT_EQ(2, ab.entry_count);
  // The result is 0 only for an unknown name. A known name with another number counts as done, so
  // a return of 1 does not prove that an entry was removed.
  EXPECT_EQ(0, ab_delete_entry(ab, "Dave", "111", msg));
  EXPECT_EQ("ERROR:Element Not Found", msg);
  EXPECT_EQ(1, ab_delete_entry(ab, "bob", "111", msg));
  EXPECT_EQ(1, ab.entry_count);
  // Groups hold pointers to the book's entries, so a deletion has to take the entry out of its
  // groups as well; otherwise a group would keep pointing at an entry the book no longer has.
  EXPECT_TRUE(members("G").empty());
  // With its last number gone the key itself disappears, so a search by name alone fails too.
  EXPECT_EQ(nullptr, ab_find_key(ab, "Bob", msg));
}

TEST_F(book_fixture, EditEntry) {
  add("Bob", "111", "old");
  add("Carl", "222");
  ab_create_group(ab, "G", msg);
  // H stays without members throughout. It shows that an edit hands on only the memberships the
  // old pair had.
  ab_create_group(ab, "H", msg);
  ab_add_member_by_name(ab, "G", ab_lookup(ab, "Bob", "111"), msg);
  // Same pair: the description only.
  EXPECT_EQ(1, ab_edit_entry(ab, "Bob", "111", "Bob", "111", "new", msg));
  EXPECT_EQ("new", ab_lookup(ab, "Bob", "111")->description());
  // An edit that keeps name and number still needs the pair to exist; it does not create one.
  EXPECT_EQ(0, ab_edit_entry(ab, "Zed", "1", "Zed", "1", "x", msg));
  EXPECT_EQ("ERROR:Edit Failed", msg);
  // The new pair exists already, or the old one is missing.
  EXPECT_EQ(0, ab_edit_entry(ab, "Bob", "111", "Carl", "222", "x", msg));
  // Here the target pair is free and the source pair is missing, the reverse of the case above.
  // Both give 0, and Bob with 111 must still be there for the move that follows.
  EXPECT_EQ(0, ab_edit_entry(ab, "Bob", "999", "Bob", "333", "x", msg));
  EXPECT_EQ("ERROR:Edit Failed", msg);
  // A new pair takes over the memberships.
  EXPECT_EQ(1, ab_edit_entry(ab, "Bob", "111", "Robert", "333", "moved", msg));
  EXPECT_EQ("SUCCESS", msg);
  EXPECT_EQ((std::vector<std::string>{"Carl/222", "Robert/333"}), listing());
  EXPECT_EQ((std::vector<std::string>{"Robert/333"}), members("G"));
  EXPECT_TRUE(members("H").empty());
  // Moving to a new pair replaces the old entry, so the count stays at two.
  EXPECT_EQ(2, ab.entry_count);
}

TEST_F(book_fixture, EditWorksInAFullBook) {
  for (int i = 0; i < AB_MAX_ENTRIES; i++) add("n" + std::to_string(i), "1");
  // The new pair takes the place of the old one, so the entry limit must not refuse the edit even
  // though no room is left for a plain addition.
  EXPECT_EQ(1, ab_edit_entry(ab, "n5", "1", "m5", "2", "", msg));
  EXPECT_EQ(AB_MAX_ENTRIES, ab.entry_count);
  EXPECT_NE(nullptr, ab_lookup(ab, "m5", "2"));
  EXPECT_EQ(nullptr, ab_lookup(ab, "n5", "1"));
}

TEST_F(book_fixture, LookupsByNameAndNumberAreExact) {
  add("Bob", "111", "d1");
  add("bob", "222", "d2");  // shown as Bob: the key keeps its first spelling
  add("Carl", "111", "d3");
  EXPECT_EQ("Bob^|^111^|^d1^|^\nCarl^|^111^|^d3^|^\n",
            page([&](FILE *f) { EXPECT_EQ(2, ab_write_number_lookup(ab, f, "111")); }));
  EXPECT_EQ("111^|^Bob^|^d1^|^\n222^|^Bob^|^d2^|^\n",
            page([&](FILE *f) { EXPECT_EQ(2, ab_write_name_lookup(ab, f, "Bob")); }));
  // The name lookup compares the shown spelling byte for byte. "bob" was typed for the second
  // entry, but the key reads Bob, so nothing matches.
  EXPECT_EQ("", page([&](FILE *f) { EXPECT_EQ(0, ab_write_name_lookup(ab, f, "bob")); }));
  // A number has to match as a whole; "11" is only the beginning of "111".
  EXPECT_EQ("", page([&](FILE *f) { EXPECT_EQ(0, ab_write_number_lookup(ab, f, "11")); }));
  std::vector<std::string> numbers;
  // Unlike the name lookup above, this one goes by the key rule and ignores case, so "BOB" reaches
  // both numbers.
  EXPECT_TRUE(ab_name_numbers(ab, "BOB", [&](const std::string &n) { numbers.push_back(n); }));
  EXPECT_EQ((std::vector<std::string>{"111", "222"}), numbers);
}

// ---------------------------------------------------------------------------
// Groups
// ---------------------------------------------------------------------------

TEST_F(book_fixture, GroupsAreOrderedWithoutCaseAndLimited) {
  for (const char *n : {"beta", "Alpha", "gamma", "ALPHA2"}) ASSERT_TRUE(ab_create_group(ab, n, msg));
  // Without regard to case "Alpha" is a prefix of "ALPHA2" and comes first, although by plain
  // bytes the upper-case spelling would lead.
  EXPECT_EQ((std::vector<std::string>{"Alpha", "ALPHA2", "beta", "gamma"}), group_names());
  EXPECT_EQ(nullptr, ab_create_group(ab, "BETA", msg));
  EXPECT_EQ("ERROR:Group Already exists with the name", msg);
  // Starts at 4 because four groups exist already; the refused "BETA" took no place. The loop ends
  // with exactly AB_MAX_GROUPS groups.
  for (int i = 4; i < AB_MAX_GROUPS; i++) ASSERT_TRUE(ab_create_group(ab, "g" + std::to_string(i), msg));
  // Reaching the group limit returns null without touching msg, unlike the entry limit, which sets
  // a text. The marker proves that the old text stays.
  msg = "previous";
  EXPECT_EQ(nullptr, ab_create_group(ab, "one too many", msg));
  EXPECT_EQ("previous", msg);
  EXPECT_EQ(static_cast<size_t>(AB_MAX_GROUPS), ab.groups.size());
  // Group numbers count from 1 in listing order: Alpha is 1, ALPHA2 is 2 and beta is 3. The
  // g-names made by the loop sort after beta and do not shift it.
  EXPECT_EQ(3, ab_group_number(ab, ab_group_by_name(ab, "BETA")));
}

TEST_F(book_fixture, MemberMessages) {
  add("bob", "2");
  add("Al", "9");
  add("Bob", "1");  // joins bob's key
  ab_group *g = ab_create_group(ab, "G", msg);
  struct {
    // The rows run in order on one group, so the fourth depends on the second having added Al
    // already. In the last row no entry has number 8, so the lookup yields null and the add
    // reports the missing key.
    const char *group;
    const char *name;
    const char *number;
    const char *message;
  } by_name[] = {
      {"G", "bob", "2", "SUCCESS"},
      {"g", "Al", "9", "SUCCESS"},
      {"G", "BOB", "1", "SUCCESS"},
      {"G", "Al", "9", "ERROR:Contact is already in the group"},
      {"H", "Al", "9", "ERROR:Group name doesnot exist"},
      {"G", "Al", "8", "ERROR:Key Not Found"},
  };
  for (auto &c : by_name) {
    ab_add_member_by_name(ab, c.group, ab_lookup(ab, c.name, c.number), msg);
    EXPECT_EQ(c.message, msg) << c.group << " " << c.name;
  }
  // Adding through the group pointer reports a repeat with its own text, which has two spaces
  // before "the group". The two texts are compared exactly, so they cannot be swapped for one
  // another.
  EXPECT_EQ(0, ab_add_member(g, ab_lookup(ab, "Al", "9"), msg));
  EXPECT_EQ("ERROR:Contact is already in  the group", msg);
  // Members are listed by name and then by number, not in the order they joined. The entry added
  // as "Bob" appears as "bob", the first spelling of their common key.
  EXPECT_EQ((std::vector<std::string>{"Al/9", "bob/1", "bob/2"}), members("G"));

  EXPECT_EQ(1, ab_remove_member(ab, "G", "Bob", "1", msg));
  EXPECT_EQ("SUCCESS", msg);
  // Removing the same member again fails with the same text as a name the book does not know at
  // all.
  EXPECT_EQ(0, ab_remove_member(ab, "G", "Bob", "1", msg));
  EXPECT_EQ("ERROR:Key is not Present", msg);
  EXPECT_EQ(0, ab_remove_member(ab, "G", "Nobody", "1", msg));
  EXPECT_EQ("ERROR:Key is not Present", msg);
  EXPECT_EQ(0, ab_remove_member(ab, "X", "Al", "9", msg));
  EXPECT_EQ("ERROR:Group name doesnot exist", msg);
}

TEST_F(book_fixture, FindAndDeleteGroup) {
  // A book with no groups at all answers with its own text. Once one group exists, an unknown name
  // gives "Element Not Found in the Group" instead.
  EXPECT_EQ(0, ab_delete_group(ab, "G", msg));
  EXPECT_EQ("ERROR:No elements are there in group", msg);
  ab_create_group(ab, "G", msg);
  EXPECT_EQ(nullptr, ab_find_group(ab, "H", msg));
  EXPECT_EQ("ERROR:Search is Insucessfull", msg);
  EXPECT_NE(nullptr, ab_find_group(ab, "g", msg));
  EXPECT_EQ("SUCCESS", msg);
  EXPECT_EQ(0, ab_delete_group(ab, "H", msg));
  EXPECT_EQ("ERROR:Element Not Found in the Group", msg);
  EXPECT_EQ(1, ab_delete_group(ab, "g", msg));
  EXPECT_EQ("SUCCESS", msg);
  EXPECT_TRUE(ab.groups.empty());
}

TEST_F(book_fixture, RenameGroup) {
  add("Bob", "1");
  // Leaves room for just two more groups, so that with A and B the book is full before the renames
  // begin.
  for (int i = 0; i < AB_MAX_GROUPS - 2; i++) ab_create_group(ab, "z" + std::to_string(i), msg);
  ab_create_group(ab, "A", msg);
  ab_create_group(ab, "B", msg);
  ab_add_member_by_name(ab, "A", ab_lookup(ab, "Bob", "1"), msg);
  // B exists under another case, so the rename is refused, and A must keep its name and its
  // member.
  EXPECT_EQ(0, ab_rename_group(ab, "A", "b", msg));
  EXPECT_EQ("ERROR:Group Already exists with the name", msg);
  EXPECT_EQ((std::vector<std::string>{"Bob/1"}), members("A"));
  EXPECT_TRUE(ab_group_by_name(ab, "B"));
  EXPECT_EQ(0, ab_rename_group(ab, "Q", "R", msg));
  EXPECT_EQ("ERROR:Group Doesnot Exist", msg);
  // Fifty groups: the rename still goes through, and the order follows the name.
  EXPECT_EQ(1, ab_rename_group(ab, "A", "zz", msg));
  EXPECT_EQ("SUCCESS", msg);
  EXPECT_EQ(static_cast<size_t>(AB_MAX_GROUPS), ab.groups.size());
  EXPECT_EQ(nullptr, ab_group_by_name(ab, "A"));
  EXPECT_EQ((std::vector<std::string>{"Bob/1"}), members("zz"));
  // "zz" sorts after z0, z1 and the rest because a letter follows the digits in byte order, so the
  // renamed group moves to the end.
  EXPECT_EQ("zz", ab.groups.back()->name);
}

// ---------------------------------------------------------------------------
// Pages
// ---------------------------------------------------------------------------

// 25 entries n01..n25 with numbers 1..25 and descriptions d1..d25.
void fill25(book_fixture &t) {
  for (int i = 1; i <= 25; i++) {
    char name[8];
    // The two-digit form makes byte order agree with counting order. Without the leading zero n10
    // would list before n2, and the ranges expected by the page tests would be wrong.
    snprintf(name, sizeof name, "n%02d", i);
    t.add(name, std::to_string(i), "d" + std::to_string(i));
  }
}

std::string records(int from, int to) {
  // Both ends are included and count from 1, like the start value of a page, so records(11, 20) is
  // exactly the page that starts at 11.
  std::string out;
  for (int i = from; i <= to; i++) {
    char name[8];
    snprintf(name, sizeof name, "n%02d", i);
    out += record(name, std::to_string(i), "d" + std::to_string(i));
  }
  return out;
}

TEST_F(book_fixture, BookPage) {
  fill25(*this);
  // A page holds at most ten records, while the trailer gives the size of the whole book. Its 18
  // counts "^|^MAX_ELEMENTS=25": 3+12+1+2.
  EXPECT_EQ(records(11, 20) + "18^|^MAX_ELEMENTS=25", page([&](FILE *f) { ab_page_book(ab, f, 11); }));
  EXPECT_EQ(records(1, 10) + "18^|^MAX_ELEMENTS=25", page([&](FILE *f) { ab_page_book(ab, f, 0); }));
  EXPECT_EQ(records(21, 25) + "18^|^MAX_ELEMENTS=25", page([&](FILE *f) { ab_page_book(ab, f, 21); }));
  EXPECT_EQ("18^|^MAX_ELEMENTS=25", page([&](FILE *f) { ab_page_book(ab, f, 40); }));
  // Extreme start values from a peer: nothing overflows.
  EXPECT_EQ("18^|^MAX_ELEMENTS=25", page([&](FILE *f) { ab_page_book(ab, f, INT_MAX); }));
  EXPECT_EQ(records(1, 10) + "18^|^MAX_ELEMENTS=25", page([&](FILE *f) { ab_page_book(ab, f, INT_MIN); }));
  // A start after the first page takes its total from search_count instead of counting again, so
  // the value is set by hand here and must come back in the trailer.
  EXPECT_EQ("18^|^MAX_ELEMENTS=10", page([&](FILE *f) { ab.search_count = 10; ab_page_search(ab, f, "n", INT_MAX); }));
}

TEST_F(book_fixture, BookPageShowsNameFirstInNumberMode) {
  ab.sort_mode = 1;
  ab.keys = ab_key_map(ab_key_less{1});
  add("Bob", "555", "desc");
  // The number is the key here, yet the record starts with the name as in name mode. The trailer
  // count drops to 17 because the total has one digit.
  EXPECT_EQ("22^|^Bob^|^555^|^desc^|^17^|^MAX_ELEMENTS=1", page([&](FILE *f) { ab_page_book(ab, f, 1); }));
}

TEST_F(book_fixture, SearchPageRemembersItsCount) {
  fill25(*this);
  // Does not begin with "n", so the totals of 10 and 25 below can only come from matching entries,
  // not from the size of the book, which is 26.
  add("other", "99");
  // "N1" matches n10..n19 without regard to case.
  EXPECT_EQ(records(10, 19) + "18^|^MAX_ELEMENTS=10", page([&](FILE *f) { EXPECT_EQ(1, ab_page_search(ab, f, "N1", 1)); }));
  EXPECT_EQ(10, ab.search_count);
  // A later page takes the remembered count, even for another search text.
  EXPECT_EQ(records(11, 20) + "18^|^MAX_ELEMENTS=10", page([&](FILE *f) { EXPECT_EQ(1, ab_page_search(ab, f, "n", 11)); }));
  // A start of 0 counts as the first page: the matches are counted afresh and the remembered total
  // changes from 10 to 25.
  EXPECT_EQ(records(1, 10) + "18^|^MAX_ELEMENTS=25", page([&](FILE *f) { EXPECT_EQ(1, ab_page_search(ab, f, "n", 0)); }));
  // Without a match nothing is written, not even the trailer, and the remembered count keeps its
  // old value.
  EXPECT_EQ("", page([&](FILE *f) { EXPECT_EQ(0, ab_page_search(ab, f, "x", 1)); }));
  EXPECT_EQ(25, ab.search_count);
}

TEST_F(book_fixture, SearchInNumberModeIgnoresCaseToo) {
  ab.sort_mode = 1;
  ab.keys = ab_key_map(ab_key_less{1});
  // In byte order the keys are 55, AB1, Ab2, B, aB3, ab4. The keys beginning with "ab" in some
  // case are therefore not one unbroken run, since B lies between Ab2 and aB3, and a search that
  // stopped at the first mismatch would miss two of them.
  for (const char *n : {"AB1", "Ab2", "B", "aB3", "ab4", "55"}) add("x", n);
  EXPECT_EQ(record("x", "AB1", "") + record("x", "Ab2", "") + record("x", "aB3", "") + record("x", "ab4", "") +
                "17^|^MAX_ELEMENTS=4",
            page([&](FILE *f) { ab_page_search(ab, f, "ab", 1); }));
  EXPECT_EQ(record("x", "55", "") + "17^|^MAX_ELEMENTS=1", page([&](FILE *f) { ab_page_search(ab, f, "5", 1); }));
}

TEST_F(book_fixture, GroupListPage) {
  for (int i = 1; i <= 12; i++) {
    char name[8];
    snprintf(name, sizeof name, "g%02d", i);
    ab_create_group(ab, name, msg);
  }
  // This page has its own layout: one name to a line, then a trailer that has no length in front
  // but ends with a line break.
  EXPECT_EQ("g01\ng02\ng03\ng04\ng05\ng06\ng07\ng08\ng09\ng10\nMAX_ELEMENTS=12\n",
            page([&](FILE *f) { ab_page_groups(ab, f, 1); }));
  // Never past the end of the block of ten that holds start.
  EXPECT_EQ("g05\ng06\ng07\ng08\ng09\ng10\nMAX_ELEMENTS=12\n", page([&](FILE *f) { ab_page_groups(ab, f, 5); }));
  EXPECT_EQ("g11\ng12\nMAX_ELEMENTS=12\n", page([&](FILE *f) { ab_page_groups(ab, f, 11); }));
  // A start beyond the last group gives the trailer alone, and the largest int must not overflow
  // while the end of its block is worked out.
  EXPECT_EQ("MAX_ELEMENTS=12\n", page([&](FILE *f) { ab_page_groups(ab, f, INT_MAX); }));
}

TEST_F(book_fixture, GroupMemberPage) {
  fill25(*this);
  ab_group *g = ab_create_group(ab, "G", msg);
  // ab_for_each hands out const entries while a group stores plain pointers, hence the cast. The
  // entries go straight into the member set, so the group holds the very objects the book holds.
  ab_for_each(ab, [&](const ab_entry *e) { g->members.insert(const_cast<ab_entry *>(e)); });
  ab_create_group(ab, "Small", msg);
  // A second group of another size makes it visible which count a trailer took: 1 for this group,
  // 25 for the larger one.
  ab_add_member_by_name(ab, "Small", ab_lookup(ab, "n03", "3"), msg);
  EXPECT_EQ(records(21, 25) + "18^|^MAX_ELEMENTS=25",
            page([&](FILE *f) { EXPECT_EQ(1, ab_page_group(ab, f, "g", 21, false)); }));
  // A missing group: the trailer carries the last count.
  EXPECT_EQ("18^|^MAX_ELEMENTS=25", page([&](FILE *f) { EXPECT_EQ(0, ab_page_group(ab, f, "none", 1, false)); }));
  EXPECT_EQ(records(3, 3) + "17^|^MAX_ELEMENTS=1", page([&](FILE *f) { ab_page_group(ab, f, "Small", 1, false); }));
  // The form with the unused field: 0 on the first page, else the search count.
  ab.search_count = 7;
  EXPECT_EQ(records(1, 10) + "17^|^MAX_ELEMENTS=0", page([&](FILE *f) { ab_page_group(ab, f, "G", 1, true); }));
  EXPECT_EQ(records(11, 20) + "17^|^MAX_ELEMENTS=7", page([&](FILE *f) { ab_page_group(ab, f, "G", 11, true); }));
}

// ---------------------------------------------------------------------------
// Stored files
// ---------------------------------------------------------------------------

TEST_F(book_fixture, WriteOutFiles) {
  add("carl", "3", "c");
  add("Bob", "2", "b");
  add("anna", "1", "two\nlines");
  // Zed is created first but gets number 2, because group numbers follow the listing order at the
  // time of writing. So anna, in both groups, is stored with "1,2,", carl with "2," and Bob with
  // an empty field.
  ab_create_group(ab, "Zed", msg);
  ab_create_group(ab, "Alpha", msg);
  ab_add_member_by_name(ab, "Zed", ab_lookup(ab, "anna", "1"), msg);
  ab_add_member_by_name(ab, "Alpha", ab_lookup(ab, "anna", "1"), msg);
  ab_add_member_by_name(ab, "Zed", ab_lookup(ab, "carl", "3"), msg);
  EXPECT_STREQ("SUCCESS", ab_write_out(ab));
  EXPECT_EQ("0\n", read_text(dir.file("sort_bootup")));
  // Byte order of the records (upper case first), each record whole.
  EXPECT_EQ("Bob^|^2^|^b^|^^|^\nanna^|^1^|^two\nlines^|^1,2,^|^\ncarl^|^3^|^c^|^2,^|^\n",
            read_text(dir.file("Address_Book")));
  EXPECT_EQ("Alpha\nZed\n", read_text(dir.file("groups")));
  ab_delete_group(ab, "Alpha", msg);
  ab_delete_group(ab, "Zed", msg);
  EXPECT_STREQ("SUCCESS", ab_write_out(ab));
  // Without groups the file is removed rather than left from the previous write-out, where a later
  // load would bring the deleted groups back.
  EXPECT_FALSE(file_exists(dir.file("groups")));
  ab.paths.dir = dir.file("missing");
  // The directory does not exist, so no file can be created and the failure has to reach the
  // caller as text.
  EXPECT_STREQ("ERROR", ab_write_out(ab));
}

TEST_F(book_fixture, LoadAtStartup) {
  write_text(dir.file("sort_bootup"), "0\n");
  // The line position gives the group number: Friends is 1 and Work is 2. Of "2,7,1," in the Bob
  // record the 7 names no group and is dropped, and the order of the numbers does not matter.
  write_text(dir.file("groups"), "Friends\nWork\n");
  write_text(dir.file("Address_Book"),
             "Bob^|^2^|^first\n\nthird line^|^2,7,1,^|^\n"
             "\n"
             "anna^|^1^|^^|^^|^\n"
             "broken line without fields\n");
  write_text(ab.paths.init_marker, "");
  ab_load_at_startup(ab);
  // The Bob record spans three lines because a description may hold line breaks, empty ones
  // included. The blank line between records and the line without separators add nothing.
  EXPECT_EQ((std::vector<std::string>{"anna/1", "Bob/2"}), listing());
  EXPECT_EQ("first\n\nthird line", ab_lookup(ab, "Bob", "2")->description());
  EXPECT_EQ((std::vector<std::string>{"Bob/2"}), members("Friends"));
  EXPECT_EQ((std::vector<std::string>{"Bob/2"}), members("Work"));
  EXPECT_EQ("0\n", read_text(dir.file("sort_status")));
  // Loading uses the stored files up. Until the next write-out the entries and groups exist in
  // memory only.
  EXPECT_FALSE(file_exists(dir.file("Address_Book")));
  EXPECT_FALSE(file_exists(dir.file("groups")));
  EXPECT_FALSE(file_exists(ab.paths.init_marker));
}

// A start-up load puts the records in as if each were added in file order:
// against a book built that way, in both keyings, with records that repeat
// a key and second field (in another case too), keys that differ in case
// only (the first in the file gives the text, though it lists later),
// repeated, missing and unknown group numbers, and the entry limit reached
// part way (repeated records do not count).
TEST_F(book_fixture, LoadMatchesAddingRecordsInFileOrder) {
  // This local type hides the helper function of the same name inside the test. The fields are
  // called key and second because the same rows serve both modes; which one is the name depends on
  // the mode.
  struct record {
    const char *key, *second, *description, *groups;
  } records[] = {
      {"bob", "2", "x", "1,"},     {"Bob", "1", "y", "2,"},      {"BOB", "2", "repeat", "2,"},
      {"al", "9", "", "1,1,3,9,"}, {"Al", "9", "repeat", ""},    {"zed", "5", "z", "2,1,"},
      {"bo", "7", "", "2,"},       {"ZED", "4", "two\nlines", "1,"}, {"carl", "3", "", "1,"},
      {"dora", "8", "", "2,"},     {"Eve", "6", "", "1,2,"},
  };
  for (int mode = 0; mode < 2; mode++) {
    for (int limit : {100, 6}) {
      SCOPED_TRACE("mode " + std::to_string(mode) + ", limit " + std::to_string(limit));
      std::string text;
      for (const record &r : records)
        text += std::string(r.key) + "^|^" + r.second + "^|^" + r.description + "^|^" + r.groups + "^|^\n";
      // The files are written again in every round since a load removes the book and group files.
      write_text(dir.file("Address_Book"), text);
      // The empty line between the names takes no group number: "two" is group 2, which is also
      // its place in the listing order used for the expected book.
      write_text(dir.file("groups"), "one\n\ntwo\n");
      write_text(dir.file("sort_bootup"), mode ? "1\n" : "0\n");
      address_book loaded;
      loaded.paths = ab.paths;
      loaded.max_entries = limit;
      ab_load_at_startup(loaded);

      address_book expected;
      expected.sort_mode = mode;
      expected.keys = ab_key_map(ab_key_less{mode});
      expected.max_entries = limit;
      ab_create_group(expected, "one", msg);
      ab_create_group(expected, "two", msg);
      for (const record &r : records) {
        ab_entry *e = ab_add_keyed(expected, r.key, r.second, r.description, msg);
        // A repeated record, or one past the limit, gives null here. Its group numbers are then
        // skipped too, so the repeat of bob does not put the first entry into group 2.
        if (!e) continue;
        // Steps over one digit and its comma, which works because the rows use single-digit group
        // numbers. For "1,1,3,9," the entry goes into group 1, the second insertion changes
        // nothing, and 3 and 9 fall outside the two groups.
        for (const char *g = r.groups; *g; g += 2)
          if (*g == '1' || *g == '2') expected.groups[*g - '1']->members.insert(e);
      }
      auto dump = [](const address_book &b) {
        std::string out;
        ab_for_each(b, [&](const ab_entry *e) { out += e->key() + "/" + e->second() + "/" + e->description() + "\n"; });
        for (auto &g : b.groups) {
          out += g->name + ":";
          for (const ab_entry *m : g->members) out += " " + m->key() + "/" + m->second();
          out += "\n";
        }
        return out + std::to_string(b.entry_count);
      };
      EXPECT_EQ(dump(expected), dump(loaded));
      // Eleven rows hold two that repeat an earlier one apart from case, which leaves nine when
      // keyed by name. Keyed by number, "bob" and "BOB" are different keys and all eleven stay.
      EXPECT_EQ(limit == 6 ? 6 : mode == 0 ? 9 : 11, loaded.entry_count);  // keys by bytes: no repeats
      for (const record &r : records) {
        // With number keying the key column is the number, so the two fields swap places before a
        // lookup that expects the name first.
        std::string name = mode ? r.second : r.key, number = mode ? r.key : r.second;
        EXPECT_EQ(ab_lookup(expected, name, number) != nullptr, ab_lookup(loaded, name, number) != nullptr) << name;
      }
    }
  }
  // The first in the file gives the text of keys that compare equal.
  write_text(dir.file("Address_Book"), "bob^|^2^|^^|^^|^\nBob^|^1^|^^|^^|^\n");
  // The last round of the loop left number mode in this file, so name mode has to be set again;
  // keyed by bytes, "Bob" and "bob" would stay two keys.
  write_text(dir.file("sort_bootup"), "0\n");
  ab_load_at_startup(ab);
  EXPECT_EQ((std::vector<std::string>{"bob/1", "bob/2"}), listing());
}

TEST_F(book_fixture, LoadWithoutFilesInNumberMode) {
  write_text(dir.file("sort_bootup"), "1\n");
  ab_load_at_startup(ab);
  EXPECT_EQ(1, ab.sort_mode);
  EXPECT_EQ("1\n", read_text(dir.file("sort_status")));
  EXPECT_EQ(0, ab.entry_count);
  add("Bob", "2");
  // With a single entry the root of the key tree must be that entry, so its key shows directly
  // which field the loaded mode uses.
  EXPECT_EQ("2", ab.keys.root->key());  // keyed by the number
}

TEST_F(book_fixture, SaveAndReloadKeepsEverything) {
  add("Bob", "2", "line one\r\nline two");
  add("anna", "1", "");
  for (int i = 0; i < 3; i++) ab_create_group(ab, "g" + std::to_string(i), msg);
  ab_add_member_by_name(ab, "g2", ab_lookup(ab, "Bob", "2"), msg);
  ab_add_member_by_name(ab, "g0", ab_lookup(ab, "anna", "1"), msg);
  ab_write_out(ab);
  // Only the paths are handed over. Entries, groups and sort mode have to come from the files.
  address_book back;
  back.paths = ab.paths;
  ab_load_at_startup(back);
  EXPECT_EQ(2, back.entry_count);
  EXPECT_EQ("line one\r\nline two", ab_lookup(back, "Bob", "2")->description());
  ASSERT_EQ(3u, back.groups.size());
  // Membership is tested with a pointer looked up in the loaded book, so it holds only if the
  // group refers to that book's own entry.
  EXPECT_EQ(1u, back.groups[2]->members.count(ab_lookup(back, "Bob", "2")));
  EXPECT_EQ(1u, back.groups[0]->members.count(ab_lookup(back, "anna", "1")));
  EXPECT_TRUE(back.groups[1]->members.empty());
}

TEST_F(book_fixture, SortModeChangeRoundTrip) {
  // This book was not loaded, so the status file that loading would have written is put in place
  // by hand.
  write_text(dir.file("sort_status"), "0\n");
  add("Bob", "30", "multi\nline");
  add("anna", "4", "a");
  add("Carl", "30", "c");
  ab_create_group(ab, "G", msg);
  ab_add_member_by_name(ab, "G", ab_lookup(ab, "Carl", "30"), msg);
  // The leading 1 decides and the rest of this text is ignored.
  EXPECT_STREQ("SUCCESS", ab_change_sort_mode(ab, "1?id=3"));
  EXPECT_EQ(1, ab.sort_mode);
  EXPECT_EQ("1\n", read_text(dir.file("sort_status")));
  // Keys compare as text, so "30" comes before "4". The two entries with number 30 are then
  // ordered by name.
  EXPECT_EQ((std::vector<std::string>{"Bob/30", "Carl/30", "anna/4"}), listing());
  EXPECT_EQ((std::vector<std::string>{"Carl/30"}), members("G"));
  // The change of mode works through temporary files, and a successful one leaves neither of them
  // behind.
  EXPECT_FALSE(file_exists(dir.file("Temp_Address_Book")));
  EXPECT_FALSE(file_exists(dir.file("temp_groups")));
  // Asking for the mode already in force is answered with ERROR, so the answer alone does not tell
  // a refusal from a change that was not needed.
  EXPECT_STREQ("ERROR", ab_change_sort_mode(ab, "1"));
  EXPECT_STREQ("SUCCESS", ab_change_sort_mode(ab, "0"));
  EXPECT_EQ((std::vector<std::string>{"anna/4", "Bob/30", "Carl/30"}), listing());
  EXPECT_EQ("multi\nline", ab_lookup(ab, "Bob", "30")->description());
  EXPECT_EQ((std::vector<std::string>{"Carl/30"}), members("G"));
  EXPECT_EQ(3, ab.entry_count);
}

TEST_F(book_fixture, SortModeTextForTheModeInForceChangesNothing) {
  write_text(dir.file("sort_status"), "0\n");
  add("Bob", "1");
  EXPECT_STREQ("ERROR", ab_change_sort_mode(ab, "5"));
  EXPECT_EQ("0\n", read_text(dir.file("sort_status")));
  EXPECT_EQ((std::vector<std::string>{"Bob/1"}), listing());
}

TEST_F(book_fixture, SortModeChangeWithoutWorkFile) {
  write_text(dir.file("sort_status"), "0\n");
  mkdir(dir.file("Temp_Address_Book").c_str(), 0755);  // cannot be created as a file
  add("Bob", "1");
  // The work file is needed before the book may be rebuilt. When it cannot be made, the mode, the
  // entries and the status file must all be as before, or the next start would read the book under
  // the wrong mode.
  EXPECT_STREQ("ERROR", ab_change_sort_mode(ab, "1"));
  EXPECT_EQ(0, ab.sort_mode);
  EXPECT_EQ((std::vector<std::string>{"Bob/1"}), listing());
  EXPECT_EQ("0\n", read_text(dir.file("sort_status")));
}

// The saved book file of a larger book, against the records built one by one
// and sorted as strings: names differing only in case, keys that begin with
// other keys, fields beginning or ending with separator characters (not
// with "^|" at the end, which the file cannot tell from its separator),
// descriptions with line
// breaks, entries in many groups, after a group deletion (the numbers shift)
// and a rename, a deletion and an edit; then after a change to keying by
// number and back, which must give the first file again byte for byte.
TEST_F(book_fixture, SavedFileMatchesRecordsSortedAsText) {
  // The fixed seed gives the same book in every run, because the standard defines the output of
  // mt19937 exactly. Adding or removing a call to rng changes everything drawn after it.
  std::mt19937 rng(5);
  const char *names[] = {"bob", "Bob", "BOB", "bo", "bob^", "b|", "anna", "Anna x", "zed", "Zed", "|^a", "~x"};
  const char *descriptions[] = {"", "d", "two\nlines", "cr\r\nlf", "|^", "x^", "^"};
  std::set<std::pair<std::string, std::string>> pairs;
  for (int i = 0; i < 400; i++) {
    std::string name = names[rng() % 12];
    if (rng() % 2) name += std::to_string(rng() % 30);
    std::string number = std::to_string(rng() % 50);
    if (rng() % 3 == 0) number += "^";
    // Many of the 400 draws repeat a pair and are refused, so the entry count ends below 400; the
    // assertion after the loop makes sure enough remain.
    if (ab_add_entry(ab, name, number, descriptions[rng() % 7], msg)) pairs.insert({name, number});
  }
  ASSERT_GT(ab.entry_count, 300);
  for (const char *g : {"g5", "G1", "g3", "g4", "g2", "g0"}) ASSERT_NE(nullptr, ab_create_group(ab, g, msg));
  // These pointers are not refreshed when the book changes. all[3] and all[5] are therefore read
  // only as arguments of the calls that remove those pairs, and must not be used afterwards.
  std::vector<ab_entry *> all;
  ab_for_each(ab, [&](const ab_entry *e) { all.push_back(const_cast<ab_entry *>(e)); });
  for (size_t i = 0; i < all.size(); i++)
    for (auto &g : ab.groups)
      if (rng() % 3 == 0) g->members.insert(all[i]);
  // The groups stand as g0, G1, g2, g3, g4, g5, numbered 1 to 6. Deleting g3 moves g4 to 4 and g5
  // to 5, so stored numbers have to be worked out from the list as it is now.
  ASSERT_EQ(1, ab_delete_group(ab, "g3", msg));
  // As a4 the group moves from place 4 to the front, which pushes g0, G1 and g2 to 2, 3 and 4
  // while g5 stays at 5. The new g9 then becomes 6.
  ASSERT_EQ(1, ab_rename_group(ab, "g4", "a4", msg));
  ASSERT_NE(nullptr, ab_create_group(ab, "g9", msg));
  ASSERT_EQ(1, ab_add_member_by_name(ab, "g9", all[7], msg));
  ASSERT_EQ(1, ab_delete_entry(ab, ab_entry_name(ab, all[3]), ab_entry_number(ab, all[3]), msg));
  ASSERT_EQ(1, ab_edit_entry(ab, ab_entry_name(ab, all[5]), ab_entry_number(ab, all[5]), "new one", "123", "e", msg));

  // name, number, description and group numbers of every entry now.
  struct fields {
    std::string name, number, description, groups;
  };
  std::vector<fields> book;
  // The book is copied into plain fields once, before the changes of sort mode, so the expected
  // texts do not depend on pointers into the book.
  ab_for_each(ab, [&](const ab_entry *e) {
    fields f{ab_entry_name(ab, e), ab_entry_number(ab, e), e->description(), ""};
    // Numbers come out in rising order with a comma after each: an entry in the first and third
    // group gets "1,3,".
    for (size_t g = 0; g < ab.groups.size(); g++)
      if (ab.groups[g]->members.count(const_cast<ab_entry *>(e))) f.groups += std::to_string(g + 1) + ",";
    book.push_back(f);
  });
  auto expected = [&](bool number_first) {
    std::vector<std::string> records;
    for (const fields &f : book)
      records.push_back((number_first ? f.number : f.name) + "^|^" + (number_first ? f.name : f.number) + "^|^" +
                        f.description + "^|^" + f.groups + "^|^");
    // Sorts the whole records, separators included, which is not the same as sorting by key. For
    // "bob" and "bob^" the records start "bob^|^" and "bob^^|^"; they first differ at the fifth
    // byte, where '^' is smaller than '|', so "bob^" comes first although "bob" is its prefix.
    std::sort(records.begin(), records.end());
    std::string text;
    for (const std::string &r : records) text += r + "\n";
    return text;
  };
  ASSERT_STREQ("SUCCESS", ab_write_out(ab));
  const std::string first = read_text(dir.file("Address_Book"));
  EXPECT_EQ(expected(false), first);
  EXPECT_NE(std::string::npos, first.find("^|^1,2,"));  // an entry in several groups

  write_text(dir.file("sort_status"), "0\n");
  ASSERT_STREQ("SUCCESS", ab_change_sort_mode(ab, "1"));
  ASSERT_STREQ("SUCCESS", ab_write_out(ab));
  EXPECT_EQ(expected(true), read_text(dir.file("Address_Book")));
  ASSERT_STREQ("SUCCESS", ab_change_sort_mode(ab, "0"));
  ASSERT_STREQ("SUCCESS", ab_write_out(ab));
  // Both changes of mode must keep entries, memberships and descriptions; a loss on either way
  // would show as a difference from the first file.
  EXPECT_EQ(first, read_text(dir.file("Address_Book")));
}

TEST_F(book_fixture, TwentyThousandEntriesStayFast) {
  std::string text;
  for (int i = 0; i < AB_MAX_ENTRIES; i++)
    text += "name" + std::to_string(i) + "^|^" + std::to_string(100000 + i) + "^|^d^|^1,^|^\n";
  write_text(dir.file("Address_Book"), text);
  write_text(dir.file("groups"), "all\n");
  ab_load_at_startup(ab);
  // The file holds exactly as many records as the limit allows, so the last one must still be
  // accepted.
  ASSERT_EQ(AB_MAX_ENTRIES, ab.entry_count);
  EXPECT_EQ(static_cast<size_t>(AB_MAX_ENTRIES), ab.groups[0]->members.size());
  for (int start = 1; start <= AB_MAX_ENTRIES; start += 10) {
    FILE *f = fopen("/dev/null", "w");
    ab_page_book(ab, f, start);
    // Searches run only at starts 1, 1001, 2001 and so on. The one at 1 counts the matches, and
    // the later ones reuse that count.
    if (start % 1000 == 1) ab_page_search(ab, f, "name1", start);
    fclose(f);
  }
  EXPECT_STREQ("SUCCESS", ab_change_sort_mode(ab, "1"));
  EXPECT_EQ(AB_MAX_ENTRIES, ab.entry_count);
  EXPECT_STREQ("SUCCESS", ab_write_out(ab));
}

// The lookups by the field that does not key the book (the number while keyed
// by name, the name while keyed by number) follow every change: a load, a
// bulk of additions, an edit, a deletion, a sort-mode change.
TEST_F(book_fixture, LookupsByTheOtherFieldFollowEveryChange) {
  write_text(dir.file("sort_bootup"), "0\n");
  write_text(dir.file("Address_Book"), "Bob^|^555^|^b^|^^|^\nann^|^555^|^a^|^^|^\ncarl^|^777^|^c^|^^|^\n");
  ab_load_at_startup(ab);
  auto numbered = [&](const char *number) { return page([&](FILE *f) { ab_write_number_lookup(ab, f, number); }); };
  auto named = [&](const char *name) { return page([&](FILE *f) { ab_write_name_lookup(ab, f, name); }); };
  EXPECT_EQ("ann^|^555^|^a^|^\nBob^|^555^|^b^|^\n", numbered("555"));
  // Additions between begin and end are looked up only after the end, when the lookup by number
  // has to know them along with the loaded entries.
  ab_bulk_begin(ab);
  add("dora", "555", "d");
  add("Al", "555", "x");
  ab_bulk_end(ab);
  EXPECT_EQ("Al^|^555^|^x^|^\nann^|^555^|^a^|^\nBob^|^555^|^b^|^\ndora^|^555^|^d^|^\n", numbered("555"));
  // The first edit changes only the description, the second moves dora from 555 to 777 and the
  // deletion takes Al away. The lookup must show the new text, the new place and the gap.
  ASSERT_EQ(1, ab_edit_entry(ab, "ann", "555", "ann", "555", "new", msg));
  ASSERT_EQ(1, ab_edit_entry(ab, "dora", "555", "dora", "777", "moved", msg));
  ASSERT_EQ(1, ab_delete_entry(ab, "Al", "555", msg));
  EXPECT_EQ("ann^|^555^|^new^|^\nBob^|^555^|^b^|^\n", numbered("555"));
  // The moved entry has to appear under its new number as well as vanish from the old one, sorted
  // by name after carl.
  EXPECT_EQ("carl^|^777^|^c^|^\ndora^|^777^|^moved^|^\n", numbered("777"));
  EXPECT_EQ("", numbered("55"));
  write_text(dir.file("sort_status"), "0\n");
  ASSERT_STREQ("SUCCESS", ab_change_sort_mode(ab, "1"));
  // Added after the change of mode, when the name is the field that does not key the book. Both
  // Bob entries must be found by it, the loaded one and this one, in order of number.
  add("Bob", "123", "second Bob");
  EXPECT_EQ("123^|^Bob^|^second Bob^|^\n555^|^Bob^|^b^|^\n", named("Bob"));
  EXPECT_EQ("", named("bob"));  // names compare by bytes here
  ASSERT_EQ(1, ab_delete_entry(ab, "Bob", "555", msg));
  EXPECT_EQ("123^|^Bob^|^second Bob^|^\n", named("Bob"));
  EXPECT_EQ((std::vector<std::string>{"Bob/123", "ann/555", "carl/777", "dora/777"}), listing());
}

// A search keyed by number with more letters than are spelt out one by one
// still finds every key that begins with the text in any case.
TEST_F(book_fixture, SearchInNumberModeWithManyLetters) {
  ab.sort_mode = 1;
  ab.keys = ab_key_map(ab_key_less{1});
  // The last two keys nearly match: one is a letter shorter than the search text and the other
  // differs in its twelfth letter. The three others differ from the text in case only, up to the
  // added digit.
  for (const char *n : {"abcdefghijkl1", "ABCDEFGHIJKL2", "aBcDeFgHiJkL3", "abcdefghijk", "abcdefghijkm"}) add("x", n);
  EXPECT_EQ(record("x", "ABCDEFGHIJKL2", "") + record("x", "aBcDeFgHiJkL3", "") + record("x", "abcdefghijkl1", "") +
                "17^|^MAX_ELEMENTS=3",
            page([&](FILE *f) { ab_page_search(ab, f, "abcdefghijkl", 1); }));
  // Starting at 2 leaves out the first match, while the trailer still gives the total of 3
  // remembered from the search before.
  EXPECT_EQ(record("x", "aBcDeFgHiJkL3", "") + record("x", "abcdefghijkl1", "") + "17^|^MAX_ELEMENTS=3",
            page([&](FILE *f) { ab_page_search(ab, f, "ABCDEFGHIJKL", 2); }));
}

// ---------------------------------------------------------------------------
// International dialing
// ---------------------------------------------------------------------------

TEST_F(book_fixture, IntlDialingRead) {
  struct {
    const char *file;  // NULL: missing
    int max;
  } cases[] = {
      {nullptr, 0},
      {"int-dialing=disable\nmax-digits=12\n", 0},
      {"int-dialing=enable\nmax-digits=12\n", 12},
      {"max-digits=7\n", 7},
  };
  for (auto &c : cases) {
    // Removes the file of the previous case, so that the null row really meets a missing file.
    unlink(ab.paths.intl_dialing.c_str());
    if (c.file) write_text(ab.paths.intl_dialing, c.file);
    // Starts from a value that no row expects, so a read that left the old limit in place would
    // fail. A missing file and a disabled setting both have to bring it to 0, while a file with
    // only max-digits counts as enabled.
    ab.max_digits = 99;
    ab_read_intl_dialing(ab);
    EXPECT_EQ(c.max, ab.max_digits) << (c.file ? c.file : "missing");
  }
}

TEST_F(book_fixture, IntlDialingRewrite) {
  // The rewrite changes a file that exists; without one it fails instead of creating it.
  EXPECT_STREQ("ERROR", ab_set_intl_dialing(ab, "dialing", "enable"));
  write_text(ab.paths.intl_dialing, "int-dialing=enable\nmax-digits=12\n");
  ab.max_digits = 12;
  EXPECT_STREQ("SUCCESS", ab_set_intl_dialing(ab, "max-digits", "9"));
  EXPECT_EQ("int-dialing=enable\nmax-digits=9\n", read_text(ab.paths.intl_dialing));
  EXPECT_EQ(9, ab.max_digits);
  EXPECT_STREQ("SUCCESS", ab_set_intl_dialing(ab, "dialing", "disable"));
  // Switching off also sets the digit limit to 0, in the file and in memory, so the 9 is lost.
  // Switching on again below brings back the word only, and the limit has to be set anew.
  EXPECT_EQ("int-dialing=disable\nmax-digits=0\n", read_text(ab.paths.intl_dialing));
  EXPECT_EQ(0, ab.max_digits);
  EXPECT_FALSE(file_exists(ab.paths.intl_work));
  EXPECT_STREQ("SUCCESS", ab_set_intl_dialing(ab, "dialing", "enable"));
  EXPECT_EQ("int-dialing=enable\nmax-digits=0\n", read_text(ab.paths.intl_dialing));
  ab.max_digits = 5;
  write_text(ab.paths.intl_dialing, "int-dialing=disable\n");
  ab_check_intl_dialing(ab);
  // The file says disabled and holds no digit limit; the check must still clear the 5 kept in
  // memory.
  EXPECT_EQ(0, ab.max_digits);
}

TEST_F(book_fixture, SeparatorsAndLineBreaksAreRefusedWhereTheyWouldSplitAField) {
  // (name, number, description, stored)
  struct {
    // The separators "^|^", "]|[" and ")|(" are refused as whole sequences, while their single
    // characters may be stored. Line breaks are refused in names and numbers but allowed in a
    // description, since the loader reads a record that runs over several lines.
    std::string name, number, description;
    bool stored;
  } entries[] = {
      {"Ann", "111", "plain", true},
      {"A|n^n", "1|2", "x ]| [ y ^| ^", true},  // look-alikes are ordinary text
      {"Tom", "222", "two\nlines\r\nand more", true},  // descriptions may hold line breaks
      {"Bo\nb", "333", "", false},
      {"Bob", "33\r3", "", false},
      {"\nBob", "333", "", false},
      {"Bo^|^b", "333", "", false},
      {"Bob", "3^|^33", "", false},
      {"Bo]|[b", "333", "", false},
      {"Bob", "333]|[", "", false},
      {"Bob", "333", "desc^|^9,", false},
      {"Bo)|(NAME:1:b", "333", "", false},
      {"Bob", "3)|(3", "", false},
  };
  for (const auto &c : entries) {
    // Clearing msg keeps the text of the previous row from satisfying the comparison below.
    msg.clear();
    ab_entry *e = ab_add_entry(ab, c.name, c.number, c.description, msg);
    EXPECT_EQ(c.stored, e != nullptr) << c.name << "/" << c.number;
    EXPECT_EQ(c.stored ? std::string(AB_SUCCESS) : std::string(AB_MSG_BAD_ENTRY), msg) << c.name << "/" << c.number;
  }
  EXPECT_EQ(3, ab.entry_count);

  struct {
    // The group file has one name to a line, so a line break would turn one group into two on the
    // next load. "[null]" is refused only as the whole name, and an empty name is refused as well.
    std::string name;
    bool created;
  } groups[] = {
      {"Team", true}, {"A|B", true}, {"", false},       {"Te\nam", false}, {"Team\r", false},
      {"a]|[b", false}, {"a^|^b", false}, {"a)|(b", false}, {"[null]", false}, {"[null]x", true},
  };
  for (const auto &g : groups) {
    msg.clear();
    EXPECT_EQ(g.created, ab_create_group(ab, g.name, msg) != nullptr) << g.name;
    if (!g.created) {
      EXPECT_EQ(AB_MSG_BAD_GROUP, msg) << g.name;
    }
  }
  // Renaming and editing must apply the same checks as creating; otherwise text refused on entry
  // could come in by a change.
  EXPECT_EQ(0, ab_rename_group(ab, "Team", "Two\nGroups", msg));
  EXPECT_EQ(AB_MSG_BAD_GROUP, msg);
  EXPECT_EQ(0, ab_edit_entry(ab, "Ann", "111", "Ann\nX", "111", "", msg));
  EXPECT_EQ(AB_MSG_BAD_ENTRY, msg);
  EXPECT_EQ(0, ab_edit_entry(ab, "Ann", "111", "Ann", "111", "a^|^b", msg));
  EXPECT_EQ(AB_MSG_BAD_ENTRY, msg);
  // Both refused edits aimed at this entry, and the old description shows that the check comes
  // before the change.
  EXPECT_EQ("plain", ab_lookup(ab, "Ann", "111")->description());
  EXPECT_EQ((std::vector<std::string>{"[null]x", "A|B", "Team"}), group_names());  // "[" lists before letters

  // What was stored comes back as it was, memberships included.
  for (const char *g : {"Team", "A|B", "[null]x"}) ab_add_member_by_name(ab, g, ab_lookup(ab, "Tom", "222"), msg);
  ab_add_member_by_name(ab, "[null]x", ab_lookup(ab, "A|n^n", "1|2"), msg);
  ab_write_out(ab);
  address_book back;
  back.paths = ab.paths;
  ab_load_at_startup(back);
  EXPECT_EQ(3, back.entry_count);
  ASSERT_NE(nullptr, ab_lookup(back, "A|n^n", "1|2"));
  EXPECT_EQ("x ]| [ y ^| ^", ab_lookup(back, "A|n^n", "1|2")->description());
  EXPECT_EQ("two\nlines\r\nand more", ab_lookup(back, "Tom", "222")->description());
  ASSERT_EQ(3u, back.groups.size());
  EXPECT_EQ(1u, ab_group_by_name(back, "A|B")->members.size());
  // Holds two members, Tom and "A|n^n", while the other two groups hold Tom alone. A name or
  // number split at a look-alike separator would upset these counts.
  EXPECT_EQ(2u, ab_group_by_name(back, "[null]x")->members.size());
  EXPECT_EQ(1u, ab_group_by_name(back, "Team")->members.size());
}

TEST_F(book_fixture, IntlDialingValuesThatWouldAddLinesAreRefused) {
  const std::string original = "int-dialing=enable\nmax-digits=12\n";
  write_text(ab.paths.intl_dialing, original);
  ab.max_digits = 12;
  struct {
    // The values with a line break would add a second setting line if they were copied as they
    // are. The rest are words other than enable and disable, text that is not plain digits, empty
    // values and a number of ten digits.
    const char *which, *value;
  } refused[] = {
      {"dialing", "enable\nmax-digits=99"}, {"dialing", "disable\r"}, {"dialing", "on"},  {"dialing", ""},
      {"max-digits", "5\nint-dialing=disable"}, {"max-digits", "12a"}, {"max-digits", ""}, {"max-digits", "-1"},
      {"max-digits", "1234567890"},
  };
  for (const auto &r : refused) {
    EXPECT_STREQ("ERROR", ab_set_intl_dialing(ab, r.which, r.value)) << r.which << " " << r.value;
    // Checked after every row, so a refused value can neither change the file nor leave it half
    // written, and the limit in memory stays at 12.
    EXPECT_EQ(original, read_text(ab.paths.intl_dialing)) << r.which << " " << r.value;
    EXPECT_EQ(12, ab.max_digits);
  }
  // Nine digits are accepted where ten were refused above.
  EXPECT_STREQ("SUCCESS", ab_set_intl_dialing(ab, "max-digits", "123456789"));
  EXPECT_EQ("int-dialing=enable\nmax-digits=123456789\n", read_text(ab.paths.intl_dialing));
}

TEST_F(book_fixture, SortModeTextWithALineBreakIsRefused) {
  // Loading from an empty directory falls back to name mode and writes the status file whose text
  // is compared below.
  ab_load_at_startup(ab);
  // Begins with a valid mode like "1?id=3", which is accepted elsewhere; here the line break alone
  // causes the refusal, and neither the mode nor the status file may change.
  EXPECT_STREQ("ERROR", ab_change_sort_mode(ab, "1\nzzz"));
  EXPECT_EQ("0\n", read_text(dir.file("sort_status")));
  EXPECT_EQ(0, ab.sort_mode);
}

}  // namespace
