// formpost in a private /var, /tmp and loopback with fake gatewayd and confd:
// the form decoder, the converters, the send-request file, the response
// writer and whole runs (commands, staged responses, logins).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>

#include "cgi_common_api.h"
#include "formpost_core.h"
#include "test_files.h"
#include "web_sandbox.h"

// Checks what formpost makes of a posted form, first by calling its decoder, converters, request
// builder and page writer directly, then by passing a body held in memory to formpost_run and
// comparing the answer. The initializer below enters the sandbox while static objects are set up,
// so the private directories are in place before a test touches a file. For the whole runs, SetUp
// resets the session, user and index files and enters admin as session 4000, and run() posts from
// that session's address. Fake peers on the gatewayd and confd ports record datagrams, so a test
// can check both the page and what was or was not sent. Session files and peers carry over between
// runs within one test, so the order of those runs matters.
static const int sandbox_entered = (web_enter_sandbox(), 0);

// ---------------------------------------------------------------- decoder

TEST(FormDecoder, PairsAreDecodedWholeThenCut) {
  const struct {
    std::string body;
    std::vector<std::pair<std::string, std::string>> pairs;
  } cases[] = {
      {"a=1&b=2", {{"a", "1"}, {"b", "2"}}},
      {"a+b=c%20d+e", {{"a b", "c d e"}}},
      {"x%3Dy=z", {{"x", "y=z"}}},                 // an encoded "=" in a name cuts there
      {"t=A%00B&u=2", {{"t", "A"}, {"u", "2"}}},   // a NUL ends the value
      {"p=%zz%4", {{"p", "%zz%4"}}},               // not an escape: kept as sent
      {"n=%0d%0aX-Injected: 1", {{"n", "\r\nX-Injected: 1"}}},
      {"s=%5E%7C%5E", {{"s", "^|^"}}},
      {"novalue&=empty", {{"novalue", ""}, {"", "empty"}}},
      {"a=1&&b=2", {{"a", "1"}, {"", ""}, {"b", "2"}}},
  };
  for (const auto &c : cases) {
    std::vector<form_pair> got = form_decode(c.body, c.body.size());
    // An assertion that stops the test, because the loop below indexes both lists by the size of
    // one.
    ASSERT_EQ(got.size(), c.pairs.size()) << c.body;
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].name, c.pairs[i].first) << c.body;
      EXPECT_EQ(got[i].value, c.pairs[i].second) << c.body;
    }
  }
  // Only CONTENT_LENGTH bytes count; at most 75 pairs.
  EXPECT_EQ(form_decode("a=12345", 4)[0].value, "12");
  // The fields run from f0 to f79, so a list that stops at 75 pairs must end with f74.
  std::string many;
  for (int i = 0; i < 80; ++i) many += (i ? "&" : "") + std::string("f") + std::to_string(i) + "=v";
  std::vector<form_pair> got = form_decode(many, many.size());
  ASSERT_EQ(got.size(), 75u);
  EXPECT_EQ(got.back().name, "f74");
}

TEST(FormDecoder, RepeatedFieldsTakeTheLastSessionAndPage) {
  // The length passed is larger than the body, which is allowed: decoding ends with whichever is
  // shorter. The session is read from the leading digits, so "4001x" gives 4001, and a form with
  // no userid gives 0. The form counts as a login although it has neither a user name nor a
  // password field.
  std::vector<form_pair> pairs = form_decode("userid=4000&fileName=a.html&userid=4001x&fileName=index.html", 100);
  EXPECT_EQ(form_session(pairs), 4001);
  EXPECT_EQ(form_page(pairs), "index.html");
  EXPECT_TRUE(form_is_login(pairs));
  EXPECT_EQ(form_session(form_decode("fileName=x", 10)), 0);
}

// ---------------------------------------------------------------- converters

