// The balancer's passes against a stand-in gatewayd (a UDP socket of the
// test; its answers are queued before the pass) and stand-in slaves (TCP
// servers on loopback addresses, each in a thread of the test).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <thread>

#include "fd.h"
#include "job_file_format.h"
#include "net.h"
#include "spreader.h"
#include "test_files.h"

namespace {

// A slave's send interface: answers each connection by its script
// ("silent" holds the connection until the client closes; "reset" resets
// it), past the script "OK <id> <load>" with ids counted from first_id.
class stub_slave {
 public:
  // The port is left at 0 so that the kernel picks a free one, and the test reads it back through
  // port() for its configuration lines. Several slaves can therefore run at once on different
  // loopback addresses.
  stub_slave(const char *ip, std::vector<std::string> script, uint32_t first_id, int load = 0)
      : script_(std::move(script)), next_id_(first_id), load_(load) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, ip, &a.sin_addr);
    int one = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a), 0) << ip;
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &len);
    port_ = ntohs(a.sin_port);
    // Listening starts before the thread does, so a client that connects right after construction
    // waits in the backlog and is not refused.
    EXPECT_EQ(listen(fd_, 8), 0);
    // Started last in the body, when the mutex and the request list, though declared after the
    // thread, are already constructed.
    thread_ = std::thread([this] { serve(); });
  }
  // The order matters: shutdown wakes the blocked accept, join waits for the loop to leave, and
  // only then is the descriptor closed. Closed earlier, its number could be reused while the
  // thread still held it.
  ~stub_slave() {
    shutdown(fd_, SHUT_RDWR);
    thread_.join();
    close(fd_);
  }
  int port() const { return port_; }
  std::vector<std::string> requests() {
    // Returns a copy taken under the lock, as the thread may be adding a request at the same time.
    std::lock_guard<std::mutex> g(mu_);
    return requests_;
  }

 private:
  void serve() {
    // n counts connections, not requests answered well, so each connection uses up one script
    // entry. The ids move on by "ok" answers alone.
    for (size_t n = 0;; n++) {
      int c = accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string req;
      char buf[8192];
      // TCP may deliver the request in pieces, so reading goes on to the newline. A client that
      // closes early leaves what has arrived, and that is recorded too.
      while (req.find('\n') == std::string::npos) {
        ssize_t k = recv(c, buf, sizeof buf, 0);
        if (k <= 0) break;
        req.append(buf, static_cast<size_t>(k));
      }
      {
        // Recorded before the answer goes out, so once a pass has its answer the test is sure to
        // find the request.
        std::lock_guard<std::mutex> g(mu_);
        requests_.push_back(req);
      }
      std::string act = n < script_.size() ? script_[n] : "ok";
      if (act == "ok") {
        std::string a = "OK " + std::to_string(next_id_++) + " " + std::to_string(load_) + "\r\n";
        // MSG_NOSIGNAL turns a client that has already gone into a failed send; a SIGPIPE would
        // end the whole test program.
        send(c, a.data(), a.size(), MSG_NOSIGNAL);
      } else if (act == "silent") {
        while (recv(c, buf, sizeof buf, 0) > 0) {
        }
      } else if (act == "reset") {
        // Lingering switched on with a time of zero makes the close below send a reset instead of
        // an orderly end.
        linger l = {1, 0};
        setsockopt(c, SOL_SOCKET, SO_LINGER, &l, sizeof l);
      } else {
        // Any other script text is the answer itself, such as "Err: 601\r\n".
        send(c, act.data(), act.size(), MSG_NOSIGNAL);
      }
      close(c);
    }
  }
  std::vector<std::string> script_;
  uint32_t next_id_;
  int load_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> requests_;
};

// The numbers of a request (between "&to=" and "&text=", quotes removed).
std::vector<std::string> numbers_of(const std::string &request) {
  // The request must contain both markers; there is no check. The 4 is the length of "&to=".
  size_t to = request.find("&to=") + 4;
  size_t text = request.find("&text=");
  std::vector<std::string> out;
  std::string part = request.substr(to, text - to);
  size_t pos = 0;
  while (pos < part.size()) {
    size_t comma = part.find(',', pos);
    if (comma == std::string::npos) comma = part.size();
    // Starts after the opening quote and takes two characters less than the part holds: a part of
    // seven characters, "+4711" with its quotes, gives the five inside.
    out.push_back(part.substr(pos + 1, comma - pos - 2));
    pos = comma + 1;
  }
  return out;
}

