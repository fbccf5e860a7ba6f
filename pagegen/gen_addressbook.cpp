// gen_addressbook: the address-book, group and import generators of pagegen:
// the paged and sortable book, the selection pop-ups, the entry views, the
// group list and members, and the import and export helpers. The data comes
// from gatewayd's response file; the page scripts complete the markup.
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "fd.h"
#include "generators.h"
#include "pagegen.h"
#include "pg_common.h"
#include "pg_exchange.h"

namespace {

// Ends each field of a gatewayd request, so a request built here finishes with it as well. An
// outside text containing it would shift the fields after it, which is why field_ok is asked
// before such a text is put in.
const char S[] = "^|^";
const char POST_ACTION[] = "/cgi-bin/formpost.cgi";
// Serves twice: as the upper limit handed to pg_number for a start position, and as the total from
// which the Add button only shows an alert.
constexpr long BOOK_MAX = 20000;
constexpr long GROUPS_MAX = 50;

struct book_entry {
  std::string name, number, description;
};

// One page of a listing: its entries and the total of the trailer.
struct book_page {
  // At most 10, kept by read_book_page in file order; an entry's index plus the page's start gives
  // its row number.
  std::vector<book_entry> entries;
  // Counts the whole listing, not this page, and stays 0 when the response has no trailer.
  long total = 0;
};

// Fills page from the response file, for book listings, group members and single entries alike.
// The callers hold pg_response_lock around it. If the records cannot be read, page keeps what it
// had, which for a fresh page is no entries and a total of 0.
void read_book_page(book_page *page) {
  std::vector<std::string> records;
  if (!pg_read_records(PG_RESPONSE_FILE, &records)) return;
  for (const std::string &r : records) {
    std::vector<std::string> f = pg_fields(r, true);
    if (!f.empty() && f[0].compare(0, 13, "MAX_ELEMENTS=") == 0) {
      // 13 is the length of "MAX_ELEMENTS=", so "MAX_ELEMENTS=57" gives 57. The trailer is skipped
      // as an entry, or it would show up as a row.
      page->total = pg_number(f[0].c_str() + 13, 0, 1000000);
      continue;
    }
    // Goes on instead of stopping, since the trailer with the total may still follow the tenth
    // entry.
    if (page->entries.size() >= 10) continue;  // never more than a page
    book_entry e;
    // A record with fewer fields leaves the rest empty but still takes its place; dropping it
    // would move the later entries away from the positions entry_at works out.
    if (f.size() > 0) e.name = f[0];
    if (f.size() > 1) e.number = f[1];
    if (f.size() > 2) e.description = f[2];
    page->entries.push_back(e);
  }
}

// An outside text placed inside a request field: the separator would end the
// field early, so a text holding it is refused.
bool field_ok(const std::string &text) { return text.find(S) == std::string::npos && text.find('\n') == std::string::npos; }

// Reads the stored sort order; the leading '1' is the same value the "Number" option of search_row
// sends. A file that is unreadable or empty counts as sorted by name.
bool sorted_by_number() {
  std::string s;
  if (gw_read_file("/var/AddressBook/sort_status", s, 16) < 0) return false;
  return !s.empty() && s[0] == '1';
}

// An unreadable stats file counts as no pending jobs, so sorting is then offered as usual.
bool jobs_pending() {
  std::string s;
  if (gw_read_file("/var/run/job_stats_file", s, 32) < 0) return false;
  return pg_number(s.c_str(), 0, 1000000000) > 0;
}

// The callers put the result into the request as it is, but raise a value below 1 to 1 for
// numbering the rows.
long start_word(int wordc, char **words, int i) { return pg_number(pg_word(wordc, words, i), 1, BOOK_MAX); }

// Both texts go out unescaped inside double-quoted attributes, so onclick may use single quotes
// but no double ones.
void button(const char *value, const std::string &onclick) {
  pg_printf("<input type=\"button\" value=\"%s\" onclick=\"%s\">\n", value, onclick.c_str());
}

// Builds a script statement in single quotes, fit for a double-quoted onclick. rest brings its own
// leading "&": go_to("smsGroups.html", 7, "&0&1") gives
// window.location.href='smsGroups.html?7&0&1'.
std::string go_to(const char *page, int session, const char *rest = "") {
  return "window.location.href='" + std::string(page) + "?" + std::to_string(session) + rest + "'";
}

// buttons_markup is written as markup, not escaped; callers build it with button_markup.
void box(const char *title, const std::string &buttons_markup) {
  pg_printf("<table class=\"box\">\n<tr><th>%s</th></tr>\n<tr><td>\n", title);
  pg_put(buttons_markup);
  pg_put("</td></tr>\n</table>\n");
}

// The same markup as button, but returned, because box needs it as a string to place inside its
// table.
std::string button_markup(const char *value, const std::string &onclick) {
  return "<input type=\"button\" value=\"" + std::string(value) + "\" onclick=\"" + onclick + "\">\n";
}

// Escapes value but not name, so outside text belongs in value alone.
void hidden(const char *name, const std::string &value) {
  pg_printf("<input type=\"hidden\" name=\"%s\" value=\"", name);
  pg_html(value);
  pg_put("\">\n");
}

// The row number becomes part of the field name: "usrnm" with k 11 gives usrnm11, which stands
// beside the checkbox list11.
void hidden_k(const char *name, long k, const std::string &value) {
  pg_printf("<input type=\"hidden\" name=\"%s%ld\" value=\"", name, k);
  pg_html(value);
  pg_put("\">\n");
}

// rest decides what Back opens. The address book passes "&[null]&1&5": no search, first row, and a
// sort word that is neither 0 nor 1, so going back does not start a sort.
void search_unsuccessful(const char *page, int session, const char *rest) {
  pg_put("<p>Search is Unsuccessful.</p>\n");
  button("Back", go_to(page, session, rest));
}

void not_answered() { pg_put("<p>The address book did not answer. Please retry after few secs...</p>\n"); }

// Sends a listing request and reads the page it names. 1 read; 0 ERROR; -1 no answer.
int book_query(const std::string &request, book_page *page) {
  std::string reply;
  if (!pg_gatewayd_query(request, &reply)) return -1;
  // The reply carries the status, while the rows are in PG_RESPONSE_FILE. The caller therefore has
  // to hold pg_response_lock from the query until read_book_page is done.
  if (reply.find("ERROR") != std::string::npos) return 0;
  read_book_page(page);
  return 1;
}

// With no search text the request has one field, with one it has two: "[null]" and 11 give
// "get-sms phone_book 11^|^", while "Al" and 11 give "get-sms phone_book Al^|^11^|^".
std::string listing_request(const std::string &search, long start) {
  if (search.empty() || search == "[null]") return "get-sms phone_book " + std::to_string(start) + S;
  // The pages carry a blank of the search text as "*^*".
  return "get-sms phone_book " + pg_unstar(search) + S + std::to_string(start) + S;
}

// by_number sets both the label and the preselected sort option, so it has to be the order the
// book is really in. The sort list calls changesort, so a page that asks for with_sort also needs
// changesort_script.
void search_row(bool by_number, bool with_sort, bool with_close) {
  pg_put("<table class=\"search\">\n<tr><td>");
  pg_put(by_number ? "Starting with Number:" : "Starting with Name:");
  pg_put(" <input type=\"text\" name=\"searchtxt\" id=\"searchtxt\">\n");
  button("Search", "searchval()");
  if (with_close) button("Close", "self.close()");
  pg_put("</td>\n");
  if (with_sort) {
    pg_put("<td>Sort by: <select name=\"sortopt\" id=\"sortopt\" onchange=\"changesort()\">\n");
    pg_printf("<option value=\"0\"%s>Name</option>\n", by_number ? "" : " selected");
    pg_printf("<option value=\"1\"%s>Number</option>\n", by_number ? " selected" : "");
    pg_put("</select></td>\n");
  }
  pg_put("</tr>\n</table>\n");
}

void select_all(const char *field = "list") {
  pg_printf("Select All <input type=\"checkbox\" name=\"selall\" onclick=\"check(this.form.%s)\">\n", field);
}

// Writes the script function run when another sort order is picked. It puts the address of the
// first unsearched page, ending in the sort word, into the form's fileName and submits. The word
// "5" stands for no sorting, because gen_phone_book acts on "0" and "1" alone.
void changesort_script(int session, bool pending, long total) {
  pg_put("<script language=\"JavaScript\">\nfunction changesort()\n{\n");
  // The lookup happens when the function runs, so it does not matter that search_row writes the
  // sort list after this script.
  pg_put("var f = document.getElementsByName(\"sortopt\")[0].form;\n");
  pg_printf("var base = \"smsPhone.html?%d&[null]&1&\";\n", session);
  if (pending) {
    pg_put("alert(\"Sorting can't be done now as there are send SMS pending jobs. "
           "Sorting can be performed after jobs are done\");\n");
    if (total < BOOK_MAX) pg_put("f.fileName.value = base + \"5\";\n");
    pg_put("f.submit();\nreturn;\n}\n</script>\n");
    return;
  }
  pg_put("var opt = f.sortopt.options[f.sortopt.selectedIndex].value;\n");
  pg_put("f.fileName.value = base + opt;\n");
  // Below 1000 entries no question is asked; 2500 gives the "few seconds" text and 10000 the "few
  // minutes" one. Declining swaps the sort word for "5" but still submits, and the reloaded page
  // then shows the order actually in force in its sort list.
  if (total >= 1000) {
    pg_printf("if (!confirm(\"%s\"))\nf.fileName.value = base + \"5\";\n",
              total < 10000 ? "Sorting will take few seconds" : "Sorting will take few minutes");
  }
  pg_put("f.submit();\n}\n</script>\n");
}

}  // namespace

