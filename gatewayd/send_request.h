// send_request: the "send-sms" requests of the front ends and the HTTP API.
// Owns the reading of a command (send_command; the routing its file name
// carries is job_route's), the recipient fan-out into one sorted set of
// numbers, the building of the driver job file and the outbox record, the
// dispatch to the driver, the build for a slave, the request file rebuilt
// from a queued row and the API trigger entry. The layouts of the files are the support library's
// *_format headers; when a job is queued or handed out is job_file's business.
#pragma once

#include <stdint.h>

#include <set>
#include <string>
#include <vector>

#include "job_context.h"
#include "job_route.h"
#include "request_file_format.h"

enum {
  SEND_MAX_READ = 5300,      // bytes of a request file that are read
  SEND_EXPAND_LIMIT = 20000, // numbers taken from names and groups
  SEND_JOB_PATH_SIZE = 100,  // the job-path buffer
};


// Case-insensitive byte order, as the address book orders its keys.
struct send_number_less {
  bool operator()(const std::string &a, const std::string &b) const;
};

// Distinct numbers (numbers equal without regard to case are one; the first
// spelling stays), listed in send_number_less order. They are kept as a list
// with a hash index while a job is built and sorted once when listed: a fan-out
// of 20,000 numbers then costs a sort of one array instead of a tree of
// strings, which is far kinder to the cache.
class send_number_set {
 public:
  using const_iterator = std::vector<std::string>::const_iterator;
  // Adds n; false when an equal number is there already.
  bool insert(const std::string &n);
  size_t size() const { return list_.size(); }
  bool empty() const { return list_.empty(); }
  const_iterator begin() const;
  const_iterator end() const;

 private:
  void sort() const;
  void index_all();
  mutable std::vector<std::string> list_;
  mutable bool sorted_ = true;
  mutable bool indexed_ = true;
  std::vector<uint32_t> slots_;  // 1 + position in list_, 0 for a free slot
};

// The recipients of one job: distinct numbers in ascending order. Numbers
// from names and groups stop being taken at SEND_EXPAND_LIMIT; numbers listed
// directly are always taken.
struct send_recipients {
  send_number_set numbers;
  void add(const std::string &number);
  void add_expanded(const std::string &number);
};

// Expands the lists of req into set, appends the outbox recipient text ("," and
// each item as written, the name of a name pair) to recipient_text, and
// returns true when an API request named a missing name or group.
bool send_expand(const job_state &st, const request_fields &req, bool api, send_recipients &set,
                 std::string &recipient_text);

// The driver job file (job_file_format) of text to every number of set.
std::string send_job_file_bytes(int32_t encoding, const std::string &text, const send_recipients &set);

// The path of a request text ("send-sms " path or "send-sms api " path, up to
// the line end); api is set for the second form.
std::string send_request_path(const char *request_text, bool *api);

// What a "send-sms" command asks for.
enum send_command_kind {
  SEND_CMD_REQUEST = 0,        // "send-sms " path: a front end's request
  SEND_CMD_API = 1,            // "send-sms api " path: an HTTP API request
  SEND_CMD_API_BROADCAST = 2,  // "send-sms api2 " path: an API broadcast trigger
  SEND_CMD_API_ACTION = 3,     // "send-sms api3 " path: an API action trigger
};

// A "send-sms" command taken apart once; the queueing, preparation, job
// building and dispatch steps all take it.
struct send_command {
  std::string text;  // the command as received; a queued row's job_header
  send_command_kind kind = SEND_CMD_REQUEST;
  // The request file: for the trigger forms the text after "api2 "/"api3 "
  // (the word after the first blank), otherwise as send_request_path gives
  // it; either way up to the line end.
  std::string path;
  job_route route;  // read from path (job_route_of_request)
  bool api() const { return kind == SEND_CMD_API; }
  bool trigger() const { return kind == SEND_CMD_API_BROADCAST || kind == SEND_CMD_API_ACTION; }
};
send_command send_parse_command(const char *command_text);

// True when path names a file directly inside one of paths.request_dirs,
// without "." or ".." components (and, with must_exist, a regular file that
// is no symbolic link).
bool send_path_allowed(const job_state &st, const std::string &path, bool must_exist);

// Preparation: moves the request file to paths.file_to_modemd and writes the
// prepared form under its old path. 0, or -1 (nothing to hand out).
int send_prepare(job_state &st, const send_command &cmd);

// Builds the driver job file (its path into st.job_path) and the outbox
// record from a prepared request file, which is deleted. For the local driver
// the record goes to the outbox store; for the balancer it is kept in
// st.set_aside_record with hand-off field 1. 0 built, -1 stopped.
int send_build_job(job_state &st, const send_command &cmd, int for_balancer);

// Dispatch to the driver: builds the job; an API request naming a missing
// name or group records 606 and drops the job file; otherwise sets the
// driver-busy flag, counts the hand-out and sends the job notice. 0 handed
// out, -1 not.
int send_dispatch(job_state &st, const send_command &cmd);

// Writes the request file of a queued row (prepared form under the header's
// path, or the broadcast layout under paths.broadcast_dir) and returns its
// path in path_out. 0, or -1 (no file).
int send_request_from_row(job_state &st, const std::string &header, const std::string &job_data,
                          std::string &path_out);

// The API trigger entry: takes the trigger forms (returns 1: the caller
// answers "OK"); anything else returns 0.
int api_ProcessTrigs(job_state &st, const send_command &cmd);

// The whole "send-sms" route of the main loop: API triggers, queueing while
// the driver is busy, else preparation and dispatch. Returns the reply: "OK"
// when the job is queued (stored or kept), "" when it was handed to the
// driver, or "ERROR: " and a sentence for the user when it was refused (a
// bad request file, a full queue, a queue that can keep nothing more, no
// room for the job's files, an API request naming a missing name or group);
// a refused request is not kept.
std::string send_sms_command(job_state &st, const char *command_text);

// The outbox store's "add" request for a record file, with its NUL.
std::string outbox_add_request(const std::string &record_path);

// Hands an outbox record to the outbox store ("add " path, with its NUL);
// deletes the record when that fails. 0 or -1.
int send_outbox_add(job_state &st, const std::string &record_path);
