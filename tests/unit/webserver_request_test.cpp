// The web server's pure parts: request targets, files of the web root,
// page arguments, cookies, the identity text and gate, the upload's sample
// row, the CGI head, the settings files, and session checks with failure
// counts (on table and key files in a scratch directory).
#include <gtest/gtest.h>
#include <limits.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "boa_cgi.h"
#include "boa_request.h"
#include "boa_sessions.h"
#include "boa_settings.h"
#include "cgi_common_api.h"
#include "test_files.h"

// The path is decoded while the query stays as it came. An encoded slash or backslash is refused,
// since decoding it would change where the path's segments begin, and so are control bytes and
// broken escapes, even a raw control byte in the query.
TEST(Targets, SplitAndCheck) {
  const struct {
    const char *raw;
    int result;
    const char *path, *query;
  } cases[] = {
      {"/home.html?4000&1", BOA_PATH_OK, "/home.html", "4000&1"},
      {"/a%20b.js", BOA_PATH_OK, "/a b.js", ""},
      {"/%2e%2e/x", BOA_PATH_OK, "/../x", ""},  // decoded; the dot segment is refused later
      {"/a%2fb", BOA_PATH_BAD, "", ""},
      {"/a%2Fb", BOA_PATH_BAD, "", ""},
      {"/a%5cb", BOA_PATH_BAD, "", ""},
      {"/a\\b", BOA_PATH_BAD, "", ""},
      {"/a%00b", BOA_PATH_BAD, "", ""},
      {"/a%0ab", BOA_PATH_BAD, "", ""},
      {"/a%zz", BOA_PATH_BAD, "", ""},
      {"/a%2", BOA_PATH_BAD, "", ""},
      {"a.html", BOA_PATH_BAD, "", ""},
      {"", BOA_PATH_BAD, "", ""},
      {"/x?a\x01", BOA_PATH_BAD, "", ""},
  };
  for (const auto &c : cases) {
    boa_target t;
    ASSERT_EQ(boa_split_target(c.raw, &t), c.result) << c.raw;
    // The expected strings of refused targets are placeholders; path and query are compared just
    // for accepted ones.
    if (c.result == BOA_PATH_OK) {
      EXPECT_EQ(t.path, c.path) << c.raw;
      EXPECT_EQ(t.query, c.query) << c.raw;
    }
  }
  EXPECT_TRUE(boa_has_dot_segment("/a/../b"));
  EXPECT_TRUE(boa_has_dot_segment("/.."));
  // Two dots count when they are the whole segment; "a..b" and "..c" are ordinary names.
  EXPECT_FALSE(boa_has_dot_segment("/a..b/..c"));
}

// A path is judged by where it really ends: a link to a file within the root is served under the
// target's name, and one leading out is forbidden. A dot segment is forbidden even when it would
// land inside, as in "/js/../index.html". Directories count as missing, except "/", which gives
// the index page.
TEST(Targets, FilesStayInsideTheRoot) {
  scratch_dir d;
  std::string root = d.file("root");
  mkdir(root.c_str(), 0755);
  mkdir((root + "/js").c_str(), 0755);
  write_text(root + "/index.html", "i");
  write_text(root + "/js/a.js", "a");
  write_text(d.file("secret"), "s");
  // A relative link is resolved from the directory that holds it, so this one reaches the "secret"
  // file beside the root.
  symlink("../secret", (root + "/out.js").c_str());
  symlink("js/a.js", (root + "/in.js").c_str());
  mkdir((root + "/dir").c_str(), 0755);
  const struct {
    const char *path;
    int result;
    const char *file;
  } cases[] = {
      {"/", BOA_PATH_OK, "/index.html"},       {"/js/a.js", BOA_PATH_OK, "/js/a.js"},
      {"/in.js", BOA_PATH_OK, "/js/a.js"},     {"/out.js", BOA_PATH_FORBIDDEN, ""},
      {"/../secret", BOA_PATH_FORBIDDEN, ""},  {"/js/../index.html", BOA_PATH_FORBIDDEN, ""},
      {"/none.js", BOA_PATH_MISSING, ""},      {"/dir", BOA_PATH_MISSING, ""},
      {"/js/", BOA_PATH_MISSING, ""},
  };
  char real[PATH_MAX];
  // The resolver returns real paths, and the scratch directory may itself lie behind a link, so
  // expected names are built on the resolved root.
  ASSERT_TRUE(realpath(root.c_str(), real));
  for (const auto &c : cases) {
    std::string file;
    EXPECT_EQ(boa_resolve_file(root, c.path, "index.html", &file), c.result) << c.path;
    if (c.result == BOA_PATH_OK) {
      EXPECT_EQ(file, std::string(real) + c.file) << c.path;
    }
  }
}

