// The interfaces end to end in process, against a stand-in gatewayd on a
// UDP port and a stand-in inboxstore on a Unix socket: the send answer, the
// status file's bytes, the request file's name and bytes, the two framed
// datagrams gatewayd receives, every refusal and gatewayd outcome, the load
// figure, the live log without the password, the status query, the receive
// relay, and ids that stay distinct under concurrent senders.
#include "webapi_service.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "api_stat_format.h"
#include "byte_order.h"
#include "request_file_format.h"
#include "test_files.h"

namespace {

// Packs v into the four big-endian bytes that the status file, the slave message-id file and the
// store's reply header use. The explicit length of 4 matters: small values hold zero bytes, at
// which a string built without a length would stop.
std::string be32(uint32_t v) {
  unsigned char b[4];
  be_put32(b, v);
  return std::string(reinterpret_cast<char *>(b), 4);
}

// gatewayd's command port: takes framed requests and answers each with reply
// (no answer at all when silent).
class fake_gateway {
 public:
  // The port field stays zero, so the kernel picks a free port and getsockname reads back which
  // one; the tests copy it into gateway_port. The thread starts last because run() uses fd_, and a
  // datagram sent as soon as the constructor returns waits in the bound socket until run() polls.
  explicit fake_gateway(std::string reply, bool silent = false) : reply_(std::move(reply)), silent_(silent) {
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  // The order is flag, join, close: run() must have left its loop before the descriptor goes, or
  // it could poll a closed or reused one. The wait is short, since an idle run() looks at stop_
  // again after 20 ms.
  ~fake_gateway() {
    stop_ = true;
    thread_.join();
    close(fd_);
  }
  uint16_t port() const { return port_; }
  // Every datagram received, in order.
  std::vector<std::string> grams() {
    std::lock_guard<std::mutex> hold(lock_);
    return grams_;
  }

 private:
  void run() {
    char buf[8192];
    while (!stop_) {
      pollfd p = {fd_, POLLIN, 0};
      if (poll(&p, 1, 20) <= 0) continue;
      sockaddr_storage from;
      socklen_t len = sizeof from;
      ssize_t n = recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&from), &len);
      if (n < 0) continue;
      bool second;
      {
        // The datagram is stored before the reply goes out, so a test that has had its answer from
        // webapi_send finds both datagrams in grams().
        std::lock_guard<std::mutex> hold(lock_);
        grams_.emplace_back(buf, static_cast<size_t>(n));
        // Requests are paired by their sender, as gatewayd pairs them.
        std::string who(reinterpret_cast<char *>(&from), len);
        // erase returns 1 when this sender already has a datagram waiting, so its calls alternate:
        // the length is inserted, the command removes it and is answered. Interleaved senders keep
        // separate entries, and a port reused for a later request starts again at the length.
        second = waiting_.erase(who) == 1;
        if (!second) waiting_.insert(who);
      }
      // An empty reply_ still goes out as a zero-length datagram, which the service takes as
      // acceptance. With silent_ set nothing is sent at all, and the service runs into its timeout
      // instead.
      if (second && !silent_) sendto(fd_, reply_.data(), reply_.size(), 0, reinterpret_cast<sockaddr *>(&from), len);
    }
  }
  std::string reply_;
  bool silent_;
  int fd_;
  uint16_t port_;
  std::atomic<bool> stop_{false};
  std::mutex lock_;
  std::vector<std::string> grams_;
  std::set<std::string> waiting_;
  std::thread thread_;
};