TEST(Converters, ByEncoding) {
  // Encodings 0 and 1 yield text, and 0 drops the CR of a line end. The others yield four hex
  // digits for each character: 2 reads hex codes and 3 decimal ones, so "1589;" becomes 0635,
  // while 4 and 5 take plain characters mixed with "&#...;" references. A reference without digits
  // or without its semicolon is no reference, and each of its characters is converted alone:
  // "&#65" becomes 0026 0023 0036 0035.
  const struct {
    int encoding;
    std::string in, out;
  } cases[] = {
      {0, "Hi\r\n", "Hi\n"},
      {1, "caf\xe9", "caf\xe9"},
      {2, "41;42", "00410042"},
      {2, "41x;6A;", "0041006a"},
      {2, "10000", "10000"},                     // above ffff: more than four digits
      {3, "65;66", "00410042"},
      {3, "1589;", "0635"},
      {4, "A&#1589;", "00410635"},
      {5, "&#2325;&#x;", "0915002600230078003b"},
      {6, "\xff", "00ff"},
      {4, "&#65", "0026002300360035"},
  };
  for (const auto &c : cases) EXPECT_EQ(convert_message_text(c.in, c.encoding), c.out) << c.encoding << " " << c.in;
}

// The number before the text is the length after conversion: 65;66;67 becomes 004100420043, hence
// 12. The lengths in the NUMBER, NAME and GROUP segments count the value alone, so "5551234^|^"
// has 10. The group value decodes to "g1)|(NUMBER:3:999", yet only "g1" is kept, so a posted
// separator cannot add a segment of its own.
TEST(SendRequest, SegmentsInFormOrder) {
  std::vector<form_pair> pairs = form_decode(
      "userid=4000&encType=3&smsText=65%3B66%3B67&smsNumbers=5551234%5E%7C%5E&fileName=smsSend.html&smsNames=Bob"
      "&smsGroups=g1%29%7C%28NUMBER%3A3%3A999",
      1000);
  EXPECT_EQ(send_request_content("bob", pairs),
            "bob)|(3)|(12)|(004100420043)|(NUMBER:10:5551234^|^)|(NAME:3:Bob)|(GROUP:2:g1)|(");
  // The text before the encoding is sent as posted; line ends lose their CR.
  pairs = form_decode("smsText=Hi%0D%0A&encType=3", 100);
  // Here smsText comes before encType, so the text is written before encoding 3 is known and is
  // not converted. Its length is 3 because "Hi" and the line feed remain once the CR is gone.
  EXPECT_EQ(send_request_content("admin", pairs), "admin)|(3)|(Hi\n)|(3)|(");
}

// ---------------------------------------------------------------- response writer

static std::string page_of(const std::string &page, const std::vector<std::string> &parts, int session,
                           const std::string &addr = "", const std::string &port = "") {
  char *buf = nullptr;
  size_t len = 0;
  FILE *out = open_memstream(&buf, &len);
  form_message m;
  m.parts = parts;
  redirect_page(out, page, m, addr, port, session);
  // The memory stream guarantees buf and len only after a flush or close, so the copy has to come
  // after this call. The buffer then belongs to the caller and must be freed.
  fclose(out);
  std::string s(buf, len);
  free(buf);
  return s;
}