class SpreaderExchange : public ::testing::Test {
 protected:
  void SetUp() override {
    lb_state_init(st);
    // All files of the balancer lie in the scratch directory, so the tests share nothing with the
    // machine or with each other.
    st.paths.conf = dir.file("lb_conf");
    st.paths.mod_conf = dir.file("lb_mod_conf");
    st.paths.stats = dir.file("ld_n_job_stats");
    st.paths.dump = dir.file("load_table_file");
    st.paths.msgid_file = dir.file("slavemsgidinfo_file");
    st.paths.job_db = dir.file("PendingJobs.db");
    st.paths.jobs_dir = dir.path();
    st.log = [this](const std::string &l) { logged.push_back(l); };
    // Pauses return at once and the clock stands still until a test moves it, so no test sleeps
    // through a retry time.
    st.pause = [](long) { return true; };
    st.now = [this] { return now; };
    st.reply_wait_ms = 300;
    st.connect_wait_ms = 2000;
    st.answer_wait_ms = 2000;
    st.log_pause_ms = 0;
    st.modem_count = 4;
    // The balancer keeps a pointer to this array, so a later write to avail changes what its next
    // pass sees.
    st.modem_avail = avail;
    st.modem_avail_size = 4;
    st.first_pass = false;
    gatewayd = gw_unique_fd(gw_udp_bind("127.0.0.1", 0));
    sockaddr_in a{};
    socklen_t len = sizeof a;
    getsockname(gatewayd.get(), reinterpret_cast<sockaddr *>(&a), &len);
    st.ports.gatewayd = ntohs(a.sin_port);
    st.fd = gw_udp_bind("127.0.0.1", 0);
    // getsockname overwrites the length, so it is set again before the second use.
    len = sizeof a;
    getsockname(st.fd, reinterpret_cast<sockaddr *>(&a), &len);
    balancer_port = ntohs(a.sin_port);
    // Overload is the normal state of these tests, as it is what makes a pass ask gatewayd for a
    // job.
    overloaded(true);
  }
  // st.fd is a plain descriptor and is closed by hand; the gatewayd socket closes itself.
  void TearDown() override { close(st.fd); }

  // A fatal failure in here ends this function, not the test that called it.
  void configure(const std::string &lines) {
    write_text(st.paths.conf, "master enable\n" + lines);
    ASSERT_TRUE(lb_load_conf(st));
  }
  // The master's backlog: no modem ready (load 1000), or one ready and no database.
  void overloaded(bool yes) {
    // One character for each of the four modems, with no terminator, as the array holds just four
    // bytes.
    memcpy(avail, yes ? "0000" : "1000", 4);
    // The database is removed in both cases, so a test that needs a certain master load has to
    // write the file after this call.
    unlink(st.paths.job_db.c_str());
  }
  // The file starts with the count of numbers, the encoding and the text, and the numbers follow.
  // The returned path is what gatewayd's answer has to name.
  std::string job(const std::string &name, int enc, const std::string &text, const std::vector<std::string> &nums) {
    std::string bytes;
    job_file_build_head(bytes, static_cast<uint32_t>(nums.size()), enc, text);
    for (const std::string &n : nums) job_file_add_number(bytes, n);
    std::string path = dir.file(name);
    write_text(path, bytes);
    return path;
  }
  // gatewayd's answer, waiting for the balancer before its pass.
  void answer(const std::string &bytes) {
    // The datagram waits in the balancer's socket, which is why no thread is needed to play
    // gatewayd. It has to be queued before lb_pass is called.
    ASSERT_EQ(gw_udp_send(gatewayd.get(), "127.0.0.1", balancer_port, bytes.data(), bytes.size()),
              static_cast<ssize_t>(bytes.size()));
  }
  // The notices the pass sent ("" once none is waiting).
  std::string notice() {
    char buf[256] = {0};
    // Takes one datagram a call, oldest first, without blocking. A second call that gives ""
    // proves that the pass sent nothing more.
    ssize_t n = recv(gatewayd.get(), buf, sizeof buf - 1, MSG_DONTWAIT);
    return n < 0 ? "" : std::string(buf, static_cast<size_t>(n));
  }

