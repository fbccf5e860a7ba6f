// job_context: the state shared by the pending-job queue (job_file), the send
// requests and their recipient fan-out (send_request) and the API status file
// (api_status): file paths, endpoints, counters, flags and the hooks through
// which the address book and the received-message processor are reached.
// The server holds one (gw_server::jobs) with the appliance's fixed paths;
// tests build their own with paths under a scratch directory.
#pragma once

#include <stdint.h>
#include <time.h>

#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "handover.h"

struct sqlite3;

// Every file and directory these modules touch. The defaults are the
// appliance's; nothing here may contain a "-" in a directory part, because
// request and job file names carry their routing after the first "-".
struct job_paths {
  std::string db = "/var/Jobs/PendingJobs.db";
  std::string jobfull = "/var/Jobs/jobfull";
  std::string stats = "/var/run/job_stats_file";
  std::string query_trace = "/var/run/query";
  std::string file_to_modemd = "/var/run/file_to_modemd";
  std::string temp_dir = "/tmp";              // fresh temporary names are made here
  std::string outbox_dir = "/var/tmp";        // outbox records: this directory + the temporary base name
  std::string broadcast_dir = "/var/tmp";     // rebuilt broadcast requests: this + "/ISABROADCASTTRIGGER" ...
  std::string pending_broadcast = "/var/run/pending_jobs";
  std::string api_stat = "/var/config/api_stat.st";
  std::string api_slavemsgid = "/var/config/api_slavemsgid_stat.st";
  std::string slavemsgidinfo = "/var/run/slavemsgidinfo_file";
  std::string api_conf = "/var/config/api.conf";
  // Rows the database could not take yet, and served rows it could not
  // delete yet (job_file keeps both until the database lets it).
  std::string held_spool = "/var/Jobs/held_jobs";
  std::string served_spool = "/var/Jobs/served_jobs";
  // Hand-overs kept while their peer is away (handover).
  std::string driver_spool = "/var/run/gatewayd_driver_spool";
  std::string outbox_spool = "/var/run/gatewayd_outbox_spool";
  // The driver's list of the notices it has taken (one per line).
  std::string driver_unfinished = "/var/run/unfinished_jobs";
  // The row being handed out to the driver, with the "add" request and the
  // job notice its job made, from before they go until the row has left the
  // database: a run killed in between leaves it for the next one.
  std::string handout_ledger = "/var/run/gatewayd_handout";
  // The only directories from which a "send-sms" command may name a request
  // file: the command's path is renamed, read and deleted, so it must not
  // reach the server's own files.
  std::string request_dirs[2] = {"/tmp", "/var/tmp"};
};

// Where notices go. The descriptors may be handed in by the server (its
// start-up creates them); a descriptor left at -1 is created on first use.
struct job_endpoints {
  std::string loopback = "127.0.0.1";
  uint16_t driver_port = 40403;  // job port of the modem driver
  uint16_t balancer_port = 20208;
  std::string outbox_socket = "/var/run/SQL_SMS";
  int driver_fd = -1;   // UDP sender for the job port
  int balancer_fd = -1; // UDP sender for the balancer
  int outbox_fd = -1;   // Unix datagram socket bound to "/var/run/SQL_SMSTEMP"
};

using job_number_sink = std::function<void(const std::string &number)>;

// The address-book lookups the recipient fan-out needs. Empty members behave
// like an empty book (no entries, no groups, no names).
struct job_book_lookups {
  // The number of every entry of the book, in listing order.
  std::function<void(const job_number_sink &add)> all_entries;
  // The numbers of the members of every group (group order, member order).
  std::function<void(const job_number_sink &add)> all_group_members;
  // The numbers of the group's members; false when no group has the name.
  std::function<bool(const std::string &group, const job_number_sink &add)> group_members;
  // The numbers of every entry under the key that the name selects (the name
  // itself while the book is keyed by name, the number of the first entry so
  // named while it is keyed by number); false when there is no such key.
  std::function<bool(const std::string &name, const job_number_sink &add)> name_numbers;
};

// What the load balancer last reported about a job (outcomes 0 and 1), kept
// for the next status record of code 6.
struct job_lb_report {
  int kind = 0;          // 0 none, 1 address and slave message id (outcome 0), 2 slave index (outcome 1)
  uint32_t address = 0;  // IPv4, as the 32-bit value of its dotted form
  int slave = 0;         // slave number (outcome 0) or slave index (outcome 1)
  uint32_t slave_msgid = 0;
};

// The received-message processor (a later part of the server) as seen from
// the API trigger entry: takes a received-message record, returns an action
// number (a gw_action of received_message).
using job_message_processor = std::function<int(const std::string &record, int from_driver)>;

// A queued broadcast as read back from its request file.
struct job_broadcast_job {
  uint32_t msgid = 0;
  int modem = 0;
  int32_t encoding = 0;
  std::string sender;
  std::string text;
  std::string recipients;  // "]|["-separated group names
  int priority = 2;
  bool api = false;  // an API broadcast: its notice is "api " and the job's path
};

// A queue row that the database could not take yet (busy, full, read-only,
// missing): kept in memory and in paths.held_spool, stored as soon as the
// database lets it, or handed out from here when the driver asks first.
struct job_held_row {
  std::string header;
  int modem = 0;
  int priority = 2;
  std::string dt;
  std::string data;
};

struct job_state {
  job_paths paths;
  job_endpoints endpoints;
  job_book_lookups book;
  job_message_processor process_message;
  // Wall clock for time stamps (dt_time, status records); time(2) when empty.
  std::function<time_t()> now;