// inboxstore's receive socket: records the query and answers with the given
// {status, text} replies to the bound reply name.
class fake_store {
 public:
  // Binds path before the thread starts, so the name exists once the constructor returns and an
  // early query is queued. Both paths have to be shorter than sun_path, as strcpy copies them
  // without looking at its size.
  fake_store(std::string path, std::string reply_path, std::vector<std::pair<int, std::string>> replies)
      : path_(std::move(path)), reply_path_(std::move(reply_path)), replies_(std::move(replies)) {
    fd_ = socket(AF_UNIX, SOCK_DGRAM, 0);
    sockaddr_un a;
    memset(&a, 0, sizeof a);
    a.sun_family = AF_UNIX;
    strcpy(a.sun_path, path_.c_str());
    bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a);
    thread_ = std::thread([this] { run(); });
  }
  ~fake_store() {
    stop_ = true;
    thread_.join();
    close(fd_);
    // Closing a Unix socket leaves its name in the file system, so it has to be removed separately
    // before the path can be bound again.
    unlink(path_.c_str());
  }
  std::vector<std::string> queries() {
    std::lock_guard<std::mutex> hold(lock_);
    return queries_;
  }

 private:
  void run() {
    char buf[2048];
    while (!stop_) {
      pollfd p = {fd_, POLLIN, 0};
      if (poll(&p, 1, 20) <= 0) continue;
      ssize_t n = recv(fd_, buf, sizeof buf, 0);
      if (n < 0) continue;
      {
        // The query is recorded before the replies leave, so queries() holds it by the time
        // webapi_receive returns.
        std::lock_guard<std::mutex> hold(lock_);
        queries_.emplace_back(buf, static_cast<size_t>(n));
      }
      sockaddr_un to;
      memset(&to, 0, sizeof to);
      to.sun_family = AF_UNIX;
      strcpy(to.sun_path, reply_path_.c_str());
      // Each query gets the whole list, whatever it asks. A reply is two datagrams: an 8-byte
      // header of status and length, then the text. For "Count:4" with its zero byte the header
      // says 7 while the text datagram has 8 bytes.
      for (auto &r : replies_) {
        // The header's length leaves out a terminating zero, as the store sends "Count:".
        std::string head = be32(static_cast<uint32_t>(r.first)) + be32(static_cast<uint32_t>(strnlen(r.second.c_str(), r.second.size())));
        sendto(fd_, head.data(), head.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
        sendto(fd_, r.second.data(), r.second.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
      }
    }
  }
  std::string path_, reply_path_;
  std::vector<std::pair<int, std::string>> replies_;
  int fd_;
  std::atomic<bool> stop_{false};
  std::mutex lock_;
  std::vector<std::string> queries_;
  std::thread thread_;
};

// Gives a test its own service with its files in a scratch directory, so ids start at 1 and no
// state passes between tests. The servers are not started here: a test that needs one creates it
// and, for gatewayd, sets gateway_port afterwards.
struct env {
  scratch_dir dir;
  webapi_service svc;
  env() {
    // The request directory has to exist beforehand, as request_files() opens it without creating
    // it.
    mkdir(dir.file("req").c_str(), 0755);
    svc.paths.status_file = dir.file("api_stat.st");
    svc.paths.owners_file = dir.file("api_stat_owners.st");
    svc.paths.slave_ids_file = dir.file("api_slavemsgid_stat.st");
    svc.paths.users = dir.file("user-sms");
    svc.paths.api_conf = dir.file("api.conf");
    svc.paths.model = dir.file("model-no");
    svc.paths.job_db = dir.file("PendingJobs.db");
    svc.paths.request_dir = dir.file("req");
    svc.paths.recv_server = dir.file("SQL_RECVAPI");
    svc.paths.recv_client = dir.file("SQL_RECVAPI_TEMP");
    svc.paths.http_log = dir.file("http.log");
    svc.paths.tcp_log = dir.file("tcp.log");
    svc.paths.shm_key = 0x5a000000 + (getpid() & 0xffff);  // no segment: modems count as ready
    svc.paths.gateway_port = 9;  // replaced by the tests that reach gatewayd
    svc.paths.gateway_timeout_ms = 30000;
    svc.paths.recv_timeout_ms = 30000;
    // ann may send; vic has a valid password but not the sending role, so the tests use vic for
    // status and receive queries and for one refused send.
    write_text(svc.paths.users, "ann^|^secret^|^Sender^|^\nvic^|^view^|^Viewer^|^\n");
  }
  // The names come in directory order, which is not sorted, so tests with several files look at
  // their number alone.
  std::vector<std::string> request_files() {
    std::vector<std::string> out;
    DIR *d = opendir(svc.paths.request_dir.c_str());
    while (dirent *e = readdir(d))
      if (e->d_name[0] != '.') out.push_back(e->d_name);
    closedir(d);
    return out;
  }
  // The status file's records as {id, code}.
  std::vector<std::pair<uint32_t, int>> records() {
    std::string f = read_text(svc.paths.status_file);
    std::vector<std::pair<uint32_t, int>> out;
    // Records follow the 4-byte header at a fixed 72 bytes each, so a file of 148 bytes gives two,
    // at offsets 4 and 76. A trailing part shorter than a record is ignored.
    for (size_t at = 4; at + 72 <= f.size(); at += 72) {
      api_stat_record r;
      api_stat_record_parse(f.data() + at, 72, &r);
      out.emplace_back(r.msgid, r.code);
    }
    return out;
  }
};

// The quotes and plus signs of the two numbers are percent-encoded, while the bare "+" in the text
// stands for a blank: the request file shows "+4917012" and "Hi there".
const std::string kSend = "user=ann&passwd=secret&cat=4&enc=0&priority=3&to=%22%2B4917012%22,%22%2B4917013%22&text=Hi+there";

TEST(WebapiService, AcceptedSendWritesRecordFileAndCommand) {
  env e;
  fake_gateway gw("");
  e.svc.paths.gateway_port = gw.port();
  // The job file's size sets the load figure: 3328 * 7 + 100 bytes count as 7, the incomplete last
  // 100 bytes being left out. Tests without this file get 0.
  write_text(e.svc.paths.job_db, std::string(3328 * 7 + 100, 'x'));

  EXPECT_EQ("OK 1 7", webapi_send(e.svc, kSend, API_HTTP, "10.1.2.3"));

  // Header: the last id; one record of id 1 with code 3 in the top ten bits.
  std::string st = read_text(e.svc.paths.status_file);
  ASSERT_EQ(4u + 72, st.size());
  EXPECT_EQ(be32(1), st.substr(0, 4));
  // 3 shifted left by 22 bits is 0x00c00000, which gives the bytes 00 c0 00 00. The length 4 keeps
  // the literal from ending at its first zero byte.
  EXPECT_EQ(be32(1) + std::string("\x00\xc0\x00\x00", 4), st.substr(4, 8));

  // The request file: a name ending in the route, the text form.
  auto files = e.request_files();
  ASSERT_EQ(1u, files.size());
  const std::string &name = files[0];
  EXPECT_EQ(0u, name.find("api"));
  // Offset 9 skips "api" and six more characters of the name; the route then begins with the
  // message id, 1.
  EXPECT_EQ("-1-0-3", name.substr(9));
  std::string path = e.svc.paths.request_dir + "/" + name;
  // The counts agree with the data: "Hi there" has 8 characters, and the number list has 22, made
  // of two 8-character numbers, each followed by the 3-character separator.
  EXPECT_EQ("ann)|(0)|(8)|(Hi there)|(NUMBER:22:+4917012^|^+4917013^|^)|(", read_text(path));

  // gatewayd saw the length in a 6-byte datagram, then the command.
  std::string command = "send-sms api " + path;
  auto grams = gw.grams();
  ASSERT_EQ(2u, grams.size());
  std::string digits = std::to_string(command.size());
  // The length travels as decimal digits filled up with zero bytes to six, so its datagram has the
  // same size for short and long paths.
  EXPECT_EQ(digits + std::string(6 - digits.size(), '\0'), grams[0]);
  EXPECT_EQ(command, grams[1]);

  // The next request gets the next id.
  EXPECT_EQ("OK 2 7", webapi_send(e.svc, kSend, API_TCP, "10.1.2.3"));
  // Both interfaces draw from the one counter in the file's header, so the TCP send continues
  // after the HTTP one.
  EXPECT_EQ(be32(2), read_text(e.svc.paths.status_file).substr(0, 4));
  EXPECT_EQ((std::vector<std::pair<uint32_t, int>>{{1, 3}, {2, 3}}), e.records());
}

// These categories go through without a "to" argument, unlike category 4, which answers 607 then.
// The blank at the end of each form is part of the check: it tells "api " from "api2 ".
TEST(WebapiService, TriggerCategoriesUseTheirCommands) {
  struct {
    const char *cat;
    const char *form;
  } cases[] = {{"5", "send-sms api2 "}, {"6", "send-sms api3 "}, {"3", "send-sms api "}};
  for (auto &c : cases) {
    env e;
    fake_gateway gw("OK");
    e.svc.paths.gateway_port = gw.port();
    EXPECT_EQ("OK 1 0", webapi_send(e.svc, std::string("user=ann&passwd=secret&text=PARTY&cat=") + c.cat, API_TCP, "x"));
    auto grams = gw.grams();
    ASSERT_EQ(2u, grams.size());
    EXPECT_EQ(0u, grams[1].find(c.form)) << grams[1];
  }
}

// A refused request still uses up an id and leaves a record, so the eleven cases must produce ids
// 1 to 11 in order. The gateway is running and reachable so that a command sent by mistake would
// show up in grams(). The 161-character text is one over what a single message holds.
TEST(WebapiService, RefusalsAnswerErrAndRecordTheCode) {
  struct {
    std::string query;
    int code;
  } cases[] = {
      {"user=ann&passwd=wrong&cat=4&to=1&text=a", 601},
      {"user=ann&cat=4&to=1&text=a", 601},
      {"user=vic&passwd=view&cat=4&to=1&text=a", 601},  // not a sending user
      {"user=ann%00&passwd=secret&cat=4&to=1&text=a", 601},
      {"user=ann&passwd=secret&passwd=secret&cat=4&to=1&text=a", 602},
      {"user=ann&passwd=secret&cat=9&to=1&text=a", 603},
      {"user=ann&passwd=secret&cat=4&to=1&text=" + std::string(161, 'a'), 604},
      {"user=ann&passwd=secret&cat=4&to=x1&text=a", 606},
      {"user=ann&passwd=secret&cat=4&text=a", 607},
      {"user=ann&passwd=secret&cat=4&modem=3&to=1&text=a", 613},
      {"user=ann&passwd=secret&cat=4&enc=8&to=1&text=a", 615},
  };
  env e;
  fake_gateway gw("");
  e.svc.paths.gateway_port = gw.port();
  std::vector<std::pair<uint32_t, int>> expected;
  uint32_t id = 0;
  for (auto &c : cases) {
    EXPECT_EQ("Err: " + std::to_string(c.code), webapi_send(e.svc, c.query, API_HTTP, "10.0.0.9")) << c.query;
    // The id grows with each refusal, which ties every code to its place in the file as well as to
    // its answer.
    expected.emplace_back(++id, c.code);
  }
  EXPECT_EQ(expected, e.records());
  EXPECT_TRUE(gw.grams().empty());
  EXPECT_TRUE(e.request_files().empty());
}

// Maps gatewayd's reply to the code: a full queue or lack of room gives 608, an unknown name 606,
// a failed preparation 612, and no reply at all 609. The answer to the sender and the stored
// record must agree.
TEST(WebapiService, GatewayOutcomes) {
  struct {
    std::string reply;
    bool silent;
    std::string answer;
    int code;
    bool file_left;
  } cases[] = {
      {"ERROR: The job queue is full; try again later", false, "Err: 608", 608, true},
      {"ERROR: No room left on the appliance to prepare the message; try again later", false, "Err: 608", 608, true},
      {"ERROR: A name or group of the request does not exist", false, "Err: 606", 606, true},
      {"ERROR: The request could not be prepared", false, "Err: 612", 612, true},
      {"", true, "Err: 609", 609, true},
  };
  for (auto &c : cases) {
    env e;
    fake_gateway gw(c.reply, c.silent);
    e.svc.paths.gateway_port = gw.port();
    // The silent case waits this long in full; the others are answered at once and do not depend
    // on it.
    e.svc.paths.gateway_timeout_ms = 300;
    EXPECT_EQ(c.answer, webapi_send(e.svc, kSend, API_TCP, "x")) << c.reply;
    EXPECT_EQ((std::vector<std::pair<uint32_t, int>>{{1, c.code}}), e.records()) << c.reply;
    // The request file is gatewayd's once it has the command (it removes refused ones itself).
    EXPECT_EQ(c.file_left ? 1u : 0u, e.request_files().size()) << c.reply;
  }
}

TEST(WebapiService, NoGatewayMeansBusyAndNoFileLeft) {
  env e;
  // A port held by a socket connected elsewhere: nothing else can take it,
  // and datagrams from anyone but its peer are refused as to a closed port.
  int holder = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a;
  memset(&a, 0, sizeof a);
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(0, bind(holder, reinterpret_cast<sockaddr *>(&a), sizeof a));
  socklen_t len = sizeof a;
  // Port 0 was bound above, so the number the kernel chose has to be read back before the service
  // can be pointed at it.
  getsockname(holder, reinterpret_cast<sockaddr *>(&a), &len);
  e.svc.paths.gateway_port = ntohs(a.sin_port);
  sockaddr_in peer = a;
  peer.sin_port = htons(9);
  // Connecting keeps the bound port and restricts the socket to its peer. The service's datagram
  // is then refused at once, which gives 608; a plain bound socket would swallow it and lead to
  // the 609 of a timeout.
  ASSERT_EQ(0, connect(holder, reinterpret_cast<sockaddr *>(&peer), sizeof peer));
  EXPECT_EQ("Err: 608", webapi_send(e.svc, kSend, API_HTTP, "x"));
  EXPECT_EQ((std::vector<std::pair<uint32_t, int>>{{1, 608}}), e.records());
  // gatewayd never got the command, so the service still owns the request file and removes it. The
  // record with 608 stays.
  EXPECT_TRUE(e.request_files().empty());
  close(holder);
}

TEST(WebapiService, LoadIs1000WhenNoModemIsReady) {
  env e;
  fake_gateway gw("");
  e.svc.paths.gateway_port = gw.port();
  // IPC_EXCL makes the call fail if the key is already taken, so the test cannot write into a
  // segment belonging to another process.
  int id = shmget(e.svc.paths.shm_key, 1, IPC_CREAT | IPC_EXCL | 0600);
  ASSERT_GE(id, 0);
  char *seg = static_cast<char *>(shmat(id, nullptr, 0));
  // The first byte stands for a modem: with '0' none is ready and the load is 1000, with '1' the
  // figure comes from the job file again, here 0.
  seg[0] = '0';
  EXPECT_EQ("OK 1 1000", webapi_send(e.svc, kSend, API_HTTP, "x"));
  seg[0] = '1';
  EXPECT_EQ("OK 2 0", webapi_send(e.svc, kSend, API_HTTP, "x"));
  shmdt(seg);
  // A System V segment outlives the process and has to be removed by hand. The checks above are
  // EXPECTs, which do not return early, so this line is reached even when they fail.
  shmctl(id, IPC_RMID, nullptr);
}

TEST(WebapiService, LiveLogLeavesThePasswordOut) {
  env e;
  fake_gateway gw("");
  e.svc.paths.gateway_port = gw.port();
  webapi_send(e.svc, kSend, API_HTTP, "10.1.2.3");
  // The password is wrong, so a refused request is logged too, with its error. The encoded line
  // end stays "%0A" in the log, which keeps one request on one line.
  webapi_send(e.svc, "user=ann&passwd=secret2&cat=4&to=1&text=a%0Ab", API_TCP, "10.1.2.4");
  std::string http = read_text(e.svc.paths.http_log), tcp = read_text(e.svc.paths.tcp_log);
  EXPECT_NE(std::string::npos, http.find("] : 10.1.2.3 : /sendmsg?user=ann&passwd=&cat=4&enc=0&priority=3"));
  EXPECT_NE(std::string::npos, http.find(" : OK 1 0\n"));
  EXPECT_NE(std::string::npos, tcp.find("] : 10.1.2.4 : /sendmsg?user=ann&passwd=&cat=4&to=1&text=a%0Ab : Err: 601\n"));
  // One search covers both requests, because "secret" is also the start of "secret2".
  EXPECT_EQ(std::string::npos, (http + tcp).find("secret"));
}

TEST(WebapiService, StatusQuery) {
  env e;
  fake_gateway gw("");
  e.svc.paths.gateway_port = gw.port();
  ASSERT_EQ("OK 1 0", webapi_send(e.svc, kSend, API_HTTP, "x"));
  const std::string q = "user=ann&passwd=secret&msgid=";
  EXPECT_EQ("1 3 Request Received", webapi_status(e.svc, q + "1", API_HTTP));
  // Another user does not see ann's message (the same answer as for an id
  // that was never given).
  EXPECT_EQ("1 5 Message ID Not Found", webapi_status(e.svc, "user=vic&passwd=view&msgid=1", API_HTTP));
  // gatewayd rewrites records as the message moves on.
  std::string st = read_text(e.svc.paths.status_file);
  api_stat_record rec;
  rec.msgid = 1;
  rec.code = 6;
  rec.slave_address = 0x0a000002;
  rec.slave_index = 2;
  rec.slave_msgid = 811;
  // The first four bytes, the last id given, are kept; losing them would change which ids count as
  // given.
  write_text(e.svc.paths.status_file, st.substr(0, 4) + api_stat_record_build(rec));
  EXPECT_EQ("1 6 Distributed to Slave 2 10.0.0.2 811", webapi_status(e.svc, q + "1", API_TCP));
  // Several slaves: their ids from the slave message-id file, as far as the
  // records the status points at belong to this message.
  rec.code = 8;
  rec.first_slave_record = 1;
  rec.slave_records = 3;
  write_text(e.svc.paths.status_file, st.substr(0, 4) + api_stat_record_build(rec));
  // Two leading words are followed by four 12-byte records of message id, slave address and the
  // slave's own id. The status points at three records, but the answer lists the two of message 1,
  // 811 and 812; those of messages 7 and 9 are left out.
  write_text(e.svc.paths.slave_ids_file, be32(0) + be32(4) + be32(7) + be32(0x0a000001) + be32(5) + be32(1) +
                                             be32(0x0a000002) + be32(811) + be32(1) + be32(0x0a000003) + be32(812) +
                                             be32(9) + be32(0x0a000004) + be32(813));
  EXPECT_EQ("1 8 Distributed to Slaves 10.0.0.2:811 10.0.0.3:812", webapi_status(e.svc, q + "1", API_HTTP));
  // The record still carries its slave fields here, yet the text for code 0 does not mention them.
  rec.code = 0;
  write_text(e.svc.paths.status_file, st.substr(0, 4) + api_stat_record_build(rec));
  EXPECT_EQ("1 0 Done", webapi_status(e.svc, q + "1", API_HTTP));
  EXPECT_EQ("2 5 Message ID Not Found", webapi_status(e.svc, q + "2", API_HTTP));
  // 4294967296 is 2^32, one more than a 32-bit id can hold; it must be refused and not wrap to 0.
  // "1%00" shows that a zero byte after valid digits is not cut off.
  for (const char *bad : {"0", "abc", "", "4294967296", "1%00"})
    EXPECT_EQ("Err: 602", webapi_status(e.svc, q + bad, API_HTTP)) << bad;
  EXPECT_EQ("Err: 601", webapi_status(e.svc, "user=vic&passwd=x&msgid=1", API_HTTP));
}

TEST(WebapiService, ReceiveQueriesAreRelayed) {
  env e;
  // The relay joins the texts of both replies: status 2 is followed by more, and status 3 ends the
  // exchange, as the single reply in ReceiveRefusals also shows.
  fake_store store(e.svc.paths.recv_server, e.svc.paths.recv_client,
                   {{2, "<Response_End>0</Response_End>\r\nA"}, {3, "<Response_End>1</Response_End>\r\nB"}});
  std::string body = webapi_receive(e.svc, true, "user=vic&passwd=view&limit=2&number=%2B4917&totime=12:00:00",
                                    API_HTTP);
  EXPECT_EQ("<Response_End>0</Response_End>\r\nA<Response_End>1</Response_End>\r\nB", body);
  body = webapi_receive(e.svc, false, "user=ann&passwd=secret&text=hello+you", API_TCP);
  auto q = store.queries();
  ASSERT_EQ(2u, q.size());
  // Arguments that were not given become "Nil", so each field keeps its place. The closing zero
  // byte is part of the datagram and is added as a character, since a literal would lose it.
  EXPECT_EQ(std::string("http^|^recvmsg^|^2^|^+4917^|^Nil^|^Nil^|^Nil^|^12:00:00^|^Nil^|^") + '\0', q[0]);
  // The text goes on with its "+" as typed, whereas the encoded plus of the number above arrives
  // decoded.
  EXPECT_EQ(std::string("tcp^|^querycount^|^Nil^|^Nil^|^Nil^|^Nil^|^Nil^|^hello+you^|^") + '\0', q[1]);
  // The reply name is removed after each exchange.
  EXPECT_FALSE(file_exists(e.svc.paths.recv_client));
}

TEST(WebapiService, ReceiveRefusals) {
  env e;
  EXPECT_EQ("Err: 608", webapi_receive(e.svc, false, "user=vic&passwd=view", API_HTTP));  // no store
  // The explicit size 8 takes the zero byte into the string; the answer must come back without it.
  fake_store store(e.svc.paths.recv_server, e.svc.paths.recv_client, {{3, std::string("Count:4\0", 8)}});
  EXPECT_EQ("Count:4", webapi_receive(e.svc, false, "user=vic&passwd=view", API_HTTP));
  struct {
    const char *query;
    const char *answer;
  } cases[] = {
      {"user=vic&passwd=nope", "Err: 601"},
      {"user=vic&passwd=view&number=1%5E%7C%5E2", "Err: 602"},
      {"user=vic&passwd=view&text=a%00", "Err: 602"},
      {"user=vic&passwd=view&number=1&number=2", "Err: 602"},
  };
  // The encoded "^|^" would be read as a field separator and shift the fields after it, so it is
  // refused, as are a zero byte and a repeated argument.
  for (auto &c : cases) EXPECT_EQ(c.answer, webapi_receive(e.svc, false, c.query, API_HTTP)) << c.query;
  EXPECT_EQ("Err: 602", webapi_receive(e.svc, true, "user=vic&passwd=view&limit=two", API_HTTP));
  // Just the one valid query got through: refusals are decided before anything is sent to the
  // store.
  EXPECT_EQ(1u, store.queries().size());
}

// Eight threads send 40 requests each through one service, so 320 ids must be given out without a
// gap or a repeat.
TEST(WebapiService, ConcurrentSendersGetDistinctIdsInFileOrder) {
  env e;
  fake_gateway gw("OK");
  e.svc.paths.gateway_port = gw.port();
  const int threads = 8, each = 40;
  std::vector<std::thread> pool;
  std::mutex lock;
  std::set<std::string> answers;
  for (int t = 0; t < threads; t++)
    pool.emplace_back([&] {
      for (int i = 0; i < each; i++) {
        std::string a = webapi_send(e.svc, kSend, API_HTTP, "x");
        // Taken after the send has returned, so the lock protects the set alone and the sends
        // themselves overlap.
        std::lock_guard<std::mutex> hold(lock);
        answers.insert(a);
      }
    });
  for (auto &t : pool) t.join();
  std::set<std::string> expected;
  std::vector<std::pair<uint32_t, int>> records;
  for (uint32_t id = 1; id <= threads * each; id++) {
    expected.insert("OK " + std::to_string(id) + " 0");
    records.emplace_back(id, 3);
  }
  // A repeated id would collapse in the set and leave fewer than 320 answers. The next check adds
  // the order: record n of the file must belong to id n.
  EXPECT_EQ(expected, answers);
  EXPECT_EQ(records, e.records());
  // Each command names its own file, whose route carries its id.
  std::set<std::string> commands;
  // The length datagrams are in the list too; the prefix picks out the commands.
  for (const std::string &g : gw.grams())
    if (g.compare(0, 13, "send-sms api ") == 0) commands.insert(g);
  EXPECT_EQ(static_cast<size_t>(threads * each), commands.size());
  EXPECT_EQ(static_cast<size_t>(threads * each), e.request_files().size());
}

TEST(WebapiService, HttpAndTcpFraming) {
  env e;
  fake_gateway gw("");
  e.svc.paths.gateway_port = gw.port();
  api_answer a = webapi_http(e.svc, "/sendmsg", kSend, "x");
  EXPECT_EQ(200, a.status);
  EXPECT_EQ("text/plain", a.content_type);
  EXPECT_EQ("OK 1 0", a.body);
  // An unknown path is turned away before an id is taken, which is why the next send gets 2.
  a = webapi_http(e.svc, "/other", "", "x");
  EXPECT_EQ(404, a.status);
  // A TCP request is a single line of path and query; the carriage return left at its end must not
  // become part of the last argument.
  EXPECT_EQ("OK 2 0", webapi_tcp(e.svc, "/sendmsg?" + kSend + "\r", "x"));
  EXPECT_EQ("2 3 Request Received", webapi_tcp(e.svc, "/getstatus?user=ann&passwd=secret&msgid=2", "x"));
  EXPECT_EQ("Err: 602", webapi_tcp(e.svc, "GET / HTTP/1.0", "x"));
}

TEST(WebapiService, SpannedSettingIsReadAgainOnReload) {
  env e;
  fake_gateway gw("");
  e.svc.paths.gateway_port = gw.port();
  // 200 characters do not fit one message, so the send needs a setting that allows two parts.
  std::string q = "user=ann&passwd=secret&cat=4&to=1&text=" + std::string(200, 'a');
  EXPECT_EQ("Err: 604", webapi_send(e.svc, q, API_HTTP, "x"));
  write_text(e.svc.paths.api_conf, "spanned-sms=2\n");
  EXPECT_EQ("Err: 604", webapi_send(e.svc, q, API_HTTP, "x"));  // not yet re-read
  webapi_reload(e.svc);
  // The id is 3 because the two refused attempts used 1 and 2.
  EXPECT_EQ("OK 3 0", webapi_send(e.svc, q, API_HTTP, "x"));
}

}  // namespace
