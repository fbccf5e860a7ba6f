// recvapi_query: the receive-interface queries that inboxstore answers on
// "/var/run/SQL_RECVAPI": parsing "querycount" and "recvmsg" with their
// filter fields and format prefixes, selecting and marking the new rows, and
// cutting the answer into replies of at most 4096 bytes, each sent as an
// 8-byte {status, length} header datagram and a text datagram.
#pragma once

#include <sqlite3.h>
#include <stddef.h>
#include <time.h>

#include <functional>
#include <string>

#include "recvapi_format.h"

#define RECVAPI_MAX_QUERY 512
#define RECVAPI_MAX_REPLY 4096
#define RECVAPI_STATUS_PARTIAL 2
#define RECVAPI_STATUS_LAST 3

// The reply format remembered from the last prefixed query (plain at first).
struct recvapi_state {
  recvapi_format format = RECVAPI_PLAIN;
};

enum recvapi_kind { RECVAPI_UNKNOWN = 0, RECVAPI_COUNT, RECVAPI_FETCH };

// A parsed query; every field is its text or "Nil" (no condition). Fields
// missing at the end of a query count as "Nil".
struct recvapi_query {
  recvapi_kind kind = RECVAPI_UNKNOWN;
  std::string limit = "Nil";  // "recvmsg" only
  std::string number = "Nil", from_date = "Nil", to_date = "Nil", from_time = "Nil", to_time = "Nil",
              text = "Nil";
};

// Parses at most 512 bytes of a query datagram. A "tcp^|^" or "http^|^"
// prefix sets *format; without one *format stays. Returns the query's kind
// (RECVAPI_UNKNOWN for a text without a known keyword).
recvapi_kind recvapi_parse(const char *data, size_t len, recvapi_format *format, recvapi_query *out);

// Sends one datagram to the requester: 0, or -1 when it cannot be sent.
using recvapi_send_fn = std::function<int(const void *data, size_t len)>;

struct recvapi_context {
  sqlite3 *db;
  std::string config_dir;  // holds mdm%d_initstrings with the SIM numbers
  time_t now;              // today's date stands for a "Nil" to-date
  recvapi_send_fn send;
};

// Answers one query datagram: "Count:%d" for "querycount"; the matching new
// rows for "recvmsg", marked fetched, in partial replies (status 2) and a
// last one (status 3). Unknown queries get no reply.
void recvapi_handle(recvapi_state *state, const recvapi_context &ctx, const char *data, size_t len);
