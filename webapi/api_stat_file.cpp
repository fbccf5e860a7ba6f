// api_stat_file: appending, rewriting and reading API status records.
#include "api_stat_file.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "byte_order.h"
#include "fd.h"

// Keeps numbered status records of one fixed size, so that a record's place follows from its id
// and the id of the first record in the file; this needs the ids to be consecutive. Appending
// locks the file, derives the next id, writes the record, the header and the owner in that order,
// and last trims the front of both files when the bound is passed. Rewriting takes the same lock,
// while the two lookups open their files without it. The owners' file is found into by binary
// search, which rests on its records being appended in rising id order.
const char API_STAT_OWNERS_FILE[] = "/var/config/api_stat_owners.st";

namespace {

// Only the id, the code and the local time come from the caller. api_stat_set writes such a record
// over the old one, so slave details stored there before are gone afterwards.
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
  // A file with a header but no record ends here too, as there is no first id to count from.
  if (fstat(fd, &sb) != 0 || gw_pread(fd, first, 4, API_STAT_HEADER_SIZE) != 4) return -1;
  uint32_t first_id = be_get32(first);
  // The subtraction below is unsigned: an id older than the first one left would wrap to a huge
  // distance.
  if (msgid < first_id) return -1;
  // With 101 as the first id, record 103 starts two records after the header.
  off_t off = API_STAT_HEADER_SIZE + static_cast<off_t>(msgid - first_id) * API_STAT_RECORD_SIZE;
  // An id past the last record and a last record that is only partly written both count as absent.
  if (sb.st_size < off + API_STAT_RECORD_SIZE) return -1;
  return off;
}

// Replaces the file at path by content: a new file beside it, renamed over
// it, so that a reader sees the old file or the new one whole.
bool replace_file(const char *path, const std::string &content) {
  // The temporary name lies in the same directory, because rename replaces a file in one step only
  // within a file system.
  std::string tmp = std::string(path) + ".XXXXXX";
  std::vector<char> name(tmp.begin(), tmp.end());
  name.push_back('\0');
  int fd = mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return false;
  // mkostemp creates the file with mode 0600; without fchmod, readers under other accounts would
  // lose access after the rename.
  bool ok = fchmod(fd, 0644) == 0 && gw_write_all(fd, content.data(), content.size()) == 0;
  // close stands first in the condition so that the descriptor is closed after a failed write as
  // well.
  ok = close(fd) == 0 && ok;
  if (ok && rename(name.data(), path) == 0) return true;
  unlink(name.data());
  return false;
}

// Reads len bytes at off, or fewer at the end of the file.
std::string read_span(int fd, off_t off, size_t len) {
  std::string out(len, '\0');
  ssize_t n = gw_pread(fd, &out[0], len, off);
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return out;
}

// Failures are silent: the status record stands, and the lookup later reports no owner for the id.
void owner_append(const char *owners, uint32_t msgid, const std::string &owner) {
  gw_unique_fd fd(gw_open(owners, O_RDWR | O_CREAT, 0644));
  if (!fd) return;
  struct stat sb;
  if (fstat(fd.get(), &sb) != 0) return;
  // For a file of 150 bytes, 150 % 68 is 14, so the record goes to offset 136, as the third.
  off_t off = sb.st_size - sb.st_size % API_OWNER_RECORD_SIZE;  // a torn record is overwritten
  unsigned char rec[API_OWNER_RECORD_SIZE] = {0};
  be_put32(rec, msgid);
  // The id and at most 63 name bytes fill 67 of the 68 bytes, so the last one stays NUL.
  memcpy(rec + 4, owner.data(), std::min(owner.size(), static_cast<size_t>(API_OWNER_NAME_MAX)));
  gw_pwrite(fd.get(), rec, sizeof rec, off);
}

// Drops the owners' records of ids below first.
void owners_trim(const char *owners, uint32_t first) {
  gw_unique_fd fd(gw_open(owners, O_RDONLY, 0));
  if (!fd) return;
  struct stat sb;
  if (fstat(fd.get(), &sb) != 0) return;
  std::string all = read_span(fd.get(), 0, static_cast<size_t>(sb.st_size));
  size_t at = 0;
  // Stops at the first id that is kept; the rising order makes all records before it older.
  while (at + API_OWNER_RECORD_SIZE <= all.size() &&
         be_get32(reinterpret_cast<const unsigned char *>(all.data()) + at) < first)
    at += API_OWNER_RECORD_SIZE;
  // The length leaves out a torn tail: with 150 bytes and at = 68, the 68 bytes of the second
  // record remain. When nothing is dropped the file is not touched.
  if (at > 0) replace_file(owners, all.substr(at, all.size() - all.size() % API_OWNER_RECORD_SIZE - at));
}

}  // namespace

