// time_record_format: writer and reader of the 44-byte broken-down time.
#include "time_record_format.h"

#include <string.h>

// Writes and reads a struct tm as eleven 32-bit fields whose order must stay the same in both
// functions.
void time_record_build(be_writer &w, const struct tm &tm) {
  for (int v : {tm.tm_sec, tm.tm_min, tm.tm_hour, tm.tm_mday, tm.tm_mon, tm.tm_year, tm.tm_wday, tm.tm_yday,
                tm.tm_isdst})
    w.i32(v);
  w.i32(static_cast<int32_t>(tm.tm_gmtoff));
  w.u32(0);  // zone name
}

int time_record_parse(be_reader &r, struct tm *out) {
  struct tm tm;
  memset(&tm, 0, sizeof tm);
  for (int *v : {&tm.tm_sec, &tm.tm_min, &tm.tm_hour, &tm.tm_mday, &tm.tm_mon, &tm.tm_year, &tm.tm_wday,
                 &tm.tm_yday, &tm.tm_isdst})
    *v = r.i32();
  tm.tm_gmtoff = r.i32();
  r.u32();
  // Checked once after all the reads; *out is assigned only past this point, so a short record
  // leaves it as it was.
  if (!r.ok()) return -1;
  *out = tm;
  return 0;
}