// How the session joins the address depends on the page: appended after "?", put in front of the
// query for smsGroups, or left out as for netCellmodem. A part such as "1" can become a query
// value, while a part with a colon becomes alert text without its prefix. Quotes, backslashes and
// "<" are escaped in the alert, and the quote in the page name too, so that posted text cannot end
// the script string or open a tag.
TEST(RedirectPage, Locations) {
  const std::string H = "<html><head>", T = "</head><body></body></html>";
  const struct {
    std::string page;
    std::vector<std::string> parts;
    std::string expected;
  } cases[] = {
      {"smsPhone.html?4000", {}, H + "<script> window.location = '/smsPhone.html?4000?4000'; </script>" + T},
      {"smsInbox.html?5&2", {"1"}, H + "<script> window.location = '/smsInbox.html?5&2'; </script>" + T},
      {"smsSent.html?4000", {"1"}, H + "<script> window.location = '/smsSent.html?4000&1'; </script>" + T},
      {"smsGroups.html?0&1", {"1"}, H + "<script> window.location = '/smsGroups.html?4000&0&1'; </script>" + T},
      {"netCellmodem.html?2", {}, H + "<script> window.location = '/netCellmodem.html?2'; </script>" + T},
      {"ip_redirection.html", {}, H + "<script> window.location = 'http://10.0.0.5:8080/ip_redirection.html?4000'; </script>" + T},
      {"smsPhone.html", {"ERROR:Duplicates exits already", "Second"},
       H + "<script> alert('Duplicates exits already\\nSecond'); </script>" +
           "<script> window.location = '/smsPhone.html?4000'; </script>" + T},
      {"a'b.html", {":it's <b>\\"},
       H + "<script> alert('it\\'s \\x3cb>\\\\'); </script><script> window.location = '/a\\'b.html?4000'; </script>" + T},
  };
  for (const auto &c : cases) EXPECT_EQ(page_of(c.page, c.parts, 4000, "10.0.0.5", "8080"), c.expected) << c.page;
}

// ---------------------------------------------------------------- whole runs

class FormRun : public ::testing::Test {
 protected:
  void SetUp() override {
    // Sessions and keys left by an earlier test would change the outcome of logins, so both files
    // go before admin is entered again.
    unlink(SESSION_FILE);
    unlink(SESSION_KEYS_FILE);
    update_session_file_user(SESSION_FILE, "10.0.0.1", "admin", 0, 4000);
    cli_reply_timeout_ms = 2000;
    write_text(INDEX_FILE, "<html>\nurl=\"login.html\"\n</html>\n");
    write_text(ADMIN_PASSWORD_FILE, "admin:secret:\n");
    write_text(SMS_USERS_FILE, "");
    // The script logs its argument count and first three arguments, one line for each call, so a
    // second call would show up as a second line.
    write_text("/tmp/mail_script", "#!/bin/sh\necho \"$#:$1:$2:$3\" >> /tmp/mail_runs\n");
    chmod("/tmp/mail_script", 0755);
    unlink("/tmp/mail_runs");
  }

  std::string run(const std::string &body, const std::string &secret = "") {
    // The extra byte is the terminating zero that data() guarantees; it keeps the buffer size
    // above zero for an empty body, which some fmemopen versions refuse. The length handed to
    // formpost_run leaves it out. Mode "r" means the cast away from const never leads to a write.
    FILE *in = fmemopen(const_cast<char *>(body.data()), body.size() + 1, "r");
    char *buf = nullptr;
    size_t len = 0;
    FILE *out = open_memstream(&buf, &len);
    formpost_env env;
    env.remote_addr = "10.0.0.1";
    env.login_secret = secret;
    env.mail_script = "/tmp/mail_script";
    std::string cl = std::to_string(body.size());
    formpost_run(in, out, cl.c_str(), env);
    fclose(out);
    fclose(in);
    std::string s(buf, len);
    free(buf);
    return s;
  }
};

static const std::string HEAD = "Content-type: text/html\n\n";
static std::string loc(const std::string &target) {
  return "<html><head><script> window.location = '" + target + "'; </script></head><body></body></html>";
}

TEST_F(FormRun, CommandGoesToGatewaydAndThePageGetsTheSession) {
  // Each command is preceded by a datagram of six bytes, for which the fake returns an empty
  // string. Only the second datagram carries the command, so a run with one command leaves two
  // entries in received().
  fake_udp_peer gw(CLI_GATEWAYD_PORT, [](const std::string &d) { return d.size() == 6 ? "" : "/var/run/RESPONSE_FILE"; });
  std::string out = run("userid=4000&fileName=smsPhone.html&commandVal=get-sms+phonebook+0");
  EXPECT_EQ(out, HEAD + loc("/smsPhone.html?4000?4000"));
  EXPECT_EQ(gw.received().size(), 2u);
  EXPECT_EQ(gw.received()[1], "get-sms phonebook 0");
}