// Page arguments are percent-decoded one by one after the split at "&".
TEST(Pages, ArgumentsDecoded) {
  // The first part, the session number, never appears among the expected arguments.
  const struct {
    const char *query;
    std::vector<std::string> args;
  } good[] = {
      {"4000&Ann%20Lee&1&5", {"Ann Lee", "1", "5"}},
      {"4000&Zo%C3%AB&1", {"Zo\xc3\xab", "1"}},        // UTF-8 bytes as they came
      {"4000&a%26b&1", {"a&b", "1"}},                    // an encoded "&" stays data
      {"4000&a%3Fb%3d", {"a?b="}},                       // either letter case
      {"4000&%5E%7C%5E", {"^|^"}},                       // the field separator reaches pagegen
      {"4000&+4477", {"+4477"}},                         // "+" is not a blank here
      {"4000&50%&%zz&%4", {"50%", "%zz", "%4"}},         // no escape: kept as typed
      {"4000&%2525", {"%25"}},                           // decoded once only
      {"4000&..%2F..%2Fetc", {"../../etc"}},
      {"4000&%FF", {"\xff"}},
  };
  for (const auto &c : good) {
    std::vector<std::string> args;
    EXPECT_TRUE(boa_query_arguments(c.query, &args)) << c.query;
    EXPECT_EQ(args, c.args) << c.query;
  }
  // A NUL, a line end or any other control byte would cut or split what the
  // page generator reads: the address is refused.
  for (const char *bad : {"4000&a%00b", "4000&1&a%0Ab", "4000&a%0d", "4000&%09", "4000&%7F", "4000&ok&%1b[2J"}) {
    // The old entry shows that a refusal empties the list, so a caller cannot go on with earlier
    // or half-decoded arguments.
    std::vector<std::string> args = {"x"};
    EXPECT_FALSE(boa_query_arguments(bad, &args)) << bad;
    EXPECT_TRUE(args.empty()) << bad;
  }
  // The session argument is not decoded or checked here.
  std::vector<std::string> args;
  EXPECT_TRUE(boa_query_arguments("%00&1", &args));
  EXPECT_EQ(args, (std::vector<std::string>{"1"}));
}

TEST(Pages, ArgumentsSessionsAndCookies) {
  const auto arguments = [](const std::string &query) {
    // Starting with an old entry checks that the list is replaced, not added to.
    std::vector<std::string> args = {"left over"};
    EXPECT_TRUE(boa_query_arguments(query, &args)) << query;
    return args;
  };
  EXPECT_EQ(arguments("4000&0&1"), (std::vector<std::string>{"0", "1"}));
  EXPECT_EQ(arguments("4000"), (std::vector<std::string>{}));
  EXPECT_EQ(arguments(""), (std::vector<std::string>{}));
  // An empty argument keeps its place, so the ones after it do not move up.
  EXPECT_EQ(arguments("4000&&x"), (std::vector<std::string>{"", "x"}));
  const struct {
    const char *query;
    // 0 means no session. Digits alone are accepted, up to 2147483647, the largest 32-bit int; one
    // more gives 0 and does not wrap to a negative number.
    int session;
  } sessions[] = {{"4000&1", 4000}, {"4000", 4000}, {"abc", 0}, {"-1", 0}, {"99999999999", 0},
                  {"4000x", 0},     {"", 0},        {"+5", 0},  {"2147483647", 2147483647}, {"2147483648", 0}};
  for (const auto &s : sessions) EXPECT_EQ(boa_query_session(s.query), s.session) << s.query;
  EXPECT_EQ(boa_cookie_value("a=1; gw_session=abc; b=2", "gw_session"), "abc");
  // The cookie's name has to match from its start, or "xgw_session" would pass for "gw_session".
  EXPECT_EQ(boa_cookie_value("xgw_session=abc", "gw_session"), "");
  EXPECT_EQ(boa_cookie_value("gw_session=", "gw_session"), "");
  EXPECT_EQ(boa_identity_text("10.0.0.1", "bob"), "RADDR=10.0.0.1\nusername=bob\n");
  EXPECT_TRUE(boa_is_dynamic_page("/a/home.html"));
  EXPECT_FALSE(boa_is_dynamic_page("/a/home.html.js"));
  EXPECT_STREQ(boa_content_type("/x.css"), "text/css");
  EXPECT_STREQ(boa_content_type("/x"), "application/octet-stream");
}

