// report_spool: the driver's spool file.
#include "report_spool.h"

#include <stdio.h>
#include <unistd.h>

#include "byte_order.h"
#include "fd.h"

namespace {
// Builds and reads the spool file and drops from it the reports that were already taken.
// report_spool_drop_taken parses the whole file, changes the result in memory and writes it back
// through report_spool_bytes. The two top bits of a record's first word tell its kind, the other
// 30 its length. A record with both bits set is invalid, so the head mark cannot be mistaken for a
// record.
const uint32_t kHeadMark = 0xffffffffu;
const uint32_t kSimFlag = 0x80000000u;   // a report with its SIM place
const uint32_t kNoteFlag = 0x40000000u;  // a SIM note
const uint32_t kLengthMask = 0x3fffffffu;

std::string flagged(uint32_t flag, int index, const std::string &text) {
  be_writer w;
  // A 5-byte report at SIM place 3 starts with the words 0x80000005 and 3, followed by its 5
  // bytes.
  w.u32(flag | static_cast<uint32_t>(text.size()));
  w.u32(static_cast<uint32_t>(index));
  return w.bytes + text;
}
}  // namespace

std::string report_spool_head(uint32_t pid, uint64_t released) {
  be_writer w;
  w.u32(kHeadMark);
  w.u32(pid);
  w.u32(static_cast<uint32_t>(released >> 32));
  w.u32(static_cast<uint32_t>(released));
  return w.bytes;
}

std::string report_spool_record(const std::string &datagram, int sim_index) {
  if (sim_index >= 0) return flagged(kSimFlag, sim_index, datagram);
  be_writer w;
  w.u32(static_cast<uint32_t>(datagram.size()));
  return w.bytes + datagram;
}

std::string report_spool_note(const report_spool_sim &note) { return flagged(kNoteFlag, note.index, note.report); }

std::string report_spool_bytes(const report_spool &s) {
  std::string bytes = report_spool_head(s.pid, s.released);
  for (const report_spool_sim &n : s.notes) bytes += report_spool_note(n);
  for (size_t i = 0; i < s.records.size(); i++)
    bytes += report_spool_record(s.records[i], i < s.record_sim.size() ? s.record_sim[i] : -1);
  return bytes;
}

report_spool report_spool_parse(const std::string &bytes) {
  report_spool s;
  be_reader r(bytes.data(), bytes.size());
  // Without a complete 16-byte head the reader stays at the start, and pid and released keep their
  // zero defaults.
  if (bytes.size() >= 16 && be_get32(reinterpret_cast<const unsigned char *>(bytes.data())) == kHeadMark) {
    r.u32();
    s.pid = r.u32();
    uint64_t hi = r.u32();
    s.released = (hi << 32) | r.u32();
  }
  bool any_sim = false;
  while (r.ok() && r.left >= 4) {
    uint32_t word = r.u32();
    uint32_t flags = word & ~kLengthMask;
    if (flags == (kSimFlag | kNoteFlag)) break;  // not a record
    int index = -1;
    if (flags) {
      uint32_t at = r.u32();
      // The index must fit a non-negative int, because -1 means no place.
      if (!r.ok() || at > 0x7fffffffu) break;
      index = static_cast<int>(at);
    }
    uint32_t len = word & kLengthMask;
    const unsigned char *text = r.take(len);
    if (!r.ok()) break;  // torn
    std::string datagram(reinterpret_cast<const char *>(text), len);
    if (flags == kNoteFlag) {
      s.notes.push_back({index, std::move(datagram)});
      continue;
    }
    s.records.push_back(std::move(datagram));
    // One entry per record, -1 included, keeps both vectors in step; notes have gone their own way
    // above.
    s.record_sim.push_back(index);
    any_sim = any_sim || index >= 0;
  }
  // An empty vector already means no place for any record.
  if (!any_sim) s.record_sim.clear();
  return s;
}

long report_spool_drop_taken(const char *path, uint32_t pid, uint64_t taken) {
  std::string bytes;
  if (gw_read_file(path, bytes, 64u << 20) != 0) return 0;
  report_spool s = report_spool_parse(bytes);
  // The counts belong to one driver run, so another pid, or a count not beyond what was released,
  // drops nothing.
  if (pid == 0 || s.pid != pid || taken <= s.released || s.records.empty()) return 0;
  // With released 10, taken 12 and 5 records, the first 2 go and released becomes 12, so a second
  // call with the same count drops nothing. With taken 20, all 5 go and released becomes 15.
  uint64_t n = taken - s.released;
  if (n > s.records.size()) n = s.records.size();
  // gatewayd has these reports; their messages may still be on the SIM.
  for (size_t i = 0; i < n && i < s.record_sim.size(); i++)
    if (s.record_sim[i] >= 0) s.notes.push_back({s.record_sim[i], s.records[i]});
  // The notes were copied from these records above, so erasing has to come after that loop.
  s.records.erase(s.records.begin(), s.records.begin() + static_cast<long>(n));
  if (!s.record_sim.empty()) s.record_sim.erase(s.record_sim.begin(), s.record_sim.begin() + static_cast<long>(n));
  s.released += n;
  std::string out = report_spool_bytes(s);
  // The temporary file lies in the same directory, so rename can replace the spool in one step and
  // a reader finds either the old file or the complete new one.
  std::string temp = std::string(path) + ".new";
  if (gw_write_file(temp.c_str(), out.data(), out.size()) != 0 || rename(temp.c_str(), path) != 0) {
    unlink(temp.c_str());
    return -1;
  }
  return static_cast<long>(n);
}