TEST_F(FormRun, EarlyRunAnswersTwice) {
  std::string out = run("userid=4000&fileName=smsInbox.html%3F5%262");
  // One header is followed by two complete pages. The first keeps the posted query as it is; the
  // second puts the session in front of the query and again at the end.
  EXPECT_EQ(out, HEAD + loc("/smsInbox.html?5&2") + loc("/smsInbox.html?4000&5&2?4000"));
}

TEST_F(FormRun, GroupsPageKeepsItsQueryAndDropsOtherMessages) {
  fake_udp_peer gw(CLI_GATEWAYD_PORT, [](const std::string &d) { return d.size() == 6 ? "" : "ERROR:Something"; });
  // The same kind of error reply makes an alert on smsPhone.html in the next test, but here it
  // leaves no trace in the page.
  EXPECT_EQ(run("userid=4000&fileName=smsGroups.html%3F0%261&command=add-sms+x"),
            HEAD + loc("/smsGroups.html?4000&0&1"));
}

TEST_F(FormRun, TwoErrorRepliesMakeOneAlert) {
  // Declared before the peer, whose handler holds a reference to it, so the counter outlives the
  // peer.
  int n = 0;
  fake_udp_peer gw(CLI_GATEWAYD_PORT, [&n](const std::string &d) {
    // Both returns build a std::string because a lambda without a declared return type needs the
    // same type in each of them.
    if (d.size() == 6) return std::string();
    return std::string(++n == 1 ? "ERROR:Duplicates exits already" : "ERROR:Name too long");
  });
  std::string out = run("userid=4000&fileName=smsPhone.html&command1=add-sms+a&command2=add-sms+b");
  EXPECT_EQ(out, HEAD + "<html><head><script> alert('Duplicates exits already\\nName too long'); </script>"
                        "<script> window.location = '/smsPhone.html?4000?4000'; </script></head><body></body></html>");
}

TEST_F(FormRun, TriggerEditRepliesShowTheStoresResult) {
  // The reply may carry the store's own result behind a first "ERROR: ". If that result is SUCCESS
  // no alert is made, and if it is again "ERROR:" with a reason, only the reason is shown. With
  // nothing behind the second word, only the first prefix is cut, which leaves the space in '
  // ERROR'.
  const struct {
    const char *reply, *alert;
  } cases[] = {
      {"ERROR: SUCCESS", ""},
      {"ERROR: ERROR:Pre Configured message already exists.",
       "<script> alert('Pre Configured message already exists.'); </script>"},
      {"ERROR: ERROR", "<script> alert(' ERROR'); </script>"},  // no reason given: the reply as it came
      {"ERROR:Name too long", "<script> alert('Name too long'); </script>"},
      {"SUCCESS", ""},
  };
  for (const auto &c : cases) {
    std::string reply = c.reply;
    fake_udp_peer gw(CLI_GATEWAYD_PORT, [reply](const std::string &d) { return d.size() <= 4 ? "" : reply; });
    std::string out = run("userid=4000&fileName=trigPreconfsms.html%3F1&command1=edit-sms+trigger+preconf_sms+1");
    EXPECT_EQ(out, HEAD + "<html><head>" + c.alert +
                       "<script> window.location = '/trigPreconfsms.html?4000&1?4000'; </script></head><body></body></html>")
        << c.reply;
  }
}

TEST_F(FormRun, EmptyFormAndEndedSession) {
  EXPECT_EQ(run(""), HEAD + loc("/?0"));
  // This peer would answer SUCCESS, so the empty list checked below shows that the command was
  // held back and not merely lost.
  fake_udp_peer gw(CLI_GATEWAYD_PORT, [](const std::string &) { return "SUCCESS"; });
  // An ended session: commands get TIMEOUT, nothing is sent, the browser moves on.
  EXPECT_EQ(run("userid=5555&fileName=smsPhone.html&command=del-sms+x"), HEAD + loc("/smsPhone.html?5555?5555"));
  EXPECT_TRUE(gw.received().empty());
}

