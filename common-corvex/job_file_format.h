// job_file_format: the driver job file that gatewayd writes for every job it
// hands to the driver (or to a slave) and that modemd reads while it sends:
// a 12-byte head (recipient count, encoding, text length; 32-bit big-endian),
// the text, then one 50-byte NUL-padded record per recipient number. Which
// recipients a job has is gatewayd's business, how they are sent modemd's.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>

enum {
  JOB_FILE_HEAD_SIZE = 12,
  JOB_FILE_NUMBER_SIZE = 50,  // one recipient record
};

struct job_file_head {
  uint32_t count = 0;  // recipient records that follow the text
  int32_t encoding = 0;
  uint32_t text_length = 0;
};

// Starts a job file in out (replacing what it held): the head and the text.
// count must be the number of job_file_add_number calls that follow.
void job_file_build_head(std::string &out, uint32_t count, int32_t encoding, const std::string &text);

// Appends one recipient record: the number cut to 49 bytes, NUL-padded.
void job_file_add_number(std::string &out, const std::string &number);

// Reads the head from the first len bytes of data; the fields that lie past
// len read as 0. 0 when the whole head was there, else -1 (out still holds
// the fields that were).
int job_file_parse_head(const void *data, size_t len, job_file_head *out);

// The number of one recipient record (JOB_FILE_NUMBER_SIZE bytes) into out
// (JOB_FILE_NUMBER_SIZE + 1 bytes or more), always terminated: a number that
// fills the whole record keeps all 50 bytes.
void job_file_parse_number(const unsigned char *record, char *out);