TEST(Upload, SampleRowAndPlausibility) {
  // The rows have 2, 3 and 2 filled fields, so the middle one wins; its "\r\n" comes back as a
  // plain "\n".
  EXPECT_EQ(boa_max_filled_row("a,b\nc,d,e\r\nf,,g,\n"), "c,d,e\n");
  // The comma within quotes does not split a field, so this row has two filled fields against none
  // in the next.
  EXPECT_EQ(boa_max_filled_row("\"x,y\",z\n,,,\n"), "\"x,y\",z\n");
  // Fields of blanks count as empty, and without a filled row the result is empty.
  EXPECT_EQ(boa_max_filled_row("\n\r\n , ,\n"), "");
  // A long row is cut, so the result stays at 1999 bytes.
  EXPECT_EQ(boa_max_filled_row(std::string(3000, 'q')).size(), 1999u);
  EXPECT_TRUE(boa_csv_plausible("a,b\tc\r\n"));
  EXPECT_FALSE(boa_csv_plausible(std::string("a\0b", 3)));
  // Tab and line ends are allowed, but other control bytes such as NUL or escape mark the upload
  // as not being text.
  EXPECT_FALSE(boa_csv_plausible("a\x1b[2J"));
}

TEST(CgiHead, StatusTypeAndOtherLines) {
  boa_cgi_head h;
  std::string rest;
  // Without the blank line the head is incomplete, and false tells the caller so.
  EXPECT_FALSE(boa_parse_cgi_head("Content-type: text/html\n", &h, &rest));
  ASSERT_TRUE(boa_parse_cgi_head("Content-type: text/html\n\n<html>", &h, &rest));
  EXPECT_EQ(h.status, 200);
  // The name is brought to its usual spelling, "Content-Type", and the status is 200 when the
  // program gives none.
  EXPECT_EQ(h.headers, (std::vector<std::pair<std::string, std::string>>{{"Content-Type", "text/html"}}));
  EXPECT_EQ(rest, "<html>");
  // h is reused on purpose: the earlier header must be gone. The Status line sets the number and
  // is not passed on as a header, and the line without a colon is dropped.
  ASSERT_TRUE(boa_parse_cgi_head("Status: 303 See\r\nLocation: /x\r\nbad line\r\n\r\nB", &h, &rest));
  EXPECT_EQ(h.status, 303);
  EXPECT_EQ(h.headers, (std::vector<std::pair<std::string, std::string>>{{"Location", "/x"}}));
  EXPECT_EQ(rest, "B");
}