TEST_F(FormRun, SendRequestFileAndItsName) {
  std::vector<std::string> got;
  fake_udp_peer gw(CLI_GATEWAYD_PORT, [](const std::string &d) { return d.size() == 6 ? "" : "OK"; });
  run("userid=4000&fileName=smsSend.html&encType=0&smsText=Hi&smsNumbers=123%5E%7C%5E&PriorityType=3");
  ASSERT_EQ(gw.received().size(), 2u);
  std::string req = gw.received()[1];
  ASSERT_EQ(req.compare(0, 9, "send-sms "), 0) << req;
  std::string path = req.substr(9);
  EXPECT_EQ(path.compare(0, 5, "/tmp/"), 0) << path;
  // The last number in the file name is the posted PriorityType, 3.
  EXPECT_EQ(path.substr(path.size() - 6), "-0-0-3");
  // The file starts with the user name belonging to session 4000. The fake gatewayd does not
  // remove it, so it can still be read after the run.
  EXPECT_EQ(read_text(path), "admin)|(0)|(2)|(Hi)|(NUMBER:6:123^|^)|(");
}

TEST_F(FormRun, AdminLoginAndTheLoginSecret) {
  // Without this, the admin session entered by SetUp would be displaced by the first login, and
  // the page would hold an alert.
  unlink(SESSION_FILE);
  std::string secret = session_secret_new();
  std::string out = run("fileName=index.html&userName=admin&password=secret", secret);
  // The form had no userid, so the redirect carries session 0. The new id reaches the browser
  // through the index file, whose url the login rewrites to home.html with that id.
  EXPECT_EQ(out, HEAD + loc("/index.html?0"));
  std::string uid = read_text("/var/run/user_id");
  ASSERT_EQ(uid.compare(0, 3, "id="), 0);
  int id = atoi(uid.c_str() + 3);
  EXPECT_GE(id, 2985);
  session_key k;
  ASSERT_TRUE(session_key_find(id, &k));
  EXPECT_EQ(k.secret, secret);
  EXPECT_EQ(k.address, "10.0.0.1");
  EXPECT_EQ(read_text(INDEX_FILE), "<html>\nurl=\"home.html?" + std::to_string(id) + "\"\n</html>\n");
  // admin again: the earlier admin session is displaced and its secret dropped.
  out = run("fileName=index.html&userName=admin&password=secret", session_secret_new());
  EXPECT_EQ(out, HEAD + "<html><head><script> alert('admin from 10.0.0.1 will be logged out.'); </script>" +
                     "<script> window.location = '/index.html?0'; </script></head><body></body></html>");
  EXPECT_FALSE(session_key_find(id, &k));
}

TEST_F(FormRun, RefusedLoginRunsTheScriptOnceAndTableFullRefusesUsers) {
  EXPECT_EQ(run("fileName=index.html&userName=mallory&password=guess"),
            HEAD + "<html><head><script> alert('Authentication Failed, Relogin'); </script>" +
                "<script> window.location = '/index.html?0'; </script></head><body></body></html>");
  EXPECT_EQ(read_text("/tmp/mail_runs"), "3:Invalid_Web_Login:10.0.0.1:mallory\n");
  EXPECT_TRUE(file_exists("/var/run/tmp_flag"));
  std::string users;
  for (int i = 0; i < 21; ++i) users += "u" + std::to_string(i) + "^|^pw^|^Sender^|^\n";
  write_text(SMS_USERS_FILE, users);
  // Users u1 to u19 log in beside the admin session from SetUp, which makes 20 sessions of 108
  // bytes each. That fills the table, so u20 is refused although its password is right.
  for (int i = 1; i < 20; ++i) run("fileName=index.html&userName=u" + std::to_string(i) + "&password=pw");
  EXPECT_EQ(read_text(SESSION_FILE).size(), 20u * 108);
  EXPECT_EQ(run("fileName=index.html&userName=u20&password=pw"),
            HEAD + "<html><head><script> alert('Max users have logged in.'); </script>" +
                "<script> window.location = '/index.html?0'; </script></head><body></body></html>");
  // A refused login must leave the index page pointing at the login page, even after the
  // successful logins before it.
  EXPECT_EQ(read_text(INDEX_FILE), "<html>\nurl=\"login.html\"\n</html>\n");
  EXPECT_EQ(read_text(SESSION_FILE).size(), 20u * 108);
}

