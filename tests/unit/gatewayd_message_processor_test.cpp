// The received-message processor in-process: "SMSG" reports and API trigger
// requests as the driver and the HTTP send interface deliver them, checked
// by what they leave behind: the address book, the bytes of the trigger
// stores, job files and job notices, the statistics files, the API status
// records, the date tool's argument vector and the failure-log line.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gatewayd.h"
#include "gatewayd_job_env.h"
#include "job_file.h"
#include "message_processor.h"
#include "received_message.h"
#include "send_request.h"
#include "smsg_report.h"

namespace {

// Runs the received-message path of the server with its outside effects replaced by fakes that
// record or discard them. Most tests build a driver report and pass it to the datagram entry
// point, which classifies the text against the trigger stores and then starts a broadcast, changes
// the address book or sets the date. The classification table calls that middle step directly, and
// the API cases enter through the send command instead. The recorders are globals shared by the
// tests, so the fixture clears them before each one.
std::vector<std::vector<std::string>> argv_runs;
std::vector<std::string> log_lines;
int rc_of_date = 0;

int no_shell(const char *) { return 0; }
void no_sleep(unsigned) {}
int no_udp(uint16_t, const void *, size_t) { return 0; }
// Returns the full length, so the caller sees a complete send.
long no_unix(int, const char *, const void *, size_t len) { return static_cast<long>(len); }
// Copies the strings up to the closing null pointer, because the caller's array need not live
// beyond the call. The result is set by the test, which lets it play a failing tool.
int record_argv(const char *const argv[]) {
  std::vector<std::string> v;
  for (size_t i = 0; argv[i]; i++) v.push_back(argv[i]);
  argv_runs.push_back(v);
  return rc_of_date;
}
void record_log(const char *ident, const char *line) { log_lines.push_back(std::string(ident) + "|" + line); }

// Builds a store file: each text preceded by its decimal length, with nothing in between. This can
// be read back because the stored texts begin with "^": the 17 bytes of Ann's entry become
// "17^|^Ann^|^+4911^|^".
std::string framed(const std::vector<std::string> &texts) {
  std::string out;
  for (const std::string &t : texts) out += std::to_string(t.size()) + t;
  return out;
}

// The fields are encoding, priority, keyword, text to send, groups, whether a listed phone is
// required, and the list of those phones. Items inside a list end in "]|[", and an empty list is
// written as [null].
const char FRIENDS_TRIGGER[] = "^|^enc=0^|^3^|^PARTY^|^Party at 8^|^friends]|[^|^NO^|^[null]]|[^|^";
// Requires authentication: the YES is followed by name and number pairs, here only Ann with +4911.
const char VIP_TRIGGER[] = "^|^enc=0^|^1^|^VIP^|^For the few^|^friends]|[^|^YES^|^Ann]|[+4911]|[^|^";
const char EMPTY_TRIGGER[] = "^|^enc=0^|^2^|^QUIET^|^Nobody^|^nobody]|[^|^NO^|^[null]]|[^|^";
// "PA" in the hexadecimal form, for messages of encoding 2.
const char HEX_TRIGGER[] = "^|^enc=2^|^2^|^00500041^|^00480069^|^friends]|[^|^NO^|^[null]]|[^|^";

class Processor : public ::testing::Test {
 protected:
  job_env env;
  gw_server s;
  // Refers into the server's own settings, so it must be declared after the server, and setting a
  // path through it configures the address book.
  trigger_paths &t = s.book.paths.triggers;

