// api_peers: gatewayd's command port, inboxstore's receive-interface socket
// and the load figure.
#include "api_peers.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <stddef.h>
#include <stdio.h>
#include <string.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <vector>

#include "byte_order.h"
#include "fd.h"

namespace {

// Monotonic time keeps the deadlines built on it unaffected when the system clock is set.
long now_ms() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000L + ts.tv_nsec / 1000000L;
}

// Waits until fd is readable or the deadline passes: 1, 0 (time-out), -1.
int wait_readable(int fd, long deadline_ms) {
  for (;;) {
    // The remaining time is worked out afresh on each turn, so a signal that interrupts poll does
    // not lengthen the wait. Once the deadline is past it is held at 0, because poll takes a
    // negative time-out as waiting without end.
    long left = deadline_ms - now_ms();
    if (left < 0) left = 0;
    struct pollfd p = {fd, POLLIN, 0};
    int r = poll(&p, 1, static_cast<int>(left));
    if (r < 0 && errno == EINTR) continue;
    return r < 0 ? -1 : r;
  }
}

// Fills a with path and len with the address length including the closing zero, which the memset
// has already put there. A path that would leave no room for that zero gives false.
bool unix_address(const char *path, sockaddr_un &a, socklen_t &len) {
  memset(&a, 0, sizeof a);
  a.sun_family = AF_UNIX;
  size_t n = strlen(path);
  if (n >= sizeof a.sun_path) return false;
  memcpy(a.sun_path, path, n);
  len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + n + 1);
  return true;
}

// Removes a bound name at the end of an exchange.
struct name_owner {
  // Not a copy: the string must outlive the exchange.
  const char *path;
  ~name_owner() { unlink(path); }
};

}  // namespace

api_peer_result api_gateway_command(uint16_t port, const std::string &request, long timeout_ms,
                                    std::string &reply) {
  gw_unique_fd fd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd) return API_PEER_FAILED;
  sockaddr_in to;
  memset(&to, 0, sizeof to);
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Connected, so that a port nobody serves shows as ECONNREFUSED and only
  // gatewayd's datagrams are received.
  if (connect(fd.get(), reinterpret_cast<sockaddr *>(&to), sizeof to) != 0) return API_PEER_FAILED;
  // Zero-filled first, so the datagram has its fixed six bytes whatever the number: a request of
  // 42 bytes sends "42" and four zero bytes.
  char head[6] = {0};
  snprintf(head, sizeof head, "%zu", request.size());
  // The refusal provoked by the first datagram can be reported by the second send or only by the
  // later recv, so both places turn ECONNREFUSED into API_PEER_ABSENT.
  if (send(fd.get(), head, sizeof head, 0) != static_cast<ssize_t>(sizeof head) ||
      send(fd.get(), request.data(), request.size(), 0) != static_cast<ssize_t>(request.size()))
    return errno == ECONNREFUSED ? API_PEER_ABSENT : API_PEER_FAILED;
  // Set once before the loop, so retries after EINTR or EAGAIN share a single time-out.
  long deadline = now_ms() + timeout_ms;
  // recv is offered 1024 of these bytes; a longer reply datagram loses its end.
  std::vector<char> buf(1025);
  for (;;) {
    int w = wait_readable(fd.get(), deadline);
    if (w == 0) return API_PEER_TIMEOUT;
    if (w < 0) return API_PEER_FAILED;
    ssize_t n = recv(fd.get(), buf.data(), buf.size() - 1, 0);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return errno == ECONNREFUSED ? API_PEER_ABSENT : API_PEER_FAILED;
    }
    reply.assign(buf.data(), strnlen(buf.data(), static_cast<size_t>(n)));
    return API_PEER_OK;
  }
}

