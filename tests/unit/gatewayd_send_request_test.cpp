// Send requests: the text and prepared forms, the
// recipient fan-out, the driver job file, the outbox record, the job notices
// and the API trigger entry, checked as bytes on disk and on the sockets.
#include "send_request.h"

#include <gtest/gtest.h>

#include "api_status.h"
#include "gatewayd_job_env.h"
#include "job_file.h"

namespace {

// The command word, the API markers and the line end, as the command port
// delivers them; every later step sees only this reading.
TEST(SendCommand, FormsPathAndRoute) {
  // The numbers at the end of the path give the route: "-42-0-1" means message id 42 and priority
  // 1. With only "-8" the id is 8 and the priority falls back to 2; with no numbers the id is 0.
  // An unknown marker such as api4 is not split off but stays part of the path.
  struct {
    const char *text;
    send_command_kind kind;
    const char *path;
    uint32_t msgid;
    int priority;
  } cases[] = {
      {"send-sms /tmp/abc-0-0-3", SEND_CMD_REQUEST, "/tmp/abc-0-0-3", 0, 3},
      {"send-sms api /tmp/abc-42-0-1", SEND_CMD_API, "/tmp/abc-42-0-1", 42, 1},
      {"send-sms api2 /var/tmp/t-7-0-2\nrest", SEND_CMD_API_BROADCAST, "/var/tmp/t-7-0-2", 7, 2},
      {"send-sms api3 /var/tmp/t-8", SEND_CMD_API_ACTION, "/var/tmp/t-8", 8, 2},
      {"send-sms /tmp/x\n", SEND_CMD_REQUEST, "/tmp/x", 0, 2},
      {"send-sms", SEND_CMD_REQUEST, "", 0, 2},
      {"send-sms api4 /tmp/y", SEND_CMD_REQUEST, "api4 /tmp/y", 0, 2},
  };
  for (auto &c : cases) {
    send_command cmd = send_parse_command(c.text);
    // The full text is kept unchanged, even where the path stops at the line end.
    EXPECT_EQ(c.text, cmd.text);
    EXPECT_EQ(c.kind, cmd.kind) << c.text;
    EXPECT_EQ(c.path, cmd.path) << c.text;
    EXPECT_EQ(c.msgid, cmd.route.msgid) << c.text;
    EXPECT_EQ(c.priority, cmd.route.priority) << c.text;
  }
}

TEST(SendForms, TextFormBecomesPreparedForm) {
  request_fields req;
  ASSERT_EQ(0, request_text_parse(text_form("alice", 1, "Hi\nthere", "555^|^", "0^|^Bob^|^", "G1^|^"), req));
  // The prepared form has a 50-byte owner, then encoding, text length and text. Each list follows
  // as a tag, a byte length and its items; the length counts the separators, so "0^|^Bob^|^" is
  // 10.
  std::string expected = padded("alice", 50) + be32(1) + be32(8) + "Hi\nthere" + "NUMBER:" + be32(6) + "555^|^" +
                         "NAME:" + be32(10) + "0^|^Bob^|^" + "GROUP:" + be32(5) + "G1^|^";
  EXPECT_EQ(expected, request_prepared_build(req));

  request_fields back;
  // Parsing the built bytes must give back the same fields, which ties the two functions to one
  // layout.
  ASSERT_EQ(0, request_prepared_parse(expected, back));
  EXPECT_EQ("alice", back.owner);
  EXPECT_EQ("Hi\nthere", back.text);
  EXPECT_EQ("0^|^Bob^|^", back.lists[REQUEST_LIST_NAME].bytes);
}

TEST(SendForms, TextHoldingTheSeparatorKeepsItsDeclaredLength) {
  request_fields req;
  // The text contains the field separator itself, so the parser has to cut it by the declared
  // length of 5 rather than at the next separator.
  ASSERT_EQ(0, request_text_parse(text_form("u", 0, "a)|(b", "1^|^", "", ""), req));
  EXPECT_EQ("a)|(b", req.text);
  EXPECT_EQ("1^|^", req.lists[REQUEST_LIST_NUMBER].bytes);
}

TEST(SendForms, MissingListsAreLeftOutAndNegativeLengthFails) {
  request_fields req;
  // The list declares 3 bytes but holds 4, and the prepared form is expected to carry the counted
  // 4.
  ASSERT_EQ(0, request_text_parse("bob)|(0)|(2)|(hi)|(GROUP:3:G^|^)|(", req));
  std::string expected = padded("bob", 50) + be32(0) + be32(2) + "hi" + "GROUP:" + be32(4) + "G^|^";
  EXPECT_EQ(expected, request_prepared_build(req));
  request_fields back;
  ASSERT_EQ(0, request_prepared_parse(expected, back));
  // A list that was not sent is marked as not present, which differs from a list sent empty: the
  // latter is written with length 0.
  EXPECT_FALSE(back.lists[REQUEST_LIST_NUMBER].present);
  EXPECT_EQ("G^|^", back.lists[REQUEST_LIST_GROUP].bytes);

  EXPECT_EQ(-1, request_text_parse("bob)|(0)|(-1)|(hi)|(", req));
}

// Runs one web or API request through the whole "send-sms" route with an
// idle driver and returns the driver notice.
struct dispatched {
  std::string notice;
  std::string job_path;
  std::string job_bytes;
  // Holds the raw message from the outbox socket, while record_bytes holds the content of the file
  // it points to.
  std::string outbox_request;
  std::string record_bytes;
};

// Expects the driver to be idle and leaves it marked busy, so a test that calls this again on the
// same environment must reset driver_busy first. The job path is taken from the server state, not
// from the notice, so that tests can compare the two.
dispatched run_send(job_env &env, const std::string &command) {
  dispatched d;
  EXPECT_EQ("", send_sms_command(env.st, command.c_str()));
  EXPECT_TRUE(job_env::take(env.driver_rx, d.notice));
  d.job_path = env.st.job_path;
  d.job_bytes = read_text(d.job_path);
  // Five bytes are the "add " prefix and the closing NUL; a shorter message would make the length
  // subtraction wrap around.
  if (job_env::take(env.outbox_rx, d.outbox_request) && d.outbox_request.size() > 5)
    d.record_bytes = read_text(d.outbox_request.substr(4, d.outbox_request.size() - 5));
  return d;
}

// Builds the expected job file: three big-endian numbers (recipient count, encoding, text length),
// the text without padding, then 50 bytes per number. Callers pass the numbers already sorted and
// without duplicates.
std::string job_file(int enc, const std::string &text, const std::vector<std::string> &numbers) {
  std::string s = be32(static_cast<uint32_t>(numbers.size())) + be32(static_cast<uint32_t>(enc)) +
                  be32(static_cast<uint32_t>(text.size())) + text;
  for (auto &n : numbers) s += padded(n, 50);
  return s;
}

// Builds the expected outbox record. Unlike the job file, its strings are not padded: recipients,
// text and owner each follow their own length.
std::string outbox_record(const std::string &recipients, int handoff, int enc, uint32_t msgid, const std::string &text,
                          const std::string &owner) {
  return be32(static_cast<uint32_t>(recipients.size())) + recipients + be32(static_cast<uint32_t>(handoff)) +
         be32(static_cast<uint32_t>(enc)) + be32(msgid) + be32(static_cast<uint32_t>(text.size())) + text +
         be32(static_cast<uint32_t>(owner.size())) + owner;
}

TEST(SendFanOut, NumbersNamesAndGroupsGiveOneSortedSet) {
  job_env env;
  // The two spellings of Bob check that a name is looked up without regard to case and that every
  // match is used, giving both 777 and 333.
  env.book.entries = {{"Bob", "777"}, {"bob", "333"}, {"Carol", "555"}};
  env.book.groups = {{"Team", {"555", "888"}}};
  // The name list is made of pairs, a number and a name. A number of 0 means look the name up, as
  // for Bob; otherwise the number is used directly, so Dan gets 999 without being in the book.
  // Group Team repeats 555, which must appear once.
  std::string path = env.request("sAbc12-0-0-3",
                                 text_form("admin", 0, "hello", "555^|^111^|^", "0^|^Bob^|^999^|^Dan^|^", "Team^|^"));
  dispatched d = run_send(env, "send-sms " + path);

  // A web request (message id 0, modem 0, priority 3) gives a path ending "-0-3".
  ASSERT_GE(d.job_path.size(), 4u);
  EXPECT_EQ("-0-3", d.job_path.substr(d.job_path.size() - 4));
  EXPECT_EQ(padded(d.job_path, 100), d.notice);
  EXPECT_EQ(job_file(0, "hello", {"111", "333", "555", "777", "888", "999"}), d.job_bytes);
  EXPECT_EQ("add " + d.outbox_request.substr(4, d.outbox_request.size() - 5) + std::string(1, '\0'),
            d.outbox_request);
  // The recipients stay in the order of the request, with names and groups unexpanded and a comma
  // before each item; 999 appears only as Dan.
  EXPECT_EQ(outbox_record(",555,111,Bob,Dan,Team", 0, 0, 0, "hello", "admin"), d.record_bytes);
  // The request file is used up by a successful send.
  EXPECT_FALSE(file_exists(path));
  EXPECT_EQ(1, env.st.driver_busy);
  EXPECT_EQ("0\n0\n0\n0\n0\n1", read_text(env.st.paths.stats));
  // The text form stays behind in the scratch file.
  EXPECT_EQ(text_form("admin", 0, "hello", "555^|^111^|^", "0^|^Bob^|^999^|^Dan^|^", "Team^|^"),
            read_text(env.st.paths.file_to_modemd));
}

TEST(SendFanOut, EverybodyLists) {
  job_env env;
  env.book.entries = {{"A", "300"}, {"B", "100"}, {"C", "200"}};
  env.book.groups = {{"G1", {"900"}}, {"G2", {"100", "800"}}};
  // __ALL__ takes the numbers of the entries, so 800 and 900, known only to groups, are missing.
  // __GALL__ takes the members of both groups, so 200 and 300 are missing.
  struct {
    const char *numbers, *groups;
    std::vector<std::string> expected;
    const char *recipients;
  } cases[] = {
      {"__ALL__", "", {"100", "200", "300"}, ",__ALL__"},
      {"", "__GALL__", {"100", "800", "900"}, ",__GALL__"},
  };
  for (auto &c : cases) {
    std::string path = env.request("sAll-0-0-2", text_form("admin", 0, "x", c.numbers, "", c.groups));
    dispatched d = run_send(env, "send-sms " + path);
    EXPECT_EQ(job_file(0, "x", c.expected), d.job_bytes) << c.recipients;
    EXPECT_EQ(outbox_record(c.recipients, 0, 0, 0, "x", "admin"), d.record_bytes);
    // Frees the driver by hand, since the next round would otherwise meet a busy driver.
    env.st.driver_busy = 0;
  }
}

TEST(SendFanOut, ExpansionStopsAtTwentyThousandButListedNumbersDoNot) {
  job_env env;
  std::vector<std::string> members;
  // Makes 100000 to 120004, five members more than the limit, so 120000 and above must be dropped.
  for (int i = 0; i < 20005; ++i) members.push_back(std::to_string(100000 + i));
  env.book.groups = {{"Big", members}};
  std::string path = env.request("sBig-0-0-2", text_form("admin", 0, "x", "0555^|^", "", "Big^|^"));
  dispatched d = run_send(env, "send-sms " + path);
  // 20,000 members (100000..119999) and the listed number.
  ASSERT_EQ(12u + 1 + 20001u * 50, d.job_bytes.size());
  EXPECT_EQ(be32(20001), d.job_bytes.substr(0, 4));
  // Offset 13 is the 12-byte head plus the one-byte text. The listed 0555 sorts before the members
  // and does not count towards their limit.
  EXPECT_EQ(padded("0555", 50), d.job_bytes.substr(13, 50));
  EXPECT_EQ(padded("119999", 50), d.job_bytes.substr(d.job_bytes.size() - 50));
}

TEST(SendFanOut, LastItemWithoutItsSeparatorStillCounts) {
  job_env env;
  env.book.groups = {{"G", {"900"}}};
  // Neither 777 nor G ends with a separator, so the end of the list has to close the last item.
  std::string path = env.request("sTail-0-0-2", text_form("admin", 0, "x", "555^|^777", "", "G"));
  dispatched d = run_send(env, "send-sms " + path);
  EXPECT_EQ(job_file(0, "x", {"555", "777", "900"}), d.job_bytes);
  EXPECT_EQ(outbox_record(",555,777,G", 0, 0, 0, "x", "admin"), d.record_bytes);
}

TEST(SendFanOut, SetOrderIgnoresCase) {
  send_recipients set;
  // a1 equals A1 when case is ignored, so the first spelling stays and four of the five remain.
  for (const char *n : {"b2", "A1", "a1", "B1", "a"}) set.add(n);
  std::vector<std::string> got(set.numbers.begin(), set.numbers.end());
  EXPECT_EQ((std::vector<std::string>{"a", "A1", "B1", "b2"}), got);
}

TEST(SendFanOut, SetTakesNumbersAfterBeingListed) {
  send_recipients set;
  // 37 and 100 share no factor, so the loop yields each of 1000 to 1099 exactly once but out of
  // order: 1000, 1037, 1074, 1011 and so on.
  for (int i = 0; i < 100; i++) set.add(std::to_string(1000 + (i * 37) % 100));
  EXPECT_EQ(100u, set.numbers.size());
  EXPECT_EQ("1000", *set.numbers.begin());
  // Listing sorted the numbers; later ones, and spellings already there in
  // another case, meet the same rules.
  for (const char *n : {"0999", "1050", "x7", "X7", "1100"}) set.add(n);
  std::vector<std::string> got(set.numbers.begin(), set.numbers.end());
  // Of the five additions, 1050 is already there and X7 matches x7, so 100 grows to 103. With 0999
  // in front, 1100 lands at index 101.
  ASSERT_EQ(103u, got.size());
  EXPECT_EQ("0999", got.front());
  EXPECT_EQ("1100", got[101]);
  EXPECT_EQ("x7", got.back());
  EXPECT_TRUE(std::is_sorted(got.begin(), got.end()));
}

TEST(SendApi, MissingGroupRecords606AndHandsNothingOut) {
  job_env env;
  env.book.groups = {{"Known", {"123"}}};
  // Status file with records for ids 12 and 13.
  std::string status = be32(0) + be32(12) + std::string(68, '\0') + be32(13) + std::string(68, '\0');
  write_text(env.st.paths.api_stat, status);
  // Known exists and has a number, yet one missing group is enough to refuse the whole request.
  std::string path = env.request("sApi-12-0-2", text_form("webuser", 0, "x", "", "", "Nope^|^Known^|^"));
  EXPECT_EQ("ERROR: A name or group of the request does not exist",
            send_sms_command(env.st, ("send-sms api " + path).c_str()));
  EXPECT_TRUE(job_env::nothing_waiting(env.driver_rx));
  EXPECT_EQ(0, env.st.driver_busy);
  // Skips the 4-byte head and takes the first 72-byte record, the one for id 12.
  std::string rec = read_text(env.st.paths.api_stat).substr(4, 72);
  EXPECT_EQ(be32(12), rec.substr(0, 4));
  EXPECT_EQ(std::string("\x97\x80", 2), rec.substr(4, 2));  // 606 << 6
  // The outbox record was handed over all the same.
  std::string add;
  EXPECT_TRUE(job_env::take(env.outbox_rx, add));
}

TEST(SendApi, ApiJobNoticeAndPath) {
  job_env env;
  std::string status = be32(0) + be32(12) + std::string(68, '\0');
  write_text(env.st.paths.api_stat, status);
  std::string path = env.request("sApi-12-0-1", text_form("webuser", 2, "00410042", "555^|^", "", ""));
  dispatched d = run_send(env, "send-sms api " + path);
  ASSERT_GE(d.job_path.size(), 7u);
  EXPECT_EQ("-12-0-1", d.job_path.substr(d.job_path.size() - 7));
  // The API notice is marked with "api " and ends with a single NUL, whereas the web notice is
  // filled up to 100 bytes.
  EXPECT_EQ("api " + d.job_path + std::string(1, '\0'), d.notice);
  // With encoding 2 the text goes into the record as the same hex digits that came in.
  EXPECT_EQ(outbox_record(",555", 0, 2, 12, "00410042", "webuser"), d.record_bytes);
  std::string rec = read_text(env.st.paths.api_stat).substr(4, 72);
  EXPECT_EQ(std::string("\x00\x80", 2), rec.substr(4, 2));  // 2: accepted
}

TEST(SendPaths, RequestOutsideTheTemporaryDirectoriesIsLeftAlone) {
  job_env env;
  std::string victim = env.dir + "/config/api.conf";
  write_text(victim, "last-done=1\n");
  std::string link = env.dir + "/tmp/lnk-0-0-2";
  // The link itself lies in the temporary directory, so a check of the path text alone would
  // accept it; its target is outside.
  ASSERT_EQ(0, symlink(victim.c_str(), link.c_str()));
  // Three ways to the same file: its direct path, a path that climbs out with "..", and the link.
  for (const std::string &cmd :
       {"send-sms " + victim, "send-sms " + env.dir + "/tmp/../config/api.conf", "send-sms " + link}) {
    EXPECT_EQ("ERROR: The request file is missing, empty or unreadable", send_sms_command(env.st, cmd.c_str()));
    // The content must survive each try, since an accepted request file is read and then removed.
    EXPECT_EQ("last-done=1\n", read_text(victim));
    EXPECT_FALSE(file_exists(env.st.paths.file_to_modemd));
    EXPECT_TRUE(job_env::nothing_waiting(env.driver_rx));
  }
}

TEST(SendRow, RequestFileRebuiltFromQueuedRow) {
  job_env env;
  std::string path = env.dir + "/tmp/sRow-0-0-2";
  std::string out;
  // The file is written again at the path named in the command, in the prepared form, so a queued
  // request can take the same route as a new one. The empty name and group lists are kept with
  // length 0.
  ASSERT_EQ(0, send_request_from_row(env.st, "send-sms " + path, text_form("admin", 1, "it`s", "5^|^", "", ""), out));
  EXPECT_EQ(path, out);
  EXPECT_EQ(padded("admin", 50) + be32(1) + be32(4) + "it`s" + "NUMBER:" + be32(4) + "5^|^" + "NAME:" + be32(0) +
                "GROUP:" + be32(0),
            read_text(path));

  // A broadcast row names no path, so the file takes the command word as its name. Its layout
  // differs too: the sender fills 50 bytes before the text, and the groups run to the end of the
  // file without a length.
  ASSERT_EQ(0, send_request_from_row(env.st, "ISABROADCASTTRIGGER admin 3",
                                     "7)|(0)|(1)|(5)|(+4912345)|(hello)|(G1]|[G2]|[", out));
  EXPECT_EQ(env.dir + "/vartmp/ISABROADCASTTRIGGER", out);
  EXPECT_EQ(be32(7) + std::string(1, '\0') + be32(1) + be32(5) + padded("+4912345", 50) + "hello" + "G1]|[G2]|[",
            read_text(out));

  // An empty row gives nothing to rebuild and is reported as an error.
  EXPECT_EQ(-1, send_request_from_row(env.st, "send-sms " + path, "", out));
}

TEST(SendTriggers, ApiTriggersWithoutProcessorReportFailure) {
  job_env env;
  std::string status = be32(0) + be32(20) + std::string(68, '\0') + be32(21) + std::string(68, '\0');
  write_text(env.st.paths.api_stat, status);
  std::string seen_record;
  struct {
    const char *form;
    const char *name;
    uint32_t id;
    const char *status;  // bytes 4-5 of the record
  } cases[] = {
      {"api2 ", "tBrd-20-0-2", 20, "\x98\xc0"},  // 611
      {"api3 ", "tAct-21-0-2", 21, "\x98\x80"},  // 610
  };
  for (auto &c : cases) {
    std::string path = env.request(c.name, "apiuser)|(0)|(8)|(ADDENTRY)|(");
    // The command answers OK even though the trigger could not be processed; the failure appears
    // only in the status record.
    EXPECT_EQ("OK", send_sms_command(env.st, (std::string("send-sms ") + c.form + path).c_str()));
    EXPECT_FALSE(file_exists(path));
    // The ids start at 20 and a record has 72 bytes, so id 21 begins at offset 76.
    std::string rec = read_text(env.st.paths.api_stat).substr(4 + (c.id - 20) * 72, 72);
    EXPECT_EQ(std::string(c.status, 2), rec.substr(4, 2)) << c.form;
    // The owner in the server state is taken from the first field of the trigger.
    EXPECT_STREQ("apiuser", env.st.owner);
  }

  // With a processor: the record carries encoding digit, sender "3" and the text at byte 51.
  env.st.process_message = [&](const std::string &record, int from_driver) {
    seen_record = record;
    EXPECT_EQ(0, from_driver);
    return 3;
  };
  std::string path = env.request("tAct-21-0-2", "apiuser)|(2)|(8)|(0041)|(");
  EXPECT_EQ("OK", send_sms_command(env.st, ("send-sms api3 " + path).c_str()));
  EXPECT_EQ(std::string("2") + padded("3", 50) + "0041", seen_record);
  // Offset 80 is the status of id 21, which held 610 from the loop above and must be 0 after a
  // processed trigger.
  EXPECT_EQ(std::string("\x00\x00", 2), read_text(env.st.paths.api_stat).substr(4 + 72 + 4, 2));
}

}  // namespace