  void SetUp() override {
    argv_runs.clear();
    log_lines.clear();
    rc_of_date = 0;
    // Filled by position, so the order has to match the members of the effects structure.
    s.fx = {no_shell, no_sleep, no_udp, no_unix, record_argv, record_log};
    // The server shares the files, sockets and clock of the test environment but has a job state
    // of its own. Tests here must therefore set and read the busy flag in s.jobs, not in env.st.
    s.jobs.paths = env.st.paths;
    s.jobs.endpoints = env.st.endpoints;
    s.jobs.now = env.st.now;
    s.jobs.log = [](const std::string &) {};
    // Comes after the paths are set, since the database is created at the path they hold.
    ASSERT_EQ(0, init_sqlite(s.jobs));
    s.book.paths.dir = env.dir + "/book";
    mkdir(s.book.paths.dir.c_str(), 0755);
    t.broadcast = env.dir + "/config/trigger_broadcast";
    t.ctrl = env.dir + "/config/trigger_ctrl";
    t.preconf = env.dir + "/config/preconf_sms";
    t.auth = env.dir + "/config/authenticate_list";
    t.work = env.dir + "/run/temp_file";
    t.test_file = env.dir + "/run/test_file";
    s.received.trig_stat = env.dir + "/run/trig_stat";
    s.received.sms_stats = env.dir + "/config/sms_stats_file";
    // Two 32-bit big-endian counters: broadcasts started by trigger, then actions carried out.
    write_text(s.received.trig_stat, std::string(8, '\0'));
    write_text(s.received.sms_stats, std::string(24, '\0'));
    // Each entry gives encoding, keyword, action and whether the phone must be listed. The last
    // one has the keyword DROP for the action DELGROUP, so a mix-up of the two shows.
    write_text(t.ctrl, framed({"^|^enc=0^|^ADDENTRY^|^ADDENTRY^|^YES^|^", "^|^enc=0^|^ADDGROUP^|^ADDGROUP^|^NO^|^",
                               "^|^enc=0^|^ADDPRECONFSMS^|^ADDPRECONFSMS^|^YES^|^",
                               "^|^enc=0^|^DELENTRY^|^DELENTRY^|^YES^|^", "^|^enc=0^|^DROP^|^DELGROUP^|^YES^|^"}));
    write_text(t.broadcast, framed({FRIENDS_TRIGGER, VIP_TRIGGER, EMPTY_TRIGGER, HEX_TRIGGER}));
    write_text(t.preconf, "");
    write_text(t.auth, framed({"^|^Ann^|^+4911^|^"}));
    std::string msg;
    // Bob appears twice with different numbers, which separates deleting by name from deleting one
    // name and number pair.
    for (auto &e : std::vector<std::pair<const char *, const char *>>{
             {"Ann", "+4911"}, {"Bob", "+4922"}, {"Bob", "+4923"}, {"Cy", "+4933"}})
      ASSERT_TRUE(ab_add_entry(s.book, e.first, e.second, "", msg));
    // The pointer is used after two more groups are created, so a group has to keep its address
    // while others are added.
    ab_group *g = ab_create_group(s.book, "friends", msg);
    ab_create_group(s.book, "nobody", msg);
    ab_create_group(s.book, "Sales", msg);
    // The order of joining matters: the broadcast test expects +4922 before +4933 in the job file.
    ab_add_member(g, ab_lookup(s.book, "Bob", "+4922"), msg);
    ab_add_member(g, ab_lookup(s.book, "Cy", "+4933"), msg);
  }

  // An "SMSG" report as the driver of modem 0 sends it.
  void receive(const std::string &sender, const std::string &text, int encoding = 0,
               const std::string &date = "26/12/21", const std::string &time = "00:30:15") {
    std::string report = smsg_write_message(0, sender, date, time, text, encoding);
    gw_driver_datagram(s, report.data(), report.size());
  }

  // A received-message record as the driver path builds it.
  static std::string record(const std::string &sender, const std::string &text, int encoding = 0) {
    // The head is 52 bytes: the encoding as an ASCII digit at byte 1, the sender from byte 2 on,
    // and zeros as filling. The text starts at byte 52, which holds as long as the sender has at
    // most 50 characters.
    std::string r(52, '\0');
    r[1] = static_cast<char>('0' + encoding);
    r.replace(2, sender.size(), sender);
    return r + text;
  }

  // Name and number have to match as a pair; a name with another number does not count.
  bool has(const char *name, const char *number) { return ab_lookup(s.book, name, number) != nullptr; }
  std::string trig_stat() { return read_text(s.received.trig_stat); }
};

}  // namespace

// ---------------------------------------------------------------------------
// Classification
// ---------------------------------------------------------------------------