api_peer_result api_recv_exchange(const char *server_path, const char *client_path, const std::string &query,
                                  long timeout_ms, std::string &text) {
  sockaddr_un own, server;
  socklen_t own_len, server_len;
  if (!unix_address(client_path, own, own_len) || !unix_address(server_path, server, server_len))
    return API_PEER_FAILED;
  gw_unique_fd fd(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd) return API_PEER_FAILED;
  // bind fails on a name that already exists, even when its socket is long closed.
  unlink(client_path);
  if (bind(fd.get(), reinterpret_cast<sockaddr *>(&own), own_len) != 0) return API_PEER_FAILED;
  // Created only after bind has succeeded; from here each return removes the name, and does so
  // before fd is closed.
  name_owner remove_at_end{client_path};
  // ENOENT means that the server's name does not exist, ECONNREFUSED that the name is there but no
  // socket is open behind it.
  if (sendto(fd.get(), query.data(), query.size(), 0, reinterpret_cast<sockaddr *>(&server), server_len) < 0)
    return errno == ECONNREFUSED || errno == ENOENT ? API_PEER_ABSENT : API_PEER_FAILED;

  std::vector<unsigned char> buf(65536);
  long deadline = now_ms() + timeout_ms;
  for (;;) {
    // The header of the next reply.
    int w = wait_readable(fd.get(), deadline);
    if (w <= 0) return w == 0 ? API_PEER_TIMEOUT : API_PEER_FAILED;
    ssize_t n = recv(fd.get(), buf.data(), buf.size(), 0);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return API_PEER_FAILED;
    }
    if (n != 8) continue;  // not a header: passed over
    int32_t status = be_get_i32(buf.data());
    int32_t length = be_get_i32(buf.data() + 4);
    // Its text.
    for (;;) {
      w = wait_readable(fd.get(), deadline);
      if (w <= 0) return w == 0 ? API_PEER_TIMEOUT : API_PEER_FAILED;
      n = recv(fd.get(), buf.data(), buf.size(), 0);
      if (n >= 0 || (errno != EINTR && errno != EAGAIN)) break;
    }
    if (n < 0) return API_PEER_FAILED;
    size_t take = static_cast<size_t>(n);
    // The header's length can shorten the text but not extend it: with 12 bytes received, a length
    // of 5 keeps 5 and a length of 20 keeps 12. A negative length keeps the whole datagram.
    if (length >= 0 && static_cast<size_t>(length) < take) take = static_cast<size_t>(length);
    text.append(reinterpret_cast<const char *>(buf.data()), take);
    // Any status other than 2 ends the query, not just 3.
    if (status != 2) return API_PEER_OK;  // 3: the last reply of the query
    // A header and its text share one deadline; the wait starts again for the next pair.
    deadline = now_ms() + timeout_ms;
  }
}

int api_current_load(const char *job_db, int shm_key, int modem_count) {
  if (modem_count < 1) modem_count = 1;
  // Flag 0 opens an existing segment without creating one. The call also fails when the segment is
  // smaller than modem_count bytes, so the loop below stays inside it. Without a usable segment
  // the load comes from the file alone.
  int id = shmget(shm_key, static_cast<size_t>(modem_count), 0);
  if (id >= 0) {
    void *at = shmat(id, nullptr, SHM_RDONLY);
    if (at != reinterpret_cast<void *>(-1)) {
      const unsigned char *avail = static_cast<const unsigned char *>(at);
      int ready = 0;
      // The digits are summed: "101" gives 2 and "000" gives 0. A segment still filled with zero
      // bytes sums below 0 and also counts as none ready.
      for (int i = 0; i < modem_count; i++) ready += avail[i] - '0';
      shmdt(at);
      if (ready <= 0) return 1000;
    }
  }
  struct stat sb;
  if (stat(job_db, &sb) != 0) return 0;
  // Whole division: 3327 bytes give 0 and 33280 give 10. The result is capped at 32767, reached at
  // about 109 million bytes.
  long long load = static_cast<long long>(sb.st_size) / 3328;
  return load > 32767 ? 32767 : static_cast<int>(load);
}
