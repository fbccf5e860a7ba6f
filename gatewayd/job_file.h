// job_file: the pending-job queue "/var/Jobs/PendingJobs.db". Queues send
// requests and broadcast jobs while the driver is busy, hands out the oldest
// job of the highest waiting priority to the local driver or the load
// balancer, keeps the counters, the statistics file and the hp_jobexist
// flags, and handles the balancer's notices. Building the jobs themselves is
// send_request's business.
#pragma once

#include "job_context.h"

struct send_command;

enum {
  JOB_DB_FULL = 4194304,  // the queue is full from this database size on
  JOB_MAX_REQUEST = 5120, // largest request file accepted
  JOB_QUERY_SIZE = 5300,  // query buffer (and trace) size
  JOB_READ_PIECE = 2038,  // request files are read in pieces of this size
  JOB_BROADCAST_NOTICE = 120,
  JOB_HP_SEGMENT_KEY = 12,
  JOB_HP_SEGMENT_SIZE = 18,
  JOB_HELD_MAX = 200,     // rows kept while the database refuses them
  JOB_SERVED_MAX = 1000,  // served rows waiting for their delete
  JOB_RETRY_MS = 200,     // program time between retries of a refusing database
  JOB_BUSY_LOG_MS = 60000,  // a busy database is logged at most this often
  JOB_CHECK_MS = 600000,    // the running queue's database is checked this often
};

// How long a "NOJOBS" answer keeps an idle local driver from taking queued
// jobs when the balancer does not ask again (program milliseconds). A
// balancer that is still taking work asks every few seconds.
constexpr int64_t JOB_BALANCER_HOLD_MS = 60000;

// What became of a request given to the queue.
enum job_queue_outcome {
  JOB_QUEUED = 0,           // stored in the database
  JOB_KEPT = 1,             // the database refused it for now: kept (memory and spool), stored later
  JOB_REFUSED_FILE = -1,    // the request file is missing, unreadable, empty or too large
  JOB_REFUSED_FULL = -2,    // the queue has reached its size limit
  JOB_REFUSED_UNKEPT = -3,  // the database cannot take it and there is no room left to keep it
};

// Opens the database, creating it and its table when the file is missing. A
// damaged or unreadable file is moved aside under a dated name (its readable
// rows are kept) and a fresh one is created; each such step is logged. A
// database that cannot be opened at all leaves the queue running on kept rows
// while job_retry tries again. Rows and served rows spooled by an earlier
// run are taken back. Always 0.
int init_sqlite(job_state &st);

// The loop's housekeeping, at most every JOB_RETRY_MS: reopens a database
// that was replaced or removed, stores kept rows, deletes served rows, and
// tries a hand-out again that failed for want of space.
void job_retry(job_state &st);

// The select time-out of the loop: idle_ms, or less while something waits
// for job_retry.
long job_retry_timeout(const job_state &st, long idle_ms);

// A clear line to the system log (through st.log when set).
void job_log(job_state &st, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

// Creates (or finds) and attaches the hp_jobexist segment and zeroes its
// first 4 bytes. The address, or NULL.
unsigned char *job_hp_attach(void);

// Start-up: takes the priority-3 count of every modem from the database and
// raises the flags of those with waiting jobs; takes the number of waiting
// jobs and modem 0's count per priority too, so that jobs queued before a
// restart are handed out, and rewrites the statistics file.
void job_load_hp_flags(job_state &st);

// Rewrites the job statistics file from the counters.
void job_write_stats(const job_state &st);

// Queues a send request; the command's text becomes the row's job_header.
// The request file is deleted once its row is stored or kept; a refused one
// is deleted too (API requests get status 4 for a bad file, 608 for a full
// queue or one that can keep nothing more). A job_queue_outcome.
int job_queue_send_request(job_state &st, const send_command &cmd);

// Queues a broadcast request file (named pending_jobs "-%u-%d-%d"); data_len
// is an upper bound of its size. The owner buffer and the parsed priority
// form the header. A job_queue_outcome.
int job_queue_broadcast(job_state &st, const char *path, long data_len, int from_phone);

// Hands out the next job: to the local driver (0), unless it is busy, or to
// the load balancer (1), which gets "NOJOBS" when nothing waits. Kept rows
// are stored first; a row of a priority the database holds none of may be
// handed out straight from the kept rows. A served row is deleted, or, when
// the database refuses, remembered (and spooled) so that it is never handed
// out again. A hand-out that fails for want of space leaves the row queued.
void create_job_from_pending_jobs(job_state &st, int for_balancer);

// Notes the hand-out of a queued row to the driver (a database row or a kept
// one, a send or a broadcast) in paths.handout_ledger: the row (its rowid, or
// for a kept row its place among the kept rows), its header and the outbox
// store's "add" request and the driver's notice its job made, before they
// go. The ledger is removed once the row has left the queue; at start-up, a
// ledger whose row is still queued means that the run that wrote it was
// killed in between: the row is taken out, not handed out a second time, and
// the request and the notice go if they had not.
void job_write_handout(job_state &st, const std::string &outbox_add, const std::string &notice);

// One notice from the balancer (at most 64 bytes, UDP 20207).
void job_balancer_notice(job_state &st, const char *text);

// Once a turn of the main loop, with the program time: a busy flag that only
// a balancer's "NOJOBS" raised, for an idle driver, is cleared when the
// balancer has not asked again within JOB_BALANCER_HOLD_MS, and the queue
// goes to the local driver again. Nothing else would ever clear it.
void job_balancer_hold_check(job_state &st, int64_t now_ms);

// "sms-jobs-cancel" (the dispatcher has started "api_stats_cleanup"): drops
// the queued jobs of priority p (all for 0; none above 3), sets the total to
// the rows left and the cancelled counters to 0, and lowers the hp_jobexist
// flags of modems left without priority-3 jobs. "SUCCESS", or "ERROR" for a
// negative p or a database failure.
const char *job_cancel(job_state &st, int priority);

// A job was handed to the driver outside this module (a broadcast after a
// received message): counts it and rewrites the statistics file.
void job_count_driver_handout(job_state &st);

// The driver asked for the next job ("P_JB" or an empty datagram): clears the
// driver-busy flag (and a balancer's hold) and hands out the next queued job.
void job_driver_ready(job_state &st);

// A received message gave action 0 (a broadcast job is ready): unless the
// broadcast vetoed it, sends the 100-byte job-path buffer to the job port and
// counts the hand-out. A failed send abandons it silently.
void job_broadcast_handoff(job_state &st);
