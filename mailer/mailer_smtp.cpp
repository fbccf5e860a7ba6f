// mailer_smtp: the SMTP dialogue. Each step writes its command and reads one
// reply, which must begin with the step's code. Every wait for the server
// (connecting, each reply, each write) is bounded, so a server that never
// answers ends the run with a message instead of holding it forever.
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "fd.h"
#include "gw_clock.h"
#include "mailer.h"

namespace {

struct smtp_conn {
  int fd;
  long wait_ms;  // real milliseconds for each wait
  FILE *diag;
};

bool wait_for(const smtp_conn &c, short events) {
  struct pollfd p = {c.fd, events, 0};
  int r;
  do {
    r = poll(&p, 1, static_cast<int>(c.wait_ms));
  } while (r < 0 && errno == EINTR);
  return r > 0;
}

bool send_all(const smtp_conn &c, const std::string &text) {
  size_t done = 0;
  while (done < text.size()) {
    if (!wait_for(c, POLLOUT)) return false;
    ssize_t n = send(c.fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);  // a short write goes on with the rest
  }
  return true;
}

// One reply: read until its last line (a code followed by a blank, or a
// line too short to go on) has come; the first 255 bytes are kept.
bool read_reply(const smtp_conn &c, std::string *reply) {
  std::string got;
  for (;;) {
    size_t start = 0;
    for (;;) {
      size_t nl = got.find('\n', start);
      if (nl == std::string::npos) break;
      std::string line = got.substr(start, nl - start);
      if (line.size() < 4 || line[3] != '-') {
        *reply = got.substr(0, 255);
        return true;
      }
      start = nl + 1;
    }
    if (!wait_for(c, POLLIN)) return false;
    char buf[512];
    ssize_t n = recv(c.fd, buf, sizeof buf, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) {
      if (got.empty()) return false;
      *reply = got.substr(0, 255);
      return true;
    }
    got.append(buf, static_cast<size_t>(n));
    if (got.size() > 65536) return false;
  }
}

// Writes command (when not empty) and checks the reply's code; on failure
// writes failure (and why) to diag.
bool step(const smtp_conn &c, const std::string &command, const char *code, const std::string &failure) {
  if (!command.empty() && !send_all(c, command)) {
    fprintf(c.diag, "%s (cannot write to the server)\n", failure.c_str());
    return false;
  }
  std::string reply;
  if (!read_reply(c, &reply)) {
    fprintf(c.diag, "%s (no reply from the server)\n", failure.c_str());
    return false;
  }
  if (reply.compare(0, strlen(code), code) != 0) {
    fprintf(c.diag, "%s\n", failure.c_str());
    return false;
  }
  return true;
}

int connect_to(const mail_job &job, long wait_ms, FILE *diag) {
  struct addrinfo hints;
  memset(&hints, 0, sizeof hints);
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  struct addrinfo *res = nullptr;
  int rc = getaddrinfo(job.host.c_str(), nullptr, &hints, &res);
  if (rc != 0 || !res) {
    fprintf(diag, "gethostbyname: %s\n", gai_strerror(rc));
    return -1;
  }
  struct sockaddr_in addr;
  memcpy(&addr, res->ai_addr, sizeof addr);
  freeaddrinfo(res);
  char *end = nullptr;
  long port = job.port.empty() ? 25 : strtol(job.port.c_str(), &end, 10);
  if ((end && *end) || port <= 0 || port > 65535) {
    fprintf(diag, "bad port %s\n", job.port.c_str());
    return -1;
  }
  addr.sin_port = htons(static_cast<uint16_t>(port));
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    fprintf(diag, "connect failure\n");
    return -1;
  }
  if (connect(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr) != 0 && errno != EINPROGRESS) {
    close(fd);
    fprintf(diag, "connect failure\n");
    return -1;
  }
  smtp_conn c = {fd, wait_ms, diag};
  int err = 0;
  socklen_t len = sizeof err;
  if (!wait_for(c, POLLOUT) || getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
    close(fd);
    fprintf(diag, "connect failure\n");
    return -1;
  }
  return fd;
}

}  // namespace

int mailer_send(const mail_job &job, const std::string &message, long reply_ms, FILE *diag) {
  long wait_ms = gw_scaled_ms(reply_ms);
  gw_unique_fd fd(connect_to(job, wait_ms, diag));
  if (!fd) return 1;
  smtp_conn c = {fd.get(), wait_ms, diag};
  char host[256] = "";
  gethostname(host, sizeof host - 1);
  if (!step(c, "", "220", "greeting failed")) return 1;
  if (!step(c, std::string("HELO ") + host + "\r\n", "250", "HELO failed")) return 1;
  if (!job.password.empty()) {
    std::string user = job.user.empty() ? mailer_address_of(job.sender) : job.user;
    if (!step(c, "auth login\r\n", "334", "auth login failed") ||
        !step(c, mailer_base64(user) + "\r\n", "334", "auth login failed (user name)") ||
        !step(c, mailer_base64(job.password) + "\r\n", "235", "auth login failed (password)"))
      return 1;
  }
  if (!step(c, "mail from: " + mailer_address_of(job.sender) + "\r\n", "250", "mail from failed")) return 1;
  for (const std::string &r : job.to) {
    std::string cmd = "rcpt to: " + mailer_address_of(r);
    if (!step(c, cmd + "\r\n", "250", cmd + " failed")) return 1;
  }
  if (!step(c, "data\r\n", "354", "data failed")) return 1;
  if (!step(c, message + "\r\n.\r\n", "250", "message not accepted")) return 1;
  send_all(c, "quit\r\n");
  return 0;
}