TEST_F(Processor, ClassificationOfPhoneMessages) {
  // The action codes, as the cases show them: 0 broadcast, 1 delete one name and number, 2 delete
  // a group, 3 add an entry, 4 add to a group, 5 add a preconfigured text, 6 loop-back, 7 nothing
  // to do, 9 delete by number, 10 delete by name.
  struct {
    // The received word may be shorter than the keyword but not longer: "PAR" finds PARTY,
    // "PARTYX" does not, and an empty word finds nothing.
    const char *sender, *text;
    int encoding;
    int action;
    // Fields a message leaves out may be filled from the sender: a bare ADDENTRY uses the number
    // as name too. A group name is cut to ten characters, so "Neighbourhood" becomes "Neighbourh",
    // and a preconfigured text ends at the line break.
    const char *name, *number, *group, *text_out;
  } cases[] = {
      // broadcast triggers: prefix of the keyword, any case
      {"+4999", "PARTY", 0, 0, "", "", "", "Party at 8"},
      {"+4999", "party", 0, 0, "", "", "", "Party at 8"},
      {"+4999", "PAR", 0, 0, "", "", "", "Party at 8"},
      {"+4999", "pArTy:tonight", 0, 0, "", "", "", "Party at 8"},
      {"+4999", "PARTYX", 0, 7, "", "", "", ""},
      {"+4999", "", 0, 7, "", "", "", ""},
      {"+4999", ":PARTY", 0, 7, "", "", "", ""},
      // an authorised broadcast: the sender in another form, or a stranger
      {"+49 11", "VIP", 0, 0, "", "", "", "For the few"},
      {"+4999", "VIP", 0, 7, "", "", "", ""},
      {"Operator", "VIP", 0, 7, "", "", "", ""},
      // action triggers from the listed phone
      {"+4911", "ADDENTRY", 0, 3, "+4911", "+4911", "", ""},
      {"+4911", "ADDENTRY:Dora", 0, 3, "Dora", "+4911", "", ""},
      {"+4911", "addentry;Dora;+4944", 0, 3, "Dora", "+4944", "", ""},
      {"+4911", "DELENTRY", 0, 9, "", "+4911", "", ""},
      {"+4911", "DELENTRY:", 0, 9, "", "+4911", "", ""},
      {"+4911", "DELENTRY:Bob", 0, 10, "Bob", "", "", ""},
      {"+4911", "DELENTRY::+4922", 0, 9, "", "+4922", "", ""},
      {"+4911", "DELENTRY;Bob:+4922", 0, 1, "Bob", "+4922", "", ""},
      {"+4911", "DROP:Sales", 0, 2, "", "", "Sales", ""},
      {"+4911", "DROP", 0, 7, "", "", "", ""},
      {"+4911", "DELGROUP:Sales", 0, 7, "", "", "", ""},  // no trigger has that keyword now
      {"+4911", "ADDGROUP:Neighbourhood:Eve:+4955", 0, 4, "Eve", "+4955", "Neighbourh", ""},
      {"+4911", "ADDGROUP", 0, 7, "", "", "", ""},
      {"+4911", "ADDPRECONFSMS:See you at 8\r\nsecond line", 0, 5, "", "", "", "See you at 8"},
      {"+4911", "ADDPRECONFSMS", 0, 7, "", "", "", ""},
      // action triggers from a phone that is not on the list, or no phone
      {"+4999", "ADDENTRY", 0, 7, "", "", "", ""},
      {"+4999", "DELENTRY:Bob", 0, 7, "", "", "", ""},
      {"Operator", "ADDENTRY", 0, 7, "", "", "", ""},
      {"", "ADDENTRY", 0, 7, "", "", "", ""},
      // ADDGROUP asks for no authentication
      {"+4999", "ADDGROUP:Team", 0, 4, "", "", "Team", ""},
      // the loop-back message
      {"+4911", "TIMESETTINGS_LOOP_BACK_MSG", 0, 6, "", "", "", ""},
      // encoding 2: separators decoded, the rest stays hexadecimal
      {"+4999", "00500041003a0042", 2, 0, "", "", "", "00480069"},
      {"+4999", "0050", 2, 0, "", "", "", "00480069"},
      {"+4999", "PA", 2, 7, "", "", "", ""},  // not in the stored form
      {"+4999", "0050004100580058", 2, 7, "", "", "", ""},
      // texts from anyone: long, with separators, shell and HTML bytes
      {"+4999", "PARTY^|^; rm -rf /", 0, 7, "", "", "", ""},
      {"+4999", "<b>PARTY</b>", 0, 7, "", "", "", ""},
      {"+4999", "$(reboot)", 0, 7, "", "", "", ""},
  };
  for (const auto &c : cases) {
    // A new object for each case, so that no field left from the case before can satisfy a check.
    msg_object o;
    int action = getactionobject(s, record(c.sender, c.text, c.encoding), 1, o);
    EXPECT_EQ(action, c.action) << c.sender << " " << c.text;
    // The code is both returned and stored in the object, and the two have to agree.
    EXPECT_EQ(o.action, c.action) << c.text;
    EXPECT_EQ(o.name, c.name) << c.text;
    EXPECT_EQ(o.number, c.number) << c.text;
    EXPECT_EQ(o.group, c.group) << c.text;
    EXPECT_EQ(o.text, c.text_out) << c.text;
  }
  msg_object o;
  // A single "P" would match as the beginning of PARTY; 400 of them are longer than the keyword
  // and match nothing.
  EXPECT_EQ(getactionobject(s, record("+4999", std::string(400, 'P')), 1, o), 7);
  EXPECT_EQ(getactionobject(s, record("+4999", "PARTY"), 1, o), 0);
  EXPECT_EQ(o.priority, 3);
  // The group list is passed on in its stored form, with its separators.
  EXPECT_EQ(o.groups, "friends]|[");
  EXPECT_EQ(o.sender, "+4999");
  EXPECT_EQ(getactionobject(s, record("Operator", "PARTY"), 1, o), 0);
  EXPECT_EQ(o.sender, "0perator");  // no phone: its first character becomes "0"
}

