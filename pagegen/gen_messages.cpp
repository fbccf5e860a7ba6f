// gen_messages: the send, inbox and sent-message generators of pagegen: the
// page headers by role, the selection rows of the send page, and the inbox
// and sent pages read page-wise from the two message stores.
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "fd.h"
#include "generators.h"
#include "pagegen.h"
#include "parsing.h"
#include "pg_common.h"
#include "pg_exchange.h"

namespace {

// Identity file shared by the header generators and the user level check, which read the role of
// the current user from its lines.
const char SES_FILE[] = "/var/run/tmp_ses_file";

// The first line of the identity file that pick accepts (line end cut);
// false when the file is missing or no line is accepted.
template <typename F>
bool identity_line(F pick, std::string *out) {
  gw_unique_file f(fopen(SES_FILE, "re"));
  if (!f) return false;
  char line[50];
  while (fgets(line, sizeof line, f.get())) {
    std::string s(line);
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    // pick sees the line with its end already cut, so it can compare plain text. The search stops
    // at the first line accepted, and out is written only then.
    if (pick(s)) {
      *out = s;
      return true;
    }
  }
  return false;
}

bool user_line(std::string *line) {
  return identity_line([](const std::string &s) { return s.compare(0, 9, "username=") == 0; }, line);
}

// Looks only past the first nine characters, the length of "username=", and needs exactly "admin"
// there, so "username=admin2" counts as a normal user. The size test keeps substr from throwing on
// a short line.
bool is_admin_line(const std::string &line) { return line.size() >= 9 && line.substr(9) == "admin"; }

void include(const char *src) { pg_printf("<script language=\"JavaScript\" src=\"%s\"></script>\n", src); }

// Script files and script calls for one role. It holds bare pointers, so strings built at run time
// must outlive the write_header call that uses them.
struct header_role {
  std::vector<const char *> includes;
  std::vector<const char *> calls;
};

// The script files are written before the calls, because the browser runs scripts in page order
// and the calls need functions that are already loaded.
void write_header(const header_role &r) {
  for (const char *src : r.includes) include(src);
  pg_put("<script language=\"JavaScript\">\n");
  for (const char *call : r.calls) pg_printf("%s\n", call);
  pg_put("</script>\n");
}

void header_by_role(const header_role &admin, const header_role &user) {
  std::string line;
  // Without a "username=" line neither role applies, and the page gets no header at all.
  if (!user_line(&line)) return;
  write_header(is_admin_line(line) ? admin : user);
}

bool api_enabled(const char *key) {
  char value[32] = {0};
  // Only the exact word "enable" counts; a failed lookup or any other value means off.
  return read_named_value("/var/config/api.conf", key, value, sizeof value) == 0 && strcmp(value, "enable") == 0;
}

// A listing file path as the stores name them; nothing else is read or removed.
bool listing_path_ok(const std::string &path) {
  // Accepts only a name directly under "/var/tmp/", which is nine characters long:
  // "/var/tmp/list1" passes, "/var/tmp/a/b" does not. Both the reading and the unlinking of
  // listings depend on this check.
  return path.compare(0, 9, "/var/tmp/") == 0 && path.find("..") == std::string::npos && path.find('/', 9) == std::string::npos;
}

// Splits a store reply "count path".
bool split_reply(const std::string &reply, long *count, std::string *path) {
  // A reply without a blank leaves count and path untouched, so callers must set them beforehand;
  // both message pages start with 0 and an empty path.
  size_t sp = reply.find(' ');
  if (sp == std::string::npos) return false;
  *count = pg_number(reply.c_str(), 0, 100000000);
  *path = reply.substr(sp + 1);
  while (!path->empty() && (path->back() == '\n' || path->back() == ' ')) path->pop_back();
  // The path is everything after the first blank, with trailing newlines and blanks cut so that it
  // can be opened and removed as it stands.
  return true;
}

// Gives an empty string when fewer than two characters remain at the position, which pg_inbox_date
// uses to detect a short date.
std::string two(const std::string &s, size_t at) { return s.size() >= at + 2 ? s.substr(at, 2) : std::string(); }

// Writes shown_html as it is, so callers must pass text that is already escaped.
void textarea(int rows, int cols, const std::string &shown_html) {
  pg_printf("<td><textarea rows=\"%d\" cols=\"%d\" readonly>", rows, cols);
  pg_put(shown_html);
  pg_put("</textarea></td>\n");
}

}  // namespace

