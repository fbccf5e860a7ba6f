// gen_triggers: the trigger generators of pagegen: broadcast triggers,
// pre-configured SMS, the five action triggers and the authentication list,
// as lists, edit forms and pop-up selections. gatewayd is asked first (it
// brings its store up to date); the page then reads the store file itself.
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "generators.h"
#include "pagegen.h"
#include "parsing.h"
#include "pg_common.h"
#include "pg_exchange.h"

namespace {

// Ends the request sent to gatewayd and also closes the name and the number inside the option
// values of the authentic users, for example "bob^|^123^|^".
const char S[] = "^|^";
const char BROADCAST[] = "/var/config/trigger_broadcast";
const char PRECONF[] = "/var/config/preconf_sms";
const char CTRL[] = "/var/config/trigger_ctrl";
const char AUTH[] = "/var/config/authenticate_list";
// Compared with the number of usable records in the broadcast and pre-configured lists. From 100
// on, the Add button raises an alert instead of opening the add page; records already stored are
// still listed.
constexpr long TRIGGERS_MAX = 100;
constexpr size_t RECORD_MAX = 16384;  // a message of 1023 characters in its stored form and more

// Asks gatewayd "get-sms trigger <what>^|^". false for no answer or "ERROR".
bool ask(const char *what) {
  std::string reply;
  if (!pg_gatewayd_query(std::string("get-sms trigger ") + what + S, &reply)) return false;
  // "ERROR" counts wherever it stands in the reply, not just at its start.
  return reply.find("ERROR") == std::string::npos;
}

// One store record split into its fields. What a field means depends on the store it came from, so
// the indexes used by the generators hold for that store alone.
struct trig_record {
  std::vector<std::string> f;
  // A missing field reads as an empty string, so short records need no bounds check at each use.
  // The reference points into the record or at the shared static string, so it must not outlive
  // the record.
  const std::string &at(size_t i) const {
    static const std::string none;
    return i < f.size() ? f[i] : none;
  }
};

// Appends to out and leaves it untouched when the file can't be read. The pop-up of pre-configured
// SMS relies on that: it ignores the result and treats a failed read as an empty list.
bool read_store(const char *path, std::vector<trig_record> *out) {
  std::vector<std::string> records;
  if (!pg_read_records(path, &records, RECORD_MAX)) return false;
  for (const std::string &r : records) out->push_back(trig_record{pg_fields(r, true)});
  return true;
}

// The encoding number of an "enc=N" field.
int encoding_of(const std::string &field) {
  // Takes what follows the first '=', so "enc=4" gives 4. The name before the sign is not checked.
  size_t eq = field.find('=');
  return static_cast<int>(pg_number(eq == std::string::npos ? "" : field.c_str() + eq + 1, 0, 99));
}

// The items of a "]|[" list, without "[null]" and empty items.
std::vector<std::string> list_items(const std::string &field) {
  std::vector<std::string> items;
  for (const std::string &item : gw_split_list(field, "]|[")) {
    if (item.empty() || item == "[null]") continue;
    items.push_back(item);
  }
  return items;
}

// Anything other than "1" or "3" is shown as Normal, the same fallback that priority_row uses when
// it preselects an option.
const char *priority_name(const std::string &p) {
  if (p == "1") return "Low";
  if (p == "3") return "High";
  return "Normal";
}

// Typed characters of a stored message: bytes for encodings 0 and 1, groups
// of four digits otherwise.
long typed_of(const std::string &stored, int encoding) {
  // Eight stored digits in encoding 2 make 8 / 4 = 2 characters. The division drops an incomplete
  // last group.
  return encoding <= 1 ? static_cast<long>(stored.size()) : static_cast<long>(stored.size() / 4);
}

void button(const char *value, const std::string &onclick) {
  pg_printf("<input type=\"button\" value=\"%s\" onclick=\"%s\">\n", value, onclick.c_str());
}

// Builds a JavaScript statement for an onclick attribute. It quotes with single quotes because
// button() wraps it in double quotes. Session 7 and rest "&3" give
// window.location.href='page?7&3'. Nothing is escaped here, so page and rest must not contain
// quotes.
std::string go_to(const char *page, int session, const std::string &rest = std::string()) {
  return "window.location.href='" + std::string(page) + "?" + std::to_string(session) + rest + "'";
}

// The link form of go_to: the same address layout, but opened in a separate window. The void()
// keeps the browser from replacing the current page with the return value of window.open.
std::string popup(const char *page, int session, const char *rest) {
  return "javascript:void(window.open('" + std::string(page) + "?" + std::to_string(session) + rest +
         "','popup','width=450,height=450,scrollbars=yes'))";
}

void box_with(const char *title, const char *value, const std::string &onclick) {
  pg_printf("<table class=\"box\">\n<tr><th>%s</th></tr>\n<tr><td>", title);
  button(value, onclick);
  pg_put("</td></tr>\n</table>\n");
}

// The name serves as both name and id, so a page with several lists needs distinct names; the
// pre-configured lists append the row number. The extra text goes straight into the tag and must
// begin with a space.
void option_list(const char *name, const std::vector<std::string> &items, const char *extra) {
  pg_printf("<select name=\"%s\" id=\"%s\" multiple%s>\n", name, name, extra);
  for (const std::string &g : items) {
    pg_put("<option value=\"");
    pg_html(g);
    pg_put("\">");
    // Each item is written twice, as the submitted value and as the visible label, and both pass
    // through pg_html.
    pg_html(g);
    pg_put("</option>\n");
  }
  pg_put("</select>\n");
}

// Prints the three counter boxes under a message field. The Left box starts empty, while Typed and
// Spanned carry the numbers for the stored text, so they are filled before any key is pressed.
void counters(const char *typed, const char *left, const char *spanned, long typed_n, long spanned_n) {
  pg_printf("<br>Typed <input type=\"text\" name=\"%s\" size=\"4\" value=\"%ld\" readonly>\n", typed, typed_n);
  pg_printf("Left <input type=\"text\" name=\"%s\" size=\"4\" value=\"\" readonly>\n", left);
  pg_printf("Spanned <input type=\"text\" name=\"%s\" size=\"2\" value=\"%ld\" readonly>\n", spanned, spanned_n);
}

// Kind tells which form is being built: 0 for a broadcast trigger, 1 for an action trigger, 2 for
// a pre-configured SMS. Kinds 0 and 2 call the edit_ script functions and pass the kind along;
// kind 1 calls the plain ones.
void encoding_row(int e, int kind) {
  // The select has three choices but stored encodings go higher, so everything from 2 up
  // preselects Unicode. Encoding 5 therefore shows Unicode, while the script call below still
  // receives the 5.
  int selected = e >= 2 ? 2 : e < 0 ? 0 : e;
  static const char *const names[] = {"ASCII", "ExtendedASCII", "Unicode"};
  pg_put("<tr><td><b>Encoding</b></td><td><select name=\"enctypes\" id=\"enctypes\" onchange=\"handleOnChange()\">\n");
  for (int i = 0; i < 3; i++)
    pg_printf("<option value=\"%d\"%s>%s</option>\n", i, i == selected ? " selected" : "", names[i]);
  // The script runs while the page is being parsed, so the "enc" span has to be written before it
  // to exist by then.
  pg_put("</select>\n<span id=\"enc\"></span>\n<script language=\"JavaScript\">");
  bool edit = kind == 0 || kind == 2;
  if (e >= 4)
    edit ? pg_printf("edit_getUnicode_scriptLink(%d,%d);", e, kind) : pg_printf("getUnicode_scriptLink(%d);", e);
  else if (e == 3)
    edit ? pg_printf("edit_getUnicode_decLink(%d);", kind) : pg_put("getUnicode_decLink();");
  else if (e == 2)
    edit ? pg_printf("edit_getUnicodeLink(%d);", kind) : pg_put("getUnicodeLink();");
  else if (e == 1)
    edit ? pg_printf("edit_getextLink(%d);", kind) : pg_put("getextLink();");
  else
    edit ? pg_printf("edit_get7bitLink(%d);", kind) : pg_put("get7bitLink();");
  pg_put("</script>\n</td></tr>\n");
}

void priority_row(const std::string &p) {
  static const char *const names[] = {"Low", "Normal", "High"};
  long v = pg_number(p.c_str(), 2, 9);
  // Values outside 1 to 3 fall back to 2, which keeps one option selected whatever the record
  // holds.
  if (v < 1 || v > 3) v = 2;
  pg_put("<tr><td><b>Priority</b></td><td><select name=\"priorityopt\" id=\"priorityopt\">\n");
  for (int i = 1; i <= 3; i++)
    pg_printf("<option value=\"%d\"%s>%s</option>\n", i, i == v ? " selected" : "", names[i - 1]);
  pg_put("</select></td></tr>\n");
}

// Record number at which a list page begins, counted from 1 and raised to 1 if lower. The same
// word position carries the record number on the edit pages, see index_of.
long start_of(int wordc, char **words) {
  long s = pg_number(pg_word(wordc, words, 2), 1, 1000000);
  return s < 1 ? 1 : s;
}

// The record number n of an edit call; 0 when the word is none.
long index_of(int wordc, char **words) { return pg_number(pg_word(wordc, words, 2), 0, 1000000); }

}  // namespace

