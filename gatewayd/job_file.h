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
};

// How long a "NOJOBS" answer keeps an idle local driver from taking queued
// jobs when the balancer does not ask again (program milliseconds). A
// balancer that is still taking work asks every few seconds.
constexpr int64_t JOB_BALANCER_HOLD_MS = 60000;

// Opens the database, creating it and its table when the file is missing.
// 0, or -1 when it cannot be opened ("Can't open database" is traced; the
// server then ends with status 1). An SQL error of the create statement is
// reported and is not fatal.
int init_sqlite(job_state &st);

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

// Queues a send request; the command's text becomes the row's job_header. A
// full queue, a missing database or a refused file deletes the request file
// (API requests get status 608 or 4). 0 queued, -1 not.
int job_queue_send_request(job_state &st, const send_command &cmd);

// Queues a broadcast request file (named pending_jobs "-%u-%d-%d"); data_len
// is an upper bound of its size. The owner buffer and the parsed priority
// form the header. 0 queued, -1 not.
int job_queue_broadcast(job_state &st, const char *path, long data_len, int from_phone);

// Hands out the next job: to the local driver (0), unless it is busy, or to
// the load balancer (1), which gets "NOJOBS" when nothing waits.
void create_job_from_pending_jobs(job_state &st, int for_balancer);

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
