// time_record_format: the 44-byte broken-down time of the API message-status
// records that gatewayd writes and the HTTP API front end reads: eleven
// 32-bit big-endian fields, seconds, minutes, hours, day of month, month,
// years since 1900, day of week, day of year, daylight-saving flag, offset
// from UTC in seconds, and a zone-name field written as 0 (a pointer on the
// writer's side, meaningless to any reader).
#pragma once

#include <time.h>

#include "byte_order.h"

enum { TIME_RECORD_SIZE = 44 };

// Appends the record of tm to w.
void time_record_build(be_writer &w, const struct tm &tm);

// Reads a record from r into out (tm_zone is left NULL). 0, or -1 when r ran
// short (out unchanged).
int time_record_parse(be_reader &r, struct tm *out);