  scratch_dir dir;
  lb_state st;
  unsigned char avail[4];
  int64_t now = 100000;
  gw_unique_fd gatewayd;
  uint16_t balancer_port = 0;
  std::vector<std::string> logged;
};

TEST_F(SpreaderExchange, ApiJobToOneSlaveIsReportedWithItsAddressAndId) {
  stub_slave s2("127.0.0.2", {}, 811);
  configure("slave2 enable abcd wxyz 127.0.0.2 " + std::to_string(s2.port()) + "\n");
  // The name carries data: 57 comes back in the notices as the request number, and the final 3 is
  // the priority in the request.
  std::string path = job("aB3xYz-57-0-3", 0, "hi", {"+4711", "+4712"});
  answer(path + "api");
  ASSERT_TRUE(lb_pass(st));
  EXPECT_EQ(notice(), "LB_OK");
  EXPECT_EQ(notice(), "");
  ASSERT_EQ(s2.requests().size(), 1u);
  EXPECT_EQ(s2.requests()[0], "/sendmsg?user=abcd&passwd=wxyz&cat=4&enc=0&priority=3&to=\"+4711\",\"+4712\"&text=hi\r\n");
  // The job file is removed once the slave has taken the job, or it could be sent twice.
  EXPECT_FALSE(file_exists(path));

  // Seven bytes, so the terminating zero is sent along. The outcome of the last job travels with
  // the next request, so a second pass is needed to see it.
  answer(std::string("NOJOBS", 7));
  ASSERT_TRUE(lb_pass(st));
  EXPECT_EQ(notice(), "LB_OK request 57 0 127.0.0.2:2:811");

  // No longer overloaded with an outcome pending: reported with "reply",
  // nothing asked.
  answer(path + "api");
  // The first pass removed the file, so it is written again under the same name before the next
  // one runs.
  job("aB3xYz-57-0-3", 0, "hi", {"+4711"});
  ASSERT_TRUE(lb_pass(st));
  EXPECT_EQ(notice(), "LB_OK");  // the NOJOBS pass left nothing pending
  overloaded(false);
  ASSERT_TRUE(lb_pass(st));
  // The second job got the stub's next id, 812. The outcome is reported once; the pass after this
  // must stay silent.
  EXPECT_EQ(notice(), "LB_OK reply 57 0 127.0.0.2:2:812");
  ASSERT_TRUE(lb_pass(st));
  EXPECT_EQ(notice(), "");
  // The log: request without the password, the answer.
  bool request_logged = false, answer_logged = false;
  for (const std::string &l : logged) {
    // Checked on every line, as the password is part of the request and the log repeats the
    // request. The user name may stay.
    EXPECT_EQ(l.find("wxyz"), std::string::npos) << l;
    if (l.rfind("lblog: Tessera Hub to Slave(127.0.0.2): \n/sendmsg?user=abcd&passwd=&cat=4", 0) == 0)
      request_logged = true;
    if (l == "lblog: Slave(127.0.0.2) to Tessera Hub: \nOK 811 0") answer_logged = true;
  }
  EXPECT_TRUE(request_logged);
  EXPECT_TRUE(answer_logged);
}

