// api_stat_file: the send interface's side of /var/config/api_stat.st: giving
// the next message id with a fresh record, rewriting a record with a code,
// and reading one back for the status query. The caller serialises these
// within the process; the file's advisory lock (api_stat_open_locked) covers
// gatewayd, which rewrites records that exist.
//
// Beside it the owners' file (API_STAT_OWNERS_FILE) names the user whose
// request each message id is: records of API_OWNER_RECORD_SIZE bytes, the
// message id (32-bit big-endian) and the user name (NUL-padded, up to 63
// bytes), appended with the status records, in id order. A refusal before the
// credentials were checked has an empty owner.
//
// The status file is bounded: once it holds more than its limit of records,
// the oldest quarter go (the file is replaced whole, header kept; the first
// record then holds the lowest id that is left, which is how every reader
// finds a record), and the owners' records of those ids with them.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <time.h>

#include <string>

#include "api_stat_format.h"

enum { API_OWNER_RECORD_SIZE = 68, API_OWNER_NAME_MAX = 63 };
extern const char API_STAT_OWNERS_FILE[];  // "/var/config/api_stat_owners.st"

struct api_stat_paths {
  const char *status;            // the status file
  const char *owners = nullptr;  // the owners' file; none when null
  size_t max_records = 0;        // 0: no bound
};

// Gives the next message id: one above the last record's id, or above the
// header's id when the file holds no record, or 1 for a new file. Appends
// its record (the code, the local time of now) and its owner, stores the id
// in the header, then drops the oldest records when the file holds more than
// max_records. 0 and *msgid, or -1 when the file cannot be created or written.
int api_stat_append(const api_stat_paths &paths, int code, time_t now, const std::string &owner, uint32_t *msgid);
// The same without an owner or a bound.
int api_stat_append(const char *path, int code, time_t now, uint32_t *msgid);

// Rewrites the record of msgid with code and the time of now (the other
// fields 0). 1 rewritten, 0 no such record, -1 no file or a failed write.
int api_stat_set(const char *path, uint32_t msgid, int code, time_t now);

// Reads the record of msgid. 1 and *out, 0 no such record, -1 no file.
int api_stat_get(const char *path, uint32_t msgid, api_stat_record *out);

// The owner of msgid from the owners' file. 1 and *owner, 0 none recorded.
int api_stat_owner(const char *owners_path, uint32_t msgid, std::string *owner);
