// job_hooks: the server's entry points into the job queue (job_file) and the
// send path (send_request). Each hook first points the shared job state at
// the server's descriptors, segment and address book, which start-up creates
// after the database has been opened.
#include "job_hooks.h"

#include <string.h>

#include "address_book.h"
#include "address_book_commands.h"
#include "gatewayd.h"
#include "job_context.h"
#include "job_file.h"
#include "message_hooks.h"
#include "send_request.h"
#include "trace.h"

namespace {

// Every hook must take the state from here rather than use g_jobs directly: the assignments run
// again on each call, so a descriptor or segment changed in s since the last hook is picked up.
job_state &jobs_of(gw_server &s) {
  job_state &st = g_jobs;
  st.endpoints.driver_fd = s.job_fd;
  st.endpoints.balancer_fd = s.lb_fd;
  st.endpoints.outbox_fd = s.sql_fd;
  st.modem_count = s.modem_count;
  st.hp_jobexist = s.hp_jobexist;
  // The book callbacks capture nothing and read the global address book, so setting them once is
  // enough; all_entries stands for the whole set.
  if (!st.book.all_entries) {
    st.book.all_entries = [](const job_number_sink &add) { ab_all_numbers(g_address_book, add); };
    st.book.all_group_members = [](const job_number_sink &add) { ab_all_group_numbers(g_address_book, add); };
    st.book.group_members = [](const std::string &g, const job_number_sink &add) {
      return ab_group_numbers(g_address_book, g, add);
    };
    st.book.name_numbers = [](const std::string &n, const job_number_sink &add) {
      return ab_name_numbers(g_address_book, n, add);
    };
  }
  // The callback keeps this pointer after the hook returns, so the server must outlive its use.
  gw_server *server = &s;
  st.process_message = [server](const std::string &record, int from_driver) {
    return gw_process_received(*server, record, from_driver);
  };
  return st;
}

}  // namespace

int gw_jobs_open(gw_server &s) { return init_sqlite(jobs_of(s)); }

int gw_jobs_attach_hp(gw_server &s) {
  unsigned char *hp = job_hp_attach();
  if (!hp) return -1;
  // Must be stored before jobs_of copies it into the job state, or job_load_hp_flags would work
  // with the old pointer.
  s.hp_jobexist = hp;
  job_load_hp_flags(jobs_of(s));
  return 0;
}

void gw_jobs_close(gw_server &s) { job_state_close(jobs_of(s)); }

void gw_jobs_driver_ready(gw_server &s) { job_driver_ready(jobs_of(s)); }

void gw_jobs_balancer_hold_check(gw_server &s, int64_t now_ms) { job_balancer_hold_check(jobs_of(s), now_ms); }

std::string gw_jobs_send_sms(gw_server &s, const char *request) { return send_sms_command(jobs_of(s), request); }

void gw_jobs_balancer_notice(gw_server &s, const char *notice) { job_balancer_notice(jobs_of(s), notice); }

const char *gw_jobs_cancel(gw_server &s, int priority) { return job_cancel(jobs_of(s), priority); }

void gw_jobs_broadcast_handoff(gw_server &s) {
  job_state &st = jobs_of(s);
  if (st.broadcast_veto) return;
  char buf[SEND_JOB_PATH_SIZE] = {0};
  // Copies at most 99 bytes, so the zeroed buffer stays terminated; a 30-character path is
  // followed by 70 zero bytes, which are sent too.
  memcpy(buf, st.job_path, strnlen(st.job_path, sizeof buf - 1));
  // Counting comes after the send, so a failed one leaves the counters and statistics file
  // unchanged.
  if (job_send_driver(st, buf, sizeof buf) < 0) return;
  job_count_driver_handout(st);
}