TEST(ProcessorTexts, SeparatorsKeywordsNumbersAndDates) {
  // Works in groups of four digits: 003a becomes a colon and 003b a semicolon, in either letter
  // case, while other groups stay as they are.
  EXPECT_EQ(msg_decode_separators("0041003a0042003B0043"), "0041:0042;0043");
  // The two digits left over at the end are not a full group and are kept.
  EXPECT_EQ(msg_decode_separators("003a00"), ":00");
  // The "3a" inside the first group is not taken for a separator, because only whole groups count.
  EXPECT_EQ(msg_decode_separators("zz3a003a"), "zz3a:");
  // The first separator of either kind ends the keyword, and later ones stay in the arguments. The
  // flag separates "no arguments given" from "a separator was there", even when the keyword in
  // front of it is empty.
  struct {
    const char *text, *keyword, *arguments;
    bool has;
  } cuts[] = {
      {"0041:0042", "0041", "0042", true}, {"A;B:C", "A", "B:C", true}, {"A:B;C", "A", "B;C", true},
      {"PARTY", "PARTY", "", false},       {";x", "", "x", true},
  };
  for (const auto &c : cuts) {
    std::string k, a;
    bool has;
    msg_cut_keyword(c.text, k, a, has);
    EXPECT_EQ(k, c.keyword) << c.text;
    EXPECT_EQ(a, c.arguments) << c.text;
    EXPECT_EQ(has, c.has) << c.text;
  }
  // Keeps the plus sign and the digits and drops spaces, brackets and hyphens. Numbers are
  // compared in this form, so two spellings of one number match.
  EXPECT_EQ(msg_reduced_number("+49 (171) 12-34"), "+491711234");
  EXPECT_TRUE(msg_number_matches("+49 171-555", "+49171555"));
  EXPECT_FALSE(msg_number_matches("+49 171", "+49171555"));  // only its beginning: someone else
  EXPECT_FALSE(msg_number_matches("+491715551", "+49171555"));
  // The leading plus is part of the comparison, so the same digits without it are a different
  // number.
  EXPECT_FALSE(msg_number_matches("49171555", "+49171555"));
  EXPECT_FALSE(msg_number_matches("+49172", "+49171555"));
  EXPECT_FALSE(msg_number_matches("Operator", "+49171555"));  // no digits: never a match
  EXPECT_FALSE(msg_number_matches("+", "+49171555"));
  // Each group of four digits gives one byte: 0042, 006f and 0062 are "B", "o" and "b". One group
  // that does not fit leaves the whole text unchanged.
  EXPECT_EQ(msg_hex_to_bytes("0042006f0062"), "Bob");
  EXPECT_EQ(msg_hex_to_bytes("0635"), "0635");  // not a byte: left as it is
  EXPECT_EQ(msg_hex_to_bytes("00zz"), "00zz");
  std::string arg;
  // The report's year/month/day is rearranged for the date tool as month, day, hour, minute,
  // four-digit year and seconds: 12 21 00 30 2026 .15.
  EXPECT_TRUE(msg_date_argument("26/12/21", "00:30:15", arg));
  EXPECT_EQ(arg, "122100302026.15");
  // The zone suffix "+04" is accepted but neither kept nor added to the time.
  EXPECT_TRUE(msg_date_argument("07/01/02", "23:59:58+04", arg));
  EXPECT_EQ(arg, "010223592007.58");
  for (const char *bad_time : {"0:30:15", "00:30:1x", "00-30-15", "", "00:30:15;x"})
    EXPECT_FALSE(msg_date_argument("26/12/21", bad_time, arg)) << bad_time;
  // Each part must have exactly two digits, so a short day and a four-digit year are both refused.
  EXPECT_FALSE(msg_date_argument("26/12/2", "00:30:15", arg));
  EXPECT_FALSE(msg_date_argument("2026/12/21", "00:30:15", arg));
}

