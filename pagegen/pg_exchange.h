// pg_exchange: pagegen's requests to its peers and the files they answer
// with: confd's "get" (UDP 32000), gatewayd's framed queries (UDP 20205) with
// the response-file lock every front end holds, the stores' page query over
// their Unix datagram sockets, and the readers of the record files that come
// back. Every wait has a time limit in program time.
#pragma once

#include <stddef.h>

#include <string>
#include <vector>

// Time limits (program milliseconds) of the answers.
constexpr long PG_CONFD_TIMEOUT_MS = 10000;
constexpr long PG_GATEWAYD_TIMEOUT_MS = 30000;
constexpr long PG_STORE_TIMEOUT_MS = 20000;

// One "get" request to confd: a 1024-byte datagram holding request
// (NUL-padded, cut to 1023 characters) to 127.0.0.1:32000 and one reply of at
// most 1024 bytes, taken up to its first NUL. false when no reply came in
// time (reported).
bool pg_confd_exchange(const std::string &request, std::string *reply);

// One request to gatewayd's command port: its length in decimal digits, then
// the text, from a socket bound to any local port; one reply datagram of at
// most 1024 bytes. false when no reply came in time (reported).
bool pg_gatewayd_query(const std::string &request, std::string *reply);

// Holds the advisory lock on "/var/run/RESPONSE_FILE.lock" from before a
// "get-sms" until the response file has been read, so that two pages never
// read each other's answer. Works (unlocked) when the lock file cannot be had.
class pg_response_lock {
 public:
  pg_response_lock();
  ~pg_response_lock();
  pg_response_lock(const pg_response_lock &) = delete;
  pg_response_lock &operator=(const pg_response_lock &) = delete;

 private:
  int fd_;
};

// The path gatewayd answers for listings.
extern const char PG_RESPONSE_FILE[];

enum pg_store_result { PG_STORE_ANSWERED = 1, PG_STORE_BUSY = 0, PG_STORE_FAILED = -1 };

// The stores' page query: binds client_path (a stale name removed first),
// sends request and its NUL to store_path, waits PG_STORE_TIMEOUT_MS for the
// reply (at most 99 characters). Exchanges through one client path are taken
// one at a time (a lock file beside it), since the store answers that name.
pg_store_result pg_store_query(const char *client_path, const char *store_path, const std::string &request,
                               std::string *reply);

// Records of a response or trigger file: a decimal length L, then L bytes
// beginning with "^|^". A length of 0, the end of the file or anything that
// is not such a record ends the list. Each record is cut to max_record bytes.
// false when the file cannot be opened.
bool pg_read_records(const char *path, std::vector<std::string> *records, size_t max_record = 511);
// The same over bytes already read.
void pg_parse_records(const std::string &bytes, std::vector<std::string> *records, size_t max_record);

// Records of a store's listing file: a big-endian 32-bit length L, then L
// bytes; a length of 0 or below, or the end, ends the list. false when the
// file cannot be opened.
bool pg_read_listing(const char *path, std::vector<std::string> *records);

// The fields of a record: each field ends at "^|^"; a leading "^|^" (the
// record files' start) is skipped when skip_lead; a last piece without its
// separator counts as a field too.
std::vector<std::string> pg_fields(const std::string &record, bool skip_lead);
