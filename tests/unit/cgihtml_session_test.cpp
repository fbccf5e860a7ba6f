// cgi_common_api in a private /var and loopback: the 108-byte record, the
// session table's update rules, the two login checks, the start-page
// rewrite, the text helpers, the command client's framing and routing, the
// login notice and the login secrets.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>

#include "cgi_common_api.h"
#include "test_files.h"
#include "web_sandbox.h"

// The comma expression runs the sandbox setup while this object is initialised, before main starts
// the tests, so the fixed paths used below are first touched inside the sandbox.
static const int sandbox_entered = (web_enter_sandbox(), 0);

// Gives the bytes a record should have in the table file. It relies on sess_encode, whose layout
// the next test pins with literal bytes.
static std::string record_bytes(const sess_info &r) {
  unsigned char b[SESS_RECORD_SIZE];
  sess_encode(r, b);
  return std::string(reinterpret_cast<char *>(b), sizeof b);
}

TEST(SessionRecord, Layout) {
  std::string b = record_bytes(sess_make("192.168.2.10", "admin", 0x0102, 0x11223344));
  ASSERT_EQ(b.size(), 108u);
  // The explicit length keeps the zero byte in the expected string; without it the terminator
  // after the address would go unchecked.
  EXPECT_EQ(b.substr(0, 13), std::string("192.168.2.10\0", 13));
  EXPECT_EQ(b.substr(50, 6), std::string("admin\0", 6));
  // Both numbers are stored high byte first, the id at 100 and the 16-bit value at 104. Two zero
  // bytes then fill the record to 108.
  EXPECT_EQ(b.substr(100, 8), std::string("\x11\x22\x33\x44\x01\x02\0\0", 8));
  sess_info back;
  sess_decode(reinterpret_cast<const unsigned char *>(b.data()), back);
  EXPECT_STREQ(back.ip, "192.168.2.10");
  EXPECT_EQ(back.id, 0x11223344);
  // Fields longer than 49 characters are cut, keeping the NUL.
  std::string longname(80, 'u');
  sess_info cut = sess_make("1.2.3.4", longname.c_str(), 0, 1);
  EXPECT_EQ(std::string(cut.user), longname.substr(0, 49));
}

// Follows one table through its results: 0 for an appended record, 2 for a replaced one, 3 when
// the table is full. Each step builds on the records left by the one before.
TEST(SessionTable, TwentyRecordsThenFullAndAdminDisplacesTheFirst) {
  scratch_dir d;
  std::string table = d.file("sessions");
  for (int i = 0; i < 20; ++i) {
    std::string user = "user" + std::to_string(i);
    EXPECT_EQ(update_session_file_user(table.c_str(), "10.0.0.1", user.c_str(), 0, 3000 + i), 0) << i;
  }
  EXPECT_EQ(read_text(table).size(), 20u * 108);
  // The twenty-first name is turned away, and the unchanged size shows that nothing was appended.
  EXPECT_EQ(update_session_file_user(table.c_str(), "10.0.0.1", "user20", 0, 4000), 3);
  EXPECT_EQ(read_text(table).size(), 20u * 108);
  // The same name from another address replaces its record; sess_log keeps the old one.
  EXPECT_EQ(update_session_file_user(table.c_str(), "10.0.0.9", "user5", 0, 4005), 2);
  EXPECT_STREQ(sess_log.ip, "10.0.0.1");
  EXPECT_EQ(sess_log.id, 3005);
  std::string bytes = read_text(table);
  // user5 was the sixth record written, so its replacement must sit at byte 540, in the same place
  // and not at the end.
  EXPECT_EQ(bytes.substr(5 * 108, 108), record_bytes(sess_make("10.0.0.9", "user5", 0, 4005)));
  // admin into the full table: result 3, the first record replaced.
  EXPECT_EQ(update_session_file_user(table.c_str(), "10.0.0.7", "admin", 0, 5000), 3);
  // Result 3 was also the answer for the refused user20, so the code alone does not tell whether a
  // record was written. sess_log naming the displaced user and the new first 108 bytes do.
  EXPECT_STREQ(sess_log.user, "user0");
  bytes = read_text(table);
  EXPECT_EQ(bytes.size(), 20u * 108);
  EXPECT_EQ(bytes.substr(0, 108), record_bytes(sess_make("10.0.0.7", "admin", 0, 5000)));
}