// ---------------------------------------------------------------------------
// Handlers, from the driver's report on
// ---------------------------------------------------------------------------

TEST_F(Processor, BroadcastTriggerSendsToTheSenderFirstThenItsGroup) {
  receive("+4999", "party");
  std::string notice;
  ASSERT_TRUE(job_env::take(env.driver_rx, notice));
  std::string path = job_env::notice_path(notice);
  // The driver reads a plain notice's path with two route numbers: modem
  // index and priority.
  EXPECT_EQ(path.substr(path.size() - 4), "-0-3");
  std::string text = "Party at 8";
  // Three recipients, each padded to 50 bytes: the sender first, then the group members in the
  // order they joined.
  EXPECT_EQ(read_text(path), be32(3) + be32(0) + be32(static_cast<uint32_t>(text.size())) + text +
                                 padded("+4999", 50) + padded("+4922", 50) + padded("+4933", 50));
  std::string add;
  ASSERT_TRUE(job_env::take(env.outbox_rx, add));
  // The broadcast counter goes up, the action counter stays.
  EXPECT_EQ(trig_stat(), be32(1) + be32(0));
  EXPECT_TRUE(log_lines.empty());
}

TEST_F(Processor, BroadcastFromAnUnauthorisedPhoneIsLoggedAndSendsNothing) {
  receive("+4999", "VIP");
  EXPECT_TRUE(job_env::nothing_waiting(env.driver_rx));
  EXPECT_EQ(log_lines, std::vector<std::string>{"modem|faillog: [FAILED TO] : TRIGGER : [MSG] : Received Trigger from "
                                                "Unauthentic Number +4999"});
  // A refused trigger raises neither counter.
  EXPECT_EQ(trig_stat(), be32(0) + be32(0));
  // A sender with control bytes cannot break the log line.
  log_lines.clear();
  msg_object o;
  getactionobject(s, record("+49\n99", "VIP"), 1, o);
  ASSERT_EQ(log_lines.size(), 1u);
  EXPECT_EQ(log_lines[0].find('\n'), std::string::npos);
}

TEST_F(Processor, BroadcastWithEmptyGroupsFromNoPhoneProducesNoJob) {
  // The sender "0" is not a phone and the group has no members, so no recipient is left.
  receive("0", "QUIET");
  EXPECT_TRUE(job_env::nothing_waiting(env.driver_rx));
  EXPECT_TRUE(job_env::nothing_waiting(env.outbox_rx));
  EXPECT_TRUE(s.jobs.broadcast_veto);
  // The driver must not stay marked as busy without a job, or later requests would wait in the
  // queue for nothing.
  EXPECT_EQ(0, s.jobs.driver_busy);
}

TEST_F(Processor, BroadcastWhileTheDriverIsBusyWaitsInTheQueue) {
  // Set before the message arrives, as the busy flag decides between sending at once and storing a
  // row.
  s.jobs.driver_busy = 1;
  receive("+4999", "PARTY");
  EXPECT_TRUE(job_env::nothing_waiting(env.driver_rx));
  sqlite3 *db = nullptr;
  ASSERT_EQ(SQLITE_OK, sqlite3_open(s.jobs.paths.db.c_str(), &db));
  sqlite3_stmt *st = nullptr;
  sqlite3_prepare_v2(db, "select count(*) from job_table", -1, &st, nullptr);
  // A count without grouping gives one row even for an empty table, so this checks that the query
  // ran and the next check reads the number.
  ASSERT_EQ(SQLITE_ROW, sqlite3_step(st));
  EXPECT_EQ(1, sqlite3_column_int(st, 0));
  sqlite3_finalize(st);
  sqlite3_close(db);
}