// Number of messages needed for the typed characters. A text that fits in one message uses the
// full length; a longer one loses 6 characters in each part. In encoding 0, 160 characters give 1,
// while 161 give (161 + 153) / 154 = 2.
long pg_spanned(long typed, int encoding) {
  long one = encoding == 0 ? 160 : encoding == 1 ? 140 : 70;
  if (typed <= one) return 1;
  long part = one - 6;
  // Adding part - 1 before dividing rounds up: with parts of 154, 308 characters still fit in 2
  // and 309 need 3.
  return (typed + part - 1) / part;
}

// ---------------------------------------------------------------------------
// Broadcast triggers
// ---------------------------------------------------------------------------

void gen_sms_trigger_list(int wordc, char **words) {
  // The start number picks the first row, and up to five rows follow. With start 6 the page shows
  // records 6 to 10.
  long start = start_of(wordc, words);
  if (!ask("sms")) return;
  std::vector<trig_record> recs;
  if (!read_store(BROADCAST, &recs)) return;
  int session = pg_session_number();
  long count = 0, shown = 0;
  for (const trig_record &r : recs) {
    // Short records are skipped before counting. The edit page applies the same test, so number k
    // in a link here leads to the same record there; changing one test without the other would
    // open the wrong trigger.
    if (r.f.size() < 3) continue;
    long k = ++count;
    // Uses continue rather than break, because count must reach the total: the Add button and the
    // page links below depend on it.
    if (k < start || shown >= 5) continue;
    // The table head waits for the first row, so an empty list or a start beyond the end leaves no
    // bare table. The closing tag below depends on the same counter.
    if (shown == 0)
      pg_put("<table class=\"list\">\n<tr><th>Trigger Message</th><th>Broadcast Message</th><th>Encoding Type</th>"
             "<th>Priority</th><th>Authenticate</th><th>View/Edit</th><th>Delete</th></tr>\n");
    int e = encoding_of(r.at(0));
    pg_row_start(static_cast<int>(k));
    pg_printf("<td><textarea name=\"trig%ld\" rows=\"2\" cols=\"20\" readonly> ", k);
    pg_put(pg_shown_text(r.at(2), e));
    pg_printf(" </textarea></td>\n<td><textarea name=\"smstxt%ld\" rows=\"2\" cols=\"30\" readonly> ", k);
    pg_put(pg_shown_text(r.at(3), e));
    pg_printf(" </textarea></td>\n<td>%s</td><td>%s</td><td>%s</td>\n", pg_encoding_name(e), priority_name(r.at(1)),
              r.at(5) == "YES" ? "Enabled" : "Disabled");
    pg_printf("<td><input type=\"radio\" name=\"rd\" id=\"rd%ld\" onclick=\"replace_space('trigSmsedit.html?%d','&%ld')\"></td>\n",
              k, session, k);
    pg_printf("<td><input type=\"checkbox\" name=\"del\" id=\"del%ld\" onclick=\"deltrig('%ld')\"></td></tr>\n", k, k);
    shown++;
  }
  if (shown) pg_put("</table>\n");
  if (count == 0) {
    box_with("Broadcast Triggers", "Add", go_to("trigSmsadd.html", session));
  } else if (count >= TRIGGERS_MAX) {
    button("Add", "alert('Maximum configurable Broadcast triggers is reached')");
  } else {
    button("Add", go_to("trigSmsadd.html", session));
  }
  pg_pages_plain(5, pg_page_count(count, 5), "trigSms.html", start, count, session);
}

