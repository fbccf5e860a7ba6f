// api_stat_file: the send interface's side of /var/config/api_stat.st: giving
// the next message id with a fresh record, rewriting a record with a code,
// and reading one back for the status query. The caller serialises these
// within the process; an advisory lock on the file covers other writers of
// new records. gatewayd only rewrites records that exist.
#pragma once

#include <stdint.h>
#include <time.h>

#include "api_stat_format.h"

// Gives the next message id: one above the last record's id, or above the
// header's id when the file holds no record, or 1 for a new file. Appends
// its record (the code, the local time of now) and stores the id in the
// header. 0 and *msgid, or -1 when the file cannot be created or written.
int api_stat_append(const char *path, int code, time_t now, uint32_t *msgid);

// Rewrites the record of msgid with code and the time of now (the other
// fields 0). 1 rewritten, 0 no such record, -1 no file or a failed write.
int api_stat_set(const char *path, uint32_t msgid, int code, time_t now);

// Reads the record of msgid. 1 and *out, 0 no such record, -1 no file.
int api_stat_get(const char *path, uint32_t msgid, api_stat_record *out);