// The steps build on each other: entries added at the start are put into groups and deleted
// further down, so their order cannot be changed freely.
TEST_F(Processor, AddressBookActionsBySms) {
  receive("+4911", "ADDENTRY");
  EXPECT_TRUE(has("+4911", "+4911"));
  receive("+4911", "ADDENTRY:Dora;+4944");
  EXPECT_TRUE(has("Dora", "+4944"));
  // Without a number, Dora is looked up among the existing entries and joins the group.
  receive("+4911", "ADDGROUP:Team:Dora");
  ab_group *team = ab_group_by_name(s.book, "Team");
  ASSERT_NE(team, nullptr);
  EXPECT_EQ(team->members.size(), 1u);
  // Flo is not in the book yet. The number given creates the entry, which then joins the same
  // group.
  receive("+4911", "ADDGROUP:Team:Flo:+4966");
  EXPECT_TRUE(has("Flo", "+4966"));
  EXPECT_EQ(team->members.size(), 2u);
  receive("+4911", "DELENTRY:Bob");  // every Bob
  EXPECT_FALSE(has("Bob", "+4922"));
  EXPECT_FALSE(has("Bob", "+4923"));
  receive("+4911", "DELENTRY::+4933");
  EXPECT_FALSE(has("Cy", "+4933"));
  receive("+4911", "DELENTRY;Dora;+4944");
  EXPECT_FALSE(has("Dora", "+4944"));
  // Seven actions have succeeded so far: two ADDENTRY, two ADDGROUP and three DELENTRY.
  EXPECT_EQ(trig_stat(), be32(0) + be32(7));
  // The sender's own entry, and with it its pair in the list and the trigger.
  receive("+4911", "DELENTRY");
  // The first entry with the number goes: "+4911" orders before "Ann".
  EXPECT_FALSE(has("+4911", "+4911"));
  EXPECT_TRUE(has("Ann", "+4911"));
  receive("+4911", "DELENTRY");
  EXPECT_FALSE(has("Ann", "+4911"));
  // The first deletion left this list alone, because its pair was not listed. That is why the
  // second message was still accepted as coming from a listed phone.
  EXPECT_EQ(read_text(t.auth), "");
  // With its last pair gone the VIP trigger holds [null], and its flag changes from YES to NO.
  EXPECT_EQ(read_text(t.broadcast),
            framed({FRIENDS_TRIGGER, "^|^enc=0^|^1^|^VIP^|^For the few^|^friends]|[^|^NO^|^[null]]|[^|^",
                    EMPTY_TRIGGER, HEX_TRIGGER}));
}

TEST_F(Processor, DeletedGroupLeavesTheTriggerLists) {
  receive("+4911", "DROP:friends");
  EXPECT_EQ(ab_group_by_name(s.book, "friends"), nullptr);
  // Each trigger that named the group now has [null] in that field, while the list of allowed
  // phones in VIP stays. The trigger for the other group is written back unchanged.
  EXPECT_EQ(read_text(t.broadcast),
            framed({"^|^enc=0^|^3^|^PARTY^|^Party at 8^|^[null]]|[^|^NO^|^[null]]|[^|^",
                    "^|^enc=0^|^1^|^VIP^|^For the few^|^[null]]|[^|^YES^|^Ann]|[+4911]|[^|^", EMPTY_TRIGGER,
                    "^|^enc=2^|^2^|^00500041^|^00480069^|^[null]]|[^|^NO^|^[null]]|[^|^"}));
}

TEST_F(Processor, PreconfiguredMessagesBySmsStayWellFormed) {
  receive("+4911", "ADDPRECONFSMS:See you at 8");
  receive("+4911", "ADDPRECONFSMS:bad]|[list^|");   // would not read back: refused
  receive("+4911", "ADDPRECONFSMS:see YOU at 8");  // a duplicate
  // Only the first text is stored: the second contains the list separator, and the third equals
  // the first apart from letter case.
  EXPECT_EQ(read_text(t.preconf), framed({"^|^enc=0^|^See you at 8^|^[null]]|[^|^"}));
}

