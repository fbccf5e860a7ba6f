// lb_forward: one request to a slave over TCP, and a job's recipients
// spread over the slaves in requests within the budget.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <stdint.h>
#include <string.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include "fd.h"
#include "gw_clock.h"
#include "spreader.h"

namespace {

const char kHub[] = "Tessera Hub";

std::string to_slave(const std::string &address) { return std::string(kHub) + " to Slave(" + address + ")"; }
std::string from_slave(const std::string &address) { return "Slave(" + address + ") to " + kHub; }
std::string error_head(const std::string &address) { return "ERROR(" + address + ")"; }

// Connects within wait_ms (program time). 0, or -1.
int connect_within(int fd, const sockaddr_in &to, long wait_ms) {
  // The flags are kept so that the socket can be put back as it was. On a failure they are not
  // restored, and the caller drops the socket.
  int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return -1;
  int r = connect(fd, reinterpret_cast<const sockaddr *>(&to), sizeof to);
  // After EINTR the connection attempt goes on in the background, so it is waited for just like
  // EINPROGRESS.
  if (r != 0 && errno != EINPROGRESS && errno != EINTR) return -1;
  if (r != 0) {
    int64_t deadline = gw_program_ms() + wait_ms;
    for (;;) {
      long left = static_cast<long>(deadline - gw_program_ms());
      if (left <= 0) return -1;
      // select overwrites the set, so it is built again on each turn.
      fd_set w;
      FD_ZERO(&w);
      FD_SET(fd, &w);
      int n = gw_select(fd + 1, nullptr, &w, nullptr, left);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return -1;
      int err = 0;
      socklen_t len = sizeof err;
      // A socket also turns writable when connecting failed. SO_ERROR tells the two apart.
      if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) return -1;
      break;
    }
  }
  return fcntl(fd, F_SETFL, flags) == 0 ? 0 : -1;
}