// ---------------------------------------------------------------------------
// The address book page
// ---------------------------------------------------------------------------

void gen_phone_book(int wordc, char **words) {
  int session = pg_session_number();
  bool pending = jobs_pending();
  // Word 2 is the search text, word 3 the start position and word 4 the sort order, the same
  // sequence that changesort_script writes into its address.
  std::string search = pg_word(wordc, words, 2);
  long start = start_word(wordc, words, 3);
  std::string sort = pg_word(wordc, words, 4);
  // listing_request treats an empty text and "[null]" alike, but the paging links below need a
  // word in this place to keep the later ones in position.
  if (search.empty()) search = "[null]";
  if (!field_ok(search)) {
    search_unsuccessful("smsPhone.html", session, "&[null]&1&5");
    return;
  }

  book_page page;
  int got;
  {
    // One lock covers the sort, the listing and the reading of the response file, and it is
    // released before any markup is written.
    pg_response_lock lock;
    // The sort comes first so that the listing already has the new order. Its result is not looked
    // at: after a failed sort the book is still listed, in whatever order it has.
    if (sort == "0" || sort == "1") {
      std::string ignored;
      pg_gatewayd_query("sort-address-book " + sort + S, &ignored);
    }
    got = book_query(listing_request(search, start), &page);
  }
  if (got < 0) {
    not_answered();
    return;
  }
  if (got == 0) {
    search_unsuccessful("smsPhone.html", session, "&[null]&1&5");
    return;
  }
  if (page.entries.empty()) {
    box("Address Book", button_markup("Add", go_to("smsAddno.html", session)));
    return;
  }
  long first = start < 1 ? 1 : start;
  pg_put("<table class=\"list\">\n<tr><th>Name</th><th>Phone Number</th><th>Description</th>"
         "<th>Edit</th><th>Delete</th></tr>\n");
  // Rows are numbered through the whole listing, not per page: with start 11 and three entries
  // they are 11, 12 and 13.
  long k = first;
  for (const book_entry &e : page.entries) {
    pg_row_start(static_cast<int>(k));
    pg_put("<td>");
    pg_html(e.name);
    pg_put("</td><td>");
    pg_html(e.number);
    pg_printf("</td><td><a href=\"javascript:viewdesc(%ld)\">View</a></td>\n", k);
    // Passes the row number rather than the name to the edit page.
    pg_printf("<td><input type=\"radio\" name=\"rd%ld\" id=\"rd%ld\" onclick=\"replace_space('smsEditno.html?%d','&%ld')\"></td>\n",
              k, k, session, k);
    pg_printf("<td><input type=\"checkbox\" name=\"list\" id=\"list%ld\" value=\"", k);
    pg_html(e.name);
    pg_put("\">\n");
    hidden_k("usrnm", k, e.name);
    hidden_k("phno", k, e.number);
    pg_put("</td></tr>\n");
    k++;
  }
  pg_put("</table>\n");
  // One past the last row number, not a count: rows 11 to 13 give 14. A script can run from
  // start_cnt up to, but not including, this value.
  long no_elements = k;
  pg_printf("<input type=\"hidden\" name=\"no_elements\" value=\"%ld\">\n", no_elements);
  pg_printf("<input type=\"hidden\" name=\"start_cnt\" value=\"%ld\">\n", start);
  bool full = page.total >= BOOK_MAX;
  pg_put("<div class=\"buttons\">\n");
  if (full)
    button("Add", "alert('Maximum of 20,000 entries in Address Book has reached.')");
  else
    button("Add", go_to("smsAddno.html", session));
  button("Delete", "delelem()");
  bool all = full ? (no_elements != 1 && no_elements != 2) : (no_elements != 0 && no_elements != 1);
  if (all) select_all();
  pg_put("</div>\n");
  changesort_script(session, pending, page.total);
  // The stored order is read here, after the sort request above, so the list preselects the order
  // now in force and not the one before it.
  search_row(sorted_by_number(), true, false);
  // The page size of 10 must agree with the limit in read_book_page; otherwise the paging links
  // would skip or repeat entries.
  pg_pages_of(pg_page_count(page.total, 10), search, "smsPhone.html", first, page.total, session);
}

