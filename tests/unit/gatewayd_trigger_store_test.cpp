// The four trigger stores driven through the command dispatcher, checked as
// the bytes of the store files that the web pages read: record framing,
// limits, orderings and messages, the "enc=" conversions, the maintenance
// that address-book changes cause, damaged store files, and random sequences
// of operations checked against a small model written from the record
// layouts alone.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "Parse_Cgi.h"
#include "gatewayd.h"
#include "test_files.h"
#include "trigger_ops.h"
#include "trigger_store.h"
#include "trigger_store_hooks.h"

namespace {

// The four stubs fill the first slots of s.fx, so requests run through the real dispatcher and
// store code while shell lines, sleeps and sends do nothing. Each returning stub gives a plain
// result: 0 here and for the datagram, the given length for the unix socket.
int no_shell(const char *) { return 0; }
void no_sleep(unsigned) {}
int no_udp(uint16_t, const void *, size_t) { return 0; }
// Returning len is what a complete write would return; a 0 or a short count here would look to a
// caller like data left unsent.
long no_unix(int, const char *, const void *, size_t len) { return static_cast<long>(len); }

// The framing as the web pages read it: decimal length, then the text.
std::string framed(const std::vector<std::string> &texts) {
  // The length counts the bytes of the text alone, its outer separators included but not its own
  // digits: "^|^a^|^" is framed as "7^|^a^|^". An empty vector gives an empty string, the content
  // of a store without records.
  std::string out;
  for (const std::string &t : texts) out += std::to_string(t.size()) + t;
  return out;
}

// Each test gets its own object of this class, hence its own directory and server. Requests go in
// through run(), and the accessors read the store files back from disk, so a check sees what was
// really written and not what the server holds in memory.
class Stores : public ::testing::Test {
 protected:
  // gtest calls this before each test body, and two tests call it again inside a loop to start
  // over. It must therefore work twice in the same directory: the second mkdir fails because the
  // directory exists, which is ignored, and the store files are simply overwritten. The address
  // book directory is not emptied.
  void SetUp() override {
    s.fx = {no_shell, no_sleep, no_udp, no_unix, nullptr, nullptr};
    s.book.paths.dir = dir.file("book");
    mkdir(s.book.paths.dir.c_str(), 0755);
    trigger_paths &t = s.book.paths.triggers;
    t.broadcast = dir.file("trigger_broadcast");
    t.ctrl = dir.file("trigger_ctrl");
    t.preconf = dir.file("preconf_sms");
    t.auth = dir.file("authenticate_list");
    t.work = dir.file("temp_file");
    t.test_file = dir.file("test_file");
    // The three growing stores start as existing files of zero length, which is a different case
    // from a missing file. test_file is not made here; the test that needs it writes it.
    for (const std::string *f : {&t.broadcast, &t.preconf, &t.auth}) write_text(*f, "");
    // The action store cannot start empty, since its records can be edited but not added. In each
    // record the keyword (second field) first equals the action (third field), and all five ask
    // for authentication.
    write_text(t.ctrl, framed({"^|^enc=0^|^ADDENTRY^|^ADDENTRY^|^YES^|^", "^|^enc=0^|^ADDGROUP^|^ADDGROUP^|^YES^|^",
                               "^|^enc=0^|^ADDPRECONFSMS^|^ADDPRECONFSMS^|^YES^|^",
                               "^|^enc=0^|^DELENTRY^|^DELENTRY^|^YES^|^", "^|^enc=0^|^DELGROUP^|^DELGROUP^|^YES^|^"}));
  }
  std::string run(const std::string &request) { return gw_dispatch(s, request.c_str()); }
  std::string broadcast() { return read_text(s.book.paths.triggers.broadcast); }
  std::string preconf() { return read_text(s.book.paths.triggers.preconf); }
  std::string auth() { return read_text(s.book.paths.triggers.auth); }
  std::string ctrl() { return read_text(s.book.paths.triggers.ctrl); }

  scratch_dir dir;
  gw_server s;
};

// Builds the request for a trigger whose message is derived from its keyword, so a keyword alone
// identifies the whole record. The lists in groups and users must come already in list form, each
// item followed by "]|[", or as "[null]]|[" when empty.
std::string bc_add(const std::string &kw, const std::string &groups = "g]|[", const std::string &auth = "NO",
                   const std::string &users = "[null]]|[") {
  return "add-sms trigger sms enc=0^|^2^|^" + kw + "^|^msg " + kw + "^|^" + groups + "^|^" + auth + "^|^" + users +
         "^|^";
}

// The record text that bc_add with the same arguments should leave in the store: the request's
// fields with a separator in front. Defaults and field order here must stay in step with bc_add,
// or the comparisons fail for no fault of the store.
std::string bc_text(const std::string &kw, const std::string &groups = "g]|[", const std::string &auth = "NO",
                    const std::string &users = "[null]]|[") {
  return "^|^enc=0^|^2^|^" + kw + "^|^msg " + kw + "^|^" + groups + "^|^" + auth + "^|^" + users + "^|^";
}

}  // namespace

// ---------------------------------------------------------------------------
// Framing
// ---------------------------------------------------------------------------

TEST(TriggerFraming, SoundRecordsAreReadUpToTheFirstDamage) {
  // Both texts are 15 bytes long: 3+5+3+1+3 for the first and 3+3+3+3+3 for the second. The
  // lengths in the table are chosen around that number. Reading stops at the first record that
  // does not hold up, and whatever came before it is kept.
  const std::string a = "^|^enc=0^|^x^|^", b = "^|^Bob^|^+49^|^";
  struct {
    const char *what;
    std::string bytes;
    std::vector<std::string> texts;
  } cases[] = {
      {"two records", "15" + a + "15" + b, {a, b}},
      {"empty file", "", {}},
      {"a length of 0 ends the list", "15" + a + "0" + b, {a}},
      {"truncated last record", "15" + a + "15" + b.substr(0, 9), {a}},
      {"length longer than the file", "15" + a + "99" + b, {a}},
      {"length shorter than its text", "15" + a + "10" + b, {a}},
      {"length running into the next record", "16" + a + "15" + b, {}},
      {"text without its leading separator", "12" + std::string("enc=0^|^x^|^"), {}},
      {"no digits", "x15" + a, {}},
      {"huge length", "99999999999999999999999" + a, {}},
      {"trailing junk", "15" + a + "junk", {a}},
      {"trailing digits only", "15" + a + "15", {a}},
  };
  // A length of 10 cuts the second text to "^|^Bob^|^+", which does not end in a separator, so it
  // is dropped. A length of 16 pulls in the "1" of the next record's length, so even the first
  // text ends wrongly and nothing is read.
  for (const auto &c : cases) {
    std::vector<trigger_record> records = trigger_records_parse(c.bytes);
    std::vector<std::string> texts;
    for (const trigger_record &r : records) texts.push_back(r.text);
    EXPECT_EQ(texts, c.texts) << c.what;
  }
}