TEST_F(SpreaderExchange, JobSplitOverTwoSlavesIsOutcomeTwo) {
  stub_slave s1("127.0.0.1", {}, 11);
  stub_slave s3("127.0.0.3", {}, 31);
  configure("slave1 enable abcd wxyz 127.0.0.1 " + std::to_string(s1.port()) + "\n" +
            "slave3 enable abcd wxyz 127.0.0.3 " + std::to_string(s3.port()) + "\n");
  std::vector<std::string> nums;
  // Each number has 14 characters, 17 with its quotes and comma, so 400 of them need about 6800
  // bytes and cannot fit in one request of 5120.
  for (int i = 0; i < 400; i++) nums.push_back("+1202555" + std::to_string(100000 + i));
  std::string path = job("Q1w2E3-0-2", 0, std::string(100, 't'), nums);
  // The answer for a job without "api" is the path padded with zeros to 100 bytes.
  answer(path + std::string(100 - path.size(), '\0'));
  ASSERT_TRUE(lb_pass(st));
  EXPECT_EQ(notice(), "LB_OK");
  ASSERT_EQ(s1.requests().size(), 1u);
  ASSERT_EQ(s3.requests().size(), 1u);
  std::vector<std::string> got = numbers_of(s1.requests()[0]);
  // 289 numbers take 4912 bytes, which with the fields around them and the 100 characters of text
  // makes 5077, under the limit checked below.
  EXPECT_EQ(got.size(), 289u);
  for (const std::string &n : numbers_of(s3.requests()[0])) got.push_back(n);
  // The two parts joined must equal the input in order, so no number is lost, doubled or moved at
  // the split.
  EXPECT_EQ(got, nums);
  EXPECT_LE(s1.requests()[0].size(), 5120u);
  EXPECT_NE(s1.requests()[0].find("&priority=2&"), std::string::npos);

  answer(std::string("NOJOBS", 7));
  ASSERT_TRUE(lb_pass(st));
  // Outcome 2 has no room for several addresses, so the notice names none and the ids are in the
  // file read next.
  EXPECT_EQ(notice(), "LB_OK request 0 2");
  // Slaves are counted from 0 here, so slave 3 is written as 2. The notice for a single slave
  // counts from 1.
  EXPECT_EQ(read_text(st.paths.msgid_file), "127.0.0.1:0;11\n127.0.0.3:2;31\n");
  // All four places are listed, unused ones as Disabled. The last number is the jobs taken, one
  // for each of the two slaves.
  EXPECT_EQ(read_text(st.paths.stats), "Slave1 0 1\nSlave2 Disabled 0\nSlave3 0 1\nSlave4 Disabled 0\n");
}

TEST_F(SpreaderExchange, MasterChosenTakesNothingAndKeepsTheOutcomePending) {
  // The last argument is the load this slave reports in its answers; the master's load is set
  // below and above it.
  stub_slave s1("127.0.0.1", {}, 5, 7);
  configure("slave1 enable abcd wxyz 127.0.0.1 " + std::to_string(s1.port()) + "\n");
  answer(job("mAsTer-0-2", 0, "x", {"1"}) + std::string(60, '\0'));
  ASSERT_TRUE(lb_pass(st));
  EXPECT_EQ(notice(), "LB_OK");
  // The slave now reports load 7; a master load of 5 with one modem ready
  // is overloaded but lower than the slave.
  memcpy(avail, "1000", 4);
  // The size of the file gives the load, 3328 bytes for each unit: five of them here, nine further
  // down.
  write_text(st.paths.job_db, std::string(3328 * 5, 'x'));
  ASSERT_TRUE(lb_pass(st));
  // Nothing may be sent while the master is the better choice, and the outcome must not be dropped
  // either. The second silent pass shows that waiting does not use it up.
  EXPECT_EQ(notice(), "");
  ASSERT_TRUE(lb_pass(st));
  EXPECT_EQ(notice(), "");
  // A master load above the slave's: the pending outcome goes with the request.
  write_text(st.paths.job_db, std::string(3328 * 9, 'x'));
  answer(std::string("NOJOBS", 7));
  ASSERT_TRUE(lb_pass(st));
  EXPECT_EQ(notice(), "LB_OK request 0 0 127.0.0.1:1:5");
}

