// job_context: the shared state of the job queue and the send path, and the
// datagram senders through which both reach the driver, the load balancer
// and the outbox store.
#include "job_context.h"

#include <arpa/inet.h>
#include <errno.h>
#include <limits.h>
#include <netinet/in.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "fd.h"
#include "job_file.h"
#include "net.h"

void job_state_close(job_state &st) {
  if (st.db) {
    sqlite3_close(st.db);
    st.db = nullptr;
  }
  for (int *fd : {&st.own_driver_fd, &st.own_balancer_fd, &st.own_outbox_fd}) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
  }
}

std::string job_temp_name(const job_state &st) {
  std::string templ = st.paths.temp_dir + "/XXXXXX";
  int fd = mkstemp(&templ[0]);
  if (fd < 0) return std::string();
  close(fd);
  unlink(templ.c_str());
  return templ;
}

time_t job_now(const job_state &st) { return st.now ? st.now() : time(nullptr); }

int job_counter_next(int value) { return value >= INT_MAX || value < 0 ? 0 : value + 1; }

namespace {

int udp_sender(int given, int &own) {
  if (given >= 0) return given;
  if (own < 0) own = gw_udp_socket();
  return own;
}

}  // namespace

long job_send_driver(job_state &st, const void *data, size_t len) {
  int fd = udp_sender(st.endpoints.driver_fd, st.own_driver_fd);
  if (fd < 0) return -1;
  // Connected, a datagram to a port nobody listens on comes back at once as
  // an error on the socket, so that a notice for a driver that is down is
  // kept instead of lost.
  if (!st.driver_connected) {
    sockaddr_in sa;
    memset(&sa, 0, sizeof sa);
    sa.sin_family = AF_INET;
    sa.sin_port = htons(st.endpoints.driver_port);
    if (inet_pton(AF_INET, st.endpoints.loopback.c_str(), &sa.sin_addr) != 1) return -1;
    if (connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) return -1;
    st.driver_connected = true;
  }
  int err = 0;
  socklen_t elen = sizeof err;
  getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &elen);  // an error left by an earlier datagram
  ssize_t n;
  do {
    n = send(fd, data, len, MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return -1;
  err = 0;
  elen = sizeof err;
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &elen) == 0 && err != 0) {
    errno = err;
    return -1;
  }
  return n;
}

long job_send_balancer(job_state &st, const void *data, size_t len) {
  int fd = udp_sender(st.endpoints.balancer_fd, st.own_balancer_fd);
  if (fd < 0) return -1;
  return gw_udp_send(fd, st.endpoints.loopback.c_str(), st.endpoints.balancer_port, data, len);
}

long job_send_outbox(job_state &st, const void *data, size_t len) {
  int fd = st.endpoints.outbox_fd;
  if (fd < 0) {
    if (st.own_outbox_fd < 0) st.own_outbox_fd = gw_unix_dgram_socket();
    fd = st.own_outbox_fd;
  }
  if (fd < 0) return -1;
  sockaddr_un sa;
  memset(&sa, 0, sizeof sa);
  sa.sun_family = AF_UNIX;
  if (st.endpoints.outbox_socket.size() >= sizeof sa.sun_path) return -1;
  memcpy(sa.sun_path, st.endpoints.outbox_socket.c_str(), st.endpoints.outbox_socket.size());
  ssize_t n;
  do {
    // Never waiting: a store that is alive but not reading must not stall
    // the loop; the request is kept instead.
    n = sendto(fd, data, len, MSG_DONTWAIT, reinterpret_cast<sockaddr *>(&sa), sizeof sa);
  } while (n < 0 && errno == EINTR);
  return n;
}

namespace {

handover_sender driver_sender(job_state &st) {
  return [&st](const std::string &d) {
    if (job_send_driver(st, d.data(), d.size()) < 0) return -1;
    st.recent_notices.push_back(d);
    if (st.recent_notices.size() > 8) st.recent_notices.pop_front();
    return 0;
  };
}

handover_sender outbox_sender(job_state &st) {
  return [&st](const std::string &d) { return job_send_outbox(st, d.data(), d.size()) < 0 ? -1 : 0; };
}

}  // namespace