// ---------------------------------------------------------------------------
// Selection pop-ups
// ---------------------------------------------------------------------------

static void book_selection(int wordc, char **words, const char *page_name) {
  int session = pg_session_number();
  std::string search = pg_word(wordc, words, 2);
  long start = start_word(wordc, words, 3);
  // Not used in the request; it is only handed back in a hidden field for the page.
  std::string group = pg_word(wordc, words, 4);
  if (search.empty()) search = "[null]";
  long first = start < 1 ? 1 : start;
  // Written before the checks that may return early, so both hidden fields are there even when the
  // search fails or the book is empty.
  pg_printf("<input type=\"hidden\" name=\"strtcount\" value=\"%ld\">\n", start);
  hidden("groupname", group);
  if (!field_ok(search)) {
    search_unsuccessful(page_name, session, "&[null]&1");
    return;
  }
  book_page page;
  int got;
  {
    pg_response_lock lock;
    got = book_query(listing_request(search, start), &page);
  }
  if (got < 0) {
    not_answered();
    return;
  }
  if (got == 0) {
    search_unsuccessful(page_name, session, "&[null]&1");
    return;
  }
  if (page.entries.empty()) {
    pg_put("<p>Address Book is Empty.</p>\n");
    button("Close", "self.close()");
    return;
  }
  pg_put("<table class=\"list\">\n<tr><th>Name</th><th>Phone Number</th><th>Select</th></tr>\n");
  long k = first;
  for (const book_entry &e : page.entries) {
    pg_row_start(static_cast<int>(k));
    pg_put("<td>");
    pg_html(e.name);
    pg_put("</td><td>");
    pg_html(e.number);
    pg_printf("</td>\n<td><input type=\"checkbox\" name=\"list\" id=\"list%ld\" value=\"", k);
    pg_html(e.name);
    pg_put("\">\n");
    hidden_k("usrnm", k, e.name);
    hidden_k("phno", k, e.number);
    pg_put("</td></tr>\n");
    k++;
  }
  pg_put("</table>\n");
  pg_printf("<input type=\"hidden\" name=\"no_elements\" value=\"%ld\">\n", k);
  pg_put("<div class=\"buttons\">\n");
  button("Add", "post_value()");
  // k is 2 only when the first page holds a single row, where ticking them together has no use.
  if (k != 1 && k != 2) select_all();
  pg_put("</div>\n");
  search_row(sorted_by_number(), false, true);
  pg_pages_of(pg_page_count(page.total, 10), search, page_name, first, page.total, session);
}