// Sends all of data within wait_ms. 0, or -1.
int send_within(int fd, const std::string &data, long wait_ms) {
  // One deadline covers all parts, so a slave that takes a few bytes at a time cannot hold the
  // balancer longer than wait_ms.
  int64_t deadline = gw_program_ms() + wait_ms;
  size_t done = 0;
  while (done < data.size()) {
    long left = static_cast<long>(deadline - gw_program_ms());
    if (left <= 0) return -1;
    fd_set w;
    FD_ZERO(&w);
    FD_SET(fd, &w);
    int n = gw_select(fd + 1, nullptr, &w, nullptr, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return -1;
    // MSG_NOSIGNAL turns a connection closed by the slave into an error instead of a SIGPIPE.
    // MSG_DONTWAIT is needed because the socket is blocking again, and a writable socket may take
    // only part of the data.
    ssize_t k = send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (k < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (k <= 0) return -1;
    done += static_cast<size_t>(k);
  }
  return 0;
}

// The answer as it is logged: control characters but the line ends shown
// as '.', the final line end left off.
std::string printable_answer(const std::string &answer) {
  std::string out = answer;
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  for (char &c : out)
    if ((static_cast<unsigned char>(c) < 0x20 && c != '\n') || c == 0x7f) c = '.';
  return out;
}

}  // namespace

// Sends one request and notes the reply in the entry of slave s. The result tells lb_send_api
// whether to go on (LB_SENT, LB_SENT_NO_REPLY) or to try another slave (LB_REFUSED,
// LB_UNREACHABLE). The table's error and back-off fields are left to that caller on failure.
lb_send_result send_tcp_msg(lb_state &st, const std::string &address, int port, const std::string &request, int s) {
  sockaddr_in to;
  memset(&to, 0, sizeof to);
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  // The port is tested as an int because the 16-bit cast above would turn 65616 into 80.
  if (port < 1 || port > 65535 || inet_pton(AF_INET, address.c_str(), &to.sin_addr) != 1) {
    lb_log(st, error_head(address), "Failed to Connect");
    return LB_UNREACHABLE;
  }
  gw_unique_fd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return LB_UNREACHABLE;
  lb_log(st, to_slave(address), lb_request_for_log(request));
  if (connect_within(fd.get(), to, st.connect_wait_ms) != 0) {
    lb_log(st, error_head(address), "Failed to Connect");
    return LB_UNREACHABLE;
  }
  if (send_within(fd.get(), request, st.reply_wait_ms) != 0) {
    lb_log(st, error_head(address), "Failed to Send");
    return LB_UNREACHABLE;
  }

  // The wait for the reply gets a deadline of its own; time spent on sending is not taken from it.
  int64_t deadline = gw_program_ms() + st.reply_wait_ms;
  int w;
  for (;;) {
    long left = static_cast<long>(deadline - gw_program_ms());
    w = gw_wait_readable(fd.get(), left < 0 ? 0 : left);
    if (w < 0 && errno == EINTR) continue;
    break;
  }
  if (w == 0) {
    // The slave has the request; without its answer it counts as taken.
    lb_log(st, error_head(address), "Failed to Receive");
    return LB_SENT_NO_REPLY;
  }
  if (w < 0) return LB_UNREACHABLE;

  // The answer: up to LB_REPLY_MAX bytes, its end the slave closing or a
  // line end, or whatever came by the end of the wait.
  std::string answer;
  char buf[LB_REPLY_MAX];
  ssize_t n = recv(fd.get(), buf, sizeof buf, 0);
  if (n < 0 && errno == EINTR) n = recv(fd.get(), buf, sizeof buf, 0);
  if (n < 0) {
    lb_log(st, error_head(address), "Failed to Receive");
    return LB_UNREACHABLE;
  }
  // A slave that closes without a word gives an empty answer. It holds no "Err", so it counts as
  // LB_SENT, while the load in the table stays as it was.
  answer.assign(buf, static_cast<size_t>(n));
  while (n > 0 && answer.size() < LB_REPLY_MAX && answer.find('\n') == std::string::npos) {
    long left = static_cast<long>(deadline - gw_program_ms());
    if (left <= 0) break;
    int r = gw_wait_readable(fd.get(), left);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    // Only the room left up to LB_REPLY_MAX is asked for, so the collected answer cannot outgrow
    // it.
    n = recv(fd.get(), buf, LB_REPLY_MAX - answer.size(), 0);
    if (n <= 0) break;
    answer.append(buf, static_cast<size_t>(n));
  }
  lb_log(st, from_slave(address), printable_answer(answer));
  // Three words such as "OK 57 3" store id 57 and load 3. A reply with "Err" changes nothing here.
  Update_slave_load(st.table, answer, s, st.now());
  // This must be tested before the plain "Err", which it contains, or a refusal would be treated
  // as an unreachable slave.
  if (answer.find("Err: 601") != std::string::npos) return LB_REFUSED;
  if (answer.find("Err") != std::string::npos) return LB_UNREACHABLE;
  return LB_SENT;
}

// Sends the job in pieces: each turn of the outer loop delivers one group of recipients, and the
// inner loop tries other slaves until one takes it. True means that each recipient was handed
// over. The job file is removed on success and failure alike, unless it could not be read.
bool lb_send_api(lb_state &st, int s, const std::string &path) {
  lb_job job;
  if (!lb_read_job(path, job)) {
    lb_log(st, "ERROR(" + path + ")", "the job file cannot be read");
    return false;
  }
  // The text is the same for each slave, so it is prepared once; its escaped length is what counts
  // against the budget.
  std::string text = lb_request_value(lb_text_form(job.encoding, job.text));
  size_t pos = 0;
  bool ok = false;
  while (s >= 0 && s < LB_SLAVES) {
    int attempts = 0;
    bool delivered = false;
    size_t taken = 0;
    bool none_usable = false;
    for (;;) {
      lb_entry &e = st.table.e[s];
      // Built for this slave: its user name and password set the budget.
      std::string head = lb_request_head(e.user, e.password, job.encoding, st.priority);
      std::string to;
      // Counted again for each attempt: a slave with a longer user name or password has room for
      // fewer recipients.
      taken = lb_chunk(job.numbers, pos, head.size(), text.size(), to);
      if (taken == 0) break;
      std::string request = head + to + "&text=" + text + "\r\n";
      lb_send_result r = send_tcp_msg(st, e.address, e.port, request, s);
      if (r >= 0) {
        // The counter starts again at 0 instead of overflowing.
        e.jobs = e.jobs == INT32_MAX ? 0 : e.jobs + 1;
        delivered = true;
        break;
      }
      // A refusal only makes the load unusable. An unreachable slave also gets an error and a wait
      // that grows with each failure: 1, 2, then 4 minutes, up to the cap.
      if (r == LB_REFUSED)
        lb_slave_refused(st.table, s, st.now());
      else
        lb_slave_unreachable(st.table, s, st.now());
      if (++attempts >= LB_ATTEMPTS_MAX) break;
      int next = lb_get_next_slave(st.table, LB_SLAVES, false, st.now());
      if (next >= LB_SLAVES) {
        none_usable = true;
        break;
      }
      s = next;
    }
    if (taken == 0) {
      if (pos < job.numbers.size())
        lb_log(st, "ERROR(" + path + ")", "the text leaves no room for a recipient in a request");
      break;
    }
    if (none_usable) break;
    lb_write_stats(st);
    if (!delivered) break;
    // s is the slave that took the request, which may differ from the one the turn began with.
    st.table.e[s].participant = true;
    // pos moves only after a delivery, so recipients of a failed attempt are offered again to the
    // next slave.
    pos += taken;
    if (pos >= job.numbers.size()) {
      ok = true;
      break;
    }
    // The load just reported may have changed the order, so the choice is made anew. With no
    // usable slave the result is LB_SLAVES, which ends the loop with ok still false.
    s = lb_get_next_slave(st.table, LB_SLAVES, false, st.now());
  }
  unlink(path.c_str());
  return ok;
}