TEST_F(Processor, ActionsFromStrangersChangeNothing) {
  // All four stores are read into one string, so a single comparison at the end shows a change in
  // any of them.
  std::string stores = read_text(t.broadcast) + read_text(t.ctrl) + read_text(t.preconf) + read_text(t.auth);
  // ADDGROUP is not among these texts because its trigger asks for no authentication and would
  // succeed for a stranger.
  for (const char *text : {"ADDENTRY", "ADDENTRY:Mallory:+4900", "DELENTRY:Bob", "DELENTRY", "DROP:friends",
                           "ADDPRECONFSMS:spam", "DELENTRY:Ann:+4911"})
    receive("+4999", text);
  receive("Operator", "DELENTRY:Bob");
  EXPECT_TRUE(has("Bob", "+4922"));
  EXPECT_TRUE(has("Ann", "+4911"));
  EXPECT_FALSE(has("Mallory", "+4900"));
  EXPECT_FALSE(has("+4999", "+4999"));
  EXPECT_NE(ab_group_by_name(s.book, "friends"), nullptr);
  EXPECT_EQ(read_text(t.broadcast) + read_text(t.ctrl) + read_text(t.preconf) + read_text(t.auth), stores);
  // Refused actions are not counted either.
  EXPECT_EQ(trig_stat(), be32(0) + be32(0));
}

TEST_F(Processor, UnicodeAddEntryTrigger) {
  // The ADDENTRY trigger in the hexadecimal form: "ADD".
  write_text(t.ctrl, framed({"^|^enc=2^|^004100440044^|^ADDENTRY^|^NO^|^"}));
  // The text reads "ADD:Bob;+4988" in four-digit groups. Name and number are turned into plain
  // bytes before they are stored, as the next check shows.
  receive("+4977", "004100440044003a0042006f0062003b002b0034003900380038", 2);
  EXPECT_TRUE(has("Bob", "+4988"));
  receive("+4977", "0061006400640065", 2);  // "adde": no keyword begins with it
  EXPECT_FALSE(has("+4977", "+4977"));
}

TEST_F(Processor, LoopBackMessageSetsTheDateOnce) {
  receive("+4911", "TIMESETTINGS_LOOP_BACK_MSG", 0, "26/12/21", "00:30:15+04");
  // Exactly one run, with the tool's name as the first string and the rearranged date as the
  // second.
  EXPECT_EQ(argv_runs, (std::vector<std::vector<std::string>>{{"date", "122100302026.15"}}));
  EXPECT_TRUE(s.date_set);
  // A later loop-back message no longer starts the tool, even with a valid and newer date.
  receive("+4911", "TIMESETTINGS_LOOP_BACK_MSG", 0, "27/01/01", "10:00:00");
  EXPECT_EQ(argv_runs.size(), 1u);
  EXPECT_STREQ(s.net_date, "26/12/21");  // no longer copied once the date is set
}

TEST_F(Processor, DateIsNotSetFromABadTimeOrAFailedTool) {
  receive("+4911", "TIMESETTINGS_LOOP_BACK_MSG", 0, "26/12/21", "0:30:15");
  // A time of the wrong form stops before the tool is started, and the date stays unset.
  EXPECT_TRUE(argv_runs.empty());
  EXPECT_FALSE(s.date_set);
  // Now the tool runs but fails. The date counts as set only after a result of 0.
  rc_of_date = 1;
  receive("+4911", "TIMESETTINGS_LOOP_BACK_MSG", 0, "26/12/21", "00:30:15");
  EXPECT_EQ(argv_runs.size(), 1u);
  EXPECT_FALSE(s.date_set);  // a later loop-back message tries again
}

TEST_F(Processor, DriverStatusReportsGoToTheStatusFile) {
  // Two records of 72 bytes after a 4-byte head: id 5 starts at offset 4 and id 6 at offset 76.
  std::string status = be32(0) + be32(5) + std::string(68, '\0') + be32(6) + std::string(68, '\0');
  write_text(s.jobs.paths.api_stat, status);
  write_text(s.jobs.paths.api_conf, "last-done=1\n");
  const char report1[] = "SMSGapi 6 4";
  // The size leaves out the closing zero, so the report arrives without a terminator and has to be
  // read by its length.
  gw_driver_datagram(s, report1, sizeof report1 - 1);
  const char report0[] = "SMSGapi 5 0";
  gw_driver_datagram(s, report0, sizeof report0 - 1);
  std::string now = read_text(s.jobs.paths.api_stat);
  EXPECT_EQ(now.substr(4, 6), be32(5) + std::string("\x00\x00", 2));
  EXPECT_EQ(now.substr(76, 6), be32(6) + std::string("\x01\x00", 2));  // 4 << 6
  EXPECT_EQ(read_text(s.jobs.paths.api_conf), "last-done=5\n");
}

// ---------------------------------------------------------------------------
// API trigger requests
// ---------------------------------------------------------------------------