// The three pop-ups share one body and differ just in the page address, which book_selection uses
// for the Back button after a failed search and for the paging links.
void gen_phone_book_display(int wordc, char **words) { book_selection(wordc, words, "viewPhoneBook.html"); }
void gen_phone_book_display_add(int wordc, char **words) { book_selection(wordc, words, "viewPhone.html"); }
void gen_phone_book_display_authusr(int wordc, char **words) { book_selection(wordc, words, "viewPhAuthusrs.html"); }

// A bare listing without search, edit or paging. Both an ERROR reply and no answer leave the
// output empty, with no message.
void gen_phone_book_list(int wordc, char **words) {
  long start = start_word(wordc, words, 2);
  book_page page;
  int got;
  {
    pg_response_lock lock;
    got = book_query(listing_request("[null]", start), &page);
  }
  if (got <= 0) return;
  // The upper figure is worked out from start alone, so it does not tell how many rows follow.
  pg_printf("Index %ld, no_of_line %ld\n", start, start + 10);
  pg_printf("no of lines %ld\n", start + 10);
  long index = start < 1 ? 1 : start;
  pg_put("<table class=\"list\">\n");
  for (const book_entry &e : page.entries) {
    pg_row_start(static_cast<int>(index));
    pg_printf("<td>%ld</td><td>", index);
    pg_html(e.name);
    pg_put("</td><td>");
    pg_html(e.number);
    pg_put("</td><td><input type=\"checkbox\" name=\"list\" value=\"");
    pg_html(e.name);
    pg_put("\"></td></tr>\n");
    index++;
  }
  pg_put("</table>\n");
}