void gen_edit_broadcast_trigger(int wordc, char **words) {
  long n = index_of(wordc, words);
  // The number is tested first, so a call without a usable one never reaches gatewayd.
  if (n < 1 || !ask("sms")) return;
  std::vector<trig_record> recs;
  if (!read_store(BROADCAST, &recs)) return;
  // Points into recs, so that vector must not be changed while the form is being written. It stays
  // null when n is larger than the number of usable records, and then no form is printed.
  const trig_record *rec = nullptr;
  long k = 0;
  for (const trig_record &r : recs) {
    if (r.f.size() < 3) continue;
    if (++k == n) {
      rec = &r;
      break;
    }
  }
  if (!rec) return;
  int session = pg_session_number();
  int e = encoding_of(rec->at(0));
  // Carries the record number back with the submitted form, since the fields below don't identify
  // the record.
  pg_printf("<input type=\"hidden\" name=\"indexno\" value=\"%ld\">\n", n);
  const char *counter1 = "textCounter(this.form,maxlmt,1)";
  pg_printf("<tr><td><b>Trigger Message</b></td><td><textarea name=\"trigmsg\" id=\"trigmsg\" rows=\"2\" cols=\"40\" "
            "onkeydown=\"%s\" onkeyup=\"%s\" onmouseout=\"%s\">",
            counter1, counter1, counter1);
  pg_put(pg_shown_text(rec->at(2), e));
  pg_put("</textarea>\n");
  // The trigger message is always reported as one message, unlike the broadcast text below, whose
  // number comes from pg_spanned.
  counters("tchar_in", "tchar_left", "tsms_in", typed_of(rec->at(2), e), 1);
  pg_put("</td></tr>\n");
  const char *counter2 = "textCounter(this.form,maxlmt,2)";
  pg_printf("<tr><td><b>Broadcast Message</b></td><td><textarea name=\"sms\" id=\"sms\" rows=\"4\" cols=\"40\" "
            "onkeydown=\"%s\" onkeyup=\"%s\" onmouseout=\"%s\">",
            counter2, counter2, counter2);
  pg_put(pg_shown_text(rec->at(3), e));
  pg_printf("</textarea>\n<a href=\"%s\">[Pre Configured Message]</a>\n", popup("viewPreconfsms.html", session, "&1").c_str());
  long typed = typed_of(rec->at(3), e);
  counters("char_in", "char_left", "sms_in", typed, pg_spanned(typed, e));
  pg_put("</td></tr>\n");
  encoding_row(e, 0);
  std::vector<std::string> groups = list_items(rec->at(4));
  pg_put("<tr><td><b>To</b></td><td>\n");
  option_list("togrps", groups, " size=\"5\"");
  pg_put("<a href=\"javascript:openwin()\">[Groups]</a>\n<a href=\"javascript:deleteOption('togrps')\">[Delete]</a>\n");
  // Counts the groups after "[null]" and empty items are dropped, so it matches the options just
  // printed.
  pg_printf("<input type=\"hidden\" name=\"nousrs\" value=\"%zu\">\n</td></tr>\n", groups.size());
  bool auth = rec->at(5) == "YES";
  pg_printf("<tr><td><b>Authenticate</b></td><td><input type=\"checkbox\" name=\"authenticate\" "
            "onclick=\"authlistval()\"%s>\n",
            auth ? " checked" : "");
  // The link is written just for a trigger stored with authentication on. Ticking the box later is
  // left to authlistval() in the browser.
  if (auth) pg_printf("<a href=\"%s\">[Authentic Users]</a>\n", popup("viewAuthlist.html", session, "&1").c_str());
  pg_put("</td></tr>\n<tr><td><b>Authentic Users</b></td><td><select name=\"tonos\" id=\"tonos\" multiple size=\"5\">\n");
  std::vector<std::string> users = list_items(rec->at(6));
  // The list alternates name and number, so it is read in steps of two. Testing i + 1 < size()
  // skips an unpaired last item and also works for an empty list, where size() - 1 would wrap
  // around.
  for (size_t i = 0; i + 1 < users.size(); i += 2) {
    pg_put("<option value=\"");
    // The value holds name and number, the label just the name. gen_auth_list_broadcast builds its
    // options in the same layout, so both sources give the form equal values.
    pg_html(users[i] + S + users[i + 1] + S);
    pg_put("\">");
    pg_html(users[i]);
    pg_put("</option>\n");
  }
  pg_put("</select></td></tr>\n");
  priority_row(rec->at(1));
}

