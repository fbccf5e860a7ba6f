// job_file_format: writer and reader of the driver job file.
#include "job_file_format.h"

#include <string.h>

#include "byte_order.h"

// Builds and parses job files in memory: the head call replaces the buffer, so it must precede the
// calls that append recipient records.
void job_file_build_head(std::string &out, uint32_t count, int32_t encoding, const std::string &text) {
  be_writer w;
  w.u32(count);
  w.i32(encoding);
  w.u32(static_cast<uint32_t>(text.size()));
  w.bytes += text;
  out = std::move(w.bytes);
}

void job_file_add_number(std::string &out, const std::string &number) {
  // Stopping at 49 leaves at least one NUL: a 60-digit number becomes 49 digits and one padding
  // byte.
  size_t len = strnlen(number.c_str(), JOB_FILE_NUMBER_SIZE - 1);
  out.append(number.c_str(), len);
  out.append(JOB_FILE_NUMBER_SIZE - len, '\0');
}

int job_file_parse_head(const void *data, size_t len, job_file_head *out) {
  be_reader r(data, len);
  out->count = r.u32();
  out->encoding = r.i32();
  out->text_length = r.u32();
  return r.ok() ? 0 : -1;
}

void job_file_parse_number(const unsigned char *record, char *out) {
  memcpy(out, record, JOB_FILE_NUMBER_SIZE);
  out[JOB_FILE_NUMBER_SIZE] = '\0';
}