// ---------------------------------------------------------------------------
// One entry
// ---------------------------------------------------------------------------

static bool entry_at(int wordc, char **words, book_entry *out) {
  // Sends no query: the entry is taken from the response file as the last listing left it. The row
  // number therefore has to belong to the page that file still holds.
  std::string n = pg_unstar(pg_word(wordc, words, 2));
  long number = pg_number(n.c_str(), -1, BOOK_MAX);
  // A negative number must not get further, as its remainder below would be negative too and the
  // index would fall outside the page.
  if (number < 0) return false;
  // Turns a row number into a place on its page, counted from 1: row 13 gives 3, and row 20 gives
  // 10 because its remainder is 0. This holds for pages that start at 1, 11, 21 and so on.
  long pos = number % 10 == 0 ? 10 : number % 10;
  book_page page;
  {
    // The same lock the listings take, so the file is not read while one of them is having it
    // rewritten.
    pg_response_lock lock;
    read_book_page(&page);
  }
  // The page may be short: place 7 on a page of three entries is refused, and the calling
  // generator then writes nothing.
  if (pos > static_cast<long>(page.entries.size())) return false;
  *out = page.entries[static_cast<size_t>(pos - 1)];
  return true;
}

// Writes table rows only; the page around it has to supply the table. The description is shown in
// a read-only box.
void gen_phone_book_name(int wordc, char **words) {
  book_entry e;
  if (!entry_at(wordc, words, &e)) return;
  pg_put("<tr><td><b>Name</b></td><td>");
  pg_html(e.name);
  pg_put("</td></tr>\n<tr><td><b>Phone Number</b></td><td>");
  pg_html(e.number);
  pg_put("</td></tr>\n<tr><td><b>Description</b></td><td><textarea rows=\"3\" cols=\"40\" readonly>");
  pg_html(e.description);
  pg_put("</textarea></td></tr>\n");
}

// The editable form of the same rows. Field escaping matters twice here, as each value appears
// once in its input and, for name and number, again in a hidden field.
void gen_phone_book_edit(int wordc, char **words) {
  book_entry e;
  if (!entry_at(wordc, words, &e)) return;
  pg_put("<tr><td><b>Name</b></td><td><input type=\"text\" name=\"newname\" id=\"newname\" maxlength=\"50\" value=\"");
  pg_html(e.name);
  pg_put("\"></td></tr>\n<tr><td><b>Phone Number</b></td><td><input type=\"text\" name=\"newphno\" id=\"newphno\" maxlength=\"50\" value=\"");
  pg_html(e.number);
  pg_put("\"></td></tr>\n<tr><td><b>Description</b></td><td><textarea name=\"newdescrp\" id=\"newdescrp\" rows=\"3\" cols=\"40\" "
         "onkeydown=\"textCounter(this.form.newdescrp,maxdesc)\" onkeyup=\"textCounter(this.form.newdescrp,maxdesc)\">");
  pg_html(e.description);
  pg_put("</textarea>\n");
  // The name and number before editing travel with the form, so the entry can still be identified
  // after the user has changed both visible fields.
  hidden("oldname", e.name);
  hidden("oldphno", e.number);
  pg_put("</td></tr>\n");
}

// ---------------------------------------------------------------------------
// Groups
// ---------------------------------------------------------------------------