// ---------------------------------------------------------------------------
// Page headers
// ---------------------------------------------------------------------------

void gen_disp_smssend(int, char **) {
  // The first pair of lists is for admin, the second for other users. They load different header
  // and link scripts, and "SMS Services" moves from the main links to the sublinks for a normal
  // user.
  header_by_role({{"header.js", "links/sms.js", "js/smsSend.js", "js/jsFilesIncludes.js"},
                  {"mainlinks(\"SMS Services\");", "sublinks(\"\",\"helpSmsserv_4\");", "dispsmslinks(\"Send SMS\");"}},
                 {{"header_usr.js", "links/sms_usr.js", "js/smsSend.js", "js/jsFilesIncludes.js"},
                  {"mainlinks(\"\");", "sublinks(\"SMS Services\",\"helpSmsusr_4\");", "dispsmslinks(\"Send SMS\");"}});
}

static void box_header(const char *help_admin, const char *help_user, const char *what) {
  std::string line;
  // The first line that is not the address line decides.
  if (!identity_line([](const std::string &s) { return s.compare(0, 6, "RADDR=") != 0; }, &line)) return;
  // These three strings must live until write_header returns, since the roles below keep only
  // their c_str() pointers.
  std::string admin_help = std::string("sublinks(\"\",\"") + help_admin + "\");";
  std::string user_help = std::string("sublinks(\"SMS Services\",\"") + help_user + "\");";
  std::string links = std::string("dispsmslinks(\"") + what + "\");";
  header_role admin{{"header.js", "links/sms.js", "js/general.js"},
                    {"mainlinks(\"SMS Services\");", admin_help.c_str(), links.c_str()}};
  header_role user{{"header_usr.js", "links/sms_usr.js", "js/general.js"},
                   {"mainlinks(\"\");", user_help.c_str(), links.c_str()}};
  // The line chosen above need not begin with "username="; the role still depends on the text
  // after its ninth character being "admin".
  write_header(is_admin_line(line) ? admin : user);
}

void gen_disp_smsinbox(int, char **) { box_header("helpSmsserv_5", "helpSmsusr_5", "Inbox"); }
void gen_disp_smsoutbox(int, char **) { box_header("helpSmsserv_6", "helpSmsusr_6", "Outbox"); }

void gen_disp_homepage(int, char **) {
  std::string line;
  if (!user_line(&line)) return;
  // Only the header script differs by role here. It is written first, ahead of the general script
  // and the calls that both roles share.
  include(is_admin_line(line) ? "header.js" : "header_usr.js");
  write_header({{"js/general.js"},
                {"mainlinks(\"\");", "sublinks(\"Home\",\"Help\");", "dispadminlinks(\"Home Page\",\"home.html\");"}});
}

void gen_check_user_level(int, char **) {
  std::string line;
  if (!user_line(&line)) return;
  bool admin = is_admin_line(line);
  // The line end was cut while reading, so it is put back for the copy.
  std::string copy = line + "\n";
  // The role decides which file receives the identity line. Admin produces no page output, while
  // other users are sent to accessError.html by the script below.
  gw_write_regular_file(admin ? "/var/run/tmpp" : "/var/run/tmp", copy.data(), copy.size());
  if (!admin) pg_put("<script language=\"JavaScript\">window.location.href='accessError.html';</script>");
}

// ---------------------------------------------------------------------------
// Selection rows of the send page
// ---------------------------------------------------------------------------

void gen_disp_modem_index(int, char **) {
  int modems = pg_modem_count();
  // With one modem or none there is nothing to choose, so the row is left out. Option 0 means ANY,
  // which is why the modem numbers start at 1.
  if (modems <= 1) return;
  pg_put("<tr><td><b>Modem</b></td><td><select name=\"sortopt\" id=\"sortopt\">\n<option value=\"0\" selected>ANY</option>\n");
  for (int i = 1; i <= modems; i++) pg_printf("<option value=\"%d\">%d</option>\n", i, i);
  pg_put("</select></td></tr>\n");
}

