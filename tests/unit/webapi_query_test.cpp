// The "/sendmsg" parser: percent-decoding, splitting a query with a raw '&'
// in its text, recipient lists, the text conversion of the Unicode
// encodings, every refusal code of the checks in its order, and the request
// file text each category gives.
#include "api_query.h"

#include <gtest/gtest.h>

#include "api_stat_format.h"

namespace {

// EXPECT is used because the ASSERT macros return without a value and do not compile in a function
// that returns one. After a failed split the caller goes on with whatever is in out.
std::vector<api_param> split(const std::string &q, api_transport t = API_HTTP) {
  std::vector<api_param> out;
  EXPECT_EQ(0, api_split_query(q, t, api_send_params, out)) << q;
  return out;
}

// A missing parameter is a null pointer; the marker keeps it apart from one that is present with
// an empty value.
std::string value(const std::vector<api_param> &p, const char *name) {
  const std::string *v = api_param_value(p, name);
  return v ? *v : "<absent>";
}

TEST(WebapiQuery, PercentDecoding) {
  // An escape without two hex digits stays as written. Decoding is a single pass: in "a+b%2B" the
  // raw plus becomes a blank, but the plus that comes out of %2B stays.
  struct {
    const char *in;
    bool plus;
    std::string out;
  } cases[] = {
      {"%41%62c", false, "Abc"},        {"50%", false, "50%"},         {"50% off", false, "50% off"},
      {"%zz%4", false, "%zz%4"},        {"a%0Ab", false, "a\nb"},      {"%00x", false, std::string("\0x", 2)},
      {"a+b", false, "a+b"},            {"a+b%2B", true, "a b+"},      {"%5e%7C%5E", false, "^|^"},
  };
  for (auto &c : cases) EXPECT_EQ(c.out, api_percent_decode(c.in, c.plus)) << c.in;
}

TEST(WebapiQuery, TextKeepsRawAmpersandsUntilAKnownName) {
  // Neither " Jerry" nor "b" is a parameter name, so both pieces stay in the text; "to" is one and
  // ends it.
  auto p = split("user=u&passwd=p&cat=4&text=Tom & Jerry&b=c&to=\"1\"", API_TCP);
  EXPECT_EQ("Tom & Jerry&b=c", value(p, "text"));
  EXPECT_EQ("\"1\"", value(p, "to"));
  // Unknown names before the text are passed over.
  p = split("x=1&user=u&foo&text=a%26b");
  EXPECT_EQ("a&b", value(p, "text"));
  EXPECT_EQ("<absent>", value(p, "x"));
  // '+' is a blank in the text over HTTP only, never in "to".
  p = split("to=%2B49+1&text=a+b");
  EXPECT_EQ("+49+1", value(p, "to"));
  EXPECT_EQ("a b", value(p, "text"));
  // Just the first '=' separates name from value, so "1+1=2" survives whole.
  p = split("to=+491&text=1+1=2", API_TCP);
  EXPECT_EQ("+491", value(p, "to"));
  EXPECT_EQ("1+1=2", value(p, "text"));
}

TEST(WebapiQuery, RepeatedParameterIsRefused) {
  for (const char *q : {"user=a&user=b", "to=1&text=x&to=2", "text=a&text=b"}) {
    // The entry put in beforehand shows that a refused query adds nothing to the caller's list,
    // not even the parameters read before the repeat.
    std::vector<api_param> out = {{"keep", "me"}};
    EXPECT_EQ(-1, api_split_query(q, API_HTTP, api_send_params, out)) << q;
    EXPECT_EQ(1u, out.size());
  }
}

TEST(WebapiQuery, RecipientLists) {
  // Quotes protect a comma inside a name; blanks around items and empty items are dropped.
  // Malformed quoting is not an error: "a"x loses its opening quote alone, and an unclosed quote
  // stays part of the item.
  struct {
    const char *to;
    std::vector<std::string> items;
  } cases[] = {
      {"\"+4917\",\"+4918\"", {"+4917", "+4918"}},
      {"4917, 4918 ,,", {"4917", "4918"}},
      {"\"Smith, John\",Bob", {"Smith, John", "Bob"}},
      {"\"a\"x,b", {"a\"x", "b"}},
      {"\"open", {"\"open"}},
      {"", {}},
  };
  for (auto &c : cases) EXPECT_EQ(c.items, api_split_recipients(c.to)) << c.to;
}

TEST(WebapiQuery, UnicodeTextConversion) {
  // In the Unicode encodings the text is hex, in units of four digits. Units set apart by ';' may
  // be shorter and are padded, so 41;635 gives 00410635, and empty units are skipped. Without ';'
  // the digits must divide by four, which the five of "00410" do not.
  struct {
    const char *in;
    int enc;
    int result;
    std::string out;
  } cases[] = {
      {"0041;0635", 2, 0, "00410635"},   {"41;635", 4, 0, "00410635"}, {"004100420043", 2, 0, "004100420043"},
      {"0041;;0042;", 6, 0, "00410042"}, {"00E9", 3, 0, "00e9"},       {"00410", 2, -1, ""},
      {"0041;xyz", 2, -1, ""},           {"a\r\nb", 0, 0, "a\nb"},     {"\xe9t\xe9", 1, 0, "\xe9t\xe9"},
  };
  for (auto &c : cases) {
    std::string out = "unchanged";
    EXPECT_EQ(c.result, api_convert_text(c.in, c.enc, out)) << c.in;
    // A failed conversion must leave the output string as it was.
    EXPECT_EQ(c.result == 0 ? c.out : "unchanged", out) << c.in;
  }
}

TEST(WebapiQuery, RefusalCodesInTheirOrder) {
  std::string long160(160, 'a'), long161(161, 'a');
  std::string to_many = "to=";
  // Each number is a valid recipient of at most 14 characters, so it is the list as a whole, about
  // 5,900 characters, that is refused.
  for (int i = 0; i < 400; i++) to_many += (i ? "," : "") + std::string("+4917012345") + std::to_string(i);
  // A query that breaks two rules gets the code of the earlier check: cat=x with enc=9 is refused
  // for its category. The sequences ^|^ and )|( are refused because the request file uses them as
  // separators, and a value holding one would shift the fields after it. Lengths count in units of
  // the encoding: 71 * 4 hex digits are 71 characters, one more than a single Unicode message
  // holds.
  struct {
    std::string query;
    int spanned;
    int code;
  } cases[] = {
      {"cat=4&to=1&text=hi", 1, 0},
      {"to=1&text=hi", 1, API_CODE_CATEGORY},
      {"cat=7&to=1&text=hi", 1, API_CODE_CATEGORY},
      {"cat=x&enc=9&to=1&text=hi", 1, API_CODE_CATEGORY},
      {"cat=4&enc=7&to=1&text=hi", 1, API_CODE_ENCODING},
      {"cat=4&enc=-1&to=1&text=hi", 1, API_CODE_ENCODING},
      {"cat=4&priority=4&to=1&text=hi", 1, API_CODE_PARSE},
      {"cat=4&modem=2&to=1&text=hi", 1, API_CODE_MODEM},
      {"cat=4&modem=0&to=1&text=hi", 1, API_CODE_MODEM},
      {"cat=4&to=1", 1, API_CODE_PARSE},
      {"cat=4&to=1&text=", 1, API_CODE_PARSE},
      {"cat=4&to=1&text=a%00b", 1, API_CODE_PARSE},
      {"cat=4&to=1&text=a%5E%7C%5Eb", 1, API_CODE_PARSE},
      {"cat=4&to=1&text=a)|(b", 1, API_CODE_PARSE},
      {"cat=4&to=1&text=a%1AATD1", 1, API_CODE_PARSE},
      {"cat=4&to=1&text=a%1Bb", 1, API_CODE_PARSE},
      {"cat=4&to=1&text=a%09b", 1, API_CODE_PARSE},
      {"cat=4&to=1&text=two%0D%0Alines", 1, 0},
      {"cat=4&enc=2&to=1&text=00zz", 1, API_CODE_PARSE},
      {"cat=4&to=1&text=" + long160, 1, 0},
      {"cat=4&to=1&text=" + long161, 1, API_CODE_TOO_LONG},
      {"cat=4&to=1&text=" + long161, 2, 0},
      {"cat=4&to=1&text=" + std::string(309, 'a'), 2, API_CODE_TOO_LONG},
      {"cat=4&enc=2&to=1&text=" + std::string(71 * 4, '1'), 1, API_CODE_TOO_LONG},
      {"cat=4&enc=1&to=1&text=" + std::string(141, 'a'), 1, API_CODE_TOO_LONG},
      {"cat=5&text=" + std::string(282, 'a'), 1, API_CODE_TOO_LONG},
      {"cat=4&text=hi", 1, API_CODE_NO_RECIPIENT},
      {"cat=4&to=,,&text=hi", 1, API_CODE_NO_RECIPIENT},
      {"cat=4&to=12a&text=hi", 1, API_CODE_BAD_RECIPIENT},
      {"cat=4&to=\"1\",\"%2B\"&text=hi", 1, API_CODE_BAD_RECIPIENT},
      {"cat=4&to=1%5E%7C%5E2&text=hi", 1, API_CODE_BAD_RECIPIENT},
      {"cat=1&to=Bob%0A&text=hi", 1, API_CODE_BAD_RECIPIENT},
      {"cat=2&to=a%5D%7C%5Bb&text=hi", 1, API_CODE_BAD_RECIPIENT},
      {"cat=1&to=" + std::string(50, 'n') + "&text=hi", 1, API_CODE_BAD_RECIPIENT},
      {to_many + "&cat=4&text=hi", 1, API_CODE_OVERFLOW},
      {"cat=3&text=hi", 1, 0},
      {"cat=6&text=ADDENTRY:Bob:1", 1, 0},
  };
  for (auto &c : cases) {
    api_send_limits limits;
    // The part count decides the length limit: 161 characters are too long for one part but pass
    // with two.
    limits.spanned_parts = c.spanned;
    api_send_request req;
    // 99 is a marker: a refusal must leave the caller's request untouched, so it has to be still
    // there afterwards.
    req.priority = 99;
    int code = api_send_check(split(c.query), limits, req);
    EXPECT_EQ(c.code, code) << c.query.substr(0, 80);
    if (code != 0) {
      EXPECT_EQ(99, req.priority) << "changed on refusal: " << c.query.substr(0, 80);
    }
  }
}

TEST(WebapiQuery, RequestFileTextOfEachCategory) {
  // The number in the recipient field is the byte length of the list after it, separators
  // included: "+4917^|^+4918^|^" is 5 + 3 + 5 + 3 = 16. Names are each preceded by a 0 entry, so
  // Ann and "Smith, J" make 25. Category 3 gets __ALL__ in place of a list, and category 5 has no
  // recipient field.
  struct {
    std::string query;
    std::string text;
  } cases[] = {
      {"user=bob&cat=4&to=\"+4917\",\"+4918\"&text=Hi there",
       "bob)|(0)|(8)|(Hi there)|(NUMBER:16:+4917^|^+4918^|^)|("},
      {"user=bob&cat=1&enc=1&to=Ann,\"Smith, J\"&text=x", "bob)|(1)|(1)|(x)|(NAME:25:0^|^Ann^|^0^|^Smith, J^|^)|("},
      {"user=bob&cat=2&to=Desk&text=%2B", "bob)|(0)|(1)|(+)|(GROUP:7:Desk^|^)|("},
      {"user=bob&cat=3&enc=2&text=41;42", "bob)|(2)|(8)|(00410042)|(NUMBER:7:__ALL__)|("},
      {"user=bob&cat=5&text=PARTY", "bob)|(0)|(5)|(PARTY)|("},
  };
  for (auto &c : cases) {
    api_send_request req;
    // The check also fills req with converted values: 41;42 is already 00410042 when the fields
    // are built from it.
    ASSERT_EQ(0, api_send_check(split(c.query), api_send_limits(), req)) << c.query;
    EXPECT_EQ(c.text, request_text_build(api_send_fields(req))) << c.query;
  }
}

}  // namespace