// The other side of the limit: with 19 records there is still room for one, and the result is the
// ordinary 0.
TEST(SessionTable, NineteenRecordsTakeATwentieth) {
  scratch_dir d;
  std::string table = d.file("sessions");
  for (int i = 0; i < 19; ++i)
    ASSERT_EQ(update_session_file_user(table.c_str(), "a", ("u" + std::to_string(i)).c_str(), 0, i + 1), 0);
  EXPECT_EQ(update_session_file_user(table.c_str(), "a", "last", 0, 99), 0);
  EXPECT_EQ(read_text(table).size(), 20u * 108);
}

TEST(SessionTable, LookupsAndRemoval) {
  unlink(SESSION_FILE);
  // A failed lookup must leave the caller's buffer alone, so it is filled beforehand with a text
  // that no record holds. The lookup of -1 further down checks the same with "eve" still in the
  // buffer.
  char user[50] = "unchanged";
  EXPECT_EQ(check_userid(4000), -1);
  get_username_for_userid(4000, user);
  EXPECT_STREQ(user, "unchanged");
  ASSERT_EQ(update_session_file_user(SESSION_FILE, "10.1.1.1", "bob", 0, 4000), 0);
  ASSERT_EQ(update_session_file_user(SESSION_FILE, "10.1.1.2", "eve", 0, 4001), 0);
  EXPECT_EQ(check_userid(4000), 1);
  EXPECT_EQ(check_userid(4002), -1);
  get_username_for_userid(4001, user);
  EXPECT_STREQ(user, "eve");
  get_username_for_userid(-1, user);
  EXPECT_STREQ(user, "eve");
  EXPECT_EQ(session_record_remove(SESSION_FILE, 4000), 1);
  // A second removal of the same id finds nothing and returns 0, while the record of 4001 has to
  // survive both calls.
  EXPECT_EQ(session_record_remove(SESSION_FILE, 4000), 0);
  EXPECT_EQ(check_userid(4000), -1);
  EXPECT_EQ(check_userid(4001), 1);
  struct stat st;
  ASSERT_EQ(stat(SESSION_FILE, &st), 0);
  // The mask drops the file type bits; the table must be readable and writable by its owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  unlink(SESSION_FILE);
}

// One row for both login tests: the whole password file, the login tried and the result. The
// administrator check gives 0 or 1; the user check gives 1 for "Sender", 2 for another level and 0
// for no match.
struct login_case {
  const char *file, *user, *password;
  int expected;
};

// The password runs to the last colon of the line, so "admin:a:b:" holds "a:b", and "abc:" does
// not match "admin:abc:". A line without colons matches nobody, not even with an empty password.
TEST(Logins, Administrator) {
  const login_case cases[] = {
      {"admin:abc:\n", "admin", "abc", 1}, {"admin:abc:\n", "admin", "ab", 0},   {"admin:abc:\n", "Admin", "abc", 0},
      {"admin:abc:\n", "admin", "abc:", 0}, {"admin:a:b:\n", "admin", "a:b", 1}, {"admin::\n", "admin", "", 1},
      {"x\n", "x", "", 0},
  };
  for (const login_case &c : cases) {
    write_text(ADMIN_PASSWORD_FILE, c.file);
    EXPECT_EQ(authenticate_user(c.user, c.password), c.expected) << c.file << " " << c.user << " " << c.password;
  }
  // With the file gone, the login that matched the first row must fail.
  unlink(ADMIN_PASSWORD_FILE);
  EXPECT_EQ(authenticate_user("admin", "abc"), 0);
}

