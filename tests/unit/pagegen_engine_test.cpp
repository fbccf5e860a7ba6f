// The page generator's engine in process: which query arguments each page
// takes, the directive reader with its model blocks and unclosed "~", the
// escaping of "get" replies by where they land, the words of a generator
// call, the paging-link writers and the stored-text converters. Expected
// markup is written out by hand.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "pagegen.h"
#include "pg_common.h"
#include "pg_engine.h"
#include "pg_exchange.h"
#include "test_files.h"

namespace {

// Collects the page written while it lives.
class page_capture {
 public:
  page_capture() {
    saved_ = pg.out;
    // Code under test writes to the global pg.out, so swapping the stream captures it. The former
    // stream is kept and put back, which also lets captures nest.
    pg.out = open_memstream(&buf_, &len_);
  }
  ~page_capture() {
    // The stream is closed before the buffer is freed, because fclose still writes to it and may
    // move it. The buffer itself belongs to the caller of open_memstream.
    if (pg.out) fclose(pg.out);
    pg.out = saved_;
    free(buf_);
  }
  std::string text() {
    // buf_ and len_ are valid only after a flush. Without it they could be null or describe an
    // earlier state of the page.
    fflush(pg.out);
    return std::string(buf_, len_);
  }

 private:
  FILE *saved_;
  char *buf_ = nullptr;
  size_t len_ = 0;
};

std::vector<std::string> confd_requests;
std::string confd_reply;

// Succeeds for any request with the same reply. Tests set confd_reply beforehand and then look at
// what was asked.
bool fake_confd(const std::string &request, std::string *reply) {
  confd_requests.push_back(request);
  *reply = confd_reply;
  return true;
}

std::vector<std::vector<std::string>> calls;

// Stands in for the generators: records the call and writes its name.
void fake_call(const pg_generator *g, int wordc, char **words) {
  // Copies the words into strings, so the record does not depend on the engine's word array after
  // the call.
  calls.emplace_back(words, words + wordc);
  pg_printf("[%s]", g->name);
}

// Replaces the two ways out of the engine, the configuration exchange and the generator call, with
// recorders. A test sees what the engine asks for without a daemon or a real generator. Both hooks
// are global, so TearDown has to put them back for tests outside this fixture.
class Engine : public testing::Test {
 protected:
  void SetUp() override {
    pg.args.clear();
    snprintf(pg.model_no, sizeof pg.model_no, "TG-010G");
    confd_requests.clear();
    confd_reply = "R";
    pg_confd_get = fake_confd;
    calls.clear();
    saved_call_ = pg_call_generator;
    pg_call_generator = fake_call;
  }
  void TearDown() override {
    pg_confd_get = pg_confd_exchange;
    pg_call_generator = saved_call_;
  }
  void (*saved_call_)(const pg_generator *, int, char **) = nullptr;

