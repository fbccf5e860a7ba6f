// api_stat_format: writer and reader of the 72-byte API status record, and
// the status texts.
#include "api_stat_format.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "byte_order.h"
#include "fd.h"
#include "time_record_format.h"

// Turns a status record into its big-endian bytes and back, gives the text for a status code, and
// opens the status file under an exclusive lock. Building and parsing walk the fields in the same
// order, padding included, so a layout change must be made in both. The fields written here
// directly take 28 bytes, leaving 44 for the time record in between.
std::string api_stat_record_build(const api_stat_record &rec) {
  be_writer w;
  w.u32(rec.msgid);
  // Masked to ten bits, then shifted past six zero bits: 601 (0x259) is stored as 0x9640, and the
  // parser's shift by 6 gives 601 back.
  w.u16(static_cast<uint16_t>((static_cast<unsigned>(rec.code) & 0x3ff) << 6));
  w.u16(0);
  time_record_build(w, rec.when);
  w.u32(rec.slave_address);
  w.u8(static_cast<uint8_t>((rec.slave_index & 7) << 5));
  w.u8(0);
  w.u16(0);
  w.u32(rec.slave_msgid);
  w.u32(rec.first_slave_record);
  w.u16(static_cast<uint16_t>((static_cast<unsigned>(rec.slave_records) & 0x7ff) << 5));
  w.u16(0);
  return w.bytes;
}

int api_stat_record_parse(const void *bytes, size_t len, api_stat_record *out) {
  // Longer input is accepted, but the reader is limited to the first 72 bytes.
  if (len < API_STAT_RECORD_SIZE) return -1;
  be_reader r(bytes, API_STAT_RECORD_SIZE);
  api_stat_record rec;
  rec.msgid = r.u32();
  rec.code = r.u16() >> 6;
  r.u16();
  if (time_record_parse(r, &rec.when) != 0) return -1;
  rec.slave_address = r.u32();
  rec.slave_index = r.u8() >> 5;
  r.u8();
  r.u16();
  rec.slave_msgid = r.u32();
  rec.first_slave_record = r.u32();
  rec.slave_records = r.u16() >> 5;
  r.u16();
  // A failed read stays recorded in the reader, so this one check covers them all; out is assigned
  // only afterwards.
  if (!r.ok()) return -1;
  *out = rec;
  return 0;
}

const char *api_stat_code_text(int code) {
  static const char *const low[] = {"Done",
                                    "Done with error",
                                    "In Progress",
                                    "Request Received",
                                    "Error",
                                    "Message ID Not Found",
                                    "Distributed to Slave",
                                    "Distribution resulted in error",
                                    "Distributed to Slaves",
                                    "Request Canceled"};
  static const char *const refusals[] = {"Authentication Failed",
                                         "Parse Error",
                                         "Invalid Category",
                                         "SMS message size is greater than 160 chars",
                                         "Recipient Overflow",
                                         "Invalid Recipient",
                                         "No Recipient",
                                         "System Busy",
                                         "Receive Timeout",
                                         "Invalid Action Trigger",
                                         "Broadcast Error",
                                         "System Error",
                                         "Invalid modem index",
                                         "Invalid device model number",
                                         "Invalid encoding type"};
  if (code >= 0 && code <= 9) return low[code];
  // The table follows the enum order from 601: code 606 gives index 5, "Invalid Recipient".
  if (code >= API_CODE_AUTH && code <= API_CODE_ENCODING) return refusals[code - API_CODE_AUTH];
  return nullptr;
}

int api_stat_open_locked(const char *path, int flags, mode_t mode) {
  for (int attempt = 0; attempt < 100; attempt++) {
    int fd = gw_open(path, flags, mode);
    if (fd < 0) return -1;
    int rc;
    while ((rc = flock(fd, LOCK_EX)) != 0 && errno == EINTR) {
    }
    struct stat held, named;
    // The file may be replaced between open and flock, leaving the lock on an inode path no longer
    // names; device and inode together tell.
    if (rc == 0 && fstat(fd, &held) == 0 && stat(path, &named) == 0 && held.st_dev == named.st_dev &&
        held.st_ino == named.st_ino)
      return fd;
    // Closing drops the lock on the stale file before the next attempt.
    close(fd);
    if (rc != 0) return -1;
  }
  return -1;
}
