// send_broadcast: the driver job of a broadcast (a trigger from a phone or an
// API broadcast): the sender and the members of the target groups as
// recipients, its outbox record, and, while the driver is busy, the broadcast
// request file that waits in the job queue instead. Classifying a received
// message as a broadcast is the received-message processor's business.
#pragma once

#include "job_context.h"

// Builds the broadcast job for the local driver (for_balancer 0) or for a
// slave (1). Clears and then sets st.broadcast_veto and
// st.broadcast_no_recipient as the outcome requires:
//  - driver idle or for the balancer: the job file (its path in st.job_path)
//    and the outbox record (handed to the store, or set aside for the
//    balancer); for the local driver the driver counts as busy afterwards.
//    No recipient at all:
//    both flags set, no files.
//  - driver busy (local only): the request file pending_jobs "-%u-%d-%d" is
//    queued; the veto is set so that nothing is handed out now.
void send_build_broadcast(job_state &st, const job_broadcast_job &job, int for_balancer);

// The driver's notice of a broadcast job from the queue: "api " and the path
// for an API broadcast, else "ISABROADCASTTRIGGER", the modem index and the
// path; NUL-padded to JOB_BROADCAST_NOTICE bytes, cut to one less.
std::string broadcast_job_notice(bool api, int modem, const char *job_path);