  // One expander serves all chunks, because a model block or script block opened in one chunk has
  // to be remembered in the next. A test that splits a page into lines checks that memory too.
  std::string expand(const std::vector<std::string> &chunks) {
    page_capture cap;
    pg_expander ex;
    for (const std::string &c : chunks) pg_expand_chunk(ex, c.data(), c.size());
    return cap.text();
  }
};

std::string args_for(const char *path, std::vector<const char *> args) {
  return pg_argument_string(path, static_cast<int>(args.size()), args.data());
}

// The result begins and ends with a blank, or is empty when the number of arguments does not suit
// the page. It is later split at blanks, so a blank inside an argument is replaced by "*^*": "Ann
// Lee" stays one word as "Ann*^*Lee". The cut at 258 counts the leading blank, leaving 257 of the
// 300 characters and no closing blank.
TEST(ArgumentRules, TakenArgumentsByPage) {
  // Declared before the table, which keeps a bare pointer into it.
  std::string long_arg(300, 'x');
  struct {
    const char *path;
    std::vector<const char *> args;
    std::string expect;
  } cases[] = {
      {"/var/xscale/smsGroups.html", {"0", "1"}, " 0 1 "},
      {"/var/xscale/smsGroups.html", {"0", "1", "2"}, ""},  // exactly two or none
      {"/var/xscale/smsPhone.html", {"[null]", "1", "5"}, " [null] 1 5 "},
      {"/var/xscale/smsPhone.html", {"[null]", "1"}, ""},
      {"/var/xscale/viewGrp.html", {"7"}, " 7 "},
      {"/var/xscale/viewGrp.html", {"0", "1", "2"}, " 0 1 "},  // otherwise the first two
      {"/var/xscale/viewGrp.html", {}, ""},
      {"/var/xscale/smsInbox.html", {"11"}, " 11 "},             // the first two present
      {"/var/xscale/smsInbox.html", {"11", "1", "9"}, " 11 1 "},
      {"/var/xscale/statsSendlog.html", {"2", "3"}, " 2 "},
      {"/var/xscale/smsSent.html", {"21"}, " 21 "},
      {"/var/xscale/smsSent.html", {"21", "1"}, ""},
      {"/var/xscale/trigSms.html", {"6"}, " 6 "},
      {"/var/xscale/viewPhoneBook.html", {"[null]", "1"}, " [null] 1 "},
      {"/var/xscale/home.html", {"1", "2"}, ""},                // any other page
      {"/var/xscale/dhcpRange.html", {"a", "b"}, " a b "},
      {"/var/xscale/smsEditno.html", {"3"}, " 3 "},
      {"/var/xscale/smsEditno.html", {"3", "4"}, ""},
      {"/var/xscale/smsSent.html", {long_arg.c_str()}, " " + std::string(257, 'x')},  // cut to 258
      // A blank inside an argument stays inside it, as the pages' "*^*".
      {"/var/xscale/smsPhone.html", {"Ann Lee", "1", "5"}, " Ann*^*Lee 1 5 "},
      {"/var/xscale/viewPhone.html", {" x ", "1"}, " *^*x*^* 1 "},
      {"/var/xscale/smsPhone.html", {"Ann Lee", "1"}, ""},
  };
  for (auto &c : cases) EXPECT_EQ(c.expect, args_for(c.path, c.args)) << c.path << " " << c.args.size();
}

TEST(ArgumentRules, FirstMatchingNameDecides) {
  // "/viewPhone.html" is not in "/viewPhoneBook.html"; both trace.
  EXPECT_TRUE(pg_page_rule_for("/x/viewPhoneBook.html").trace);
  EXPECT_TRUE(pg_page_rule_for("/x/viewPhone.html").trace);
  // A page without ".html" has a rule too, while the lower-case "smsphone.html" finds none
  // although "smsPhone.html" takes arguments.
  EXPECT_EQ(PG_ARGS_SENDMSG, pg_page_rule_for("/var/xscale/sendmsg").rule);
  EXPECT_EQ(PG_ARGS_NONE, pg_page_rule_for("/var/xscale/smsphone.html").rule);  // case counts
}

TEST_F(Engine, GetDirectiveGetsTheArgumentString) {
  pg.args = " 7 ";
  confd_reply = "value";
  EXPECT_EQ("AvalueB\n", expand({"A~get x y~B\n"}));
  ASSERT_EQ(1u, confd_requests.size());
  // The argument string is appended as it is, with its blanks: "get x y" and " 7 " give "get x y 7
  // ". The reply then replaces the directive between "A" and "B".
  EXPECT_EQ("get x y 7 ", confd_requests[0]);
}

// "~" marks are taken in pairs from the left. In "p~get q~r~s" the first two enclose a directive
// that becomes "R"; the third has no partner, so it and the rest are written unchanged. The
// directive word is matched with its case, so "GET" yields nothing.
TEST_F(Engine, DirectivesAndTildes) {
  struct {
    std::string chunk;
    std::string expect;
  } cases[] = {
      {"a~b\n", "a~b\n"},                    // a single "~": the rest as it stands
      {"x~other words~y\n", "xy\n"},         // neither get nor webscript: nothing
      {"~~\n", "\n"},                        // an empty directive
      {"p~get q~r~s\n", "pRr~s\n"},          // the third "~" opens an unclosed one
      {"~webscript no_such_generator~z\n", "z\n"},  // unknown name: nothing, page goes on
      {"~webscript~z\n", "z\n"},
      {"~GET x~\n", "\n"},
  };
  for (auto &c : cases) EXPECT_EQ(c.expect, expand({c.chunk})) << c.chunk;
}

TEST_F(Engine, FaultsOfTheTemplateAreReported) {
  // The counter is global and runs on through the whole program, so the test compares differences.
  // The unclosed "~" and the unknown generator name add one each.
  int before = pg.problems;
  expand({"a~b\n", "~webscript no_such_generator~\n"});
  EXPECT_EQ(before + 2, pg.problems);
  before = pg.problems;
  expand({"~webscript phone_book_display_add~\n"});  // registered: no report
  EXPECT_EQ(before, pg.problems);
}

// The words are those of the directive followed by those of pg.args. "lb_ldjob_stats2" runs the
// generator "lb_ldjob_stats", but its second word keeps the name as written, so the generator can
// tell which of the two was asked for.
TEST_F(Engine, GeneratorCallsGetTheirWordsThenTheArgumentString) {
  pg.args = " [null] 11 5 ";
  EXPECT_EQ("a[phone_book]b[lb_ldjob_stats]\n", expand({"a~webscript phone_book x~b~webscript lb_ldjob_stats2~\n"}));
  ASSERT_EQ(2u, calls.size());
  EXPECT_EQ((std::vector<std::string>{"webscript", "phone_book", "x", "[null]", "11", "5"}), calls[0]);
  EXPECT_EQ((std::vector<std::string>{"webscript", "lb_ldjob_stats2", "[null]", "11", "5"}), calls[1]);
}

// Lines of a block are dropped unless its tag fits the model. The STARTTAG line goes with them,
// but the ENDTAG line is written either way, so a model that fits no block still shows three of
// them. A tag without a name fits no model. The line feed after the model number does not disturb
// the match.
TEST_F(Engine, ModelBlocks) {
  std::vector<std::string> tpl = {"1\n", "<!-- STARTTAG fourmodems -->\n", "four\n", "<!-- ENDTAG -->\n",
                                  "<!-- STARTTAG eightmodems -->\n", "eight\n", "<!-- ENDTAG -->\n",
                                  "<!-- STARTTAG -->\n", "never\n", "<!-- ENDTAG -->\n", "2\n"};
  struct {
    const char *model;
    std::string expect;
  } cases[] = {
      {"TG-010G", "1\n<!-- ENDTAG -->\n<!-- ENDTAG -->\n<!-- ENDTAG -->\n2\n"},
      {"TG040-G\n", "1\n<!-- STARTTAG fourmodems -->\nfour\n<!-- ENDTAG -->\n<!-- ENDTAG -->\n<!-- ENDTAG -->\n2\n"},
      {"TG080-G\n", "1\n<!-- ENDTAG -->\n<!-- STARTTAG eightmodems -->\neight\n<!-- ENDTAG -->\n<!-- ENDTAG -->\n2\n"},
  };
  for (auto &c : cases) {
    snprintf(pg.model_no, sizeof pg.model_no, "%s", c.model);
    EXPECT_EQ(c.expect, expand(tpl)) << c.model;
  }
}

TEST_F(Engine, GetRepliesAreEscapedForWhereTheyLand) {
  // Holds the characters that could end an attribute, a string or a tag, so each case shows all of
  // them.
  confd_reply = "a\"b'<c>&";
  struct {
    std::vector<std::string> chunks;
    // Text and ordinary attributes get HTML entities; script blocks and "on..." attributes get
    // "\x" escapes. The choice is made anew for each directive: in one tag, onclick gets the
    // second form and title the first. Script tags are recognised in any letter case, and the
    // block stays open across chunks until its end tag.
    std::string expect;
  } cases[] = {
      {{"<p>~get v~</p>\n"}, "<p>a&quot;b&#39;&lt;c&gt;&amp;</p>\n"},
      {{"<input value=\"~get v~\">\n"}, "<input value=\"a&quot;b&#39;&lt;c&gt;&amp;\">\n"},
      {{"<script language=\"JavaScript\">\n", "var x = '~get v~';\n", "</script>~get v~\n"},
       "<script language=\"JavaScript\">\nvar x = 'a\\x22b\\x27\\x3cc\\x3e\\x26';\n"
       "</script>a&quot;b&#39;&lt;c&gt;&amp;\n"},
      {{"<a onclick=\"f('~get v~')\" title=\"~get v~\">\n"},
       "<a onclick=\"f('a\\x22b\\x27\\x3cc\\x3e\\x26')\" title=\"a&quot;b&#39;&lt;c&gt;&amp;\">\n"},
      // a comparison inside a script block does not end it
      {{"<SCRIPT>if (a < b) x='~get v~';</Script>\n"},
       "<SCRIPT>if (a < b) x='a\\x22b\\x27\\x3cc\\x3e\\x26';</Script>\n"},
  };
  for (auto &c : cases) EXPECT_EQ(c.expect, expand(c.chunks)) << c.chunks[0];
}

// Runs of blanks count as one separator, and a line feed ends the list, so "c d" on the next line
// is ignored. At most ten words are kept: of "webscript" and eleven numbers, 10 and 11 are
// dropped.
TEST(GeneratorCall, Words) {
  struct {
    std::string text;
    std::vector<std::string> words;
  } cases[] = {
      {"webscript phone_book [null] 1 5 ", {"webscript", "phone_book", "[null]", "1", "5"}},
      {"webscript  a   b", {"webscript", "a", "b"}},
      {"webscript a b\nc d", {"webscript", "a", "b"}},
      {"webscript 1 2 3 4 5 6 7 8 9 10 11", {"webscript", "1", "2", "3", "4", "5", "6", "7", "8", "9"}},
  };
  for (auto &c : cases) EXPECT_EQ(c.words, pg_split_words(c.text)) << c.text;
}

TEST(GeneratorCall, TableHasEveryNameOnce) {
  int count = 0;
  for (const pg_generator *g = pg_generators; g->name; g++) {
    count++;
    // Looking up the name must give this very entry. A second entry with the same name would get
    // the first one's address and fail here.
    EXPECT_EQ(g, pg_find_generator(g->name)) << g->name;
  }
  EXPECT_EQ(71, count);  // with home_status, stats_chart and static_routes
  // The one name with a "2" is an alias and finds the entry without it. "phone_book_x" shows that
  // a known name with something added is otherwise not accepted.
  EXPECT_STREQ("lb_ldjob_stats", pg_find_generator("lb_ldjob_stats2")->name);
  EXPECT_EQ(nullptr, pg_find_generator("phone_book_x"));
  EXPECT_EQ(nullptr, pg_find_generator(""));
}

TEST(Escaping, Contexts) {
  EXPECT_EQ("&lt;script&gt;x&lt;/script&gt;", pg_html_escaped("<script>x</script>"));
  EXPECT_EQ("&quot;&gt;&lt;img src=x onerror=alert(1)&gt;", pg_html_escaped("\"><img src=x onerror=alert(1)>"));
  EXPECT_EQ("O&#39;Neil &amp; co", pg_html_escaped("O'Neil & co"));
  // The quote is escaped so the text cannot leave its string, and the slash so that "</script>"
  // cannot end the block. Brackets and semicolons have no effect inside a string and stay.
  EXPECT_EQ("\\x27);alert(1);\\x2f\\x2f", pg_js_escaped("');alert(1);//"));
  EXPECT_EQ("\\x3c\\x2fscript\\x3e\\x0a\\x5c", pg_js_escaped("</script>\n\\"));
  EXPECT_EQ("caf\xc3\xa9", pg_js_escaped("caf\xc3\xa9"));  // UTF-8 passes
  EXPECT_EQ("a%20b%26c%3D1%3F%22", pg_url_escaped("a b&c=1?\""));
  // The "*^*" that stands for a blank passes unchanged, so it still has its meaning when a link
  // brings it back as an argument.
  EXPECT_EQ("a*^*b..-_~", pg_url_escaped("a*^*b..-_~"));
}

// Texts are stored as four hex digits per character. The lists drop leading zeros, while the
// character references keep the digits and their case as stored. For "6C34zz12" the first group
// gives 6c34, and the second stops at "z" with nothing read, giving 0. In decimal 6c34 is 27700.
TEST(Converters, StoredUnicodeTexts) {
  EXPECT_EQ("41;42", pg_to_hex_list("00410042"));
  EXPECT_EQ("65;66", pg_to_dec_list("00410042"));
  EXPECT_EQ("&#x0041;&#x0042;", pg_to_char_refs("00410042"));
  EXPECT_EQ("6c34;0", pg_to_hex_list("6C34zz12"));  // a group ends at its first non-digit
  EXPECT_EQ("27700", pg_to_dec_list("6c34z"));      // a last short group is not a character
  EXPECT_EQ("&#x6C34;&#x0;", pg_to_char_refs("6C340xyz"));
  EXPECT_EQ("", pg_to_char_refs("<scr"));           // never markup
  // The second argument tells how the text is stored: with 0 it is plain and gets escaped, with 5
  // it is hex groups and becomes character references.
  EXPECT_EQ("&lt;b&gt;", pg_shown_text("<b>", 0));
  EXPECT_EQ("&#x0041;", pg_shown_text("0041", 5));
}

// The 1 is the value for text that does not start with a digit, not a lower limit, as "0" stays 0.
// A sign therefore gives 1 even in "+3". Digits are read up to the first other character, and a
// value that is too large becomes the upper limit of 20000.
TEST(Numbers, FromOutside) {
  struct {
    const char *text;
    long expect;
  } cases[] = {{"11", 11}, {"-5", 1}, {"", 1}, {"abc", 1}, {"12abc", 12}, {"99999999999999999999", 20000},
               {"0", 0}, {"+3", 1}};
  for (auto &c : cases) EXPECT_EQ(c.expect, pg_number(c.text, 1, 20000)) << c.text;
}

// Writes the links for lists of ten entries a page. start is the number of the first entry shown,
// not a page number, so page 2 begins at 11. The 42 reappears behind the "?" of each link.
std::string pages_of(long start, long total, const char *page = "smsGroups.html", const char *what = "[null]") {
  page_capture cap;
  pg_pages_of(pg_page_count(total, 10), what, page, start, total, 42);
  return cap.text();
}

// The box and button that follow the links whenever there is more than one page.
const char GO_GROUPS[] =
    "<input type=\"text\" name=\"pg_no\" id=\"pg_no\" size=\"5\">\n"
    "<input type=\"button\" value=\"Go\" onclick=\"submitpg('smsGroups.html?42','[null]',this)\">\n";

TEST(PagingLinks, PageOfPages) {
  // Ten entries fill a single page, so nothing is written, not even the heading.
  EXPECT_EQ("", pages_of(1, 10));
  EXPECT_EQ("Page 1 of 2&nbsp;&nbsp;\n<b>1</b>\n<a href=\"smsGroups.html?42&amp;[null]&amp;11\">2</a>\n" +
                std::string(GO_GROUPS) + "<input type=\"hidden\" name=\"max_pg_no\" value=\"2\">\n",
            pages_of(1, 11));
  // Entry 91 is on page (91 - 1) / 10 + 1 = 10, the last of the first block of ten pages.
  std::string at91 = "Page 10 of 25&nbsp;&nbsp;\n";
  for (int p = 1; p <= 9; p++)
    at91 += "<a href=\"smsGroups.html?42&amp;[null]&amp;" + std::to_string(10 * p - 9) + "\">" +
            std::to_string(p) + "</a>\n";
  // ">" leads to 101, the first entry of the next block, and "Last" to 241, the first entry of
  // page 25.
  at91 += "<b>10</b>\n<a href=\"smsGroups.html?42&amp;[null]&amp;101\">&gt;</a>\n"
          "<a href=\"smsGroups.html?42&amp;[null]&amp;241\">Last &gt;&gt;</a>\n" +
          std::string(GO_GROUPS) + "<input type=\"hidden\" name=\"max_pg_no\" value=\"25\">\n";
  EXPECT_EQ(at91, pages_of(91, 250));
  std::string at101 = pages_of(101, 250);
  // From page 11 "<" leads to entry 1, where the previous block begins, and not to page 10 at
  // entry 91. Here it is the same target as "First".
  EXPECT_EQ(0u, at101.find("Page 11 of 25&nbsp;&nbsp;\n"
                           "<a href=\"smsGroups.html?42&amp;[null]&amp;1\">&lt;&lt; First</a>\n"
                           "<a href=\"smsGroups.html?42&amp;[null]&amp;1\">&lt;</a>\n<b>11</b>\n"
                           "<a href=\"smsGroups.html?42&amp;[null]&amp;111\">12</a>\n"))
      << at101;
  // With exactly ten pages there is no next block, so both ">" and "Last" must be missing.
  std::string exactly100 = pages_of(91, 100);
  EXPECT_NE(std::string::npos, exactly100.find("<b>10</b>\n<input"));
  EXPECT_EQ(std::string::npos, exactly100.find("&gt;"));
}

// The page name decides the link's form. smsPhone.html puts the text URL-escaped into the address
// and adds "5" at the end; smsSent.html leaves the text out; smsEditgrp.html calls a script
// function, so the quote in "it's" is escaped for a script string.
TEST(PagingLinks, LinkFormsByPage) {
  EXPECT_NE(std::string::npos, pages_of(1, 20, "smsPhone.html", "a b").find(
                                   "<a href=\"smsPhone.html?42&amp;a%20b&amp;11&amp;5\">2</a>"));
  EXPECT_NE(std::string::npos, pages_of(1, 20, "smsSent.html").find("<a href=\"smsSent.html?42&amp;11\">2</a>"));
  EXPECT_NE(std::string::npos, pages_of(1, 20, "smsEditgrp.html", "it's").find(
                                   "<a href=\"javascript:editgrp('smsEditgrp.html?42','it\\x27s','11')\">2</a>"));
  page_capture cap;
  // The current page is given here as well as the start, and the last argument takes the place of
  // the text, also in the call of the "Go" button.
  pg_pages_inbox(2, "smsInbox.html", 11, 20, 42, 1);
  std::string inbox = cap.text();
  EXPECT_NE(std::string::npos, inbox.find("<a href=\"smsInbox.html?42&amp;1&amp;1\">1</a>\n<b>2</b>")) << inbox;
  EXPECT_NE(std::string::npos, inbox.find("submitpg('smsInbox.html?42','1',this)")) << inbox;
}

std::string plain(int per_page, long start, long total) {
  page_capture cap;
  pg_pages_plain(per_page, pg_page_count(total, per_page), "trigSms.html", start, total, 7);
  return cap.text();
}

// With five entries a page a block has five pages and covers 25 entries, so from the block
// starting at 1 ">>" leads to 26, and from 26 "<<" leads back to 1. With ten entries a page the
// block has ten pages and covers 100: from 101 the links lead to 1 and 201.
TEST(PagingLinks, PagesOfFiveAndTen) {
  EXPECT_EQ("", plain(5, 1, 5));
  EXPECT_EQ("Pages:&nbsp;\n<b>1</b>\n<a href=\"trigSms.html?7&amp;6\">2</a>\n", plain(5, 1, 6));
  EXPECT_EQ("Pages:&nbsp;\n<a href=\"trigSms.html?7&amp;1\">1</a>\n<b>2</b>\n", plain(5, 6, 6));
  // five pages of a block written and more entries beyond: ">>" to B + 26
  std::string five = plain(5, 21, 40);
  EXPECT_NE(std::string::npos, five.find("<b>5</b>\n<a href=\"trigSms.html?7&amp;26\">&gt;&gt;</a>\n")) << five;
  std::string back = plain(5, 26, 40);
  EXPECT_EQ(0u, back.find("Pages:&nbsp;\n<a href=\"trigSms.html?7&amp;1\">&lt;&lt;</a>\n<b>6</b>\n")) << back;
  std::string ten = plain(10, 101, 300);
  EXPECT_EQ(0u, ten.find("Pages:&nbsp;\n<a href=\"trigSms.html?7&amp;1\">&lt;&lt;</a>\n<b>11</b>\n")) << ten;
  EXPECT_NE(std::string::npos, ten.find("<a href=\"trigSms.html?7&amp;201\">&gt;&gt;</a>")) << ten;
}

// Each record is a decimal length followed by that many bytes, counted from the separator after
// the number. The 17 covers "^|^ann^|^1^|^d^|^" with both outer separators. The 18 ends inside
// "250", so the last "0" is left over; read as a length of 0 it adds no record.
TEST(RecordFiles, DecimalLengthRecords) {
  std::vector<std::string> r;
  pg_parse_records("17^|^ann^|^1^|^d^|^18^|^MAX_ELEMENTS=250", &r, 511);
  ASSERT_EQ(2u, r.size());
  EXPECT_EQ("^|^ann^|^1^|^d^|^", r[0]);
  EXPECT_EQ("^|^MAX_ELEMENTS=25", r[1]);  // a length of 18 takes 18 bytes
  r.clear();
  pg_parse_records("5^|^ab0", &r, 511);
  EXPECT_EQ(1u, r.size());
  r.clear();
  pg_parse_records("x5^|^ab", &r, 511);  // no digits: nothing
  EXPECT_TRUE(r.empty());
  r.clear();
  pg_parse_records("99999999999999^|^", &r, 511);  // a length past the end is cut
  ASSERT_EQ(1u, r.size());
  // The length asks for far more than is there, so the record gets the three bytes that remain.
  EXPECT_EQ("^|^", r[0]);
  // With true the text begins with a separator, which opens no empty field. The empty field
  // between two separators is kept, but the closing separator adds none.
  EXPECT_EQ((std::vector<std::string>{"a", "b", ""}), pg_fields("^|^a^|^b^|^^|^", true));
  EXPECT_EQ((std::vector<std::string>{"1", "x", "7"}), pg_fields("1^|^x^|^7", false));
}

}  // namespace