void gen_disp_priority_options(int, char **) {
  pg_put("<tr><td><b>Priority</b></td><td><select name=\"priorityopt\" id=\"priorityopt\">\n"
         "<option value=\"1\">Low</option>\n<option value=\"2\" selected>Normal</option>\n"
         "<option value=\"3\">High</option>\n</select></td></tr>\n");
}

void gen_disp_encoding_styles(int, char **) {
  // ASCII is the default. Unicode is tested first and wins when both settings are enabled;
  // selected is also the index into names and the option value.
  int selected = 0;
  const char *call = "get7bitLink();";
  if (api_enabled("unicode-status")) {
    selected = 2;
    call = "getUnicodeLink();";
  } else if (api_enabled("extendedAscii-status")) {
    selected = 1;
    call = "getextLink();";
  }
  static const char *const names[] = {"ASCII", "ExtendedASCII", "Unicode"};
  pg_put("<tr><td><b>Encoding</b></td><td><select name=\"enctypes\" id=\"enctypes\" onchange=\"handleOnChange()\">\n");
  for (int i = 0; i < 3; i++)
    pg_printf("<option value=\"%d\"%s>%s</option>\n", i, i == selected ? " selected" : "", names[i]);
  // The script comes after the select and the "enc" span, so both already exist in the page when
  // the chosen call runs.
  pg_printf("</select>\n<span id=\"enc\"></span>\n<script language=\"JavaScript\">%s</script>\n</td></tr>\n", call);
}

void gen_get_prod_variant(int, char **) {
  // Exactly one modem gives TG010; every other count, zero included, gives TG040-080.
  pg_printf("<input type=\"hidden\" name=\"prod_variant\" value=\"%s\">\n", pg_modem_count() == 1 ? "TG010" : "TG040-080");
}

void gen_get_spec_prod_variant(int, char **) {
  // Only counts of 8 and 4 have names of their own, and any other count falls back to TG010.
  int m = pg_modem_count();
  pg_printf("<input type=\"hidden\" name=\"spec_prod_variant\" value=\"%s\">\n",
            m == 8 ? "TG080" : m == 4 ? "TG040" : "TG010");
}

// ---------------------------------------------------------------------------
// Inbox
// ---------------------------------------------------------------------------

std::string pg_inbox_date(const std::string &stored, const std::string &format, const std::string &year) {
  // stored: yy/mm/dd
  std::string mm = two(stored, 3), dd = two(stored, 6);
  // Month and day come from positions 3 and 6 of the stored date, the year from the caller:
  // "24/03/09" with "dd/mm/yyyy" and year "2024" gives "09/03/2024". A date too short for both
  // parts gives an empty string.
  if (mm.empty() || dd.empty()) return std::string();
  if (format == "dd/mm/yyyy") return dd + "/" + mm + "/" + year;
  if (format == "mm/dd/yyyy") return mm + "/" + dd + "/" + year;
  if (format == "yyyy-mm-dd") return year + "-" + mm + "-" + dd;
  // An unknown or empty format leaves the date empty rather than falling back to a default order.
  return std::string();
}

static std::string current_year() {
  char year[16] = {0};
  time_t now = time(nullptr);
  struct tm tm;
  localtime_r(&now, &tm);
  strftime(year, sizeof year, "%G", &tm);
  std::string text = std::string(year) + "\n";
  // The year is written to the file and then read back. The text read is returned only when four
  // characters remain after trimming; otherwise the year formatted above is used.
  gw_write_regular_file("/var/run/system_year", text.data(), text.size());
  std::string back;
  if (gw_read_regular_file("/var/run/system_year", back, 16) == 0) {
    while (!back.empty() && (back.back() == '\n' || back.back() == '\r')) back.pop_back();
    if (back.size() == 4) return back;
  }
  return year;
}

