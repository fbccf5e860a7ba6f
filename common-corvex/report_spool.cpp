// report_spool: the driver's spool file.
#include "report_spool.h"

#include <stdio.h>
#include <unistd.h>

#include "byte_order.h"
#include "fd.h"

namespace {
const uint32_t kHeadMark = 0xffffffffu;
}

std::string report_spool_head(uint32_t pid, uint64_t released) {
  be_writer w;
  w.u32(kHeadMark);
  w.u32(pid);
  w.u32(static_cast<uint32_t>(released >> 32));
  w.u32(static_cast<uint32_t>(released));
  return w.bytes;
}

std::string report_spool_record(const std::string &datagram) {
  be_writer w;
  w.u32(static_cast<uint32_t>(datagram.size()));
  return w.bytes + datagram;
}

std::string report_spool_bytes(const report_spool &s) {
  std::string bytes = report_spool_head(s.pid, s.released);
  for (const std::string &r : s.records) bytes += report_spool_record(r);
  return bytes;
}

report_spool report_spool_parse(const std::string &bytes) {
  report_spool s;
  be_reader r(bytes.data(), bytes.size());
  if (bytes.size() >= 16 && be_get32(reinterpret_cast<const unsigned char *>(bytes.data())) == kHeadMark) {
    r.u32();
    s.pid = r.u32();
    uint64_t hi = r.u32();
    s.released = (hi << 32) | r.u32();
  }
  while (r.ok() && r.left >= 4) {
    uint32_t len = r.u32();
    const unsigned char *text = r.take(len);
    if (!r.ok()) break;  // torn
    s.records.emplace_back(reinterpret_cast<const char *>(text), len);
  }
  return s;
}

long report_spool_drop_taken(const char *path, uint32_t pid, uint64_t taken) {
  std::string bytes;
  if (gw_read_file(path, bytes, 64u << 20) != 0) return 0;
  report_spool s = report_spool_parse(bytes);
  if (pid == 0 || s.pid != pid || taken <= s.released || s.records.empty()) return 0;
  uint64_t n = taken - s.released;
  if (n > s.records.size()) n = s.records.size();
  s.records.erase(s.records.begin(), s.records.begin() + static_cast<long>(n));
  s.released += n;
  std::string out = report_spool_bytes(s);
  std::string temp = std::string(path) + ".new";
  if (gw_write_file(temp.c_str(), out.data(), out.size()) != 0 || rename(temp.c_str(), path) != 0) {
    unlink(temp.c_str());
    return -1;
  }
  return static_cast<long>(n);
}