int api_stat_append(const api_stat_paths &paths, int code, time_t now, const std::string &owner, uint32_t *msgid) {
  gw_unique_fd fd(api_stat_open_locked(paths.status, O_RDWR | O_CREAT, 0644));
  if (!fd) return -1;
  struct stat sb;
  if (fstat(fd.get(), &sb) != 0) return -1;
  // One read fetches the header and the first record's id; on a new or short file the missing
  // bytes stay zero.
  unsigned char head[API_STAT_HEADER_SIZE + 4] = {0};
  ssize_t got = gw_pread(fd.get(), head, sizeof head, 0);
  if (got < 0) return -1;
  uint32_t last = got >= API_STAT_HEADER_SIZE ? be_get32(head) : 0;
  off_t records = sb.st_size < API_STAT_HEADER_SIZE + API_STAT_RECORD_SIZE
                      ? 0
                      : (sb.st_size - API_STAT_HEADER_SIZE) / API_STAT_RECORD_SIZE;
  uint32_t id;
  if (records > 0) {
    // With 101 as the first id and three whole records, the next id is 104. The header's id counts
    // only when no record is left.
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
  // If this write fails the caller gets -1, but the record is already in place, and the next
  // append counts it and moves on to the following id.
  if (gw_pwrite(fd.get(), header, sizeof header, 0) != static_cast<ssize_t>(sizeof header)) return -1;
  if (paths.owners) owner_append(paths.owners, id, owner);
  *msgid = id;

  // The bound: the oldest quarter go at once, so that the file is rewritten
  // once in max_records / 4 requests.
  size_t held = static_cast<size_t>(records) + 1;
  if (paths.max_records > 0 && held > paths.max_records) {
    // With a bound of 1000, the 1001st record triggers this: 750 are kept and the oldest 251 go.
    size_t keep = paths.max_records - paths.max_records / 4;
    if (keep == 0) keep = 1;
    off_t from = API_STAT_HEADER_SIZE + static_cast<off_t>(held - keep) * API_STAT_RECORD_SIZE;
    std::string kept = read_span(fd.get(), from, keep * API_STAT_RECORD_SIZE);
    // The owners are trimmed only after the status file was replaced, from the first id kept. A
    // short read or a failed replacement leaves both files as they were, and the next append tries
    // again; the result is 0 either way, since the new record is stored.
    if (kept.size() == keep * API_STAT_RECORD_SIZE &&
        replace_file(paths.status, std::string(reinterpret_cast<char *>(header), sizeof header) + kept) &&
        paths.owners)
      owners_trim(paths.owners, be_get32(reinterpret_cast<const unsigned char *>(kept.data())));
  }
  return 0;
}

int api_stat_append(const char *path, int code, time_t now, uint32_t *msgid) {
  api_stat_paths paths;
  paths.status = path;
  return api_stat_append(paths, code, now, std::string(), msgid);
}

int api_stat_set(const char *path, uint32_t msgid, int code, time_t now) {
  // Without O_CREAT a missing file is an error here, not a new empty file.
  gw_unique_fd fd(api_stat_open_locked(path, O_RDWR, 0));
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

int api_stat_owner(const char *owners_path, uint32_t msgid, std::string *owner) {
  gw_unique_fd fd(gw_open(owners_path, O_RDONLY, 0));
  if (!fd) return 0;
  struct stat sb;
  if (fstat(fd.get(), &sb) != 0) return 0;
  // The records are in id order: a binary search over them.
  off_t lo = 0, hi = sb.st_size / API_OWNER_RECORD_SIZE;
  // The id can only lie in [lo, hi), counted in whole records. Among ids 5, 6 and 7, a search for
  // 7 reads 6 at index 1, sets lo to 2 and finds it there.
  while (lo < hi) {
    off_t mid = lo + (hi - lo) / 2;
    unsigned char rec[API_OWNER_RECORD_SIZE];
    if (gw_pread(fd.get(), rec, sizeof rec, mid * API_OWNER_RECORD_SIZE) != static_cast<ssize_t>(sizeof rec)) return 0;
    uint32_t id = be_get32(rec);
    if (id == msgid) {
      const char *name = reinterpret_cast<const char *>(rec + 4);
      owner->assign(name, strnlen(name, API_OWNER_NAME_MAX));
      return 1;
    }
    if (id < msgid)
      lo = mid + 1;
    else
      hi = mid;
  }
  return 0;
}