TEST_F(SpreaderExchange, NoUsableSlaveAfterAFailureIsMinusOneError) {
  // A port bound but not listening: the connection is refused.
  gw_unique_fd closed(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Binding keeps the port taken, so no other program can start to listen there during the test.
  ASSERT_EQ(bind(closed.get(), reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  getsockname(closed.get(), reinterpret_cast<sockaddr *>(&a), &len);
  int port = ntohs(a.sin_port);
  stub_slave s2("127.0.0.2", {"Err: 601\r\n"}, 1);
  configure("slave1 enable abcd wxyz 127.0.0.1 " + std::to_string(port) + "\n" +
            "slave2 enable abcd wxyz 127.0.0.2 " + std::to_string(s2.port()) + "\n");
  std::string path = job("n0SlaV-12-0-1", 0, "x", {"1", "2"});
  answer(path + "api");
  ASSERT_TRUE(lb_pass(st));
  EXPECT_EQ(notice(), "LB_OK");
  // The file goes even when no slave took the job; the -1 in the later notice tells gatewayd that
  // it failed.
  EXPECT_FALSE(file_exists(path));
  EXPECT_EQ(s2.requests().size(), 1u);  // offered to slave 2 after slave 1 failed
  // The two failures are kept apart: a refused connection sets the error and starts its age at 1,
  // while an "Err" answer makes the load unusable and leaves the error at 0.
  EXPECT_EQ(st.table.e[0].error, -1);
  EXPECT_EQ(st.table.e[0].age, 1);
  EXPECT_EQ(st.table.e[1].load, LB_LOAD_UNUSABLE);
  EXPECT_EQ(st.table.e[1].error, 0);
  // Both unusable now: the master is chosen until slave 1's minute has passed.
  ASSERT_TRUE(lb_pass(st));
  EXPECT_EQ(notice(), "");
  // Moving the clock by a minute makes slave 1 a candidate again. That leads to a request to
  // gatewayd, and the failure can go with it.
  now += 60;
  answer(std::string("NOJOBS", 7));
  ASSERT_TRUE(lb_pass(st));
  EXPECT_EQ(notice(), "LB_OK request 12 -1 ERROR");
  bool connect_logged = false;
  for (const std::string &l : logged)
    if (l == "lblog: ERROR(127.0.0.1): \nFailed to Connect") connect_logged = true;
  EXPECT_TRUE(connect_logged);
}

TEST_F(SpreaderExchange, SilentSlaveHasTakenTheRequestResetOneHasNot) {
  // The first connection is held without an answer, the second is reset. The test turns on how
  // differently these two count.
  stub_slave s1("127.0.0.1", {"silent", "reset"}, 1);
  stub_slave s2("127.0.0.2", {}, 50);
  configure("slave1 enable abcd wxyz 127.0.0.1 " + std::to_string(s1.port()) + "\n");
  answer(job("sIlEnt-0-2", 0, "x", {"1", "2"}) + std::string(60, '\0'));
  ASSERT_TRUE(lb_pass(st));
  EXPECT_EQ(notice(), "LB_OK");
  // The slave had the whole request, so silence counts as taken. Offering the job to another slave
  // could send the messages twice.
  EXPECT_EQ(st.table.e[0].jobs, 1);
  EXPECT_EQ(st.table.e[0].error, 0);
  // Slave 2 joins by a reload; the rotation leaves slave 1 next.
  write_text(st.paths.mod_conf, "slave2 enable efgh ijkl 127.0.0.2 " + std::to_string(s2.port()) + "\n");
  // The reload adds slave 2 from the second file and keeps slave 1, with its port, from the first
  // configuration.
  ASSERT_TRUE(lb_reload(st));
  st.table.e[1].load = 1;  // so that slave 1 (load 0) is the choice
  answer(job("rEsEt0-0-2", 0, "y", {"3", "4"}) + std::string(60, '\0'));
  ASSERT_TRUE(lb_pass(st));
  // This is the outcome of the silent job, sent with the request for the next one. Outcome 1 means
  // taken without an id, so no address follows and the id file is empty.
  EXPECT_EQ(notice(), "LB_OK request 0 1 1");
  EXPECT_EQ(read_text(st.paths.msgid_file), "");
  ASSERT_EQ(s1.requests().size(), 2u);
  ASSERT_EQ(s2.requests().size(), 1u);
  // A reset means not taken, so the same numbers go to slave 2 within the same pass, with that
  // slave's own user and password.
  EXPECT_EQ(numbers_of(s2.requests()[0]), (std::vector<std::string>{"3", "4"}));
  EXPECT_NE(s2.requests()[0].find("user=efgh&passwd=ijkl&"), std::string::npos);
  EXPECT_EQ(st.table.e[0].error, -1);
  answer(std::string("NOJOBS", 7));
  ASSERT_TRUE(lb_pass(st));
  EXPECT_EQ(notice(), "LB_OK request 0 0 127.0.0.2:2:50");
}

TEST_F(SpreaderExchange, LateAnswerOfGatewaydIsServedBeforeTheNextRequest) {
  stub_slave s1("127.0.0.1", {}, 70);
  configure("slave1 enable abcd wxyz 127.0.0.1 " + std::to_string(s1.port()) + "\n");
  // The short wait is for the pass that finds no answer queued; it is set back to 2000 before the
  // last pass.
  st.answer_wait_ms = 1;
  ASSERT_TRUE(lb_pass(st));  // no answer within its wait
  EXPECT_EQ(notice(), "LB_OK");
  answer(job("lAtE01-0-2", 0, "late", {"5"}) + std::string(60, '\0'));
  ASSERT_TRUE(lb_pass(st));
  // Asking again here would leave two requests open, and gatewayd could hand out a second job
  // while the first was still unserved.
  EXPECT_EQ(notice(), "");  // nothing asked: the late answer was the job
  ASSERT_EQ(s1.requests().size(), 1u);
  EXPECT_EQ(numbers_of(s1.requests()[0]), (std::vector<std::string>{"5"}));
  st.answer_wait_ms = 2000;
  answer(std::string("NOJOBS", 7));
  ASSERT_TRUE(lb_pass(st));
  EXPECT_EQ(notice(), "LB_OK request 0 0 127.0.0.1:1:70");
}

TEST_F(SpreaderExchange, AnswerNamingNoJobFileIsReportedFailedAndLeftAlone) {
  stub_slave s1("127.0.0.1", {}, 1);
  configure("slave1 enable abcd wxyz 127.0.0.1 " + std::to_string(s1.port()) + "\n");
  // The job names used elsewhere start with six characters, and those sent with "api" have three
  // numbers after them. This one has four characters and two numbers.
  std::string other = dir.file("keep-0-2");  // not a job file name of gatewayd's
  write_text(other, "x");
  answer(other + "api");
  ASSERT_TRUE(lb_pass(st));
  EXPECT_EQ(notice(), "LB_OK");
  EXPECT_TRUE(s1.requests().empty());
  // A pass removes the job files it handles, so a name that does not fit must stop it before it
  // reads, sends or deletes anything.
  EXPECT_TRUE(file_exists(other));
  answer(std::string("NOJOBS", 7));
  ASSERT_TRUE(lb_pass(st));
  // The refused answer is still reported as failed, with 0 as its request number, so gatewayd is
  // not left waiting.
  EXPECT_EQ(notice(), "LB_OK request 0 -1 ERROR");
}

TEST_F(SpreaderExchange, FirstPassSaysUpWhenNotOverloaded) {
  // Nothing listens for this slave. The pass must end with its notice and never try to connect.
  configure("slave1 enable abcd wxyz 127.0.0.1 2040\n");
  st.first_pass = true;
  overloaded(true);  // the first pass counts every modem as ready
  ASSERT_TRUE(lb_pass(st));
  // Not overloaded, so the first pass asks for no job and just announces itself. The flag is then
  // cleared, and later passes look at the real modem states.
  EXPECT_EQ(notice(), "LB_UP");
  EXPECT_FALSE(st.first_pass);
}

TEST_F(SpreaderExchange, LongLogTextsGoInPiecesOfNineHundred) {
  std::string text(2000, 'a');
  // The b is the first character after the cut. A character lost or repeated there would move it
  // from the start of the second piece.
  text[900] = 'b';
  lb_log(st, "head", text);
  // 2000 characters make pieces of 900, 900 and 200, and the heading is repeated so that each line
  // can be understood alone.
  ASSERT_EQ(logged.size(), 3u);
  EXPECT_EQ(logged[0], "lblog: head: \n" + std::string(900, 'a'));
  EXPECT_EQ(logged[1], "lblog: head: \nb" + std::string(899, 'a'));
  EXPECT_EQ(logged[2], "lblog: head: \n" + std::string(200, 'a'));
}

}  // namespace