  sqlite3 *db = nullptr;
  // hp_jobexist segment (at least 2 bytes per modem), attached by the server;
  // flags are written big-endian, as on the board. NULL: flags are not kept.
  unsigned char *hp_jobexist = nullptr;
  int modem_count = 1;

  // Queue counters of this run (job statistics file order).
  int total = 0;
  int count[4] = {0, 0, 0, 0};  // index 1..3 by priority
  int to_balancer = 0;
  int to_driver = 0;
  int p3_per_modem[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  bool queue_full = false;

  // 1 from a hand-out to the local driver until its next "P_JB", and after
  // a "NOJOBS" answer to the balancer (so that the next requests wait in the
  // queue for it).
  int driver_busy = 0;
  // The flag was raised by a "NOJOBS" answer while the driver had no job,
  // so no "P_JB" is on its way: it is let go when the balancer has not
  // asked again for JOB_BALANCER_HOLD_MS (program time, since hold_since_ms).
  bool balancer_hold = false;
  int64_t balancer_hold_since_ms = 0;

  // Per-request flags of the send path.
  bool api_flag = false;        // the request came from the HTTP API
  bool api_error = false;       // an API request named a missing name or group
  uint32_t api_msgid = 0;       // message id of the API trigger being processed

  // Flags of the broadcast path, shared with the received-message processor.
  bool broadcast_veto = false;
  bool broadcast_no_recipient = false;  // also: the API broadcast failed

  // The owner user buffer: "admin" at start-up, the owner of the API trigger
  // or queued broadcast being processed.
  char owner[52] = "admin";

  // The 100-byte job-path buffer: the driver job file last built.
  char job_path[100] = {0};

  // The outbox record of the last job given to the balancer, waiting for its
  // report; empty when none.
  std::string set_aside_record;
  job_lb_report lb_report;

  // Descriptors created here on first use (closed by job_state_close).
  int own_driver_fd = -1;
  int own_balancer_fd = -1;
  int own_outbox_fd = -1;

  // What the queue keeps while its database refuses writes (job_file).
  std::deque<job_held_row> held;  // oldest first, at most JOB_HELD_MAX
  std::vector<long long> served;  // rowids handed out but not yet deleted: never handed out again
  // The queued row whose job is being built for the driver: its rowid (0 for
  // a kept row) and job_header, what the hand-out ledger names.
  bool handout_active = false;
  long long handout_rowid = 0;
  std::string handout_header;
  uint32_t handout_held_index = 0;  // a kept row: its place among the kept rows
  // Fault injection: called when a row's job has gone to its peers, just
  // before the row leaves the queue (where a killed run would stop).
  std::function<void()> before_row_removed;
  int db_problem = 0;             // gw_db_status of the last failure (negative: noted but not logged); 0: well
  int64_t busy_logged_ms = 0;     // program time of the last "busy" line
  int64_t checked_ms = 0;         // program time of the last check of the database
  bool handout_retry = false;     // a hand-out failed for want of space: the row waits and is tried again
  bool recount_pending = false;   // the counts could not be read from the database yet
  int64_t next_retry_ms = 0;      // program time of the next retry of the above
  unsigned long db_inode = 0;     // the database file the connection was opened on
  // A file the send path could not write (no space, read-only): set by
  // send_request, read by the callers that must keep their request.
  bool write_failed = false;
  // Requests refused because nothing could store them (logged again in sum
  // once a request is taken, since the first lines may have found no room).
  int refused_meanwhile = 0;
  // Job notices for the driver and "add" requests for the outbox store that
  // could not go yet (the peer is down or restarting).
  handover_queue driver_queue;
  handover_queue outbox_queue;
  bool driver_connected = false;
  // The last notices that went to the driver's socket: when the driver ends,
  // one it never took (its job file still there, not in its list) is sent to
  // the next driver.
  std::deque<std::string> recent_notices;  // the job-port sender is connected (so a missing driver shows)
  // Error lines for the system log; empty: syslog and standard error.
  std::function<void(const std::string &line)> log;
};

// Closes the database and the descriptors this module created. Idempotent.
void job_state_close(job_state &st);

// A fresh temporary name in paths.temp_dir (no file is left under it).
// Empty on failure.
std::string job_temp_name(const job_state &st);

// The wall-clock time of st (st.now, or time(2)).
time_t job_now(const job_state &st);

// Counter step that keeps the value non-negative: restarts at 0 on overflow.
int job_counter_next(int value);

// One datagram to the driver's job port, to the balancer or to the outbox
// store, never waiting. Bytes sent, or -1: the peer is not there (for the job
// port: nobody listens on it), or cannot take it now.
long job_send_driver(job_state &st, const void *data, size_t len);
long job_send_balancer(job_state &st, const void *data, size_t len);
long job_send_outbox(job_state &st, const void *data, size_t len);

// A job notice for the driver: sent, or kept (in order, in memory and in
// paths.driver_spool) until the driver is back. A handover_result; a refused
// notice is logged.
int job_notify_driver(job_state &st, const void *data, size_t len);

// An "add" request (with its NUL) for the outbox store: sent, or kept like a
// driver notice (paths.outbox_spool). A handover_result.
int job_outbox_add(job_state &st, const std::string &request);

// The driver ended (seen by the supervision check): the notices that went to
// its socket and that it never took (their job file is there and not in its
// unfinished-jobs list) are kept for the next driver, before anything else.
void job_driver_ended(job_state &st);

// Sends the kept driver notices and outbox requests that can go now.
void job_flush_handovers(job_state &st);

// A job notice of an earlier run's hand-out, at start-up: kept for the driver
// (ahead of the others) unless its job is done or the driver's unfinished-jobs
// list shows it taken. True when kept.
bool job_notice_again(job_state &st, const std::string &notice);
