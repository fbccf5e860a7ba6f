// api_status: the message-status file "/var/config/api_stat.st" that HTTP
// API clients poll, the slave message-id file and the "last-done" key of
// "/var/config/api.conf". The HTTP send interface creates the status file and
// its records; this module only rewrites records that exist.
#pragma once

#include <stdint.h>

#include "job_context.h"

// Status codes written by the server.
enum api_status_code {
  API_ST_DONE = 0,
  API_ST_SOME_SENT = 1,
  API_ST_ACCEPTED = 2,
  API_ST_NONE_SENT = 4,
  API_ST_ONE_SLAVE = 6,
  API_ST_LB_FAILED = 7,
  API_ST_SLAVES = 8,
  API_ST_NO_SUCH_RECIPIENT = 606,
  API_ST_QUEUE_FULL = 608,
  API_ST_ACTION_FAILED = 610,
  API_ST_BROADCAST_FAILED = 611,
};

enum { API_STAT_HEADER = 4, API_STAT_RECORD = 72, API_SLAVEMSGID_HEADER = 8, API_SLAVEMSGID_RECORD = 12 };

// What a status update found.
enum api_status_result {
  API_STATUS_NO_RECORD = 0,  // nothing rewritten (no such record, or the write failed)
  API_STATUS_RECORDED = 1,   // the id's record was rewritten
};

// Rewrites the whole record of msgid: the id, the code, the local time as a
// 44-byte broken-down time (time_record_format), and for code 6 the balancer's last report or for
// code 8 the slave message ids taken from the balancer's info file. The
// remembered report is reset afterwards. API_STATUS_RECORDED when the id has
// a record, API_STATUS_NO_RECORD when the file is missing, too short or the
// id lies below the first id (the file is then unchanged).
api_status_result api_status_update(job_state &st, uint32_t msgid, int code);

// A driver's "SMSGapi" result: records code for the id given as text; for
// code 0 also sets "last-done" in api.conf to the id. Returns as above.
api_status_result api_status_driver_report(job_state &st, const char *msgid_text, int code);
