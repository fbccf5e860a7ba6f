// jobs: the driver's job queue. Intake of job notices (with the
// unfinished-jobs file), the job request to gatewayd and the processing of a
// job file one recipient per main-loop turn.
#pragma once

#include <stdint.h>

struct job_entry {
  char name[52];          // notice text; while the job runs, the job file path
  uint32_t resume_offset;  // file position of the next recipient, 0 = after the header
  uint16_t done;           // recipients completed
  int16_t api_result;      // API result so far of a job that yielded; -1 otherwise
  job_entry *next;
};

// The job file path that a notice names: after "api " (*api true) and after
// the first 22 characters of an "ISABROADCASTTRIGGER" notice (*broadcast
// true). Either out-pointer may be NULL.
const char *job_notice_path(const char *notice, bool *api, bool *broadcast);

// True when a job-port notice names a driver job file as gatewayd writes
// them (in md.paths.job_dir, name form of job_route.h: two route numbers for
// a plain notice, three for an API or broadcast one). The driver reads,
// sends and deletes only the files of notices it took, so a notice naming
// any other file is refused whole.
bool job_notice_accepted(const char *notice);

// Jobs the driver queues at most; notices beyond are not taken.
#define JOBS_QUEUE_MAX 256

// Appends an entry for notice to the queue and the notice to the
// unfinished-jobs file. A notice already queued and one past JOBS_QUEUE_MAX
// are not taken: -1 (else 0).
int job_intake(const char *notice);

// Appends an entry to the queue only (timer jobs). The new entry.
job_entry *queue_append(const char *name);

// Takes the head entry off the queue and frees it.
void queue_pop(void);

// Empties the queue.
void queue_clear(void);

// Sends "P_JB", or re-queues a job that yielded to a priority-3 job.
void request_next_job(void);

// 1 while a job file is open.
int job_file_open(void);

// Handles the next recipient of the job at the queue head.
void send_new_sms(void);

// Re-queues the jobs of the unfinished-jobs file at start-up; lines whose
// job file is gone, repeats and lines past the bound are left out and the
// file is written again without them. Then the job files gatewayd handed
// out whose notices no driver took are queued after them.
void process_unfinished_jobs(void);

// Removes the lines holding path from the unfinished-jobs file.
void remove_from_jobs_file(const char *path);

// Clears the job priority and preemption state (start-up).
void jobs_reset_state(void);