void gen_get_sms_inbox(int wordc, char **words) {
  long start = pg_number(pg_word(wordc, words, 2), 1, 100000000);
  long filter = pg_number(pg_word(wordc, words, 3), 0, 8);
  // Entries count from 1, and the same start goes into both the store query and the paging links.
  if (start < 1) start = 1;
  bool have_format;
  std::string format = pg_date_format(&have_format);
  std::string year = current_year();
  pg_put("<table class=\"title\"><tr><td>SMS Services &gt;&gt; Inbox</td></tr></table>\n");
  std::string reply;
  // Filter and start follow "display" in that order, so filter 0 from entry 11 is asked as
  // "display 0 11".
  pg_store_result r = pg_store_query("/var/run/INBOXSQL_HTML_CM_TEMP", "/var/run/INBOXSQL_HTML_CM",
                                     "display " + std::to_string(filter) + " " + std::to_string(start), &reply);
  // No listing is named without an answer, so there is nothing to remove before returning.
  if (r != PG_STORE_ANSWERED) {
    pg_put("<p>System is busy processing Inbox. Please retry after few secs...</p>\n");
    return;
  }
  long total = 0;
  std::string path;
  std::vector<std::string> records;
  // The order of these tests matters: the path is checked before pg_read_listing opens it, and the
  // short circuit keeps a refused path from being read.
  if (!split_reply(reply, &total, &path) || !listing_path_ok(path) || total == 0 ||
      !pg_read_listing(path.c_str(), &records)) {
    // The path is checked again because it may be the very reason for coming here. After a reply
    // that could not be split it is still empty and fails the check, so nothing is unlinked.
    if (listing_path_ok(path)) unlink(path.c_str());
    pg_put("<p>Inbox is Empty.</p>\n");
    return;
  }
  int session = pg_session_number();
  int shown = 0;
  for (const std::string &rec : records) {
    if (shown >= 10) break;
    std::vector<std::string> f = pg_fields(rec, false);
    // Pads a short record with empty fields, so the indexes up to f[6] below are valid.
    f.resize(7);
    // The clear button and the table head wait for the first record, so an empty listing never
    // leaves an open table behind the "Inbox is Empty" message.
    if (shown == 0) {
      pg_printf("<table class=\"box\">\n<tr><th>Clear Inbox</th></tr>\n<tr><td>"
                "<input type=\"button\" value=\"Clear\" onclick=\"cleanInbox(%ld)\"></td></tr>\n</table>\n",
                filter);
      pg_put("<table class=\"list\">\n<tr><th>From</th><th>SMS</th><th colspan=\"2\">Date and Time</th></tr>\n");
    }
    int encoding = static_cast<int>(pg_number(f[6].c_str(), 0, 99));
    pg_row_start(shown + 1);
    textarea(2, 40, pg_html_escaped(f[1]));
    // Encoding 2 is shown through character references, every other value as escaped text. Either
    // way textarea gets text ready for the page.
    textarea(2, 50, encoding == 2 ? pg_to_char_refs(f[4]) : pg_html_escaped(f[4]));
    pg_put("<td>");
    // Without a configured format an empty one is passed, which leaves the date cell blank.
    pg_html(pg_inbox_date(f[2], have_format ? format : std::string(), year));
    pg_put("</td><td>");
    pg_html(f[3]);
    pg_put("</td></tr>\n");
    shown++;
  }
  // The records are already in memory, so the listing can go, whether or not any row was shown.
  unlink(path.c_str());
  if (shown == 0) {
    pg_put("<p>Inbox is Empty.</p>\n");
    return;
  }
  pg_put("</table>\n");
  // total is the count from the store's reply, not the number of rows written, so the links also
  // cover entries outside this page.
  pg_pages_inbox(pg_page_count(total, 10), "smsInbox.html", start, total, session, static_cast<int>(filter));
}

// ---------------------------------------------------------------------------
// Sent messages
// ---------------------------------------------------------------------------

std::string pg_sent_date(const std::string &stored, const std::string &format) {
  // stored: yyyy/mm/dd
  if (stored.size() < 10) return stored;
  // The length test above makes these fixed positions valid. "2024/03/09" with "mm/dd/yyyy" gives
  // "03/09/2024".
  std::string yyyy = stored.substr(0, 4), mm = stored.substr(5, 2), dd = stored.substr(8, 2);
  if (format == "dd/mm/yyyy") return dd + "/" + mm + "/" + yyyy;
  if (format == "mm/dd/yyyy") return mm + "/" + dd + "/" + yyyy;
  // Any other format, known or not, ends up as year, month and day joined by dashes, unlike
  // pg_inbox_date, which returns an empty string.
  return yyyy + "-" + mm + "-" + dd;
}

