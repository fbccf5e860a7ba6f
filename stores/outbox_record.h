// outbox_record: the outbox record file that gatewayd writes for every send
// request and hands to outboxstore with "add" (its layout is
// outbox_record_format's), as the store takes it, and the two values the
// store derives when it stores one: the d_time stamp and the handler name.
#pragma once

#include <stdint.h>
#include <time.h>

#include <string>

// A record file taken apart (integers are big-endian signed 32-bit).
struct outbox_record {
  std::string recipients;  // as stored: the file's text without its first byte
  int32_t handler = 0;     // 0 local, 1..4 that slave, 5 several slaves
  int32_t encoding = 0;
  int32_t msgid = 0;
  std::string text;  // as written; apostrophes are changed when stored
  std::string user;
};

// Parses the bytes of a record file. 0, or -1 when a length is negative or
// runs past the end (*out unchanged). Texts end at a zero byte.
int outbox_parse_record(const std::string &bytes, outbox_record *out);

// Reads and parses the record file at path. 0, or -1.
int outbox_read_record(const char *path, outbox_record *out);

// "yyyy/mm/dd:hh:mm:ss" of a local time, the year being its ISO 8601
// week-numbering year.
std::string outbox_d_time(const struct tm &local);

// "Local" (0, and any code not listed), "Slave1".."Slave4", "Multiple Slaves" (5).
std::string outbox_handler_name(int32_t code);