// A line counts only when name, password and a non-empty level are each closed by the separator;
// the first, third and fourth rows show the difference.
TEST(Logins, SmsUsers) {
  const login_case cases[] = {
      {"bob^|^pw^|^Sender^|^\n", "bob", "pw", 1},
      {"bob^|^pw^|^Viewer^|^\n", "bob", "pw", 2},
      {"bob^|^pw\n", "bob", "pw", 0},
      {"bob^|^pw^|^\n", "bob", "pw", 0},
      {"bob^|^pw^|^Sender^|^\n", "bob", "PW", 0},
      {"al^|^x^|^Sender^|^\nbob^|^pw^|^Sender^|^extra^|^\n", "bob", "pw", 1},
      {"al^|^x^|^Sender^|^\n\nbob^|^pw^|^Sender^|^\n", "bob", "pw", 0},  // the empty line ends the scan
      {"bob^|^pw^|^\nbob^|^pw^|^Sender^|^\n", "bob", "pw", 1},          // no level: the scan goes on
      {"bob^|^pw^|^SenderXYZW^|^\n", "bob", "pw", 2},                   // nine characters kept: not "Sender"
  };
  for (const login_case &c : cases) {
    write_text(SMS_USERS_FILE, c.file);
    EXPECT_EQ(configured_user_level(c.user, c.password), c.expected) << c.file;
  }
  unlink(SMS_USERS_FILE);
  EXPECT_EQ(configured_user_level("bob", "pw"), 0);
}

TEST(StartPage, RewriteTargets) {
  scratch_dir d;
  // The page has two lines beginning with url=, one inside the meta tag and one after it. For
  // plain "home.html" only the first is rewritten; for the other two targets both are.
  const std::string page = "<html>\n<meta http-equiv=\"refresh\" content=\"0;\nurl=\"login.html\"\n\">\nurl=other\n</html>\n";
  struct {
    const char *target;
    std::string expected;
  } cases[] = {
      {"home.html", "<html>\n<meta http-equiv=\"refresh\" content=\"0;\nurl=\"home.html\"\n\">\nurl=other\n</html>\n"},
      {"home.html?4000",
       "<html>\n<meta http-equiv=\"refresh\" content=\"0;\nurl=\"home.html?4000\"\n\">\nurl=\"home.html?4000\"\n</html>\n"},
      {"login.html", "<html>\n<meta http-equiv=\"refresh\" content=\"0;\nurl=\"login.html\"\n\">\nurl=\"login.html\"\n</html>\n"},
  };
  for (const auto &c : cases) {
    write_text(d.file("index.html"), page);
    ASSERT_EQ(replace_url_in_file(d.file("index.html").c_str(), d.file("tmp").c_str(), c.target), 0);
    EXPECT_EQ(read_text(d.file("index.html")), c.expected) << c.target;
    // The temporary file must not be left beside the page after a successful rewrite.
    EXPECT_FALSE(file_exists(d.file("tmp")));
  }
  EXPECT_EQ(replace_url_in_file(d.file("missing.html").c_str(), d.file("tmp").c_str(), "x"), -1);
}

TEST(TextHelpers, CustomStrtokNeedsTheWholeDelimiterAfterEachToken) {
  // "c^d" stays whole because a lone ^ is no delimiter, and "tail" is not returned because no
  // delimiter follows it.
  char text[] = "a^|^bb^|^c^d^|^tail";
  std::vector<std::string> got;
  for (char *t = cgi_custom_strtok(text, "^|^"); t; t = cgi_custom_strtok(nullptr, "^|^")) got.push_back(t);
  EXPECT_EQ(got, (std::vector<std::string>{"a", "bb", "c^d"}));
  // Asking again after the end still gives null, so a caller's loop cannot start over on old text.
  EXPECT_EQ(cgi_custom_strtok(nullptr, "^|^"), nullptr);
  char empty[] = "";
  EXPECT_EQ(cgi_custom_strtok(empty, "^|^"), nullptr);
}

// Two adjacent markers give two spaces, and an incomplete marker at the end stays as it is.
TEST(TextHelpers, MarkerBecomesOneSpace) {
  const struct {
    const char *in, *out;
  } cases[] = {
      {"del-sms*^*name*^*x", "del-sms name x"}, {"*^**^*", "  "}, {"plain", "plain"}, {"a*^", "a*^"},
  };
  for (const auto &c : cases) {
    // The rewrite needs a writable buffer, hence the copy. The string object keeps its old length
    // while the text inside gets shorter, so the comparison goes through c_str() and stops at the
    // NUL.
    std::string buf = c.in;
    replace_percent_with_space(&buf[0], "*^*");
    EXPECT_STREQ(buf.c_str(), c.out) << c.in;
  }
}