// ---------------------------------------------------------------- rights of an SMS user's session

TEST(SessionRights, WhatAnSmsUserMayAsk) {
  // The two columns differ for send-sms: a form may not name a request file itself, but the
  // command client may, provided the path is under /tmp without ".." and the request has no api
  // form. The clean commands must match to the end, so a second number, a trailing space or
  // another user's name is enough to refuse them.
  struct {
    const char *request;
    bool command, request_ok;  // as a command field; from the command client
  } cases[] = {
      {"set clean inbox modem 0", true, true},
      {"set clean inbox modem 12", true, true},
      {"set clean inbox modem x", false, false},
      {"set clean inbox modem 1 2", false, false},
      {"set clean outbox user bob", true, true},
      {"set clean outbox user carol", false, false},
      {"set clean outbox user admin", false, false},
      {"set clean outbox user bob ", false, false},
      {"set admin password NULL x", false, false},
      {"set sms-user eve pw Sender", false, false},
      {"del-sms phone_book 1", false, false},
      {"sms-modem-reset 1", false, false},
      {"CSVEXPORT", false, false},
      {"send-sms /tmp/smsreqAb12Cd-0-0-2", false, true},
      {"send-sms api /var/tmp/x-1-0-2", false, false},
      {"send-sms api2 /var/tmp/x-1-0-2", false, false},
      {"send-sms /tmp/a*^*api", false, false},
      {"send-sms /tmp/../etc/x", false, false},
      {"send-sms relative", false, false},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(c.command, sms_user_command_allowed(c.request, "bob")) << c.request;
    EXPECT_EQ(c.request_ok, sms_user_request_allowed(c.request, "bob")) << c.request;
  }
  // With an empty user name the request would equal the allowed text exactly, so the empty name
  // has to be refused on its own.
  EXPECT_FALSE(sms_user_command_allowed("set clean outbox user ", ""));
  EXPECT_TRUE(session_user_is_admin("admin"));
  EXPECT_FALSE(session_user_is_admin("admin2"));
  EXPECT_FALSE(session_user_is_admin(""));
  // Only the first two words come back, which keeps the password out of the result.
  EXPECT_EQ(request_head("set admin password NULL secret"), "set admin");
}