// ---------------------------------------------------------------------------
// Pre-configured SMS
// ---------------------------------------------------------------------------

void gen_pre_conf_sms(int wordc, char **words) {
  long start = start_of(wordc, words);
  ask("preconf_sms");  // only brings the store up to date; the answer is not needed
  std::vector<trig_record> recs;
  if (!read_store(PRECONF, &recs)) return;
  int session = pg_session_number();
  long count = 0, shown = 0;
  for (const trig_record &r : recs) {
    if (r.f.size() < 2) continue;
    long k = ++count;
    if (k < start || shown >= 5) continue;
    if (shown == 0)
      pg_put("<table class=\"list\">\n<tr><th>Pre-Configured SMS</th><th>Encoding Type</th>"
             "<th>Pre-Configured Group</th><th>Edit</th><th>Delete</th></tr>\n");
    int e = encoding_of(r.at(0));
    pg_row_start(static_cast<int>(k));
    pg_put("<td><textarea rows=\"2\" cols=\"30\" readonly>");
    pg_put(pg_shown_text(r.at(1), e));
    pg_printf("</textarea></td>\n<td>%s</td>\n<td>", pg_encoding_name(e));
    std::vector<std::string> groups = list_items(r.at(2));
    // Without groups a disabled empty select keeps the cell filled; otherwise the list gets the
    // row number in its name, such as "grp3".
    if (groups.empty())
      pg_put("<select disabled></select>");
    else
      option_list(("grp" + std::to_string(k)).c_str(), groups, " size=\"2\"");
    pg_printf("</td>\n<td><input type=\"radio\" name=\"rd%ld\" id=\"rd%ld\" onclick=\"%s\"></td>\n", k, k,
              go_to("trigPreconfedit.html", session, "&" + std::to_string(k)).c_str());
    pg_printf("<td><input type=\"checkbox\" name=\"list\" id=\"list%ld\" onclick=\"delelem('%ld')\"></td></tr>\n", k, k);
    shown++;
  }
  if (shown) pg_put("</table>\n");
  if (count == 0)
    box_with("Pre-Configured SMS", "Add", go_to("trigPreconfadd.html", session));
  else if (count >= TRIGGERS_MAX)
    button("Add", "alert('Maximum configurable Pre-Configured-SMS is reached')");
  else
    button("Add", go_to("trigPreconfadd.html", session));
  pg_pages_plain(5, pg_page_count(count, 5), "trigPreconfsms.html", start, count, session);
}

