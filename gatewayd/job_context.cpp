// job_context: the shared state of the job queue and the send path, and the
// datagram senders through which both reach the driver, the load balancer
// and the outbox store.
#include "job_context.h"

#include <limits.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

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
  return gw_udp_send(fd, st.endpoints.loopback.c_str(), st.endpoints.driver_port, data, len);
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
  return gw_unix_dgram_send(fd, st.endpoints.outbox_socket.c_str(), data, len);
}
