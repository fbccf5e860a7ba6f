// api_status: records of the API message-status file (their layout is
// api_stat_format's) and the slave message-id file, written field by field
// in big-endian order.
#include "api_status.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "api_stat_format.h"
#include "byte_order.h"
#include "cli_common_api.h"
#include "fd.h"
#include "trace.h"

namespace {

// A short read counts as failure, so callers do not decode a partly filled buffer.
bool read_at(int fd, off_t off, void *buf, size_t len) {
  return gw_pread(fd, buf, len, off) == static_cast<ssize_t>(len);
}

bool write_at(int fd, off_t off, const void *buf, size_t len) {
  return gw_pwrite(fd, buf, len, off) == static_cast<ssize_t>(len);
}

uint32_t ipv4_value(const char *dotted) {
  in_addr a;
  if (inet_pton(AF_INET, dotted, &a) != 1) return 0;
  return ntohl(a.s_addr);
}

struct slave_ids {
  uint32_t first = 0;
  uint32_t count = 0;
};

// Appends one record per slave message id listed in the balancer's info file
// ("address:index;id;id...") and returns where they start and how many there are.
slave_ids append_slave_ids(job_state &st, uint32_t msgid) {
  // Both fields stay 0 on every early return, so the caller then records an empty range.
  slave_ids out;
  std::string info;
  if (gw_read_file(st.paths.slavemsgidinfo.c_str(), info) != 0 || info.empty()) return out;

  const char *path = st.paths.api_slavemsgid.c_str();
  gw_unique_fd fd(gw_open(path, O_RDWR, 0));
  if (!fd) {
    fd.reset(gw_open(path, O_RDWR | O_CREAT, 0644));
    if (!fd) return out;
    unsigned char zero[API_SLAVEMSGID_HEADER] = {0};
    if (!write_at(fd.get(), 0, zero, sizeof zero)) return out;
  }
  unsigned char header[API_SLAVEMSGID_HEADER];
  if (!read_at(fd.get(), 0, header, sizeof header)) return out;
  // The second header word counts the records already in the file, which makes it the index of the
  // first one added here.
  uint32_t total = be_get32(header + 4);

  be_writer records;
  size_t pos = 0;
  while (pos < info.size()) {
    size_t end = info.find('\n', pos);
    if (end == std::string::npos) end = info.size();
    std::string line = info.substr(pos, end - pos);
    pos = end + 1;
    size_t colon = line.find(':');
    size_t semi = line.find(';');
    // A line lacking either separator adds no records.
    if (colon == std::string::npos || semi == std::string::npos) continue;
    uint32_t address = ipv4_value(line.substr(0, colon).c_str());
    size_t at = semi;
    while (at != std::string::npos && at < line.size()) {
      size_t next = line.find(';', at + 1);
      std::string id = line.substr(at + 1, next == std::string::npos ? std::string::npos : next - at - 1);
      if (!id.empty()) {
        records.u32(msgid);
        records.u32(address);
        records.u32(static_cast<uint32_t>(strtoul(id.c_str(), nullptr, 10)));
      }
      at = next;
    }
  }
  uint32_t added = static_cast<uint32_t>(records.bytes.size() / API_SLAVEMSGID_RECORD);
  if (added == 0) return out;
  struct stat sb;
  if (fstat(fd.get(), &sb) != 0) return out;
  off_t end_off = sb.st_size;
  if (!write_at(fd.get(), end_off, records.bytes.data(), records.bytes.size())) return out;
  // The count is raised only after the records are written, so a failed append leaves it as it
  // was. With 5 records present and 3 added, it becomes 8 and the new range starts at 5.
  be_put32(header + 4, total + added);
  if (!write_at(fd.get(), 4, header + 4, 4)) return out;
  out.first = total;
  out.count = added;
  return out;
}

}  // namespace

api_status_result api_status_update(job_state &st, uint32_t msgid, int code) {
  // The report is taken and cleared before any early return, so it serves one update at most, even
  // one that finds no record.
  job_lb_report report = st.lb_report;
  st.lb_report = job_lb_report();

  // Under the file's lock: the send interface may be replacing it (it drops
  // its oldest records now and then).
  gw_unique_fd fd(api_stat_open_locked(st.paths.api_stat.c_str(), O_RDWR, 0));
  if (!fd) return API_STATUS_NO_RECORD;
  unsigned char first_id[4];
  if (!read_at(fd.get(), API_STAT_HEADER, first_id, 4)) return API_STATUS_NO_RECORD;
  uint32_t first = be_get32(first_id);
  // Without this check the unsigned subtraction below would wrap to a huge index.
  if (msgid < first) return API_STATUS_NO_RECORD;
  // Records are located by id alone, one per consecutive id. With first id 100, id 103 lies at 4 +
  // 3 * 72 = 220, and the file must reach 292 bytes for it to exist.
  off_t off = API_STAT_HEADER + static_cast<off_t>(msgid - first) * API_STAT_RECORD;
  struct stat sb;
  if (fstat(fd.get(), &sb) != 0 || sb.st_size < off + API_STAT_RECORD) return API_STATUS_NO_RECORD;

  time_t now = job_now(st);

  api_stat_record rec;
  rec.msgid = msgid;
  rec.code = code;
  localtime_r(&now, &rec.when);
  // Kind 0 means no report is held, and the slave fields keep their defaults. Address and slave
  // message id are filled in for kind 1 only.
  if (code == API_ST_ONE_SLAVE && report.kind != 0) {
    rec.slave_index = report.slave & 7;
    if (report.kind == 1) {
      rec.slave_address = report.address;
      rec.slave_msgid = report.slave_msgid;
    }
  } else if (code == API_ST_SLAVES) {
    // The ids are appended before the status record is written, so the range it names is already
    // in the file.
    slave_ids ids = append_slave_ids(st, msgid);
    rec.first_slave_record = ids.first;
    rec.slave_records = static_cast<int>(ids.count & 0x7ff);
  }
  std::string bytes = api_stat_record_build(rec);

  if (!write_at(fd.get(), off, bytes.data(), bytes.size())) {
    GW_TRACE("status record of %u not written\n", msgid);
    return API_STATUS_NO_RECORD;
  }
  return API_STATUS_RECORDED;
}

api_status_result api_status_driver_report(job_state &st, const char *msgid_text, int code) {
  uint32_t msgid = static_cast<uint32_t>(strtoul(msgid_text ? msgid_text : "0", nullptr, 10));
  api_status_result found = api_status_update(st, msgid, code);
  // The key is set whether or not the id had a record; the return value still tells which.
  if (code == API_ST_DONE) {
    char value[16];
    snprintf(value, sizeof value, "%u", msgid);
    cli_write_key_value(st.paths.api_conf.c_str(), "last-done", value);
  }
  return found;
}