TEST(TriggerFraming, FieldsAndListsReadBackAsWritten) {
  // The second field ends in half a separator. In "a^^|^" the first full "^|^" begins at the
  // second caret, so the field reads back as "a^" and not as "a".
  trigger_record r{"^|^enc=0^|^a^^|^g1]|[g2]|[^|^"};
  EXPECT_EQ(r.fields(), (std::vector<std::string>{"enc=0", "a^", "g1]|[g2]|["}));
  EXPECT_EQ(trigger_list_items("g1]|[g2]|["), (std::vector<std::string>{"g1", "g2"}));
  EXPECT_TRUE(trigger_list_items("[null]]|[").empty());
  // An empty list is written as one placeholder item, never as an empty field, and the placeholder
  // reads back as no items.
  EXPECT_EQ(trigger_list_text({}), "[null]]|[");
  // A text that would not read back as itself cannot be a field.
  EXPECT_FALSE(trigger_storable("a^|"));
  // What counts is the text joined with the separators around it. "a^|" would be written as
  // "a^|^|^", where the first separator is found right after "a", so the field would come back as
  // "a". "|^a" is fine, because the separator before it is already used up when the search goes
  // on.
  EXPECT_FALSE(trigger_storable("a^|^b"));
  EXPECT_TRUE(trigger_storable("a^"));
  EXPECT_TRUE(trigger_storable("|^a"));
  // Items of a list have a second separator to avoid, passed as an extra argument; the default
  // check does not look for it.
  EXPECT_FALSE(trigger_storable("a]|[b", "]|["));
}

// ---------------------------------------------------------------------------
// Broadcast triggers
// ---------------------------------------------------------------------------

TEST_F(Stores, BroadcastAddWritesTheRecordAsReceived) {
  // The record is the part of the request after the store's name, with "^|^" put in front. Its
  // length is 65: 15 bytes up to the keyword, then 5+3+9+3+10+3+2+3+9+3.
  EXPECT_EQ(run("add-sms trigger sms enc=0^|^2^|^PARTY^|^Come at 8^|^friends]|[^|^NO^|^[null]]|[^|^"), "SUCCESS");
  EXPECT_EQ(broadcast(), "65^|^enc=0^|^2^|^PARTY^|^Come at 8^|^friends]|[^|^NO^|^[null]]|[^|^");
  EXPECT_EQ(run("get-sms total-entries trigger^|^sms^|^"), "1");
  // This command answers with the path of the store, not its content; the reader opens the file
  // itself.
  EXPECT_EQ(run("get-sms trigger sms^|^"), s.book.paths.triggers.broadcast);
}

TEST_F(Stores, BroadcastKeywordsDifferingInCaseOnlyAreRefused) {
  ASSERT_EQ(run(bc_add("PARTY")), "SUCCESS");
  std::string before = broadcast();
  // The refused request must leave the file byte for byte as it was, so the content is compared
  // and not just the reply.
  EXPECT_EQ(run(bc_add("party")), "ERROR:Broadcast Trigger Already Exists.");
  EXPECT_EQ(broadcast(), before);
}

TEST_F(Stores, BroadcastEditKeepsItsOwnKeywordAndRefusesAnothers) {
  ASSERT_EQ(run(bc_add("ONE")), "SUCCESS");
  ASSERT_EQ(run(bc_add("TWO")), "SUCCESS");
  // The reply of an edit is the store's result behind a fixed "ERROR: ", so success reads "ERROR:
  // SUCCESS". The record being edited is left out of the duplicate check, which is why record 2
  // may turn "TWO" into "two".
  EXPECT_EQ(run("edit-sms trigger sms 2^|^enc=0^|^3^|^two^|^new^|^h]|[^|^NO^|^[null]]|[^|^"), "ERROR: SUCCESS");
  std::string edited = "^|^enc=0^|^3^|^two^|^new^|^h]|[^|^NO^|^[null]]|[^|^";
  EXPECT_EQ(broadcast(), framed({bc_text("ONE"), edited}));
  // Now "one" collides with record 1, which differs only in case. The edit is refused as a whole,
  // so the new message and groups are not stored either.
  EXPECT_EQ(run("edit-sms trigger sms 2^|^enc=0^|^3^|^one^|^new^|^h]|[^|^NO^|^[null]]|[^|^"),
            "ERROR: ERROR:Broadcast Trigger Already Exists.");
  EXPECT_EQ(broadcast(), framed({bc_text("ONE"), edited}));
  // Editing a trigger that does not exist changes nothing and says so.
  EXPECT_EQ(run("edit-sms trigger sms 3^|^enc=0^|^3^|^three^|^x^|^h]|[^|^NO^|^[null]]|[^|^"), "ERROR: ERROR");
  EXPECT_EQ(broadcast(), framed({bc_text("ONE"), edited}));
}

TEST_F(Stores, DeleteByIndex) {
  for (const char *kw : {"A1", "A2", "A3"}) ASSERT_EQ(run(bc_add(kw)), "SUCCESS");
  EXPECT_EQ(run("del-sms trigger sms 2^|^"), "SUCCESS");
  EXPECT_EQ(broadcast(), framed({bc_text("A1"), bc_text("A3")}));
  // Indexes start at 1 and follow the current order of the file. After the removal A3 has become
  // number 2, so 3 is out of range although three triggers were added.
  for (const char *bad : {"0", "3", "-1", "x"})
    EXPECT_EQ(run(std::string("del-sms trigger sms ") + bad + "^|^"), "ERROR") << bad;
  EXPECT_EQ(broadcast(), framed({bc_text("A1"), bc_text("A3")}));
}

