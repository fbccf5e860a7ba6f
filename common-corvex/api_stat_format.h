// api_stat_format: the API message-status file "/var/config/api_stat.st": a
// 4-byte header (the last message id the send interface gave), then one
// 72-byte record per message id in id order, the first record holding the
// lowest id. The send interface appends records; gatewayd rewrites them as a
// message moves on. Record fields are big-endian; the status code sits in the
// top ten bits of its 16-bit field.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>
#include <time.h>

#include <string>

enum { API_STAT_HEADER_SIZE = 4, API_STAT_RECORD_SIZE = 72 };

// Status indexes a record can carry (code 0 to 9) and the refusals of the
// send interface (601 to 615).
enum api_stat_code {
  API_CODE_DONE = 0,
  API_CODE_DONE_WITH_ERROR = 1,
  API_CODE_IN_PROGRESS = 2,
  API_CODE_RECEIVED = 3,
  API_CODE_ERROR = 4,
  API_CODE_NOT_FOUND = 5,
  API_CODE_ONE_SLAVE = 6,
  API_CODE_SLAVE_ERROR = 7,
  API_CODE_SLAVES = 8,
  API_CODE_CANCELED = 9,
  API_CODE_AUTH = 601,
  API_CODE_PARSE = 602,
  API_CODE_CATEGORY = 603,
  API_CODE_TOO_LONG = 604,
  API_CODE_OVERFLOW = 605,
  API_CODE_BAD_RECIPIENT = 606,
  API_CODE_NO_RECIPIENT = 607,
  API_CODE_BUSY = 608,
  API_CODE_TIMEOUT = 609,
  API_CODE_BAD_ACTION = 610,
  API_CODE_BROADCAST = 611,
  API_CODE_SYSTEM = 612,
  API_CODE_MODEM = 613,
  API_CODE_MODEL = 614,
  API_CODE_ENCODING = 615,
};

struct api_stat_record {
  uint32_t msgid = 0;
  int code = 0;             // 0 to 1023
  struct tm when = {};      // local time of the last update (tm_zone unset)
  uint32_t slave_address = 0;  // IPv4 address as a number (code 6)
  int slave_index = 0;         // 0 to 7 (code 6)
  uint32_t slave_msgid = 0;    // the id the slave gave (code 6)
  uint32_t first_slave_record = 0;  // code 8
  int slave_records = 0;            // code 8, 0 to 2047
};

// The 72 bytes of a record.
std::string api_stat_record_build(const api_stat_record &rec);

// Reads a record from 72 bytes. 0, or -1 when fewer were given (out unchanged).
int api_stat_record_parse(const void *bytes, size_t len, api_stat_record *out);

// The status text of a code ("Done", ..., "Invalid encoding type"); NULL for
// a code without one.
const char *api_stat_code_text(int code);

// Opens the status file at path (flags and mode as open takes them) and holds
// its advisory lock (flock, exclusive) until the descriptor is closed. The
// send interface replaces the file whole when it drops its oldest records, so
// once the lock is held the descriptor is checked to be of the file that path
// names now, and opened again when it is not. Every writer of records takes
// it. The descriptor, or -1.
int api_stat_open_locked(const char *path, int flags, mode_t mode);