TEST_F(FormRun, SmsUserSessionSendsOnlyWhatItsPagesOffer) {
  update_session_file_user(SESSION_FILE, "10.0.0.1", "bob", 0, 4001);
  fake_udp_peer confd(CLI_CONFD_PORT, [](const std::string &) { return "SUCCESS"; });
  fake_udp_peer gw(CLI_GATEWAYD_PORT, [](const std::string &d) { return d.size() == 6 ? "" : "OK"; });
  const std::string refused = HEAD + "<html><head><script> alert('Access denied: for the administrator only'); </script>"
                                     "<script> window.location = '/accessError.html?4001?4001'; </script></head>"
                                     "<body></body></html>";
  // The administrator's commands and pages: nothing reaches a peer.
  for (const char *form : {"userid=4001&fileName=adminSettings.html&command1=set+admin+password+NULL+x",
                           "userid=4001&fileName=smsPhone.html&commandVal=del-sms+phone_book+a%5E%7C%5E",
                           "userid=4001&fileName=smsSent.html&command1=set+clean+outbox+user+carol",
                           "userid=4001&fileName=home.html&command1=send-sms+%2Ftmp%2Fx-0-0-2",
                           "userid=4001&fileName=ieExport.html&csvExport=1",
                           "userid=4001&fileName=ieImportfmt.html&csvFilefrm1=1"}) {
    std::string out = run(form);
    // Only the end of the answer is compared, since a run may write an earlier page before the
    // refusal, as the early run above does.
    EXPECT_EQ(out.substr(out.size() - refused.size() + HEAD.size()), refused.substr(HEAD.size())) << form;
  }
  EXPECT_TRUE(confd.received().empty());
  EXPECT_TRUE(gw.received().empty());
  EXPECT_FALSE(file_exists("/var/run/csv_frmt.dat"));
  // What its pages post goes through; an allowed command beside a refused
  // one is still sent.
  EXPECT_EQ(run("userid=4001&fileName=home.html&command1=set+clean+outbox+user+bob&command2=set+clean+inbox+modem+1"),
            HEAD + loc("/home.html?4001?4001"));
  EXPECT_EQ(run("userid=4001&fileName=home.html&command1=set+sms-user+eve+pw+Sender&command2=set+clean+inbox+modem+2"),
            refused);
  std::vector<std::string> got = confd.received();
  ASSERT_EQ(got.size(), 3u);
  // Going through c_str() drops everything from the first zero byte on, so the comparison covers
  // only the command text. Of the three datagrams two come from the first form and one from the
  // second, whose set sms-user command never arrives.
  EXPECT_EQ(std::string(got[0].c_str()), "set clean outbox user bob");
  EXPECT_EQ(std::string(got[1].c_str()), "set clean inbox modem 1");
  EXPECT_EQ(std::string(got[2].c_str()), "set clean inbox modem 2");
  // The send page's request is formpost's own.
  run("userid=4001&fileName=smsSend.html&encType=0&smsText=Hi&smsNumbers=123%5E%7C%5E");
  ASSERT_EQ(gw.received().size(), 2u);
  EXPECT_EQ(gw.received()[1].compare(0, 10, "send-sms /"), 0);
  // The administrator's session is not limited.
  EXPECT_EQ(run("userid=4000&fileName=adminSettings.html&command1=set+admin+password+NULL+x"),
            HEAD + loc("/adminSettings.html?4000?4000"));
  EXPECT_EQ(confd.received().size(), 4u);
}

TEST_F(FormRun, SendTextsWithControlBytesAreRefused) {
  fake_udp_peer gw(CLI_GATEWAYD_PORT, [](const std::string &d) { return d.size() == 6 ? "" : "OK"; });
  const std::string alert = "<script> alert('The message holds a control character (such as Ctrl-Z or ESC) that "
                            "cannot be sent'); </script>";
  // Encodings 0 and 1 send the text as it is, so control bytes, tab and DEL included, are refused
  // there, while line ends pass. Encodings 2 and 4 turn the same byte into hex digits, 1a into
  // 001a, so nothing raw is left to refuse.
  struct {
    const char *enc, *text;
    bool sent;
  } cases[] = {
      {"0", "Hi%1AAT%2BCMGD%3D1", false}, {"1", "Hi%1B", false},   {"0", "a%09b", false},
      {"0", "a%7Fb", false},              {"0", "two%0D%0Alines", true}, {"4", "a%1Ab", true},
      {"2", "1a%3B41", true},
  };
  // A running total, because one peer serves all the cases: a form that is sent adds two datagrams
  // and a refused one adds none.
  size_t sent = 0;
  for (const auto &c : cases) {
    std::string out = run(std::string("userid=4000&fileName=smsSend.html&encType=") + c.enc + "&smsText=" + c.text +
                          "&smsNumbers=123%5E%7C%5E");
    EXPECT_EQ(out.find(alert) != std::string::npos, !c.sent) << c.text;
    if (c.sent) sent += 2;
    EXPECT_EQ(gw.received().size(), sent) << c.text;
  }
}