TEST_F(Stores, HundredthBroadcastTriggerIsTheLast) {
  std::vector<std::string> texts;
  for (int i = 1; i <= 100; i++) {
    std::string kw = "K" + std::to_string(i);
    ASSERT_EQ(run(bc_add(kw)), "SUCCESS") << i;
    texts.push_back(bc_text(kw));
  }
  // The limit is checked before anything is written: the 101st request leaves the 100 records in
  // the order they were added.
  EXPECT_EQ(run(bc_add("K101")), "ERROR:Broadcast triggers exceeded max limit 100.");
  EXPECT_EQ(broadcast(), framed(texts));
  EXPECT_EQ(run("get-sms total-entries trigger^|^sms^|^"), "100");
}

TEST_F(Stores, RecordsWithoutTheirFieldsAreRefused) {
  // Too few fields are refused while the request is parsed, with a message of its own. A request
  // with all its fields but an empty keyword gets further and is answered with the plain "ERROR".
  EXPECT_EQ(run("add-sms trigger sms enc=0^|^2^|^"), "Invalid String to Parse");
  EXPECT_EQ(run("add-sms trigger sms enc=0^|^2^|^^|^msg^|^g]|[^|^NO^|^[null]]|[^|^"), "ERROR");  // empty keyword
  EXPECT_EQ(broadcast(), "");
}

// ---------------------------------------------------------------------------
// Encodings
// ---------------------------------------------------------------------------

TEST_F(Stores, KeywordAndMessageFieldsAreStoredInTheFormOfTheirEncoding) {
  struct {
    std::string request, store_text;
    // A pointer to member names the store in which the case's record must appear, so one loop
    // serves both kinds of trigger.
    std::string trigger_paths::*store;
  } cases[] = {
      {"add-sms trigger sms enc=2^|^3^|^50;41^|^48;69^|^g]|[^|^YES^|^Bob]|[+4912]|[^|^",
       "^|^enc=2^|^3^|^00500041^|^00480069^|^g]|[^|^YES^|^Bob]|[+4912]|[^|^", &trigger_paths::broadcast},
      {"add-sms trigger sms enc=3^|^1^|^80;65^|^1589^|^g]|[^|^NO^|^[null]]|[^|^",
       "^|^enc=3^|^1^|^00500041^|^0635^|^g]|[^|^NO^|^[null]]|[^|^", &trigger_paths::broadcast},
      {"add-sms trigger sms enc=4^|^1^|^Q&#1589;^|^hi^|^g]|[^|^NO^|^[null]]|[^|^",
       "^|^enc=4^|^1^|^00510635^|^00680069^|^g]|[^|^NO^|^[null]]|[^|^", &trigger_paths::broadcast},
      {"add-sms trigger sms enc=1^|^1^|^caf\xe9^|^\xe9t\xe9^|^g]|[^|^NO^|^[null]]|[^|^",
       "^|^enc=1^|^1^|^caf\xe9^|^\xe9t\xe9^|^g]|[^|^NO^|^[null]]|[^|^", &trigger_paths::broadcast},
      {"add-sms trigger preconf_sms enc=2^|^48;49^|^g]|[^|^", "^|^enc=2^|^00480049^|^g]|[^|^", &trigger_paths::preconf},
      {"add-sms trigger preconf_sms enc=0^|^48;49^|^[null]]|[^|^", "^|^enc=0^|^48;49^|^[null]]|[^|^",
       &trigger_paths::preconf},
  };
  // Only enc=2, 3 and 4 change the text, each into four hex digits per character. enc=2 holds hex
  // already and is padded: "50;41" gives 00500041. enc=3 holds decimal: 80;65 gives the same, and
  // 1589 gives 0635. enc=4 mixes plain characters and "&#1589;" entities: "Q&#1589;" gives
  // 00510635. enc=0 and enc=1 keep the bytes, so "48;49" stays as it is.
  for (const auto &c : cases) {
    // Empties the stores between cases, so each expected file holds exactly one record and no
    // earlier keyword can be taken for a duplicate.
    SetUp();
    EXPECT_EQ(run(c.request), "SUCCESS") << c.request;
    EXPECT_EQ(read_text(s.book.paths.triggers.*c.store), framed({c.store_text})) << c.request;
  }
}

// ---------------------------------------------------------------------------
// Action triggers
// ---------------------------------------------------------------------------

TEST_F(Stores, ActionTriggersAreEditedInPlaceAndNeverAdded) {
  std::string before = ctrl();
  EXPECT_EQ(run("add-sms trigger ctrl_data enc=0^|^k^|^ADDENTRY^|^NO^|^"), "ERROR");
  EXPECT_EQ(ctrl(), before);
  // The request names the action first and the new keyword second, while the record stores
  // keyword, then action. The label "Delete a Group" is turned into DELGROUP; the record keeps its
  // place and only its keyword and its YES or NO change.
  EXPECT_EQ(run("edit-sms trigger ctrl_data enc=0^|^Delete a Group^|^DROP^|^NO^|^"), "ERROR: SUCCESS");
  EXPECT_EQ(ctrl(), framed({"^|^enc=0^|^ADDENTRY^|^ADDENTRY^|^YES^|^", "^|^enc=0^|^ADDGROUP^|^ADDGROUP^|^YES^|^",
                            "^|^enc=0^|^ADDPRECONFSMS^|^ADDPRECONFSMS^|^YES^|^",
                            "^|^enc=0^|^DELENTRY^|^DELENTRY^|^YES^|^", "^|^enc=0^|^DROP^|^DELGROUP^|^NO^|^"}));
  // Another action's keyword, byte by byte, is refused; the store stays.
  before = ctrl();
  // DROP belongs to DELGROUP since the edit above, so ADDGROUP may not take it. An unknown action
  // gets the plain error, and neither request touches the file.
  EXPECT_EQ(run("edit-sms trigger ctrl_data enc=0^|^ADDGROUP^|^DROP^|^NO^|^"),
            "ERROR: ERROR:Action Trigger already exists.");
  EXPECT_EQ(run("edit-sms trigger ctrl_data enc=0^|^NOSUCH^|^X^|^NO^|^"), "ERROR: ERROR");
  EXPECT_EQ(ctrl(), before);
  // The action may also be given by its stored name. The keyword goes through the same conversion
  // as in the other stores: "41;42" becomes eight hex digits, which makes the record 39 bytes
  // long.
  EXPECT_EQ(run("edit-sms trigger ctrl_data enc=2^|^ADDENTRY^|^41;42^|^YES^|^"), "ERROR: SUCCESS");
  EXPECT_NE(ctrl().find("39^|^enc=2^|^00410042^|^ADDENTRY^|^YES^|^"), std::string::npos) << ctrl();
  EXPECT_EQ(run("get-sms total-entries trigger^|^ctrl_data^|^"), "5");
}