namespace {

// The group counterpart of book_page: at most 10 names, and the total of the trailer.
struct group_page {
  std::vector<std::string> names;
  long total = 0;
};

// 1 read; 0 ERROR; -1 no answer.
int groups_query(long start, group_page *page) {
  // Held until the function returns, over the query and the reading of the file, so the callers do
  // not take it themselves.
  pg_response_lock lock;
  std::string reply;
  if (!pg_gatewayd_query("get-sms groups " + std::to_string(start) + S, &reply)) return -1;
  if (reply.find("ERROR") != std::string::npos) return 0;
  gw_unique_file f(fopen(PG_RESPONSE_FILE, "re"));
  // A response file that cannot be opened is reported like an ERROR reply.
  if (!f) return 0;
  // Room for 51 characters and the terminator: a name of 50 with its line feed fits in one piece.
  // Of a longer line the first 51 characters become the name.
  char line[52];
  bool line_start = true;
  while (fgets(line, sizeof line, f.get())) {
    size_t len = strlen(line);
    bool whole = len > 0 && line[len - 1] == '\n';
    bool first_piece = line_start;
    // Only a piece ending in a line feed lets the next one count as a new line; without this the
    // tail of a long name would be listed as a group of its own.
    line_start = whole;
    if (!first_piece) continue;  // the rest of a line longer than the limit
    std::string s(line, whole ? len - 1 : len);
    if (s.compare(0, 13, "MAX_ELEMENTS=") == 0) {
      page->total = pg_number(s.c_str() + 13, 0, 1000000);
      // Nothing after the trailer is read.
      break;
    }
    // Names beyond the tenth are dropped, but reading continues so that the trailer is reached.
    if (page->names.size() < 10) page->names.push_back(s);
  }
  return 1;
}

// The group pages take either (start) or (what, start): the page address of
// smsGroups.html and viewGrp.html carries 0 and the start.
void group_page_words(int wordc, char **words, std::string *what, long *start) {
  // Four words mean that both word 2 and word 3 are there. With fewer, word 2 is the start and "0"
  // fills the other place, so the paging links always have the longer form.
  if (wordc >= 4) {
    *what = pg_word(wordc, words, 2);
    *start = pg_number(pg_word(wordc, words, 3), 1, 1000000);
  } else {
    *what = "0";
    *start = pg_number(pg_word(wordc, words, 2), 1, 1000000);
  }
}

}  // namespace

void gen_group_list(int wordc, char **words) {
  int session = pg_session_number();
  std::string what;
  long start;
  group_page_words(wordc, words, &what, &start);
  group_page page;
  // ERROR and no answer are not told apart; the page simply gets no list.
  if (groups_query(start, &page) <= 0) return;
  // Worked out before the check for an empty list because both the empty box and the full page use
  // it. From 50 groups on, the button explains the limit instead of opening the form.
  std::string create = page.total >= GROUPS_MAX ? "alert('Maximum Configurable Groups is reached.')"
                                                 : go_to("smsAddgrp.html", session);
  if (page.names.empty()) {
    box("Groups", button_markup("Create", create));
    return;
  }
  long first = start < 1 ? 1 : start;
  pg_put("<table class=\"list\">\n<tr><th>Name</th><th>Edit/View</th><th>Delete</th></tr>\n");
  long k = first;
  for (const std::string &name : page.names) {
    pg_row_start(static_cast<int>(k));
    pg_put("<td>");
    pg_html(name);
    pg_printf("</td>\n<td><input type=\"radio\" name=\"rd%ld\" id=\"rd%ld\" onclick=\"editgrp('", k, k);
    // The name lands inside a quoted script string here, which needs pg_js; as cell text and
    // checkbox value it goes through pg_html.
    pg_js(name);
    pg_printf("')\"></td>\n<td><input type=\"checkbox\" name=\"list\" id=\"list%ld\" value=\"", k);
    pg_html(name);
    pg_put("\"></td></tr>\n");
    k++;
  }
  pg_put("</table>\n");
  // One past the last row number, as in the address book.
  pg_printf("<input type=\"hidden\" name=\"no_elements\" value=\"%ld\">\n", k);
  pg_put("<div class=\"buttons\">\n");
  button("Create", create);
  button("Delete", "delfrm()");
  if (k != 1 && k != 2) select_all();
  pg_put("</div>\n");
  pg_pages_of(pg_page_count(page.total, 10), what, "smsGroups.html", first, page.total, session);
}

