// Descriptor ownership and the EINTR-safe system-call wrappers of fd.h.
#include "fd.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <string>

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

ssize_t gw_write(int fd, const void *buf, size_t len) {
  ssize_t n;
  do {
    n = write(fd, buf, len);
  } while (n < 0 && errno == EINTR);
  return n;
}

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

int gw_write_all(int fd, const void *buf, size_t len) {
  const char *p = static_cast<const char *>(buf);
  while (len > 0) {
    ssize_t n = gw_write(fd, p, len);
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

int gw_read_file(const char *path, std::string &out, size_t max_len) {
  gw_unique_fd fd(gw_open(path, O_RDONLY, 0));
  if (!fd) return -1;
  std::string data;
  char buf[8192];
  while (data.size() < max_len) {
    ssize_t n = gw_read(fd.get(), buf, sizeof buf);
    if (n < 0) return -1;
    if (n == 0) break;
    data.append(buf, std::min(static_cast<size_t>(n), max_len - data.size()));
  }
  out.swap(data);
  return 0;
}

int gw_write_file(const char *path, const void *data, size_t len) {
  gw_unique_fd fd(gw_open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644));
  if (!fd) return -1;
  if (gw_write_all(fd.get(), data, len) < 0) return -1;
  return close(fd.release());
}