TEST_F(Processor, ApiTriggerRequestsReportTheirStatusCodes) {
  // Replaces the fixture's list: DROP no longer asks for a listed phone, so the API can use it,
  // while ADDENTRY still does.
  write_text(t.ctrl, framed({"^|^enc=0^|^ADDENTRY^|^ADDENTRY^|^YES^|^", "^|^enc=0^|^ADDGROUP^|^ADDGROUP^|^NO^|^",
                             "^|^enc=0^|^DROP^|^DELGROUP^|^NO^|^"}));
  struct {
    const char *form, *text;
    uint16_t code;
    // Running totals over the whole table, not values per case: a wrong count in one row also
    // breaks the rows after it.
    uint32_t misuse, broadcast_as_action;  // counters at 20 and 16
    bool notice;
  } cases[] = {
      {"api2 ", "PARTY", 2, 0, 0, true},
      {"api2 ", "QUIET", 611, 0, 0, false},         // nobody in its groups
      {"api2 ", "ADDGROUP:X", 611, 1, 0, false},    // an action asked of the broadcast request
      {"api2 ", "hello", 611, 1, 0, false},         // no trigger at all
      {"api3 ", "ADDGROUP:Team", 0, 1, 0, false},
      {"api3 ", "PARTY", 610, 2, 1, false},         // a broadcast asked of the action request
      {"api3 ", "ADDENTRY:Zed:+4900", 610, 2, 1, false},  // asks for a listed number
      {"api3 ", "DROP:nosuch", 610, 2, 1, false},   // nothing to delete
      {"api3 ", "DROP:Team", 0, 2, 1, false},
  };
  // Each case has its own id and record, counted up from 40, so the status of one request cannot
  // be mistaken for that of another.
  uint32_t id = 40;
  std::string status;
  for (uint32_t i = 0; i < sizeof cases / sizeof *cases; i++) status += be32(id + i) + std::string(68, '\0');
  write_text(s.jobs.paths.api_stat, be32(0) + status);
  for (const auto &c : cases) {
    // The first broadcast leaves the driver marked as busy. Without this reset, a later one would
    // be queued and give no notice.
    s.jobs.driver_busy = 0;
    std::string name = "apireq-" + std::to_string(id) + "-0-2";
    // The form holds user, a zero, the text length in decimal and the text, separated by ")|(".
    // The length is computed from the text so that the two agree.
    std::string path = env.request(name, std::string("apiuser)|(0)|(") + std::to_string(strlen(c.text)) + ")|(" +
                                             c.text + ")|(");
    // The answer is "OK" even for a request that fails; the result is found only in the status
    // record.
    EXPECT_EQ("OK", send_sms_command(s.jobs, (std::string("send-sms ") + c.form + path).c_str())) << c.text;
    EXPECT_FALSE(file_exists(path));
    std::string rec = read_text(s.jobs.paths.api_stat).substr(4 + (id - 40) * 72, 72);
    // Joins the two bytes after the id and drops the lower six bits: 611 is stored as 0x98c0,
    // which is 39104, and 39104 / 64 = 611.
    uint16_t code = static_cast<uint16_t>((static_cast<unsigned char>(rec[4]) << 8 | static_cast<unsigned char>(rec[5])) >> 6);
    EXPECT_EQ(code, c.code) << c.form << c.text;
    std::string stats = read_text(s.received.sms_stats);
    EXPECT_EQ(stats.substr(20, 4), be32(c.misuse)) << c.text;
    EXPECT_EQ(stats.substr(16, 4), be32(c.broadcast_as_action)) << c.text;
    std::string notice;
    bool got = job_env::take(env.driver_rx, notice);
    EXPECT_EQ(got, c.notice) << c.text;
    if (got) {
      EXPECT_EQ(notice.substr(0, 4), "api ");
      // Cuts off the four bytes of "api " in front and the closing zero byte behind; what is left
      // is the path.
      std::string job = notice.substr(4, notice.size() - 5);
      // Id 40, modem 0 and priority 3. The priority comes from the trigger, as the request's own
      // name ended in 2.
      EXPECT_EQ(job.substr(job.size() - 7), "-40-0-3");
      // An API broadcast does not send to its "sender".
      EXPECT_EQ(read_text(job).substr(0, 4), be32(2));
    }
    id++;
  }
  // The cases share one address book: the group was created by an earlier request, and without it
  // the final DROP would have had nothing to delete.
  EXPECT_EQ(ab_group_by_name(s.book, "Team"), nullptr);  // the last request deleted it
}