// ---------------------------------------------------------------------------
// Pre-configured messages
// ---------------------------------------------------------------------------

TEST_F(Stores, PreconfiguredMessages) {
  EXPECT_EQ(run("add-sms trigger preconf_sms enc=0^|^Hello all^|^[null]]|[^|^"), "SUCCESS");
  EXPECT_EQ(preconf(), "35^|^enc=0^|^Hello all^|^[null]]|[^|^");
  EXPECT_EQ(run("add-sms trigger preconf_sms enc=0^|^HELLO ALL^|^g]|[^|^"),
            "ERROR:Pre Configured message already exists.");
  EXPECT_EQ(run("add-sms trigger preconf_sms enc=0^|^Second^|^g]|[^|^"), "SUCCESS");
  // The duplicate check is on the message, ignoring case and the other fields: here the groups
  // differ from those of record 1 and the edit is still refused.
  EXPECT_EQ(run("edit-sms trigger preconf_sms 2^|^enc=0^|^hello all^|^g]|[^|^"),
            "ERROR: ERROR:Pre Configured message already exists.");
  EXPECT_EQ(run("edit-sms trigger preconf_sms 2^|^enc=0^|^Third^|^a]|[b]|[^|^"), "ERROR: SUCCESS");
  EXPECT_EQ(run("edit-sms trigger preconf_sms 3^|^enc=0^|^Fourth^|^a]|[^|^"), "ERROR: ERROR");
  EXPECT_EQ(preconf(), framed({"^|^enc=0^|^Hello all^|^[null]]|[^|^", "^|^enc=0^|^Third^|^a]|[b]|[^|^"}));
  EXPECT_EQ(run("get-sms total-entries trigger^|^preconf_sms^|^"), "2");
  EXPECT_EQ(run("del-sms trigger preconf_sms 1^|^"), "SUCCESS");
  EXPECT_EQ(preconf(), framed({"^|^enc=0^|^Third^|^a]|[b]|[^|^"}));
  // One record, "Third", is left after the removal, so the 99 additions bring the store to exactly
  // 100 and the next one meets the limit.
  for (int i = 2; i <= 100; i++)
    ASSERT_EQ(run("add-sms trigger preconf_sms enc=0^|^m" + std::to_string(i) + "^|^[null]]|[^|^"), "SUCCESS");
  std::string full = preconf();
  EXPECT_EQ(run("add-sms trigger preconf_sms enc=0^|^m101^|^[null]]|[^|^"),
            "ERROR:Pre Configured messages exceeded max limit 100.");
  EXPECT_EQ(preconf(), full);
}

// ---------------------------------------------------------------------------
// Authentication list
// ---------------------------------------------------------------------------

TEST_F(Stores, AuthenticationListIsOrderedByNameThenNumber) {
  // One request may carry several name and number pairs. Names are compared without case, so "ann"
  // and "Ann" tie and their numbers decide: +1 comes before +2, although Ann was added first.
  EXPECT_EQ(run("add-sms trigger auth-list carl^|^+3^|^Ann^|^+2^|^bob^|^+1^|^ann^|^+1^|^"), "SUCCESS");
  EXPECT_EQ(auth(), framed({"^|^ann^|^+1^|^", "^|^Ann^|^+2^|^", "^|^bob^|^+1^|^", "^|^carl^|^+3^|^"}));
  // The same name in another case with the same number is a duplicate.
  std::string before = auth();
  // The command answers SUCCESS even when the store refuses the user, so only the unchanged file
  // shows the refusal.
  EXPECT_EQ(run("add-sms trigger auth-list ANN^|^+2^|^"), "SUCCESS");
  EXPECT_EQ(auth(), before);
  // Removal finds the name without regard to case, and a pair that is not in the list is passed
  // over without stopping the rest.
  EXPECT_EQ(run("del-sms trigger auth-list BOB^|^+1^|^nobody^|^+9^|^"), "SUCCESS");
  EXPECT_EQ(auth(), framed({"^|^ann^|^+1^|^", "^|^Ann^|^+2^|^", "^|^carl^|^+3^|^"}));
}

TEST_F(Stores, TwentyFirstAuthenticatedUserIsRefused) {
  std::vector<std::string> texts;
  // The numbers 10 to 29 make exactly 20 users, and all have two digits, so the order of adding is
  // also the sorted order and the expected list needs no sorting.
  for (int i = 10; i < 30; i++) {
    std::string name = "u" + std::to_string(i);
    ASSERT_EQ(run("add-sms trigger auth-list " + name + "^|^+" + std::to_string(i) + "^|^"), "SUCCESS");
    texts.push_back("^|^" + name + "^|^+" + std::to_string(i) + "^|^");
  }
  // The store function is called directly because the command's reply would hide these messages.
  EXPECT_EQ(trigger_add_user(s.book.paths.triggers, "a", "+1"), "ERROR:Authenticate users exceeded max limit 20.");
  EXPECT_EQ(auth(), framed(texts));
  // The list is still full here, so this reply shows that the duplicate check comes before the
  // limit. The next line shows the same for a name holding the list separator: it gets the plain
  // error and not the limit message.
  EXPECT_EQ(trigger_add_user(s.book.paths.triggers, "u10", "+10"), "Authenticate user already exists.");
  EXPECT_EQ(trigger_add_user(s.book.paths.triggers, "x]|[y", "+1"), "ERROR");
}

