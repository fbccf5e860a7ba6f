// Inbox store and the receive forwarder: the forwarding state at start-up,
// the post file bytes, the "post-sms-modem 2" notices, "req_sms_data" and
// the forwarding switch, with a socket standing in for the forwarder.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "inbox_forward.h"
#include "inbox_server.h"
#include "inbox_store.h"
#include "stores_test_util.h"

namespace {

// Drives an opened inbox store through its forwarding state, with a peer_socket bound at the
// forwarder's path to catch the notices. A message goes out at once only if an earlier request
// found nothing waiting and armed the store; otherwise its row waits with status 2 until the next
// request. The tests follow that through three places: the status column, the post file's records
// and the store's flags. The peer has to exist before the step that sends the notice, since a
// failed send leaves the row waiting.
class ForwardTest : public ::testing::Test {
 protected:
  // The lines recorded while opening are dropped, so a test that compares them sees only what it
  // caused itself.
  void SetUp() override {
    scratch_inbox(&store, dir, &lines);
    ASSERT_EQ(0, inbox_open(&store));
    lines.clear();
  }
  void start(const char *conf) {
    write_text(store.paths.http_conf, conf);
    ASSERT_EQ(0, inbox_start_forwarding(&store));
  }
  void add(const std::string &r) {
    inbox_report rep;
    ASSERT_EQ(0, inbox_parse_report(r, &rep));
    inbox_add_message(&store, rep);
  }
  // The closing zero byte is part of the size passed on, the same form the request has when it
  // comes over the socket.
  void request(const std::string &text) {
    std::string d = text + '\0';
    inbox_forwarder_request(&store, d.data(), d.size());
  }
  table_rows statuses() { return db_rows(store.paths.db, "select number, sms_txt, status from inbox order by rowid"); }
  // Post file records count a closing zero byte in their length, so the expected strings must hold
  // it too.
  std::string post_record(const std::string &text) { return text + '\0'; }
  std::string notice() { return "post-sms-modem 2 " + store.paths.post_file + "]|["; }