// ---------------------------------------------------------------- command client

class CommandClient : public ::testing::Test {
 protected:
  // Session 4000 must exist, since the client answers "TIMEOUT" for an unknown id. no_wait and the
  // reply timeout are globals that tests change, so both are set afresh before each test.
  void SetUp() override {
    unlink(SESSION_FILE);
    update_session_file_user(SESSION_FILE, "10.0.0.1", "admin", 0, 4000);
    no_wait = 0;
    cli_reply_timeout_ms = 2000;
  }
  void TearDown() override {
    unlink(SESSION_FILE);
    no_wait = 0;
  }
};

TEST_F(CommandClient, GatewaydGetsTheLengthThenTheRequestWithMarkersAsSpaces) {
  // A six-byte datagram is the length notice and is answered with an empty string; only the
  // request itself gets "SUCCESS".
  fake_udp_peer gw(CLI_GATEWAYD_PORT, [](const std::string &d) { return d.size() == 6 ? "" : "SUCCESS"; });
  // 17 characters with two markers: 13 go out.
  EXPECT_EQ(cli_set_parameter("del-sms*^*ab*^*cd", 4000), "SUCCESS");
  // The length is sent first, as decimal digits padded with zeros to six bytes. It counts the text
  // after the markers are replaced: 17 characters less two for each of the two markers is 13.
  EXPECT_EQ(gw.received(), (std::vector<std::string>{std::string("13\0\0\0\0", 6), "del-sms ab cd"}));
}

// Only the beginning of a request decides: "sms-modem-resXYZ" still goes to gatewayd, while
// "get-sm" and "CSVEXPOR" stop one character short of a known beginning and do not.
TEST_F(CommandClient, RoutingByTheFirstCharacters) {
  const struct {
    const char *request;
    bool gatewayd;
  } cases[] = {
      {"sms-modem-reset 0", true}, {"sms-modem-resXYZ", true}, {"get-sm", false}, {"get-sms groups", true},
      {"send-sms /tmp/x", true},   {"CSVEXPORT", true},        {"CSVEXPOR", false}, {"set-sms-http 1", true},
      {"sms-jobs-cancel 0", true}, {"get version", false},     {"edit-sms a", true},
  };
  for (const auto &c : cases) EXPECT_EQ(cli_is_gatewayd_request(c.request), c.gatewayd) << c.request;
}

TEST_F(CommandClient, ConfdGets1024BytesAndNoWaitAnswersAtOnce) {
  {
    // The reply is a full 1024 bytes, 4 of text and 1020 zeros; the caller must get just the text
    // before the first zero.
    fake_udp_peer confd(CLI_CONFD_PORT, [](const std::string &) { return std::string("2.10") + std::string(1020, '\0'); });
    EXPECT_EQ(cli_set_parameter("get version", 4000), "2.10");
    ASSERT_EQ(confd.received().size(), 1u);
    // The 11 characters of the request are followed by 1013 zeros. This peer gets a single
    // datagram, with no length sent ahead.
    EXPECT_EQ(confd.received()[0], std::string("get version") + std::string(1024 - 11, '\0'));
  }
  // Nobody on the port: with no_wait the answer is still SUCCESS.
  no_wait = 1;
  EXPECT_EQ(cli_set_parameter("set reboot", 4000), "SUCCESS");
  no_wait = 0;
  // The last call has to wait for a reply that never comes; the short timeout keeps that to a
  // tenth of a second instead of the two seconds from SetUp.
  cli_reply_timeout_ms = 100;
  EXPECT_EQ(cli_set_parameter("set reboot", 4000), CLI_NO_ANSWER);
}