// ---------------------------------------------------------------------------
// Maintenance caused by the address book
// ---------------------------------------------------------------------------

TEST_F(Stores, DeletingTheOnlyAuthorisedUserOpensTheTrigger) {
  ASSERT_EQ(run("add-sms phone_book Bob^|^+4912^|^d^|^"), "SUCCESS");
  ASSERT_EQ(run("add-sms phone_book Eve^|^+4913^|^d^|^"), "SUCCESS");
  ASSERT_EQ(run("add-sms trigger auth-list Bob^|^+4912^|^Eve^|^+4913^|^"), "SUCCESS");
  // Three cases for one deletion: Bob is the only user of SOLO, one of two in PAIR, and absent
  // from OPEN, which has a user listed while its flag is NO.
  ASSERT_EQ(run(bc_add("SOLO", "g]|[", "YES", "Bob]|[+4912]|[")), "SUCCESS");
  ASSERT_EQ(run(bc_add("PAIR", "g]|[", "YES", "Bob]|[+4912]|[Eve]|[+4913]|[")), "SUCCESS");
  ASSERT_EQ(run(bc_add("OPEN", "g]|[", "NO", "Eve]|[+4913]|[")), "SUCCESS");
  write_text(s.book.paths.triggers.test_file, "old");
  EXPECT_EQ(run("del-sms phone_book Bob^|^+4912^|^"), "SUCCESS");
  // SOLO loses its last user, so its list becomes the placeholder and its flag turns from YES to
  // NO. PAIR still has Eve and keeps YES. OPEN must not change: its flag is not worked out again
  // just because it has a user.
  EXPECT_EQ(broadcast(), framed({bc_text("SOLO", "g]|[", "NO", "[null]]|["), bc_text("PAIR", "g]|[", "YES", "Eve]|[+4913]|["),
                                 bc_text("OPEN", "g]|[", "NO", "Eve]|[+4913]|[")}));
  EXPECT_EQ(auth(), framed({"^|^Eve^|^+4913^|^"}));
  // The deletion also empties test_file, which was given some content above so that this can be
  // seen.
  EXPECT_EQ(read_text(s.book.paths.triggers.test_file), "");
}

TEST_F(Stores, EditingAnEntryCarriesItsPairAlong) {
  ASSERT_EQ(run("add-sms phone_book Bob^|^+4912^|^d^|^"), "SUCCESS");
  ASSERT_EQ(run("add-sms trigger auth-list Bob^|^+4912^|^"), "SUCCESS");
  ASSERT_EQ(run(bc_add("T", "g]|[", "YES", "Bob]|[+4912]|[")), "SUCCESS");
  // Name and number change together. The old pair is found in both the authentication list and the
  // trigger's users and is replaced in each; the trigger's YES stays because its list does not
  // become empty.
  EXPECT_EQ(run("edit-sms phone_book Bob^|^+4912^|^Robert^|^+4999^|^d^|^"), "SUCCESS");
  EXPECT_EQ(auth(), framed({"^|^Robert^|^+4999^|^"}));
  EXPECT_EQ(broadcast(), framed({bc_text("T", "g]|[", "YES", "Robert]|[+4999]|[")}));
}

TEST_F(Stores, GroupRenameAndRemovalReachBothStores) {
  ASSERT_EQ(run("add-sms groups Sales^|^"), "SUCCESS");
  ASSERT_EQ(run("add-sms groups Team^|^"), "SUCCESS");
  // The trigger says "sales" while the book says "Sales": group names are matched without regard
  // to case, and the rename writes the new name over either spelling.
  ASSERT_EQ(run(bc_add("B", "sales]|[Team]|[")), "SUCCESS");
  ASSERT_EQ(run("add-sms trigger preconf_sms enc=0^|^p1^|^Sales]|[^|^"), "SUCCESS");
  ASSERT_EQ(run("add-sms trigger preconf_sms enc=0^|^p2^|^[null]]|[^|^"), "SUCCESS");
  EXPECT_EQ(run("edit-sms groups Sales^|^Deals^|^"), "SUCCESS");
  EXPECT_EQ(broadcast(), framed({bc_text("B", "Deals]|[Team]|[")}));
  EXPECT_EQ(preconf(), framed({"^|^enc=0^|^p1^|^Deals]|[^|^", "^|^enc=0^|^p2^|^[null]]|[^|^"}));
  EXPECT_EQ(run("del-sms groups Deals^|^"), "ERROR");  // the reply of this command, whatever it did
  // Removal takes out only the named group. The trigger keeps Team, while the message p1 loses its
  // only group and gets the placeholder instead of an empty field.
  EXPECT_EQ(broadcast(), framed({bc_text("B", "Team]|[")}));
  EXPECT_EQ(preconf(), framed({"^|^enc=0^|^p1^|^[null]]|[^|^", "^|^enc=0^|^p2^|^[null]]|[^|^"}));
}

// ---------------------------------------------------------------------------
// Store files that are missing or damaged
// ---------------------------------------------------------------------------

TEST_F(Stores, MissingStoresReadAsEmptyAndAreCreatedByTheFirstChange) {
  const trigger_paths &t = s.book.paths.triggers;
  unlink(t.broadcast.c_str());
  unlink(t.auth.c_str());
  // Asking for the count of a missing store and deleting from it both fail, and neither creates
  // the file; only a successful change does.
  EXPECT_EQ(run("get-sms total-entries trigger^|^sms^|^"), "ERROR");
  EXPECT_EQ(run("del-sms trigger sms 1^|^"), "ERROR");
  EXPECT_FALSE(file_exists(t.broadcast));
  EXPECT_EQ(run(bc_add("NEW")), "SUCCESS");
  EXPECT_EQ(broadcast(), framed({bc_text("NEW")}));
  EXPECT_EQ(run("add-sms trigger auth-list a^|^+1^|^"), "SUCCESS");
  EXPECT_EQ(auth(), framed({"^|^a^|^+1^|^"}));
  // The work file is needed only during a change and must not be left behind afterwards.
  EXPECT_FALSE(file_exists(t.work));
}

