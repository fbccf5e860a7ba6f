// send_request: the "send-sms" requests of the front ends and the HTTP API.
// Owns the request file forms (text and prepared), the routing carried by
// file names, the recipient fan-out into one sorted set of numbers, the
// driver job file, the outbox record, the dispatch to the driver, the build
// for a slave, the request file rebuilt from a queued row and the API trigger
// entry. When a job is queued or handed out is job_file's business.
#pragma once

#include <stdint.h>

#include <set>
#include <string>

#include "job_context.h"
#include "job_route.h"

enum {
  SEND_MAX_READ = 5300,      // bytes of a request file that are read
  SEND_OWNER_SIZE = 50,      // owner name field of the prepared form
  SEND_NUMBER_SIZE = 50,     // recipient record of the driver job file
  SEND_EXPAND_LIMIT = 20000, // numbers taken from names and groups
  SEND_JOB_PATH_SIZE = 100,  // the job-path buffer
};


// The three recipient lists, in file order.
enum { SEND_LIST_NUMBER = 0, SEND_LIST_NAME = 1, SEND_LIST_GROUP = 2, SEND_LISTS = 3 };
extern const char *const send_list_labels[SEND_LISTS];  // "NUMBER:", "NAME:", "GROUP:"

struct send_list {
  bool present = false;
  std::string bytes;  // items each followed by "^|^", or "__ALL__" / "__GALL__"
};

// A request as the text form and the prepared form both carry it.
struct send_request_data {
  std::string owner;  // at most 50 bytes
  int32_t encoding = 0;
  std::string text;
  send_list lists[SEND_LISTS];
};

// Parses the text form (fields closed by ")|(": owner, encoding, text length,
// text, then "NUMBER:" length ":" list, "NAME:" ..., "GROUP:" ...). The text
// is the declared number of bytes when the next separator follows them (so a
// text may hold ")|("), else the text field cut to the declared length. A
// list is the rest of its field after "label length:". Returns 0, or -1 for
// a negative text length (out unchanged).
int send_parse_text_form(const std::string &content, send_request_data &out);

// The prepared form: owner (50 bytes, NUL-padded), encoding, text length,
// text, then each present list as label, length and bytes; integers 32-bit
// big-endian. Every length written is the length of the bytes that follow.
std::string send_prepared_bytes(const send_request_data &req);

// Reads the prepared form. Labels are looked for in order; a missing one is
// skipped without consuming bytes. Returns 0, or -1 when the head is short or
// the text length is negative (out unchanged).
int send_read_prepared(const std::string &bytes, send_request_data &out);

// Case-insensitive byte order, as the address book orders its keys.
struct send_number_less {
  bool operator()(const std::string &a, const std::string &b) const;
};

// The recipients of one job: distinct numbers in ascending order. Numbers
// from names and groups stop being taken at SEND_EXPAND_LIMIT; numbers listed
// directly are always taken.
struct send_recipients {
  std::set<std::string, send_number_less> numbers;
  void add(const std::string &number);
  void add_expanded(const std::string &number);
};

// Expands the lists of req into set, appends the outbox recipient text ("," and
// each item as written, the name of a name pair) to recipient_text, and
// returns true when an API request named a missing name or group.
bool send_expand(const job_state &st, const send_request_data &req, bool api, send_recipients &set,
                 std::string &recipient_text);

// The driver job file: count, encoding, text length, text, numbers (50 bytes each).
std::string send_job_file_bytes(int32_t encoding, const std::string &text, const send_recipients &set);

// The outbox record: recipient text length and text, hand-off field,
// encoding, message id, text length and text, owner length and owner.
std::string send_outbox_record_bytes(const std::string &recipient_text, int32_t handoff, int32_t encoding,
                                     uint32_t msgid, const std::string &text, const std::string &owner);

// The path of a request text ("send-sms " path or "send-sms api " path, up to
// the line end); api is set for the second form.
std::string send_request_path(const char *request_text, bool *api);

// True when path names a file directly inside one of paths.request_dirs,
// without "." or ".." components (and, with must_exist, a regular file that
// is no symbolic link).
bool send_path_allowed(const job_state &st, const std::string &path, bool must_exist);

// Preparation: moves the request file to paths.file_to_modemd and writes the
// prepared form under its old path. 0, or -1 (nothing to hand out).
int send_prepare(job_state &st, const char *request_text);

// Builds the driver job file (its path into st.job_path) and the outbox
// record from a prepared request file, which is deleted. For the local driver
// the record goes to the outbox store; for the balancer it is kept in
// st.set_aside_record with hand-off field 1. 0 built, -1 stopped.
int send_build_job(job_state &st, const char *request_text, int for_balancer);

// Dispatch to the driver: builds the job; an API request naming a missing
// name or group records 606 and drops the job file; otherwise sets the
// driver-busy flag, counts the hand-out and sends the job notice. 0 handed
// out, -1 not.
int send_dispatch(job_state &st, const char *request_text);

// Writes the request file of a queued row (prepared form under the header's
// path, or the broadcast layout under paths.broadcast_dir) and returns its
// path in path_out. 0, or -1 (no file).
int send_request_from_row(job_state &st, const std::string &header, const std::string &job_data,
                          std::string &path_out);

// The API trigger entry: takes "send-sms api2 " and "send-sms api3 "
// requests (returns 1: the caller answers "OK"); anything else returns 0.
int api_ProcessTrigs(job_state &st, const char *command_text);

// The whole "send-sms" route of the main loop: API triggers, queueing while
// the driver is busy, else preparation and dispatch. Returns the reply: "OK",
// or "" when the request went to preparation.
std::string send_sms_command(job_state &st, const char *command_text);

// Hands an outbox record to the outbox store ("add " path, with its NUL);
// deletes the record when that fails. 0 or -1.
int send_outbox_add(job_state &st, const std::string &record_path);
