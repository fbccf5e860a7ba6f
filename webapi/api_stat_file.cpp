// api_stat_file: appending, rewriting and reading API status records.
#include "api_stat_file.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "byte_order.h"
#include "fd.h"

namespace {

// Holds an advisory lock for the life of the object.
class file_lock {
 public:
  explicit file_lock(int fd) : fd_(fd) {
    while (flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
    }
  }
  ~file_lock() { flock(fd_, LOCK_UN); }
  file_lock(const file_lock &) = delete;
  file_lock &operator=(const file_lock &) = delete;

 private:
  int fd_;
};

api_stat_record record_of(uint32_t msgid, int code, time_t now) {
  api_stat_record rec;
  rec.msgid = msgid;
  rec.code = code;
  localtime_r(&now, &rec.when);
  return rec;
}

// Where the record of msgid starts, or -1 when the file has none for it.
off_t record_offset(int fd, uint32_t msgid) {
  struct stat sb;
  unsigned char first[4];
  if (fstat(fd, &sb) != 0 || gw_pread(fd, first, 4, API_STAT_HEADER_SIZE) != 4) return -1;
  uint32_t first_id = be_get32(first);
  if (msgid < first_id) return -1;
  off_t off = API_STAT_HEADER_SIZE + static_cast<off_t>(msgid - first_id) * API_STAT_RECORD_SIZE;
  if (sb.st_size < off + API_STAT_RECORD_SIZE) return -1;
  return off;
}

}  // namespace

int api_stat_append(const char *path, int code, time_t now, uint32_t *msgid) {
  gw_unique_fd fd(gw_open(path, O_RDWR | O_CREAT, 0644));
  if (!fd) return -1;
  file_lock lock(fd.get());
  struct stat sb;
  if (fstat(fd.get(), &sb) != 0) return -1;
  unsigned char head[API_STAT_HEADER_SIZE + 4] = {0};
  ssize_t got = gw_pread(fd.get(), head, sizeof head, 0);
  if (got < 0) return -1;
  uint32_t last = got >= API_STAT_HEADER_SIZE ? be_get32(head) : 0;
  off_t records = sb.st_size < API_STAT_HEADER_SIZE + API_STAT_RECORD_SIZE
                      ? 0
                      : (sb.st_size - API_STAT_HEADER_SIZE) / API_STAT_RECORD_SIZE;
  uint32_t id;
  if (records > 0) {
    id = be_get32(head + API_STAT_HEADER_SIZE) + static_cast<uint32_t>(records);
  } else {
    id = last + 1;
  }
  if (id == 0) id = 1;  // 0 names the web front end's requests
  // A torn record at the end (a write cut short) is overwritten.
  off_t off = API_STAT_HEADER_SIZE + records * API_STAT_RECORD_SIZE;
  std::string rec = api_stat_record_build(record_of(id, code, now));
  if (gw_pwrite(fd.get(), rec.data(), rec.size(), off) != static_cast<ssize_t>(rec.size())) return -1;
  unsigned char header[API_STAT_HEADER_SIZE];
  be_put32(header, id);
  if (gw_pwrite(fd.get(), header, sizeof header, 0) != static_cast<ssize_t>(sizeof header)) return -1;
  *msgid = id;
  return 0;
}

int api_stat_set(const char *path, uint32_t msgid, int code, time_t now) {
  gw_unique_fd fd(gw_open(path, O_RDWR, 0));
  if (!fd) return -1;
  off_t off = record_offset(fd.get(), msgid);
  if (off < 0) return 0;
  std::string rec = api_stat_record_build(record_of(msgid, code, now));
  if (gw_pwrite(fd.get(), rec.data(), rec.size(), off) != static_cast<ssize_t>(rec.size())) return -1;
  return 1;
}

int api_stat_get(const char *path, uint32_t msgid, api_stat_record *out) {
  gw_unique_fd fd(gw_open(path, O_RDONLY, 0));
  if (!fd) return -1;
  off_t off = record_offset(fd.get(), msgid);
  if (off < 0) return 0;
  unsigned char buf[API_STAT_RECORD_SIZE];
  if (gw_pread(fd.get(), buf, sizeof buf, off) != static_cast<ssize_t>(sizeof buf)) return 0;
  return api_stat_record_parse(buf, sizeof buf, out) == 0 ? 1 : 0;
}