void gen_edit_pre_conf_sms(int wordc, char **words) {
  long n = index_of(wordc, words);
  if (n < 1) return;
  ask("preconf_sms");
  std::vector<trig_record> recs;
  if (!read_store(PRECONF, &recs)) return;
  const trig_record *rec = nullptr;
  long k = 0;
  for (const trig_record &r : recs) {
    // Must stay the same test as in gen_pre_conf_sms, because n is a position among the records
    // that pass it.
    if (r.f.size() < 2) continue;
    if (++k == n) {
      rec = &r;
      break;
    }
  }
  if (!rec) return;
  int session = pg_session_number();
  int e = encoding_of(rec->at(0));
  pg_printf("<input type=\"hidden\" name=\"indexno\" value=\"%ld\">\n", n);
  const char *counter = "textCounter(this.form,maxlmt,4)";
  pg_printf("<tr><td><b>Pre-Configured SMS</b></td><td><textarea name=\"sms\" id=\"sms\" rows=\"4\" cols=\"40\" "
            "onkeydown=\"%s\" onkeyup=\"%s\" onmouseout=\"%s\">",
            counter, counter, counter);
  pg_put(pg_shown_text(rec->at(1), e));
  pg_put("</textarea>\n");
  long typed = typed_of(rec->at(1), e);
  counters("char_in", "char_left", "sms_in", typed, pg_spanned(typed, e));
  pg_put("</td></tr>\n");
  encoding_row(e, 2);
  pg_put("<tr><td><b>Pre-Configured Group</b></td><td>\n");
  option_list("togrps", list_items(rec->at(2)), " size=\"10\"");
  pg_printf("<a href=\"%s\">[Groups]</a>\n", popup("viewGrp.html", session, "&0&1").c_str());
  pg_put("<a href=\"javascript:deleteOption('togrps')\">[Delete]</a>\n</td></tr>\n");
}