void gen_get_sms_outbox(int wordc, char **words) {
  long start = pg_number(pg_word(wordc, words, 2), 0, 100000000);
  std::string user = pg_request_user();
  // The name becomes one word of the blank-separated store command, so a blank inside it would
  // shift the offset that follows. Such a name, or none, yields no output.
  if (user.empty() || user.find(' ') != std::string::npos) return;
  std::string reply;
  // The page counts entries from 1 but the query sends an offset from 0: start 11 asks for offset
  // 10, while 0 and 1 both ask for offset 0.
  pg_store_result r = pg_store_query("/var/run/SQL_HTML_CM_TEMP", "/var/run/SQL_HTML_CM",
                                     "display " + user + " " + std::to_string(start > 0 ? start - 1 : 0), &reply);
  // An unanswered query leaves this part of the page empty, where the inbox shows a busy message.
  if (r != PG_STORE_ANSWERED) return;
  bool have_format;
  std::string format = pg_date_format(&have_format);
  // A missing format falls back to day first here, whereas the inbox leaves its date blank.
  if (!have_format) format = "dd/mm/yyyy";
  long total = 0;
  std::string path;
  std::vector<std::string> records;
  if (!split_reply(reply, &total, &path) || !listing_path_ok(path) || total == 0 ||
      !pg_read_listing(path.c_str(), &records)) {
    if (listing_path_ok(path)) unlink(path.c_str());
    pg_put("<p>Outbox is Empty.</p>\n");
    return;
  }
  // Decides on the additional User column. The table head and the row cells must both follow it,
  // or the columns no longer line up.
  bool admin = user == "admin";
  int session = pg_session_number();
  int shown = 0;
  for (const std::string &rec : records) {
    if (shown >= 10) break;
    std::vector<std::string> f = pg_fields(rec, false);
    f.resize(7);
    if (shown == 0) {
      pg_put("<table class=\"box\">\n<tr><th>Clear Outbox</th></tr>\n<tr><td>"
             "<input type=\"button\" value=\"Clear\" onclick=\"cleanOutbox('");
      // The name stands inside a quoted script string, so it takes the script escaper rather than
      // the HTML one.
      pg_js(user);
      pg_put("')\"></td></tr>\n</table>\n");
      pg_printf("<table class=\"list\">\n<tr><th>Msg ID</th><th>Handled By</th>%s<th>To</th><th>SMS</th>"
                "<th>Date</th><th>Time</th></tr>\n",
                admin ? "<th>User</th>" : "");
    }
    int encoding = static_cast<int>(pg_number(f[6].c_str(), 0, 99));
    std::string when = f[4];
    // Only the first colon separates date from time: "2024/03/09:14:05:33" gives "2024/03/09" and
    // "14:05:33". Without a colon the whole field is the date and the time stays empty.
    size_t colon = when.find(':');
    std::string date = colon == std::string::npos ? when : when.substr(0, colon);
    std::string time_of_day = colon == std::string::npos ? std::string() : when.substr(colon + 1);
    pg_row_start(shown + 1);
    char id[32];
    // At most 24 characters of the escaped id are kept, which fits the 32-byte buffer with its end
    // mark. Shorter ids are padded on the left to four, so "7" gets three blanks before it.
    snprintf(id, sizeof id, "%4s", pg_html_escaped(f[0]).substr(0, 24).c_str());
    pg_printf("<td align=\"right\">%s</td><td>", id);
    pg_html(f[5]);
    pg_put("</td>\n");
    if (admin) {
      pg_put("<td>");
      pg_html(f[1]);
      pg_put("</td>\n");
    }
    textarea(2, 20, pg_html_escaped(f[2]));
    textarea(2, 50, pg_shown_text(f[3], encoding));
    pg_put("<td>");
    pg_html(pg_sent_date(date, format));
    pg_put("</td><td>");
    pg_html(time_of_day);
    pg_put("</td></tr>\n");
    shown++;
  }
  // As in the inbox, the listing is removed once its records are in memory, before the check for
  // an empty result can return.
  unlink(path.c_str());
  if (shown == 0) {
    pg_put("<p>Outbox is Empty.</p>\n");
    return;
  }
  pg_put("</table>\n");
  // start may still be 0 here, since only the query offset was adjusted above; the paging links
  // need it to be at least 1.
  pg_pages_of(pg_page_count(total, 10), std::string(), "smsSent.html", start < 1 ? 1 : start, total, session);
}