namespace {

TEST(PageValues, CsvSampleRow) {
  // A comma inside quotes does not split the field, and a doubled quote stands for one.
  EXPECT_EQ((std::vector<std::string>{"a", "b,c", "d\"e"}), pg_csv_fields("a,\"b,c\",\"d\"\"e\"\n"));
  // The comma before the line end opens one more field, which is empty; the "\r\n" is not part of
  // it.
  EXPECT_EQ((std::vector<std::string>{"x", ""}), pg_csv_fields("x,\r\n"));
  EXPECT_EQ((std::vector<std::string>{"last"}), pg_csv_fields("last"));  // no line end: nothing is lost
  // A field is cut to 99 characters.
  EXPECT_EQ(99u, pg_csv_fields(std::string(150, 'z') + "\n")[0].size());
}

// The inbox date takes its year from the third argument, so "09/12/31" is shown with 2010, while
// month and day come from the stored text. An unknown format or a stored date that is too short
// gives an empty text. The sent date has its own full year and falls back to year-month-day for an
// unknown format.
TEST(PageValues, DatesByFormat) {
  struct {
    std::string stored, format, expect;
  } inbox[] = {{"09/12/31", "yyyy-mm-dd", "2010-12-31"},
               {"09/12/31", "dd/mm/yyyy", "31/12/2010"},
               {"09/12/31", "mm/dd/yyyy", "12/31/2010"},
               {"09/12/31", "", ""},
               {"09/12/31", "dd.mm.yyyy", ""},
               {"09/1", "dd/mm/yyyy", ""}};
  for (auto &c : inbox) EXPECT_EQ(c.expect, pg_inbox_date(c.stored, c.format, "2010")) << c.format;
  EXPECT_EQ("01/05/2010", pg_sent_date("2010/01/05", "mm/dd/yyyy"));
  EXPECT_EQ("05/01/2010", pg_sent_date("2010/01/05", "dd/mm/yyyy"));
  EXPECT_EQ("2010-01-05", pg_sent_date("2010/01/05", "anything"));
}

// A text that fits one message may be longer than a part of a split one. With encoding 0 one
// message holds 160 characters, but parts hold 154: 308 make two and 309 three. Encodings 5 and 6
// split into parts of 64, so 128 make two and 129 three. An empty text still counts as one part.
TEST(PageValues, SpannedParts) {
  struct {
    long typed;
    int encoding;
    long parts;
  } cases[] = {{160, 0, 1}, {161, 0, 2}, {308, 0, 2}, {309, 0, 3}, {140, 1, 1}, {141, 1, 2},
               {70, 2, 1},  {71, 2, 2},  {128, 5, 2}, {129, 6, 3}, {0, 0, 1}};
  for (auto &c : cases) EXPECT_EQ(c.parts, pg_spanned(c.typed, c.encoding)) << c.typed << " " << c.encoding;
}

}  // namespace