// Lists every usable record without paging. An unreadable store and an empty one look the same to
// the user: both give the note and a Close button.
void gen_pop_up_pre_conf_sms(int, char **) {
  ask("preconf_sms");
  std::vector<trig_record> recs;
  read_store(PRECONF, &recs);
  long k = 0;
  for (const trig_record &r : recs) {
    if (r.f.size() < 2) continue;
    ++k;
    if (k == 1)
      pg_put("<table class=\"list\">\n<tr><th>Pre-Configured SMS</th><th>Encoding Type</th>"
             "<th>Pre-Configured Group</th><th>Select</th></tr>\n");
    int e = encoding_of(r.at(0));
    pg_row_start(static_cast<int>(k));
    // The encoding travels in a hidden field beside the text. Row 3 has enctype3, preconf3 and
    // togroups3, and post_values('3') receives the number that ties them together.
    pg_printf("<td><input type=\"hidden\" name=\"enctype%ld\" value=\"%d\">\n", k, e);
    pg_printf("<textarea name=\"preconf%ld\" rows=\"2\" cols=\"30\" readonly>", k);
    pg_put(pg_shown_text(r.at(1), e));
    pg_printf("</textarea></td>\n<td>%s</td>\n<td>", pg_encoding_name(e));
    option_list(("togroups" + std::to_string(k)).c_str(), list_items(r.at(2)), " size=\"2\"");
    pg_printf("</td>\n<td><input type=\"radio\" name=\"rd\" onclick=\"post_values('%ld')\"></td></tr>\n", k);
  }
  if (k) {
    pg_put("</table>\n");
  } else {
    pg_put("<p>No Pre-Configured SMS.</p>\n");
    button("Close", "self.close()");
  }
}

// ---------------------------------------------------------------------------
// Action triggers
// ---------------------------------------------------------------------------