void gen_group_display(int wordc, char **words) {
  int session = pg_session_number();
  std::string what;
  long start;
  group_page_words(wordc, words, &what, &start);
  group_page page;
  if (groups_query(start, &page) <= 0) return;
  if (page.names.empty()) {
    pg_put("<p>No groups present.</p>\n");
    button("Close", "self.close()");
    return;
  }
  long first = start < 1 ? 1 : start;
  pg_put("<table class=\"list\">\n<tr><th>No.</th><th>Name</th></tr>\n");
  long k = first;
  for (const std::string &name : page.names) {
    pg_row_start(static_cast<int>(k));
    pg_printf("<td><input type=\"checkbox\" name=\"list\" id=\"list%ld\" value=\"", k);
    pg_html(name);
    pg_printf("\"> %ld</td><td>", k);
    pg_html(name);
    pg_put("</td></tr>\n");
    k++;
  }
  pg_put("</table>\n");
  // The two fields differ from the second page on: four names starting at 11 give no_elements 15
  // and no_pgelements 4.
  pg_printf("<input type=\"hidden\" name=\"no_elements\" value=\"%ld\">\n", k);
  pg_printf("<input type=\"hidden\" name=\"no_pgelements\" value=\"%zu\">\n", page.names.size());
  button("Add", "post_value()");
  pg_pages_of(pg_page_count(page.total, 10), what, "viewGrp.html", first, page.total, session);
}

void gen_group(int wordc, char **words) {
  int session = pg_session_number();
  // Two forms of the name are kept: word as it came in the address, for the addresses written
  // below, and name with its blanks restored, for the request and for display.
  std::string word = pg_word(wordc, words, 2);
  std::string name = pg_unstar(word);
  long start = pg_number(pg_word(wordc, words, 3), 1, BOOK_MAX);
  long first = start < 1 ? 1 : start;
  // Without a usable name no request is sent and nothing is written.
  if (name.empty() || !field_ok(name)) return;
  book_page page;
  int got;
  {
    pg_response_lock lock;
    // The members arrive in the same record layout as the book, so book_query reads them too. For
    // a group "Sales" from the start the request is "get-sms group Sales^|^1^|^".
    got = book_query("get-sms group " + name + S + std::to_string(start) + S, &page);
  }
  if (got <= 0) return;
  hidden("groupname", name);
  // The page has two separate forms: frm1 saves the group name and leads to the group list, frm2
  // deletes members and leads back to this group.
  pg_printf("<form name=\"frm1\" method=\"post\" action=\"%s\">\n", POST_ACTION);
  pg_put("<table class=\"form\">\n<tr><td><b>Group Name</b></td><td><input type=\"text\" name=\"grpnm\" id=\"grpnm\" value=\"");
  pg_html(name);
  pg_put("\"></td></tr>\n</table>\n");
  pg_printf("<input type=\"hidden\" name=\"userid\" value=\"%d\">\n", session);
  pg_printf("<input type=\"hidden\" name=\"fileName\" value=\"smsGroups.html?%d&amp;0&amp;1\">\n", session);
  pg_put("<input type=\"hidden\" name=\"commandVal1\" value=\"\">\n");
  button("Save", "editgrpname()");
  button("Cancel", go_to("smsGroups.html", session, "&0&1"));
  pg_put("</form>\n");
  button("Add Members", "add_members()");
  pg_put("<p>The Members of the Group are:</p>\n");
  pg_printf("<form name=\"frm2\" method=\"post\" action=\"%s\">\n", POST_ACTION);
  pg_put("<input type=\"hidden\" name=\"commandVal\" value=\"\">\n");
  pg_printf("<input type=\"hidden\" name=\"userid\" value=\"%d\">\n", session);
  pg_printf("<input type=\"hidden\" name=\"fileName\" value=\"smsEditgrp.html?%d&amp;", session);
  // The address form of the name, encoded for a link, so that the page reached through fileName
  // finds its group word again.
  pg_url(word);
  pg_put("&amp;1\">\n");
  // frm2 is already open at this point, so the empty case has to close it before returning.
  if (page.entries.empty()) {
    pg_put("<p>No Members in the group.</p>\n</form>\n");
    return;
  }
  pg_put("<table class=\"list\">\n<tr><th>Name</th><th>Phone Number</th><th>Delete</th></tr>\n");
  long k = first;
  for (const book_entry &e : page.entries) {
    pg_row_start(static_cast<int>(k));
    pg_put("<td>");
    pg_html(e.name);
    pg_put("</td><td>");
    pg_html(e.number);
    pg_printf("</td>\n<td><input type=\"checkbox\" name=\"list\" id=\"list%ld\" value=\"", k);
    pg_html(e.name);
    pg_put("\">\n");
    hidden_k("usrnm", k, e.name);
    hidden_k("phno", k, e.number);
    pg_put("</td></tr>\n");
    k++;
  }
  pg_put("</table>\n");
  pg_printf("<input type=\"hidden\" name=\"no_elements\" value=\"%ld\">\n", k);
  button("Delete", "delelem()");
  pg_put("</form>\n");
  pg_pages_of(pg_page_count(page.total, 10), word, "smsEditgrp.html", first, page.total, session);
}