  scratch_dir dir;
  std::vector<std::string> lines;
  inbox_store store;
};

bool is_socket(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

TEST_F(ForwardTest, StartUpStateFollowsTheStatusKey) {
  struct {
    const char *conf;  // nullptr: no file
    bool on;
  } cases[] = {{nullptr, false}, {"timeout=0\n", false}, {"status=disable\n", false},
               {"status=enable\n", true}, {"protocol=1\nstatus=on\n", true}};
  for (auto &c : cases) {
    // Each case gets its own store, but all of them share one folder. The configuration and the
    // socket left by the case before are therefore unlinked first, or an "off" case could find a
    // socket it did not make.
    inbox_store s;
    std::vector<std::string> l;
    scratch_inbox(&s, dir, &l);
    unlink(s.paths.http_conf.c_str());
    unlink(s.paths.sock_fwd_request.c_str());
    if (c.conf) write_text(s.paths.http_conf, c.conf);
    ASSERT_EQ(0, inbox_start_forwarding(&s));
    EXPECT_EQ(c.on, s.forwarding) << (c.conf ? c.conf : "no file");
    EXPECT_EQ(c.on, s.first_message);
    EXPECT_FALSE(s.armed);
    EXPECT_EQ(c.on, is_socket(s.paths.sock_fwd_request));
  }
}

TEST_F(ForwardTest, ArmedStoreHandsANewMessageOverAtOnce) {
  start("status=enable\n");
  write_text(dir.file("config/mdm0_initstrings"), "initstring1=AT\nsim_number=+4930123\n");
  peer_socket forwarder(store.paths.sock_fwd);
  request("req_sms_data 0");  // nothing waits: the store becomes armed
  ASSERT_TRUE(store.armed);
  EXPECT_EQ("<none>", forwarder.recv(50));

  add(report(0, "+12025550123", "11/01/09", "10:26:26", "It's fine"));
  EXPECT_EQ(notice(), forwarder.recv());
  // The modem field is the driver index plus one, a colon and the sim_number, so index 0 gives
  // "1:+4930123". A message handed over at once keeps its apostrophe here, while its row below
  // holds a backtick.
  EXPECT_EQ(std::vector<std::string>{post_record("1:+4930123^|^+12025550123^|^11/01/09^|^10:26:26^|^It's fine^|^")},
            length_records(read_text(store.paths.post_file)));
  EXPECT_EQ((table_rows{{"+12025550123", "It`s fine", "1"}}), statuses());
  // Being armed is good for one message: handing it over clears the flag, and the next row gets
  // status 2 instead of 1.
  EXPECT_FALSE(store.armed);

  // No longer armed: the next message waits for the forwarder's request.
  add(report(0, "+2", "11/01/09", "10:30:00", "second"));
  EXPECT_EQ("<none>", forwarder.recv(50));
  EXPECT_EQ("2", statuses()[1][2]);
}

TEST_F(ForwardTest, SimNumberOfTheDriverIndexOrNA) {
  struct {
    int idx;
    const char *initstrings;  // of that index; nullptr: no file
    // An empty value and a missing one differ: a blank sim_number gives "NA", while no file or no
    // such key leaves nothing after the colon.
    const char *modem_field;
  } cases[] = {{0, "sim_number=+111\n", "1:+111"}, {2, "sim_number= \n", "3:NA"}, {1, nullptr, "2:"},
               {3, "status=enable\n", "4:"}};
  start("status=enable\n");
  peer_socket forwarder(store.paths.sock_fwd);
  for (auto &c : cases) {
    std::string init = dir.file("config/mdm" + std::to_string(c.idx) + "_initstrings");
    unlink(init.c_str());
    if (c.initstrings) write_text(init, c.initstrings);
    // The handover of the previous case disarmed the store and left no row waiting, so this
    // request arms it again.
    request("req_sms_data 0");
    ASSERT_TRUE(store.armed);
    add(report(c.idx, "+9", "11/01/09", "10:00:00", "x"));
    EXPECT_EQ(notice(), forwarder.recv());
    EXPECT_EQ(std::vector<std::string>{post_record(std::string(c.modem_field) + "^|^+9^|^11/01/09^|^10:00:00^|^x^|^")},
              length_records(read_text(store.paths.post_file)));
  }
}

TEST_F(ForwardTest, WaitingMessagesGoInOnePostFileOnTheNextRequest) {
  start("status=enable\n");
  peer_socket forwarder(store.paths.sock_fwd);
  add(report(0, "+1", "11/01/09", "10:00:01", "one"));
  add(report(1, "+2", "11/01/09", "10:00:02", "it's two"));
  add(report(0, "+3", "11/01/09", "10:00:03", "three"));
  EXPECT_EQ((table_rows{{"+1", "one", "2"}, {"+2", "it`s two", "2"}, {"+3", "three", "2"}}), statuses());
  EXPECT_EQ("<none>", forwarder.recv(50));

  // The old bytes must be gone afterwards: a batch replaces the post file and is not appended to
  // it.
  write_text(store.paths.post_file, "stale content from the last batch");
  request("req_sms_data 0");
  EXPECT_EQ(notice(), forwarder.recv());
  EXPECT_EQ((std::vector<std::string>{post_record("1:^|^+1^|^11/01/09^|^10:00:01^|^one^|^"),
                                      post_record("2:^|^+2^|^11/01/09^|^10:00:02^|^it`s two^|^"),
                                      post_record("1:^|^+3^|^11/01/09^|^10:00:03^|^three^|^")}),
            length_records(read_text(store.paths.post_file)));
  EXPECT_EQ((table_rows{{"+1", "one", "1"}, {"+2", "it`s two", "1"}, {"+3", "three", "1"}}), statuses());
  EXPECT_FALSE(store.armed);  // something was handed over
}

TEST_F(ForwardTest, OnlyARequestWithZeroArmsTheStore) {
  start("status=enable\n");
  peer_socket forwarder(store.paths.sock_fwd);
  struct {
    const char *text;
    bool armed;
  } cases[] = {{"req_sms_data 30", false}, {"req_sms_data", false}, {"req_sms_data -1", false},
               {"hello 0", false},         {"req_sms_data 0", true}};
  for (auto &c : cases) {
    // Cleared for each case, so that the flag seen afterwards comes from this request alone.
    store.armed = false;
    request(c.text);
    EXPECT_EQ(c.armed, store.armed) << c.text;
  }
  EXPECT_EQ("<none>", forwarder.recv(50));
}

// A forwarder that is not there must not cost a message: it stays waiting
// and goes out with the next request.
TEST_F(ForwardTest, AMessageWhoseNoticeFailsWaitsForTheNextRequest) {
  start("status=enable\n");
  request("req_sms_data 0");
  ASSERT_TRUE(store.armed);
  add(report(0, "+1", "11/01/09", "10:00:01", "lost?"));  // no forwarder socket yet
  EXPECT_EQ((table_rows{{"+1", "lost?", "2"}}), statuses());
  EXPECT_FALSE(file_exists(store.paths.post_file));
  // Nothing was handed over, so the store stays armed, and the row falls back to status 2 rather
  // than being marked as sent.
  EXPECT_TRUE(store.armed);

  request("req_sms_data 0");  // still nobody: the rows stay waiting, no post file
  EXPECT_EQ("2", statuses()[0][2]);
  EXPECT_FALSE(file_exists(store.paths.post_file));
  EXPECT_TRUE(store.armed);

  // Only now is there a socket to take the notice, so the same request that failed above delivers
  // the row and moves it from 2 to 1.
  peer_socket forwarder(store.paths.sock_fwd);
  request("req_sms_data 0");
  EXPECT_EQ(notice(), forwarder.recv());
  EXPECT_EQ(std::vector<std::string>{post_record("1:^|^+1^|^11/01/09^|^10:00:01^|^lost?^|^")},
            length_records(read_text(store.paths.post_file)));
  EXPECT_EQ("1", statuses()[0][2]);
}

TEST_F(ForwardTest, SwitchOverTheMessageSocket) {
  ASSERT_EQ(0, inbox_bind(&store));
  peer_socket gatewayd(dir.file("INBOXSQL_SMSTEMP"));
  // The switch is a single datagram of two big-endian words, 4 and the value, with no second part
  // following. Zero turns forwarding off; 1 and 7 both count as on.
  auto send_switch = [&](int32_t value) {
    ASSERT_TRUE(gatewayd.send_to(store.paths.sock_sms, be32(4) + be32(value)));
    ASSERT_EQ(0, inbox_serve_once(&store, 1000));
  };
  send_switch(1);
  EXPECT_TRUE(store.forwarding);
  EXPECT_TRUE(store.first_message);
  EXPECT_TRUE(is_socket(store.paths.sock_fwd_request));
  send_switch(7);  // still on: nothing happens
  // The shell line runs on a change of state only: 1 and then 7 leave one line, and the first 0
  // adds the second while the repeated 0 adds none.
  EXPECT_EQ(std::vector<std::string>{"killall -USR2 boa"}, lines);

  // The forwarder's request now reaches the store through the socket.
  peer_socket forwarder(store.paths.sock_fwd);
  ASSERT_TRUE(forwarder.send_to(store.paths.sock_fwd_request, std::string("req_sms_data 0") + '\0'));
  ASSERT_EQ(0, inbox_serve_once(&store, 1000));
  EXPECT_TRUE(store.armed);

  send_switch(0);
  EXPECT_FALSE(store.forwarding);
  EXPECT_FALSE(store.armed);
  EXPECT_FALSE(store.fwd_request_fd);
  send_switch(0);
  EXPECT_EQ((std::vector<std::string>{"killall -USR2 boa", "killall -USR2 boa"}), lines);

  add(report(0, "+5", "11/01/09", "10:00:00", "off"));
  // With forwarding off a new row gets status 0, not the 2 of a row that waits for the forwarder.
  EXPECT_EQ("0", statuses()[0][2]);
}

}  // namespace