TEST_F(Stores, DamagedStoresAreReadAsFarAsSoundAndRewrittenWellFormed) {
  struct {
    const char *what;
    std::string tail;
  } cases[] = {
      {"truncated", "67^|^enc=0^|^2^|^CUT"},
      {"lying length", "80" + bc_text("LIE")},
      {"short length", "20" + bc_text("LIE")},
      {"junk", "garbage\n\x01\x02"},
  };
  for (const auto &c : cases) {
    // Each tail follows one sound record. The record for LIE is 55 bytes long, so a length of 80
    // runs past the end of the file and a length of 20 ends inside a separator; the truncated tail
    // promises 67 bytes and has 18.
    write_text(s.book.paths.triggers.broadcast, framed({bc_text("KEEP")}) + c.tail);
    EXPECT_EQ(run("get-sms total-entries trigger^|^sms^|^"), "1") << c.what;
    EXPECT_EQ(run(bc_add("NEXT")), "SUCCESS") << c.what;
    // The addition writes out the records that could be read plus the new one, so the damaged tail
    // is gone for good and the file is well formed again.
    EXPECT_EQ(broadcast(), framed({bc_text("KEEP"), bc_text("NEXT")})) << c.what;
  }
}

TEST_F(Stores, AStoreThatCannotBeWrittenStaysAsItWas) {
  ASSERT_EQ(run(bc_add("KEEP")), "SUCCESS");
  std::string before = broadcast();
  // The work file cannot be made: its directory is missing.
  s.book.paths.triggers.work = dir.file("missing/temp_file");
  // A change goes through the work file first, so when that cannot be opened the request fails
  // before the store itself is touched.
  EXPECT_EQ(run(bc_add("NEW")), "ERROR");
  EXPECT_EQ(broadcast(), before);
}

TEST(FactoryConfiguration, FiveActionTriggersWithDistinctKeywords) {
  std::string bytes = read_text(std::string(GW_SOURCE_DIR) + "/etc/factory/config/trigger_ctrl");
  std::vector<trigger_record> records = trigger_records_parse(bytes);
  ASSERT_EQ(records.size(), 5u);
  // Parsing stops silently at damage, so the count alone would not reveal bytes after the fifth
  // record. Building the file again from the records and comparing does.
  EXPECT_EQ(trigger_records_build(records), bytes);  // nothing but the five records
  std::vector<std::string> actions, keywords;
  for (const trigger_record &r : records) {
    std::vector<std::string> f = r.fields();
    ASSERT_EQ(f.size(), 4u) << r.text;
    EXPECT_EQ(f[0], "enc=0");
    EXPECT_EQ(f[3], "YES") << "an action trigger of the factory configuration asks for authentication";
    keywords.push_back(f[1]);
    actions.push_back(f[2]);
  }
  // Sorting makes the check independent of the order in the file: each of the five actions must be
  // there once.
  std::sort(actions.begin(), actions.end());
  EXPECT_EQ(actions, (std::vector<std::string>{"ADDENTRY", "ADDGROUP", "ADDPRECONFSMS", "DELENTRY", "DELGROUP"}));
  // A keyword is matched by its prefixes: none may be a prefix of another.
  for (const std::string &a : keywords)
    for (const std::string &b : keywords)
      if (&a != &b) {
        // compare over the first a.size() bytes gives 0 exactly when b begins with a. The loops
        // take every pair both ways, and the address test skips only an element against itself, so
        // two records with equal keywords are caught too.
        EXPECT_NE(b.compare(0, a.size(), a), 0) << a << " / " << b;
      }
  for (const char *name : {"trigger_broadcast", "preconf_sms", "authenticate_list"})
    EXPECT_EQ(read_text(std::string(GW_SOURCE_DIR) + "/etc/factory/config/" + name), "") << name;
}

// ---------------------------------------------------------------------------
// Random sequences of operations against a model
// ---------------------------------------------------------------------------