namespace {

// Indexed by the position of the record in the store, so the order here must match the order of
// the records there.
const char *const ACTION_NAMES[] = {"Add Number to Address Book", "Create new Group or Add Number to Group",
                                    "Add New Preconfigured SMS", "Delete Number from Address Book", "Delete a Group"};

// The five action records, up to the "MAX_ELEMENTS=" record.
bool action_records(std::vector<trig_record> *out) {
  if (!ask("ctrl_data")) return false;
  std::vector<trig_record> recs;
  if (!read_store(CTRL, &recs)) return false;
  for (const trig_record &r : recs) {
    // The marker ends the action records and is not returned itself. The length 13 covers
    // "MAX_ELEMENTS=" alone, so whatever number follows it doesn't matter.
    if (!r.f.empty() && r.f[0].compare(0, 13, "MAX_ELEMENTS=") == 0) break;
    if (out->size() >= 5) break;
    out->push_back(r);
  }
  return true;
}

// True just when the setting can be read and is exactly "enable"; a missing file or name counts as
// off.
bool extended_ascii_on() {
  char value[32] = {0};
  return read_named_value("/var/config/api.conf", "extendedAscii-status", value, sizeof value) == 0 &&
         strcmp(value, "enable") == 0;
}

}  // namespace

void gen_action_triggers_list(int, char **) {
  std::vector<trig_record> recs;
  if (!action_records(&recs)) return;
  int session = pg_session_number();
  // This limit follows the setting for the whole gateway, not the encoding of each record, and is
  // handed to textCounter for each row. The two numbers are the single-message lengths that
  // pg_spanned uses for encodings 1 and 0.
  int limit = extended_ascii_on() ? 140 : 160;
  pg_put("<table class=\"list\">\n<tr><th>Trigger Action</th><th>Trigger Message</th><th>Authenticate</th>"
         "<th>Edit</th></tr>\n");
  for (size_t i = 0; i < recs.size(); i++) {
    long k = static_cast<long>(i) + 1;
    const trig_record &r = recs[i];
    int e = encoding_of(r.at(0));
    const char *cell = k == 5 ? " class=\"last\"" : "";
    pg_row_start(static_cast<int>(k));
    pg_printf("<td%s><input type=\"hidden\" name=\"actn%ld\" value=\"%s\">%s</td>\n", cell, k, ACTION_NAMES[i],
              ACTION_NAMES[i]);
    pg_printf("<td%s><textarea name=\"txt%ld\" rows=\"2\" cols=\"30\" readonly onkeyup=\"textCounter(this,%d)\">", cell,
              k, limit);
    pg_put(pg_shown_text(r.at(1), e));
    pg_printf("</textarea><span id=\"acc%ld\"></span></td>\n", k);
    // The authentication flag is field 3 here, whereas broadcast records hold it in field 5.
    pg_printf("<td%s id=\"auth%ld\">%s</td>\n", cell, k, r.at(3) == "YES" ? "Enabled" : "Disabled");
    pg_printf("<td%s id=\"td%ld\"><a href=\"trigTriggersedit.html?%d&amp;%ld\">Edit</a></td></tr>\n", cell, k, session, k);
  }
  pg_put("</table>\n");
}

void gen_edit_action_trigger(int wordc, char **words) {
  long n = index_of(wordc, words);
  // The upper bound protects the lookup in ACTION_NAMES. The check against recs.size() below is
  // still needed because the store may hold fewer than five records, and it must come after
  // action_records has filled the vector.
  if (n < 1 || n > 5) return;
  std::vector<trig_record> recs;
  if (!action_records(&recs) || static_cast<size_t>(n) > recs.size()) return;
  const trig_record &r = recs[static_cast<size_t>(n - 1)];
  int e = encoding_of(r.at(0));
  pg_printf("<input type=\"hidden\" name=\"indexno\" value=\"%ld\">\n", n);
  pg_printf("<tr><td><b>Trigger Action</b></td><td>%s</td></tr>\n", ACTION_NAMES[n - 1]);
  pg_put("<tr><td><b>Trigger Message</b></td><td><textarea name=\"sms\" id=\"sms\" rows=\"2\" cols=\"40\">");
  pg_put(pg_shown_text(r.at(1), e));
  pg_put("</textarea></td></tr>\n");
  // Kind 1 selects the plain script functions, as this form has no character counters.
  encoding_row(e, 1);
  pg_printf("<tr><td><b>Authenticate</b></td><td><input type=\"checkbox\" name=\"authenticate\"%s></td></tr>\n",
            r.at(3) == "YES" ? " checked" : "");
}