TEST(Settings, FilesAndDefaults) {
  scratch_dir d;
  boa_settings_paths p;
  p.boa_conf = d.file("boa.conf");
  p.http_timeout = d.file("httptimeout");
  p.api_conf = d.file("api.conf");
  // None of the three files exists yet, so this reads the defaults.
  boa_settings s = boa_settings_read(p);
  EXPECT_EQ(s.port, 80);
  EXPECT_EQ(s.https_port, 443);
  EXPECT_EQ(s.idle_timeout_s, 600);
  EXPECT_FALSE(s.api_enabled);
  // The listed pages are added to the built-in index.html and login.html, and "../x" is left out
  // because it is not a plain page name.
  write_text(p.boa_conf, "Port 8080\nHttpsPort 0\nPublicPage help.html\nPublicPage ../x\nRequestTimeout 5\n");
  write_text(p.http_timeout, "900");
  write_text(p.api_conf, "api-status=enable\napi-port=8081\ntcp-status=disable\ntcp-port=99999\n");
  s = boa_settings_read(p);
  EXPECT_EQ(s.port, 8080);
  EXPECT_EQ(s.https_port, 0);
  EXPECT_EQ(s.request_timeout_s, 5);
  EXPECT_EQ(s.public_pages, (std::vector<std::string>{"index.html", "login.html", "help.html"}));
  EXPECT_EQ(s.idle_timeout_s, 900);
  EXPECT_TRUE(s.api_enabled);
  EXPECT_EQ(s.api_port, 8081);
  EXPECT_FALSE(s.tcp_enabled);
  // 99999 is above the highest port number, 65535, so the default stays.
  EXPECT_EQ(s.tcp_port, 2040);
  // Port refuses 0, whereas HttpsPort above accepts it.
  write_text(p.boa_conf, "Port 0\nPort abc\n");
  EXPECT_EQ(boa_settings_read(p).port, 80);
  EXPECT_EQ(boa_parse_timeout("  30\n", 600), 30);
  EXPECT_EQ(boa_parse_timeout("x", 600), 600);
}

// The identity file has one content at a time, so holders of the same identity share it by count
// and another identity has to wait until the count is back to zero.
TEST(IdentityGate, AnotherIdentityWaitsForTheFirst) {
  scratch_dir d;
  boa_identity_gate gate(d.file("ses"));
  gate.acquire("RADDR=a\nusername=x\n");
  gate.acquire("RADDR=a\nusername=x\n");  // the same identity shares it
  std::atomic<bool> second{false};
  std::thread t([&] {
    gate.acquire("RADDR=b\nusername=y\n");
    second = true;
    EXPECT_EQ(read_text(d.file("ses")), "RADDR=b\nusername=y\n");
    gate.release();
  });
  // This holds whether or not the thread has reached its acquire yet, because the file may not
  // change while the first identity is held.
  EXPECT_EQ(read_text(d.file("ses")), "RADDR=a\nusername=x\n");
  gate.release();
  EXPECT_EQ(read_text(d.file("ses")), "RADDR=a\nusername=x\n");  // still held once
  EXPECT_FALSE(second);
  // This matches the second acquire. Without it the thread would wait for ever and join would not
  // return.
  gate.release();
  t.join();
  EXPECT_TRUE(second);
}

// Each test starts with session 4000 of bob, in two files: the table ties it to an address and a
// user, the key file to its secret and login time. A session is good when both agree with the
// request.
class Sessions : public ::testing::Test {
 protected:
  scratch_dir d;
  boa_session_files files;
  // Made once per test object, so calling SetUp again stores the same secret.
  std::string secret = session_secret_new();
  void SetUp() override {
    files.table = d.file("table");
    files.keys = d.file("keys");
    update_session_file_user(files.table.c_str(), "10.0.0.1", "bob", 0, 4000);
    session_key k;
    k.id = 4000;
    k.secret = secret;
    k.address = "10.0.0.1";
    k.login_time = 1000000;
    session_key_store(k, files.keys.c_str());
  }
};

TEST_F(Sessions, GoodOnlyWithItsAddressAndSecret) {
  boa_sessions s(files);
  std::string user;
  EXPECT_EQ(s.check(4000, secret, "10.0.0.1", 0, 1000010, 1.0, &user), BOA_SESSION_GOOD);
  EXPECT_EQ(user, "bob");
  // The refused checks here do not end the session: find_by_secret still finds it below.
  EXPECT_EQ(s.check(4000, secret, "10.0.0.2", 0, 1000010, 1.0, &user), BOA_SESSION_UNKNOWN);
  EXPECT_EQ(s.check(4000, session_secret_new(), "10.0.0.1", 0, 1000010, 1.0, &user), BOA_SESSION_UNKNOWN);
  EXPECT_EQ(s.check(4000, "", "10.0.0.1", 0, 1000010, 1.0, &user), BOA_SESSION_UNKNOWN);
  EXPECT_EQ(s.check(4001, secret, "10.0.0.1", 0, 1000010, 1.0, &user), BOA_SESSION_UNKNOWN);
  EXPECT_EQ(s.find_by_secret(secret), 4000);
  EXPECT_EQ(s.find_by_secret(session_secret_new()), 0);
}

