// report_spool: the driver's spool of reports gatewayd has not read yet
// ("/var/run/modemd_reports%d"), which the driver writes and gatewayd
// corrects while no driver runs. A head first: u32 0xffffffff, the pid of the
// driver run that wrote it and, as two u32 (high, low), how many of that
// run's kept reports it had let go of before the first record; then the
// records: a u32 length and the datagram (big-endian). A file of records
// alone (no head) is read too.
//
// A report of a message read from the SIM also names the message's place
// there, in the same record, until the driver has deleted it on the SIM: the
// length word has its top bit set and a u32 index follows it. A SIM note is a
// record whose report has left the driver's hands (gatewayd took it) while
// the message may still be on the SIM: bit 30 set, the index, the report. A
// note is not a report: it is never sent and never counted; the next driver
// deletes a message it finds at a noted place with the same report instead
// of reporting it again.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

// A report (or note) and the SIM place of its message; -1 none.
struct report_spool_sim {
  int index = -1;
  std::string report;
  bool operator==(const report_spool_sim &o) const { return index == o.index && report == o.report; }
};

struct report_spool {
  uint32_t pid = 0;       // the run that wrote it; 0 unknown
  uint64_t released = 0;  // that run's kept reports let go before records[0]
  std::vector<std::string> records;
  std::vector<int> record_sim;            // per record: its SIM place, -1 none (empty: none for all)
  std::vector<report_spool_sim> notes;    // reports taken already, the message maybe still on the SIM
};

// The head's bytes.
std::string report_spool_head(uint32_t pid, uint64_t released);
// One record's bytes; with sim_index >= 0 the record names the SIM place of
// its message.
std::string report_spool_record(const std::string &datagram, int sim_index = -1);
// One SIM note's bytes.
std::string report_spool_note(const report_spool_sim &note);
// The whole file.
std::string report_spool_bytes(const report_spool &s);
// Reads the file's bytes; a torn last record (a kill in the middle of a
// write) is left out.
report_spool report_spool_parse(const std::string &bytes);

// gatewayd's correction while the driver run pid is gone: it had taken
// `taken` kept reports of that run, so the spool's records up to that place
// are out of the driver's hands already and are dropped (the file rewritten
// whole, by rename); a dropped record that names a SIM place stays as a note. The number dropped, or -1 when the file could not be
// rewritten.
long report_spool_drop_taken(const char *path, uint32_t pid, uint64_t taken);