// ---------------------------------------------------------------------------
// Authentication list
// ---------------------------------------------------------------------------

static void auth_list(int wordc, char **words, const char *page) {
  long start = start_of(wordc, words);
  if (!ask("auth-list")) return;
  std::vector<trig_record> recs;
  if (!read_store(AUTH, &recs)) return;
  int session = pg_session_number();
  long count = 0, shown = 0;
  for (const trig_record &r : recs) {
    if (r.f.size() < 2) continue;
    long k = ++count;
    if (k < start || shown >= 10) continue;
    if (shown == 0) pg_put("<table class=\"list\">\n<tr><th>Users</th><th>Number</th><th>Delete</th></tr>\n");
    pg_row_start(static_cast<int>(k));
    // Name and number are repeated in hidden fields numbered like the row, so the form submits
    // them along with the visible text.
    pg_printf("<td><input type=\"hidden\" name=\"usrnm%ld\" value=\"", k);
    pg_html(r.at(0));
    pg_printf("\"><input type=\"hidden\" name=\"phno%ld\" value=\"", k);
    pg_html(r.at(1));
    pg_put("\">");
    pg_html(r.at(0));
    pg_put("</td><td>");
    pg_html(r.at(1));
    pg_printf("</td><td><input type=\"checkbox\" name=\"list\" id=\"list%ld\"></td></tr>\n", k);
    shown++;
  }
  std::string add = "<input type=\"button\" value=\"Add\" onclick=\"window.open('viewPhAuthusrs.html?" +
                    std::to_string(session) + "&[null]&1','popup','width=450,height=450,scrollbars=yes')\">";
  if (count == 0) {
    pg_put("<input type=\"hidden\" name=\"noofusers\" value=\"0\">\n<input type=\"hidden\" name=\"no_usrs\" value=\"0\">\n");
    pg_printf("<table class=\"box\">\n<tr><th>Authentic List</th></tr>\n<tr><td>%s</td></tr>\n</table>\n", add.c_str());
    // An empty list ends here with zero counts and an Add box, so the Delete button and page links
    // are left out.
    return;
  }
  if (shown) pg_put("</table>\n");
  // The number after the last row shown: start 11 with three rows gives 14. When start lies beyond
  // the end, it equals start.
  pg_printf("<input type=\"hidden\" name=\"no_elements\" value=\"%ld\">\n", start + shown);
  pg_printf("<input type=\"hidden\" name=\"noofusers\" value=\"%ld\">\n", shown);
  pg_printf("<input type=\"hidden\" name=\"strtcount\" value=\"%ld\">\n", start);
  pg_printf("<div class=\"buttons\">\n%s\n", add.c_str());
  button("Delete", "delelem()");
  // Offered from two rows on. With a single checkbox, form.list is that element itself and not a
  // collection, so a script looping over it would need a special case.
  if (shown != 0 && shown != 1)
    pg_put("Select All <input type=\"checkbox\" name=\"selall\" onclick=\"check(this.form.list)\">\n");
  pg_put("</div>\n");
  pg_printf("<input type=\"hidden\" name=\"no_usrs\" value=\"%ld\">\n", count);
  pg_pages_plain(10, pg_page_count(count, 10), page, start, count, session);
}

void gen_auth_users_list(int wordc, char **words) { auth_list(wordc, words, "trigAuthlist.html"); }
void gen_pop_auth_list(int wordc, char **words) { auth_list(wordc, words, "viewAuthlist.html"); }

// Prints bare options without a surrounding select, so the caller's page must supply one. If
// gatewayd or the store fails, nothing is written and that select stays empty.
void gen_auth_list_broadcast(int, char **) {
  if (!ask("auth-list")) return;
  std::vector<trig_record> recs;
  if (!read_store(AUTH, &recs)) return;
  for (const trig_record &r : recs) {
    if (r.f.size() < 2) continue;
    pg_put("<option value=\"");
    pg_html(r.at(0) + S + r.at(1) + S);
    pg_put("\">");
    pg_html(r.at(0));
    pg_put("</option>\n");
  }
}
