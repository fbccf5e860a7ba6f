// Ownership of descriptors and FILE handles, and the system-call wrappers that
// every program uses for them: EINTR is retried here once, and descriptors are
// opened close-on-exec so that started programs do not inherit them.
#pragma once

#include <stdio.h>
#include <sys/types.h>

#include <string>
#include <utility>

// Owns one descriptor; -1 is the empty state.
class gw_unique_fd {
 public:
  gw_unique_fd() = default;
  explicit gw_unique_fd(int fd) : fd_(fd) {}
  ~gw_unique_fd() { reset(); }
  gw_unique_fd(gw_unique_fd &&other) noexcept : fd_(other.release()) {}
  gw_unique_fd &operator=(gw_unique_fd &&other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  gw_unique_fd(const gw_unique_fd &) = delete;
  gw_unique_fd &operator=(const gw_unique_fd &) = delete;

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// Owns one FILE handle; NULL is the empty state.
class gw_unique_file {
 public:
  gw_unique_file() = default;
  explicit gw_unique_file(FILE *file) : file_(file) {}
  ~gw_unique_file() { reset(); }
  gw_unique_file(gw_unique_file &&other) noexcept : file_(other.release()) {}
  gw_unique_file &operator=(gw_unique_file &&other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  gw_unique_file(const gw_unique_file &) = delete;
  gw_unique_file &operator=(const gw_unique_file &) = delete;

  FILE *get() const { return file_; }
  explicit operator bool() const { return file_ != nullptr; }
  FILE *release() { return std::exchange(file_, nullptr); }
  void reset(FILE *file = nullptr);

 private:
  FILE *file_ = nullptr;
};

// open(2) with O_CLOEXEC added and EINTR retried; -1 and errno on failure.
int gw_open(const char *path, int flags, mode_t mode);

// read(2)/write(2) with EINTR retried.
ssize_t gw_read(int fd, void *buf, size_t len);
ssize_t gw_write(int fd, const void *buf, size_t len);

// pread(2)/pwrite(2) at offset with EINTR retried; the byte count (which may
// be short), or -1 with errno.
ssize_t gw_pread(int fd, void *buf, size_t len, off_t offset);
ssize_t gw_pwrite(int fd, const void *buf, size_t len, off_t offset);

// Opens a regular file without following a symbolic link in the last
// component of path and without blocking on a FIFO or device: flags as for
// open(2) (O_CREAT creates a plain file with mode). -1 with errno ELOOP for a
// link, EINVAL for anything but a regular file. The _at form opens name
// relative to the directory descriptor dirfd.
int gw_open_regular(const char *path, int flags, mode_t mode);
int gw_openat_regular(int dirfd, const char *name, int flags, mode_t mode);

// Writes all len bytes; 0, or -1 with errno.
int gw_write_all(int fd, const void *buf, size_t len);

// Copies from src's position to its end into dst; 0, or -1 with errno.
int gw_copy_fd(int src, int dst);

// Reads a whole file (at most max_len bytes) into out; 0, or -1 with errno.
// out is unchanged on failure. gw_read_fd reads from fd's position instead.
int gw_read_file(const char *path, std::string &out, size_t max_len = 1 << 20);
int gw_read_fd(int fd, std::string &out, size_t max_len = 1 << 20);

// gw_read_file and gw_write_file for files in directories that others write
// too (/tmp, /var/tmp, /var/run): a symbolic link at path is never followed
// (ELOOP) and anything but a regular file is refused (EINVAL), so a planted
// link or FIFO can neither leak nor overwrite another file nor block.
int gw_read_regular_file(const char *path, std::string &out, size_t max_len = 1 << 20);
int gw_write_regular_file(const char *path, const void *data, size_t len);

// Writes data as the whole content of path (created 0644, truncated).
// 0, or -1 with errno.
int gw_write_file(const char *path, const void *data, size_t len);

// Writes data into a new file beside path and renames it over path, so that
// a symbolic link standing at path is replaced, never written through, and a
// reader sees the old or the new content. The new file has mode (not changed
// by the umask). 0, or -1 with errno and path unchanged.
int gw_replace_file(const char *path, const void *data, size_t len, mode_t mode);

// gw_replace_file for content too large to hold whole: write(out, ctx)
// writes it through out (a buffered stream on the new file) and returns
// false when it could not. 0, or -1 with path unchanged.
int gw_replace_file_by(const char *path, mode_t mode, bool (*write)(FILE *out, void *ctx), void *ctx);
