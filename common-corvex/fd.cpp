// Descriptor ownership and the EINTR-safe system-call wrappers of fd.h.
#include "fd.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

// Implements the owning handles and the file helpers built on the retrying system calls. The
// regular-file openers pass their descriptor through one check, the readers collect into a private
// buffer before touching the caller's string, and the replacers fill a temporary file and rename
// it. Failures come back as -1, and cleanup steps that could disturb errno save it first.
void gw_unique_fd::reset(int fd) {
  if (fd_ >= 0) close(fd_);
  fd_ = fd;
}

void gw_unique_file::reset(FILE *file) {
  if (file_) fclose(file_);
  file_ = file;
}

int gw_open(const char *path, int flags, mode_t mode) {
  int fd;
  do {
    // O_CLOEXEC is set by the open itself, so no fork and exec in another thread can slip in
    // before the flag is there.
    fd = open(path, flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

ssize_t gw_read(int fd, void *buf, size_t len) {
  ssize_t n;
  do {
    n = read(fd, buf, len);
  } while (n < 0 && errno == EINTR);
  return n;
}

// May write fewer bytes than asked; gw_write_all is the one that loops until done.
ssize_t gw_write(int fd, const void *buf, size_t len) {
  ssize_t n;
  do {
    n = write(fd, buf, len);
  } while (n < 0 && errno == EINTR);
  return n;
}

// Leaves the descriptor's own file position where it was.
ssize_t gw_pread(int fd, void *buf, size_t len, off_t offset) {
  ssize_t n;
  do {
    n = pread(fd, buf, len, offset);
  } while (n < 0 && errno == EINTR);
  return n;
}

ssize_t gw_pwrite(int fd, const void *buf, size_t len, off_t offset) {
  ssize_t n;
  do {
    n = pwrite(fd, buf, len, offset);
  } while (n < 0 && errno == EINTR);
  return n;
}

namespace {

// The descriptor of a freshly opened file when it is a regular file (its
// O_NONBLOCK removed again); otherwise it is closed and -1 returned.
int keep_if_regular(int fd, int flags) {
  if (fd < 0) return -1;
  struct stat st;
  // Keeps fstat's own errno if it failed, otherwise 0 for a regular file and EINVAL for anything
  // else.
  int error = fstat(fd, &st) != 0 ? errno : S_ISREG(st.st_mode) ? 0 : EINVAL;
  if (error) {
    close(fd);
    // Set after close, which may change errno itself.
    errno = error;
    return -1;
  }
  // O_NONBLOCK was added only for the open; it stays when the caller asked for it.
  if (!(flags & O_NONBLOCK)) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

}  // namespace

int gw_open_regular(const char *path, int flags, mode_t mode) {
  // Without O_NONBLOCK, opening a FIFO for reading would wait for a writer before its type could
  // be checked; O_NOCTTY keeps a terminal from becoming the controlling one.
  return keep_if_regular(gw_open(path, flags | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, mode), flags);
}

int gw_openat_regular(int dirfd, const char *name, int flags, mode_t mode) {
  int fd;
  do {
    fd = openat(dirfd, name, flags | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return keep_if_regular(fd, flags);
}

int gw_write_all(int fd, const void *buf, size_t len) {
  const char *p = static_cast<const char *>(buf);
  while (len > 0) {
    ssize_t n = gw_write(fd, p, len);
    // Bytes from earlier rounds have already been written when this fails.
    if (n < 0) return -1;
    p += n;
    len -= static_cast<size_t>(n);
  }
  return 0;
}

int gw_copy_fd(int src, int dst) {
  char buf[8192];
  for (;;) {
    ssize_t n = gw_read(src, buf, sizeof buf);
    if (n < 0) return -1;
    if (n == 0) return 0;
    if (gw_write_all(dst, buf, static_cast<size_t>(n)) < 0) return -1;
  }
}

int gw_read_fd(int fd, std::string &out, size_t max_len) {
  std::string data;
  char buf[8192];
  while (data.size() < max_len) {
    ssize_t n = gw_read(fd, buf, sizeof buf);
    if (n < 0) return -1;
    if (n == 0) break;
    // Cuts the last chunk to the limit: with max_len 10000, a full first read adds 8192 bytes and
    // the second at most 1808. The descriptor may by then stand beyond the bytes returned.
    data.append(buf, std::min(static_cast<size_t>(n), max_len - data.size()));
  }
  out.swap(data);
  return 0;
}

int gw_read_file(const char *path, std::string &out, size_t max_len) {
  gw_unique_fd fd(gw_open(path, O_RDONLY, 0));
  if (!fd) return -1;
  return gw_read_fd(fd.get(), out, max_len);
}

int gw_read_regular_file(const char *path, std::string &out, size_t max_len) {
  gw_unique_fd fd(gw_open_regular(path, O_RDONLY, 0));
  if (!fd) return -1;
  return gw_read_fd(fd.get(), out, max_len);
}

int gw_write_regular_file(const char *path, const void *data, size_t len) {
  gw_unique_fd fd(gw_open_regular(path, O_WRONLY | O_CREAT | O_TRUNC, 0644));
  if (!fd) return -1;
  if (gw_write_all(fd.get(), data, len) < 0) return -1;
  // Released first so the destructor does not close it again, and closed here so that a close
  // error reaches the caller.
  return close(fd.release());
}

int gw_write_file(const char *path, const void *data, size_t len) {
  gw_unique_fd fd(gw_open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644));
  if (!fd) return -1;
  if (gw_write_all(fd.get(), data, len) < 0) return -1;
  return close(fd.release());
}

int gw_replace_file(const char *path, const void *data, size_t len, mode_t mode) {
  // The temporary file sits in path's directory, hence normally on the same file system, which
  // rename needs.
  std::string templ = std::string(path) + ".XXXXXX";
  int raw = mkostemp(&templ[0], O_CLOEXEC);
  if (raw < 0) return -1;
  gw_unique_fd fd(raw);
  // mkostemp creates the file with mode 0600, so the wanted mode is set explicitly.
  bool ok = fchmod(fd.get(), mode) == 0 && gw_write_all(fd.get(), data, len) == 0;
  if (close(fd.release()) != 0) ok = false;
  if (ok && rename(templ.c_str(), path) == 0) return 0;
  // unlink may overwrite errno, so the cause of the failure is kept across it.
  int saved = errno;
  unlink(templ.c_str());
  errno = saved;
  return -1;
}

int gw_replace_file_by(const char *path, mode_t mode, bool (*write)(FILE *out, void *ctx), void *ctx) {
  std::string templ = std::string(path) + ".XXXXXX";
  int raw = mkostemp(&templ[0], O_CLOEXEC);
  if (raw < 0) return -1;
  bool ok = fchmod(raw, mode) == 0;
  FILE *out = fdopen(raw, "w");
  if (!out) {
    close(raw);
    ok = false;
  } else {
    if (ok && !write(out, ctx)) ok = false;
    if (ferror(out)) ok = false;
    // fclose flushes what is still buffered, so a full disk may show only here; it must come
    // before the rename. It also closes raw, which the stream owns once fdopen succeeds.
    if (fclose(out) != 0) ok = false;
  }
  if (ok && rename(templ.c_str(), path) == 0) return 0;
  int saved = errno;
  unlink(templ.c_str());
  errno = saved;
  return -1;
}
