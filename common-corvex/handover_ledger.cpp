// handover_ledger: taken and resume records, and datagrams with their sender.
#include "handover_ledger.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <linux/sockios.h>

#include <string>
#include <vector>

#include "byte_order.h"
#include "fd.h"

namespace {

// Keeps two small files and a datagram socket for hand-overs between processes. The taken record
// is a fixed binary block overwritten in place and verified by a check word; the resume records
// are text lines read whole, edited in memory and replaced as a file. Counting repeats joins the
// two: it follows resume records back to the run named in the taken record. The socket functions
// supply the sender's pid that such records are keyed by.
const uint32_t kCheck = 0x5a17c3e9u;
const size_t kResumeKept = 8;

// The constant makes an all-zero record fail: pid 0 and count 0 call for kCheck, not 0.
uint32_t check_word(const gw_taken &t) {
  return t.pid ^ static_cast<uint32_t>(t.count) ^ static_cast<uint32_t>(t.count >> 32) ^ kCheck;
}

}  // namespace

int gw_taken_write(const char *path, const gw_taken &t) {
  unsigned char rec[16];
  be_put32(rec, t.pid);
  be_put32(rec + 4, static_cast<uint32_t>(t.count >> 32));
  be_put32(rec + 8, static_cast<uint32_t>(t.count));
  be_put32(rec + 12, check_word(t));
  // Without O_TRUNC the old record stays in place until the write covers it, so a reader does not
  // find an emptied file.
  gw_unique_fd fd(gw_open(path, O_WRONLY | O_CREAT | O_NOFOLLOW, 0644));
  if (!fd) return -1;
  return gw_pwrite(fd.get(), rec, sizeof rec, 0) == static_cast<ssize_t>(sizeof rec) ? 0 : -1;
}

bool gw_taken_read(const char *path, gw_taken *t) {
  gw_unique_fd fd(gw_open(path, O_RDONLY | O_NOFOLLOW, 0));
  if (!fd) return false;
  unsigned char rec[16];
  if (gw_pread(fd.get(), rec, sizeof rec, 0) != static_cast<ssize_t>(sizeof rec)) return false;
  gw_taken got;
  got.pid = be_get32(rec);
  // The cast comes before the shift because shifting a 32-bit value by 32 is undefined. Words 1
  // and 2 give 4294967298.
  got.count = (static_cast<uint64_t>(be_get32(rec + 4)) << 32) | be_get32(rec + 8);
  if (be_get32(rec + 12) != check_word(got)) return false;
  *t = got;
  return true;
}

namespace {

std::vector<gw_resume> read_resume(const char *path) {
  std::vector<gw_resume> out;
  std::string text;
  // An unreadable or missing file counts as having no records.
  if (gw_read_regular_file(path, text, 4096) != 0) return out;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) break;  // a line without its end is not whole
    std::string line = text.substr(at, end - at);
    at = end + 1;
    unsigned pid = 0, from = 0;
    unsigned long long first = 0;
    if (sscanf(line.c_str(), "%u %u %llu", &pid, &from, &first) == 3) out.push_back({pid, from, first});
  }
  return out;
}

}  // namespace

int gw_resume_note(const char *path, const gw_resume &r) {
  std::vector<gw_resume> all = read_resume(path);
  std::vector<gw_resume> kept;
  for (const gw_resume &e : all)
    if (e.pid != r.pid) kept.push_back(e);
  kept.push_back(r);
  // The newest record is last, so erasing from the front drops the oldest: with nine, the first
  // goes.
  if (kept.size() > kResumeKept) kept.erase(kept.begin(), kept.end() - kResumeKept);
  std::string text;
  for (const gw_resume &e : kept) {
    char line[64];
    // The longest line is 43 characters (10 + 10 + 20 digits, two spaces, newline), so 64 bytes
    // hold it.
    snprintf(line, sizeof line, "%u %u %llu\n", e.pid, e.from_pid, static_cast<unsigned long long>(e.first));
    text += line;
  }
  return gw_replace_file(path, text.data(), text.size(), 0644);
}

bool gw_resume_find(const char *path, uint32_t pid, gw_resume *out) {
  for (const gw_resume &e : read_resume(path))
    if (e.pid == pid) {
      *out = e;
      return true;
    }
  return false;
}

// Example: before is pid 100 with count 12, and the records are "200 100 5" and "300 200 3". For
// pid 300 the places add up to 3 + 5 = 8, so its item 0 is item 8 of run 100, and 12 - 8 = 4 items
// repeat.
uint64_t gw_resume_repeats(const char *path, const gw_taken &before, uint32_t pid) {
  std::vector<gw_resume> all = read_resume(path);
  uint64_t place = 0;
  uint32_t run = pid;
  // The bound ends the walk even if reused pids make the records point in a circle.
  for (size_t depth = 0; depth <= kResumeKept; ++depth) {
    const gw_resume *r = nullptr;
    for (const gw_resume &e : all)
      if (e.pid == run) r = &e;
    // A broken chain gives 0, so nothing is passed over as a repeat.
    if (!r || r->from_pid == 0) return 0;
    place += r->first;
    // The comparison keeps the unsigned subtraction from wrapping when the new run starts at or
    // past the count.
    if (r->from_pid == before.pid) return before.count > place ? before.count - place : 0;
    run = r->from_pid;
  }
  return 0;
}

int gw_unix_dgram_bind_with_pid(const char *path) {
  sockaddr_un sa;
  memset(&sa, 0, sizeof sa);
  sa.sun_family = AF_UNIX;
  // The length must leave room for the terminator. A null path gets the same errno.
  if (!path || strlen(path) >= sizeof sa.sun_path) {
    errno = ENAMETOOLONG;
    return -1;
  }
  strcpy(sa.sun_path, path);
  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // bind fails with EADDRINUSE while the name exists, even if no process uses it.
  unlink(path);
  if (gw_pass_credentials(fd) == 0 && bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0) return fd;
  // close may overwrite errno, and the caller needs the one from the failed step.
  int saved = errno;
  close(fd);
  errno = saved;
  return -1;
}

int gw_pass_credentials(int fd) {
  int on = 1;
  return setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof on);
}

ssize_t gw_recv_with_pid(int fd, void *buf, size_t len, int flags, pid_t *pid) {
  iovec iov = {buf, len};
  // The union gives the byte buffer the alignment that cmsghdr access requires.
  union {
    cmsghdr align;
    char bytes[CMSG_SPACE(sizeof(ucred))];
  } control;
  msghdr msg;
  memset(&msg, 0, sizeof msg);
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control.bytes;
  msg.msg_controllen = sizeof control.bytes;
  ssize_t n;
  do {
    n = recvmsg(fd, &msg, flags);
  } while (n < 0 && errno == EINTR);
  if (pid) *pid = 0;
  if (n < 0) return n;
  for (cmsghdr *c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS && c->cmsg_len >= CMSG_LEN(sizeof(ucred))) {
      ucred cred;
      memcpy(&cred, CMSG_DATA(c), sizeof cred);
      if (pid) *pid = cred.pid;
    }
  }
  return n;
}

int gw_unread_sent_bytes(int fd) {
  int n = 0;
  // -1 keeps a bad descriptor or failed ioctl apart from 0, which means nothing is waiting.
  return fd >= 0 && ioctl(fd, SIOCOUTQ, &n) == 0 ? n : -1;
}