TEST_F(Sessions, IdleAndAgeLimitsEndTheSession) {
  boa_sessions s(files);
  s.set_limits(60, 3600);
  std::string user;
  EXPECT_EQ(s.check(4000, secret, "10.0.0.1", 0, 1000010, 1.0, &user), BOA_SESSION_GOOD);
  // The fourth argument is program time in milliseconds. A good check restarts the idle time, so
  // the next limit counts from 59000: 119001 is 60001 ms later, just over the 60 s allowed.
  EXPECT_EQ(s.check(4000, secret, "10.0.0.1", 59000, 1000010, 1.0, &user), BOA_SESSION_GOOD);
  EXPECT_EQ(s.check(4000, secret, "10.0.0.1", 119001, 1000010, 1.0, &user), BOA_SESSION_EXPIRED);
  // Ended: the record and the secret are gone.
  EXPECT_EQ(s.check(4000, secret, "10.0.0.1", 119002, 1000010, 1.0, &user), BOA_SESSION_UNKNOWN);
  std::vector<sess_info> recs;
  ASSERT_TRUE(session_records_read(files.table.c_str(), &recs));
  EXPECT_TRUE(recs.empty());
  // Age: the wall-clock age beside the limit in program time (scale 0.5: 1800 s).
  SetUp();
  boa_sessions t(files);
  t.set_limits(0, 3600);
  // 3600 s at scale 0.5 leave 1800 s of wall-clock time after the login at 1000000; exactly 1800
  // still passes and 1801 does not. Program time stays at 0 in both checks, so it is the age that
  // ends the session.
  EXPECT_EQ(t.check(4000, secret, "10.0.0.1", 0, 1000000 + 1800, 0.5, &user), BOA_SESSION_GOOD);
  EXPECT_EQ(t.check(4000, secret, "10.0.0.1", 0, 1000000 + 1801, 0.5, &user), BOA_SESSION_EXPIRED);
}

TEST_F(Sessions, FailuresBlockAnAddressForAWhile) {
  boa_sessions s(files);
  int64_t t = 1000;
  // t moves on within each call and so is the time of the last failure. One failure fewer than the
  // limit must not block yet.
  for (int i = 0; i < boa_sessions::FAIL_LIMIT - 1; ++i) s.failed("10.0.0.9", t += 1000);
  EXPECT_FALSE(s.blocked("10.0.0.9", t));
  s.failed("10.0.0.9", t += 1000);
  EXPECT_TRUE(s.blocked("10.0.0.9", t));
  EXPECT_FALSE(s.blocked("10.0.0.8", t));
  // The block runs from the last failure for BLOCK_S seconds: the last millisecond is still
  // blocked, the next one is free.
  EXPECT_TRUE(s.blocked("10.0.0.9", t + boa_sessions::BLOCK_S * 1000LL - 1));
  EXPECT_FALSE(s.blocked("10.0.0.9", t + boa_sessions::BLOCK_S * 1000LL));
  // Failures further apart than the window do not add up.
  for (int i = 0; i < 20; ++i) s.failed("10.0.0.7", t += boa_sessions::FAIL_WINDOW_S * 1000LL + 1);
  EXPECT_FALSE(s.blocked("10.0.0.7", t));
  // A success forgets the count.
  for (int i = 0; i < boa_sessions::FAIL_LIMIT - 1; ++i) s.failed("10.0.0.6", ++t);
  s.succeeded("10.0.0.6");
  // With the old count still there, this failure would reach the limit and block the address.
  s.failed("10.0.0.6", ++t);
  EXPECT_FALSE(s.blocked("10.0.0.6", t));
}
