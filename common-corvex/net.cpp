// net: UDP and Unix datagram sockets on the loopback interface.
#include "net.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/un.h>
#include <unistd.h>

#include "gw_clock.h"

namespace {

// Wraps IPv4 UDP and Unix-domain datagram sockets behind calls that report failure through -1 and
// errno. The bind and send calls first build the address with make_inet or make_unix, so a bad
// address is refused before a socket is created or a byte is sent. Both bind calls end in
// bind_or_close, which leaves no descriptor open on failure. Sends start again after EINTR, and
// receiving waits against a deadline on the program clock. A null ip stands for 127.0.0.1.
bool make_inet(const char *ip, uint16_t port, sockaddr_in *sa) {
  memset(sa, 0, sizeof *sa);
  sa->sin_family = AF_INET;
  sa->sin_port = htons(port);
  if (inet_pton(AF_INET, ip ? ip : "127.0.0.1", &sa->sin_addr) != 1) {
    errno = EINVAL;
    return false;
  }
  return true;
}

bool make_unix(const char *path, sockaddr_un *sa) {
  memset(sa, 0, sizeof *sa);
  sa->sun_family = AF_UNIX;
  // The path needs room for its terminator, so a length equal to the size of sun_path is refused
  // too; the strcpy below relies on this.
  if (!path || strlen(path) >= sizeof sa->sun_path) {
    errno = ENAMETOOLONG;
    return false;
  }
  strcpy(sa->sun_path, path);
  return true;
}

int bind_or_close(int fd, const sockaddr *sa, socklen_t len) {
  if (bind(fd, sa, len) == 0) return fd;
  // close() may overwrite errno, and the caller should see why bind failed.
  int saved = errno;
  close(fd);
  errno = saved;
  return -1;
}

}  // namespace

int gw_udp_socket(void) { return socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0); }

int gw_udp_bind(const char *ip, uint16_t port) {
  sockaddr_in sa;
  if (!make_inet(ip, port, &sa)) return -1;
  int fd = gw_udp_socket();
  if (fd < 0) return -1;
  return bind_or_close(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa);
}

ssize_t gw_udp_send(int fd, const char *ip, uint16_t port, const void *data, size_t len) {
  sockaddr_in sa;
  if (!make_inet(ip, port, &sa)) return -1;
  ssize_t n;
  do {
    n = sendto(fd, data, len, 0, reinterpret_cast<sockaddr *>(&sa), sizeof sa);
  } while (n < 0 && errno == EINTR);
  return n;
}

int gw_unix_dgram_socket(void) { return socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0); }

int gw_unix_dgram_bind(const char *path) {
  sockaddr_un sa;
  if (!make_unix(path, &sa)) return -1;
  // A name left by an earlier run would make bind fail with EADDRINUSE. The result is ignored
  // because the name is normally absent.
  unlink(path);
  int fd = gw_unix_dgram_socket();
  if (fd < 0) return -1;
  return bind_or_close(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa);
}

ssize_t gw_unix_dgram_send(int fd, const char *path, const void *data, size_t len) {
  sockaddr_un sa;
  if (!make_unix(path, &sa)) return -1;
  ssize_t n;
  do {
    n = sendto(fd, data, len, 0, reinterpret_cast<sockaddr *>(&sa), sizeof sa);
  } while (n < 0 && errno == EINTR);
  return n;
}

ssize_t gw_recv_timeout(int fd, void *buf, size_t len, long program_timeout_ms, sockaddr_storage *from,
                        socklen_t *from_len) {
  // The deadline is fixed once, so waits repeated after a signal share one time-out instead of
  // each starting a new one.
  int64_t deadline = program_timeout_ms < 0 ? -1 : gw_program_ms() + program_timeout_ms;
  for (;;) {
    long left = deadline < 0 ? -1 : static_cast<long>(deadline - gw_program_ms());
    // A deadline already passed must become 0, since a negative value stands for waiting without
    // limit.
    if (deadline >= 0 && left < 0) left = 0;
    int ready = gw_wait_readable(fd, left);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return -1;
    if (ready == 0) {
      errno = ETIMEDOUT;
      return -1;
    }
    socklen_t dummy_len = sizeof(sockaddr_storage);
    // Readiness can be out of date by now; MSG_DONTWAIT then gives EAGAIN and the loop waits
    // again, where a blocking read could outlast the deadline.
    ssize_t n = recvfrom(fd, buf, len, MSG_DONTWAIT, reinterpret_cast<sockaddr *>(from),
                         from ? (from_len ? from_len : &dummy_len) : nullptr);
    if (n >= 0 || (errno != EINTR && errno != EAGAIN)) return n;
  }
}

ssize_t gw_send_reply(int fd, const sockaddr_storage *to, socklen_t to_len, const void *data, size_t len) {
  ssize_t n;
  do {
    n = sendto(fd, data, len, 0, reinterpret_cast<const sockaddr *>(to), to_len);
  } while (n < 0 && errno == EINTR);
  return n;
}