int job_notify_driver(job_state &st, const void *data, size_t len) {
  st.driver_queue.spool = st.paths.driver_spool;
  std::vector<std::string> item{std::string(static_cast<const char *>(data), len)};
  int r = handover_offer(st.driver_queue, item, driver_sender(st));
  if (r == HANDOVER_KEPT && st.driver_queue.items.size() == 1)
    job_log(st, "job queue: the driver does not take job notices now; they are kept until it is back");
  if (r == HANDOVER_REFUSED)
    job_log(st, "job queue: %zu job notices are kept for the driver already; notice of %s dropped",
            st.driver_queue.items.size(), std::string(static_cast<const char *>(data), strnlen(static_cast<const char *>(data), len)).c_str());
  return r;
}

int job_outbox_add(job_state &st, const std::string &request) {
  st.outbox_queue.spool = st.paths.outbox_spool;
  int r = handover_offer(st.outbox_queue, {request}, outbox_sender(st));
  if (r == HANDOVER_KEPT && st.outbox_queue.items.size() == 1)
    job_log(st, "send: the outbox store does not take records now; they are kept until it is back");
  return r;
}

namespace {

// The job file a notice names: after "api ", after "ISABROADCASTTRIGGER" and
// the modem index.
std::string notice_job_path(const std::string &notice) {
  std::string n(notice.c_str());  // NUL-padded
  if (n.compare(0, 4, "api ") == 0) return n.substr(4);
  if (n.compare(0, 20, "ISABROADCASTTRIGGER ") == 0) {
    size_t sp = n.find(' ', 20);
    return sp == std::string::npos ? std::string() : n.substr(sp + 1);
  }
  return n;
}

// A notice whose job file is there and that is not in the driver's list of
// taken notices (taken: that list's text).
bool notice_not_taken(const std::string &notice, const std::string &taken) {
  std::string line = std::string(notice.c_str()) + "\n";
  std::string path = notice_job_path(notice);
  if (path.empty() || access(path.c_str(), F_OK) != 0) return false;  // done, or never a job
  return taken.compare(0, line.size(), line) != 0 && taken.find("\n" + line) == std::string::npos;
}

}  // namespace

void job_driver_ended(job_state &st) {
  std::string taken;
  gw_read_file(st.paths.driver_unfinished.c_str(), taken);
  std::vector<std::string> lost;
  for (const std::string &notice : st.recent_notices)
    if (notice_not_taken(notice, taken)) lost.push_back(notice);
  st.recent_notices.clear();
  if (lost.empty()) return;
  job_log(st, "job queue: the driver ended before it took %zu job notices; they go to the next driver",
          lost.size());
  st.driver_queue.spool = st.paths.driver_spool;
  // Ahead of anything kept since: they were handed out first.
  for (auto it = lost.rbegin(); it != lost.rend(); ++it) handover_keep_first(st.driver_queue, {*it});
}

bool job_notice_again(job_state &st, const std::string &notice) {
  std::string taken;
  gw_read_file(st.paths.driver_unfinished.c_str(), taken);
  if (!notice_not_taken(notice, taken)) return false;
  st.driver_queue.spool = st.paths.driver_spool;
  handover_keep_first(st.driver_queue, {notice});
  return true;
}

void job_flush_handovers(job_state &st) {
  if (!st.driver_queue.items.empty()) {
    if (handover_flush(st.driver_queue, driver_sender(st)) && st.driver_queue.items.empty())
      job_log(st, "job queue: the driver takes job notices again");
  }
  if (!st.outbox_queue.items.empty()) {
    if (handover_flush(st.outbox_queue, outbox_sender(st)) && st.outbox_queue.items.empty())
      job_log(st, "send: the outbox store takes records again");
  }
}
