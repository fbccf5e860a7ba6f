// job_hooks: where the server's start-up, main loop and dispatcher reach the
// pending-job queue and the send path. Each hook names the step that calls
// it; what the step does to the queue is the queue's business.
#pragma once

#include <stdint.h>

#include <string>

struct gw_server;

// Start-up: opens the job database. 0, or -1 (the server ends with status 1).
int gw_jobs_open(gw_server &s);

// Start-up: creates and attaches hp_jobexist (s.hp_jobexist), zeroes its
// first 4 bytes and raises the flag of every modem with waiting priority-3
// jobs. 0, or -1 (the server runs the SIGTERM exit).
int gw_jobs_attach_hp(gw_server &s);

// Exit paths: closes the job database.
void gw_jobs_close(gw_server &s);

// The driver asked for the next job ("P_JB" or an empty datagram): clears the
// driver-busy flag and hands out the next queued job.
void gw_jobs_driver_ready(gw_server &s);

// "send-sms": API triggers, queueing while the driver is busy, else
// preparation and dispatch. The reply: "OK", or "" after preparation.
std::string gw_jobs_send_sms(gw_server &s, const char *request);

// One notice of the load balancer (UDP 20207).
void gw_jobs_balancer_notice(gw_server &s, const char *notice);

// Each turn of the main loop: lets go of a busy flag that only a "NOJOBS"
// answer raised once the balancer has stopped asking (job_file).
void gw_jobs_balancer_hold_check(gw_server &s, int64_t now_ms);

// "sms-jobs-cancel" with priority p >= 0, after "api_stats_cleanup" has been
// started: deletes the queued jobs and sets the counters. "SUCCESS" or "ERROR".
const char *gw_jobs_cancel(gw_server &s, int priority);

// A received message gave action 0 (a broadcast job is ready): unless the
// broadcast vetoed it, sends the 100-byte job-path buffer to the job port and
// counts the hand-out. A failed send abandons it silently.
void gw_jobs_broadcast_handoff(gw_server &s);
