// report_spool: the driver's spool of reports gatewayd has not read yet
// ("/var/run/modemd_reports%d"), which the driver writes and gatewayd
// corrects while no driver runs. A head first: u32 0xffffffff, the pid of the
// driver run that wrote it and, as two u32 (high, low), how many of that
// run's kept reports it had let go of before the first record; then the
// records: a u32 length and the datagram (big-endian). A file of records
// alone (no head) is read too.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

struct report_spool {
  uint32_t pid = 0;       // the run that wrote it; 0 unknown
  uint64_t released = 0;  // that run's kept reports let go before records[0]
  std::vector<std::string> records;
};

// The head's bytes.
std::string report_spool_head(uint32_t pid, uint64_t released);
// One record's bytes.
std::string report_spool_record(const std::string &datagram);
// The whole file.
std::string report_spool_bytes(const report_spool &s);
// Reads the file's bytes; a torn last record (a kill in the middle of a
// write) is left out.
report_spool report_spool_parse(const std::string &bytes);

// gatewayd's correction while the driver run pid is gone: it had taken
// `taken` kept reports of that run, so the spool's records up to that place
// are out of the driver's hands already and are dropped (the file rewritten
// whole, by rename). The number dropped, or -1 when the file could not be
// rewritten.
long report_spool_drop_taken(const char *path, uint32_t pid, uint64_t taken);