namespace {

// Equal sizes are checked first, which keeps b[i] in range. The cast matters for bytes above 127:
// where char is signed they would be negative, and tolower is not defined for such values.
bool same_nocase(const std::string &a, const std::string &b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++)
    if (tolower(static_cast<unsigned char>(a[i])) != tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

std::string lower(std::string t) {
  for (char &c : t) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return t;
}

// The encoding and the second field are left out because every random request uses enc=0 and "2";
// bc_bytes writes both as constants.
struct m_bc {
  std::string kw, msg;
  std::vector<std::string> groups;
  std::string auth;
  // Name and number pairs in stored order. In the random runs this is filled exactly when auth is
  // "YES".
  std::vector<std::pair<std::string, std::string>> users;
};
struct m_pre {
  std::string msg;
  std::vector<std::string> groups;
};
struct m_user {
  std::string name, number;
};

// Written out here instead of calling trigger_list_text, so that a mistake in the store's own
// function cannot appear on both sides of a comparison. {"g1", "g2"} gives "g1]|[g2]|[".
std::string list_of(const std::vector<std::string> &items) {
  if (items.empty()) return "[null]]|[";
  std::string t;
  for (const std::string &i : items) t += i + "]|[";
  return t;
}
// Names and numbers alternate in one flat list: the pair ann, +1 gives "ann]|[+1]|[".
std::string users_of(const std::vector<std::pair<std::string, std::string>> &u) {
  if (u.empty()) return "[null]]|[";
  std::string t;
  for (const auto &p : u) t += p.first + "]|[" + p.second + "]|[";
  return t;
}

// What the three changing stores should contain. Each vector is in file order, so its records can
// be turned into the exact bytes expected, and a wrong order shows up as well as wrong content.
struct model {
  std::vector<m_bc> bc;
  std::vector<m_pre> pre;
  std::vector<m_user> users;

  std::string bc_bytes() const {
    std::vector<std::string> t;
    for (const m_bc &b : bc)
      t.push_back("^|^enc=0^|^2^|^" + b.kw + "^|^" + b.msg + "^|^" + list_of(b.groups) + "^|^" + b.auth + "^|^" +
                  users_of(b.users) + "^|^");
    return framed(t);
  }
  std::string pre_bytes() const {
    std::vector<std::string> t;
    for (const m_pre &p : pre) t.push_back("^|^enc=0^|^" + p.msg + "^|^" + list_of(p.groups) + "^|^");
    return framed(t);
  }
  std::string user_bytes() const {
    std::vector<std::string> t;
    for (const m_user &u : users) t.push_back("^|^" + u.name + "^|^" + u.number + "^|^");
    return framed(t);
  }
};

// Texts from outside: separators' halves, quotes, shell and HTML bytes.
const char *const WORDS[] = {"a", "A", "b", "B", "x^", "|^y", "q]", "|[", "&#65;", "<b>", "'$(rm -rf /)'", "`id`",
                             "a;b", "a:b", "\"", "%s%n", "]]", "^^"};
// g1 and G1 count as the same group, so renaming or removing one must reach both.
const char *const GROUPS[] = {"g1", "G1", "g2", "grp;x", "<i>"};
const char *const NAMES[] = {"ann", "Ann", "bob", "BOB", "c'd"};
const char *const NUMBERS[] = {"+1", "+2", "12", "+1;"};

}  // namespace

// Each step makes one random change, applies the same rule to the model, then compares the reply
// and all three files. The model has to repeat the store's order of checks, because a request can
// break two rules at once and the reply names only one.
TEST_F(Stores, RandomOperationSequencesMatchTheModel) {
  for (unsigned seed = 1; seed <= 8; seed++) {
    // The stores are emptied together with the new model below; without this the records of the
    // previous seed would not be in the model.
    SetUp();
    // The sequence of mt19937 is fixed by the C++ standard. Taking a remainder keeps it so,
    // whereas the standard distributions may give other values on another library.
    std::mt19937 rng(seed);
    auto pick = [&rng](size_t n) { return static_cast<size_t>(rng() % n); };
    auto word = [&]() {
      std::string w = WORDS[pick(sizeof WORDS / sizeof *WORDS)];
      // A number after half of the words keeps collisions frequent but not certain: "a7" and "A7"
      // clash, while "a7" and "a8" do not. No word is empty, holds a whole separator or ends in
      // "^|", so the store has no reason to refuse the text itself.
      if (pick(2)) w += std::to_string(pick(130));
      return w;
    };
    auto groups = [&]() {
      std::vector<std::string> g;
      // Zero to two groups, repeats allowed; zero exercises the placeholder.
      for (size_t n = pick(3); n > 0; n--) g.push_back(GROUPS[pick(sizeof GROUPS / sizeof *GROUPS)]);
      return g;
    };
    model m;
    for (int step = 0; step < 300; step++) {
      // op stays empty for the steps that call the store functions directly; these have no reply
      // to check, only files.
      std::string op, reply, expected;
      switch (pick(11)) {
        case 0:
        case 1: {  // add a broadcast trigger
          m_bc b{word(), word(), groups(), "NO", {}};
          if (pick(2)) {
            b.auth = "YES";
            // A user is given exactly when the flag is YES. The deletion step at the end relies on
            // this when it works the flag out from the list.
            b.users.push_back({NAMES[pick(5)], NUMBERS[pick(4)]});
          }
          op = "add-sms trigger sms enc=0^|^2^|^" + b.kw + "^|^" + b.msg + "^|^" + list_of(b.groups) + "^|^" + b.auth +
               "^|^" + users_of(b.users) + "^|^";
          bool dup = std::any_of(m.bc.begin(), m.bc.end(), [&](const m_bc &o) { return same_nocase(o.kw, b.kw); });
          // The duplicate check comes first: with 100 triggers stored, a keyword already in use is
          // reported as a duplicate and not as over the limit.
          if (dup) {
            expected = "ERROR:Broadcast Trigger Already Exists.";
          } else if (m.bc.size() >= 100) {
            expected = "ERROR:Broadcast triggers exceeded max limit 100.";
          } else {
            expected = "SUCCESS";
            m.bc.push_back(b);
          }
          break;
        }
        case 2: {  // edit one
          // Runs from 0 to one past the last record, so both invalid ends occur; with no records
          // only the invalid 0 and 1 remain.
          size_t k = pick(m.bc.size() + 2);
          m_bc b{word(), word(), groups(), "NO", {}};
          op = "edit-sms trigger sms " + std::to_string(k) + "^|^enc=0^|^2^|^" + b.kw + "^|^" + b.msg + "^|^" +
               list_of(b.groups) + "^|^NO^|^[null]]|[^|^";
          bool dup = false;
          for (size_t i = 0; i < m.bc.size(); i++)
            if (i + 1 != k && same_nocase(m.bc[i].kw, b.kw)) dup = true;
          if (dup) {  // another trigger's keyword, whether or not k exists
            expected = "ERROR: ERROR:Broadcast Trigger Already Exists.";
          } else if (k < 1 || k > m.bc.size()) {
            expected = "ERROR: ERROR";
          } else {
            expected = "ERROR: SUCCESS";
            m.bc[k - 1] = b;
          }
          break;
        }
        case 3: {  // delete one
          size_t k = pick(m.bc.size() + 2);
          op = "del-sms trigger sms " + std::to_string(k) + "^|^";
          expected = k >= 1 && k <= m.bc.size() ? "SUCCESS" : "ERROR";
          // Requests count from 1 and the vector from 0, hence the k - 1.
          if (expected == "SUCCESS") m.bc.erase(m.bc.begin() + static_cast<long>(k - 1));
          break;
        }
        case 4: {  // add a pre-configured message
          m_pre p{word(), groups()};
          op = "add-sms trigger preconf_sms enc=0^|^" + p.msg + "^|^" + list_of(p.groups) + "^|^";
          bool dup = std::any_of(m.pre.begin(), m.pre.end(), [&](const m_pre &o) { return same_nocase(o.msg, p.msg); });
          // Same order as for broadcast triggers: duplicate first, then the limit.
          expected = dup ? "ERROR:Pre Configured message already exists."
                     : m.pre.size() >= 100 ? "ERROR:Pre Configured messages exceeded max limit 100."
                                           : "SUCCESS";
          if (expected == "SUCCESS") m.pre.push_back(p);
          break;
        }
        case 5: {  // edit or delete one
          size_t k = pick(m.pre.size() + 2);
          // Half of these steps edit and half delete; both use the same k, which may be out of
          // range.
          if (pick(2)) {
            m_pre p{word(), groups()};
            op = "edit-sms trigger preconf_sms " + std::to_string(k) + "^|^enc=0^|^" + p.msg + "^|^" +
                 list_of(p.groups) + "^|^";
            bool dup = false;
            for (size_t i = 0; i < m.pre.size(); i++)
              if (i + 1 != k && same_nocase(m.pre[i].msg, p.msg)) dup = true;
            if (k < 1 || k > m.pre.size()) {
              // A missing record: the duplicate check still runs over all.
              expected = dup ? "ERROR: ERROR:Pre Configured message already exists." : "ERROR: ERROR";
            } else {
              expected = dup ? "ERROR: ERROR:Pre Configured message already exists." : "ERROR: SUCCESS";
              if (!dup) m.pre[k - 1] = p;
            }
          } else {
            op = "del-sms trigger preconf_sms " + std::to_string(k) + "^|^";
            expected = k >= 1 && k <= m.pre.size() ? "SUCCESS" : "ERROR";
            if (expected == "SUCCESS") m.pre.erase(m.pre.begin() + static_cast<long>(k - 1));
          }
          break;
        }
        case 6: {  // add an authenticated user
          // One or two digits are added to the number, as in "+1" and "7" giving "+17", so that
          // enough different users exist to reach the limit of 20.
          m_user u{NAMES[pick(5)], NUMBERS[pick(4)] + std::to_string(pick(12))};
          op = "add-sms trigger auth-list " + u.name + "^|^" + u.number + "^|^";
          expected = "SUCCESS";  // the command's reply, whatever the store said
          bool dup = std::any_of(m.users.begin(), m.users.end(),
                                 [&](const m_user &o) { return same_nocase(o.name, u.name) && o.number == u.number; });
          // A duplicate or a full list leaves the model alone, and the reply does not tell, so the
          // file comparison below is what checks it.
          if (!dup && m.users.size() < 20) {
            // Finds the first user that sorts after the new one, or the end. Numbers are compared
            // as text, so "+12" goes before "+2". Full ties cannot occur, since duplicates were
            // ruled out above.
            auto at = std::find_if(m.users.begin(), m.users.end(), [&](const m_user &o) {
              std::string a = lower(o.name), b = lower(u.name);
              return a != b ? a > b : o.number > u.number;
            });
            m.users.insert(at, u);
          }
          break;
        }
        case 7: {  // remove one
          m_user u{NAMES[pick(5)], NUMBERS[pick(4)] + std::to_string(pick(12))};
          // A random pair would seldom be in the list, so half the time an existing user is taken
          // to make sure that removals happen.
          if (!m.users.empty() && pick(2)) u = m.users[pick(m.users.size())];
          op = "del-sms trigger auth-list " + u.name + "^|^" + u.number + "^|^";
          expected = "SUCCESS";
          m.users.erase(std::remove_if(m.users.begin(), m.users.end(),
                                       [&](const m_user &o) { return same_nocase(o.name, u.name) && o.number == u.number; }),
                        m.users.end());
          break;
        }
        case 8:
        case 9: {  // a group renamed or removed in the book
          // The added "n" keeps a new name from matching any entry of GROUPS, so a group renamed
          // once is not touched by later steps.
          std::string old_name = GROUPS[pick(5)], new_name = GROUPS[pick(5)] + std::string("n");
          bool remove = pick(2);
          trigger_groups_rename(s.book.paths.triggers, old_name, new_name, remove);
          // Replaces or drops each matching item where it stands. Repeats are not merged: renaming
          // g1 to g2n turns {"G1", "g1"} into {"g2n", "g2n"}.
          auto apply = [&](std::vector<std::string> &g) {
            std::vector<std::string> kept;
            for (const std::string &x : g) {
              if (!same_nocase(x, old_name))
                kept.push_back(x);
              else if (!remove)
                kept.push_back(new_name);
            }
            g = kept;
          };
          for (m_bc &b : m.bc) apply(b.groups);
          for (m_pre &p : m.pre) apply(p.groups);
          break;
        }
        case 10: {  // an entry deleted from the book
          // Only trigger users can match here. Numbers in the authentication list carry extra
          // digits, so none equals one of these, and m.users needs no change.
          std::pair<std::string, std::string> pair{NAMES[pick(5)], NUMBERS[pick(4)]};
          trigger_users_replace(s.book.paths.triggers, pair.first, pair.second, "", "", true);
          for (m_bc &b : m.bc) {
            // Pairs are compared exactly, case included, so "ann" does not remove "Ann", unlike in
            // the authentication list. If nothing was removed the record is skipped and its flag
            // left as it is.
            auto at = std::remove(b.users.begin(), b.users.end(), pair);
            if (at == b.users.end()) continue;
            b.users.erase(at, b.users.end());
            b.auth = b.users.empty() ? "NO" : "YES";
          }
          break;
        }
      }
      if (!op.empty()) {
        reply = run(op);
        // A fatal check, because once store and model differ every later step would fail as well.
        // Seed and step in the message lead back to the first difference.
        ASSERT_EQ(reply, expected) << "seed " << seed << " step " << step << ": " << op;
      }
      // All three stores are compared after every step, refused ones included, so a change that
      // reaches the wrong store or is written despite an error is noticed at once.
      ASSERT_EQ(broadcast(), m.bc_bytes()) << "seed " << seed << " step " << step << ": " << op;
      ASSERT_EQ(preconf(), m.pre_bytes()) << "seed " << seed << " step " << step << ": " << op;
      ASSERT_EQ(auth(), m.user_bytes()) << "seed " << seed << " step " << step << ": " << op;
    }
  }
}