TEST_F(CommandClient, UnknownSessionSendsNothing) {
  fake_udp_peer gw(CLI_GATEWAYD_PORT, [](const std::string &) { return "SUCCESS"; });
  fake_udp_peer confd(CLI_CONFD_PORT, [](const std::string &) { return "SUCCESS"; });
  EXPECT_EQ(cli_set_parameter("get-sms groups", 4001), "TIMEOUT");
  EXPECT_EQ(cli_set_parameter("get version", 0), "TIMEOUT");
  // A datagram sent by mistake would need a moment to arrive, so the peers are looked at only
  // after a pause; checking at once could miss it.
  usleep(100 * 1000);
  EXPECT_TRUE(gw.received().empty());
  EXPECT_TRUE(confd.received().empty());
}

// ---------------------------------------------------------------- notices and secrets

TEST(LoginNotice, OneBlockOf128BytesPerNotice) {
  unlink(FIFO_FILE);
  update_fifo_file(4000, FIFO_LOGIN);  // no reader: lost, and no file made in its place
  EXPECT_FALSE(file_exists(FIFO_FILE));
  ASSERT_EQ(mkfifo(FIFO_FILE, 0600), 0);
  // The read end has to be open before the notices are written, or they would be lost. O_NONBLOCK
  // lets open return although no writer exists yet.
  int r = open(FIFO_FILE, O_RDONLY | O_NONBLOCK);
  ASSERT_GE(r, 0);
  update_fifo_file(4000, FIFO_LOGIN);
  update_fifo_file(4001, FIFO_LOGOUT);
  // A notice code other than login and logout gives the bare id with no word before it.
  update_fifo_file(77, 9);
  char buf[1024];
  ssize_t n = read(r, buf, sizeof buf);
  // One read must return all 384 bytes. The fixed block size lets a reader tell notices apart
  // without a separator: "login 4000" is 10 characters and 118 zeros.
  ASSERT_EQ(n, 3 * 128);
  EXPECT_EQ(std::string(buf, 128), std::string("login 4000") + std::string(118, '\0'));
  EXPECT_EQ(std::string(buf + 128, 128), std::string("logout 4001") + std::string(117, '\0'));
  EXPECT_EQ(std::string(buf + 256, 128), std::string("77") + std::string(126, '\0'));
  close(r);
  unlink(FIFO_FILE);
}

TEST(LoginSecrets, StoreFindRemove) {
  std::string s1 = session_secret_new(), s2 = session_secret_new();
  ASSERT_TRUE(session_secret_valid(s1));
  EXPECT_NE(s1, s2);
  // A valid secret is 32 lowercase hex digits. The rows fail for being empty, too short, ending in
  // "g" and holding capitals.
  for (const char *bad : {"", "abc", "0123456789abcdef0123456789abcdeg", "0123456789ABCDEF0123456789abcdef"})
    EXPECT_FALSE(session_secret_valid(bad)) << bad;
  session_key k;
  k.id = 4000;
  k.secret = s1;
  k.address = "10.0.0.1";
  k.login_time = 1700000000;
  ASSERT_EQ(session_key_store(k), 0);
  k.id = 4001;
  k.secret = s2;
  ASSERT_EQ(session_key_store(k), 0);
  session_key got;
  // Looking up the first key after the second was stored shows that storing adds a line and does
  // not overwrite the file.
  ASSERT_TRUE(session_key_find(4000, &got));
  EXPECT_EQ(got.secret, s1);
  EXPECT_EQ(got.address, "10.0.0.1");
  EXPECT_EQ(got.login_time, 1700000000);
  struct stat st;
  ASSERT_EQ(stat(SESSION_KEYS_FILE, &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // An address with a blank cannot be stored (it would cut the line).
  k.address = "1 2";
  EXPECT_EQ(session_key_store(k), -1);
  EXPECT_EQ(session_key_remove(4000), 0);
  EXPECT_FALSE(session_key_find(4000, &got));
  // Removing one session's key must leave the others usable.
  EXPECT_TRUE(session_key_find(4001, &got));
  EXPECT_TRUE(secret_equal(s1, s1));
  EXPECT_FALSE(secret_equal(s1, s2));
}
