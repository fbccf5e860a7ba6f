// The forwarder's formats as the customer's server sees them: the form body,
// the request line and headers, the TCP request, and the verdict on answers.
#include <gtest/gtest.h>

#include "forwarder.h"

namespace {

// Compares the forwarder's output with exact strings, from a single encoded value up to a whole
// request, and feeds it sample answers to judge. The helper below fills the modem, sender, date
// and time with fixed values, so the body tests vary only the text and the login settings. Bodies
// are built first and then wrapped in a request, which is why the TCP test passes the result of
// one call to the next.
fwd_message msg(const std::string &text) { return {"1:+4917", "+12025550123", "11/01/09", "10:26:26", text}; }

TEST(ForwarderFormat, PercentEncodingTable) {
  struct {
    std::string in, out;
  } cases[] = {
      {"a<b & 5%", "a%3Cb%20%26%205%25"},
      {"\r\n\t\v\f", "%0D%0A%09%0B%0C"},
      {"\"$&+,/:;=?@<>#%{}|[]\\^~`", "%22%24%26%2B%2C%2F%3A%3B%3D%3F%40%3C%3E%23%25%7B%7D%7C%5B%5D%5C%5E%7E%60"},
      {"caf\xe9-_.!*()'", "caf\xe9-_.!*()'"},
  };
  // Bytes above 0x7f and the marks -_.!*()' pass unchanged; the other punctuation, blanks and line
  // ends become % and two upper-case hex digits.
  for (const auto &c : cases) EXPECT_EQ(fwd_percent_encode(c.in), c.out) << c.in;
}

TEST(ForwarderFormat, HttpBodyWithAndWithoutLogin) {
  fwd_settings s;
  std::string doc =
      "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\r\n<Response>\r\n<MessageNotification>\r\n"
      "<ModemNumber>1:+4917</ModemNumber>\r\n<SenderNumber>+12025550123</SenderNumber>\r\n<Date>11/01/09</Date>\r\n"
      "<Time>10:26:26</Time>\r\n<Message>a&lt;b &amp; 5&#37;</Message>\r\n</MessageNotification>\r\n</Response>\r\n";
  // The text is escaped twice: "<" first becomes &lt; inside the XML, and then the whole document
  // is percent-encoded, which makes it %26lt%3B.
  EXPECT_EQ(fwd_http_body(s, {msg("a<b & 5%")}), "XMLDATA=" + fwd_percent_encode(doc));
  s.auth = 1;
  s.user = "u s";
  s.password = "p&w";
  EXPECT_EQ(fwd_http_body(s, {msg("a<b & 5%")}), "username=u s&password=p&w&XMLDATA=" + fwd_percent_encode(doc));
}

TEST(ForwarderFormat, RecordFieldsAndTextCutAtLineEnd) {
  fwd_message m;
  static const char rec[] = "1:NA^|^+1^|^d^|^t^|^first\r\nsecond^|^";
  // sizeof counts the literal's terminating zero, so the record is parsed with the zero that ends
  // it.
  ASSERT_TRUE(fwd_parse_record(std::string(rec, sizeof rec), m));
  EXPECT_EQ(m.modem, "1:NA");
  EXPECT_EQ(m.text, "first");
  EXPECT_FALSE(fwd_parse_record("1:NA^|^+1^|^d^|^t^|^no end", m));
  std::vector<std::string> recs = {std::string("a\0", 2), std::string("bc\0", 3)};
  EXPECT_EQ(fwd_split_records(fwd_join_records(recs)), recs);
  std::string cut = fwd_join_records(recs);
  // One byte short, the second record is no longer whole and is left out, while the first is still
  // returned.
  cut.resize(cut.size() - 1);
  EXPECT_EQ(fwd_split_records(cut), std::vector<std::string>{recs[0]});
}

TEST(ForwarderFormat, RequestLineStaysOneLine) {
  struct {
    std::string url, host;
    int port;
    std::string path;
  } cases[] = {
      {"http://127.0.0.1:8080/recv", "127.0.0.1", 8080, "/recv"},
      {"http://example.test:80/", "example.test", 80, "/"},
      {"http://h:81/a b\"c\r\nHost: x", "h", 81, "/a%20b%22c%0D%0AHost:%20x"},
      {"http://h x:81/p", "h", 80, "%20x:81/p"},
      {"http://h:abc/p", "h", 0, "/p"},
  };
  for (const auto &c : cases) {
    fwd_url u;
    ASSERT_TRUE(fwd_parse_url(c.url, u)) << c.url;
    EXPECT_EQ(u.host, c.host) << c.url;
    EXPECT_EQ(u.port, c.port) << c.url;
    EXPECT_EQ(u.path, c.path) << c.url;
    std::string req = fwd_http_request(u, "XMLDATA=x");
    // The first line feed must belong to the first CR LF. A raw line end taken over from the url
    // would end the request line early and let the rest pass as a header.
    EXPECT_EQ(req.find("\r\n"), req.find('\n') - 1) << c.url;
    EXPECT_EQ(req.substr(0, req.find("\r\n")), "POST " + c.path + " HTTP/1.1");
  }
  fwd_url u;
  EXPECT_FALSE(fwd_parse_url("ftp://h/x", u));
}

TEST(ForwarderFormat, TcpRequest) {
  fwd_settings s;
  std::string body = fwd_tcp_body(s, {msg("hi")});
  EXPECT_EQ(body, "\r\n1:+4917\r\n+12025550123\r\n11/01/09\r\n10:26:26\r\nhi\r\n");
  // Data-Length also counts the CR LF written after the body: the body here has 49 bytes, so the
  // header says 51.
  EXPECT_EQ(fwd_tcp_request(s, body), "From: Tessera Hub/1.41\r\nAuthentication: OFF\r\nData-Length: " +
                                          std::to_string(body.size() + 2) + "\r\n\r\n" + body + "\r\n");
  s.auth = 1;
  s.user = "u";
  s.password = "p";
  EXPECT_EQ(fwd_tcp_body(s, {}), "u\r\np\r\n");
}

// The status code decides, not the version or the wording: 200 is accepted even without a reason,
// while 302 without one is an invalid response. For an answer that is not HTTP, the failure quotes
// its first line without the line end.
TEST(ForwarderFormat, AnswerVerdictTable) {
  struct {
    std::string header;
    bool ok;
    std::string failure;
  } cases[] = {
      {"HTTP/1.1 200 OK\r\n\r\n", true, ""},
      {"HTTP/1.0 200 Fine\n", true, ""},
      {"HTTP/1.1 404 Not Found\r\n\r\n", false, "FAILED DUE TO:404 Not Found\r\n"},
      {"HTTP/1.1 500 Internal Server Error\r\n", false, "FAILED DUE TO:500 Internal Server Error\r\n"},
      {"HTTP/1.1 200\r\n", true, ""},
      {"HTTP/1.1 302\r\n", false, "FAILED DUE TO:Invalid Response\r\n"},
      {"HTTP/1.1\r\n", false, "FAILED DUE TO:Invalid Response\r\n"},
      {"", false, "FAILED DUE TO:Got a non-HTTP response. The first line was:"},
      {"hello there\r\n\r\n", false, "FAILED DUE TO:Got a non-HTTP response. The first line was:hello there"},
  };
  for (const auto &c : cases) {
    fwd_verdict v = fwd_check_http_header(c.header);
    EXPECT_EQ(v.ok, c.ok) << c.header;
    EXPECT_EQ(v.failure, c.failure) << c.header;
  }
}

}  // namespace