// ---------------------------------------------------------------------------
// Import and export
// ---------------------------------------------------------------------------

void gen_get_csv_file(int, char **) { unlink("/var/run/csv_export"); }

// Writes script assignments, so it belongs inside a script element. Despite its name, csvFileName
// is a 0 or 1 as well: whether the archive exists.
void gen_get_csv_file_name(int, char **) {
  pg_printf("csvFileflag = \"%d\";\n", access("/var/run/csv_export", F_OK) == 0 ? 1 : 0);
  pg_printf("csvFileName = \"%d\";\n", access("/var/run/ab_csv.tar.gz", F_OK) == 0 ? 1 : 0);
}

// Reports the flag file once: it is removed after being seen, so the next call gives 0 unless the
// file has been made again.
void gen_csv_format_file_status(int, char **) {
  bool present = access("/var/run/csv_format", F_OK) == 0;
  pg_printf("<input type=\"hidden\" name=\"csvfrmt\" value=\"%d\">\n", present ? 1 : 0);
  if (present) unlink("/var/run/csv_format");
}

// Splits one CSV line at the commas outside quotes. "Smith, J",12 gives the two fields Smith, J
// and 12. An empty line gives one empty field, and a quote left open runs to the end of the line.
// Fields are cut at 99 characters while the scan goes on, so the fields after a long one stay in
// place.
std::vector<std::string> pg_csv_fields(const std::string &line) {
  std::vector<std::string> fields;
  // The line end (LF, CR LF) is not part of the last field; CR and LF inside are dropped.
  size_t end = line.size();
  while (end > 0 && (line[end - 1] == '\n' || line[end - 1] == '\r')) end--;
  std::string field;
  bool quoted = false;
  for (size_t i = 0; i < end; i++) {
    char c = line[i];
    if (c == '\r' || c == '\n') continue;
    if (c == '"') {
      // Inside quotes a doubled quote stands for one character: "a""b" gives a"b. Requiring quoted
      // keeps an empty quoted field right, since its first quote opens and its second closes.
      if (quoted && i + 1 < end && line[i + 1] == '"') {
        if (field.size() < 99) field.push_back('"');
        i++;
      } else {
        quoted = !quoted;
      }
    } else if (c == ',' && !quoted) {
      fields.push_back(field);
      field.clear();
    } else if (field.size() < 99) {
      field.push_back(c);
    }
  }
  // The last field has no comma after it and is added here; a line ending in a comma thus yields a
  // final empty field.
  fields.push_back(field);
  return fields;
}

// Turns the rows of the file into assignments to selarr, one per field. The surrounding script has
// to declare selarr and i. Rows run on without a mark between them, so a reader must know the
// number of columns.
void gen_csv_format_file(int, char **) {
  const char *path = "/var/run/max_filled_row";
  {
    gw_unique_file f(fopen(path, "re"));
    if (!f) return;
    // Takes 1999 characters of a line; the rest of a longer one is skipped by the first_piece
    // check and not parsed as a new row.
    char line[2000];
    bool line_start = true;
    while (fgets(line, sizeof line, f.get())) {
      size_t len = strlen(line);
      bool first_piece = line_start;
      line_start = len > 0 && line[len - 1] == '\n';
      if (!first_piece) continue;
      for (const std::string &field : pg_csv_fields(std::string(line, len))) {
        pg_put("selarr[i++]=\"");
        pg_js(field);
        pg_put("\";\n");
      }
    }
  }
  // Runs after the inner block has closed the file, and makes the output a single delivery: a
  // second call finds no file and writes nothing.
  unlink(path);
}
