// received_message: the inbox hand-over (kept until the inbox store has
// taken it). The received-message processor itself is message_processor.
#include "received_message.h"

#include <unistd.h>

#include <vector>

#include "byte_order.h"
#include "handover_ledger.h"
#include "trace.h"
#include "gatewayd.h"
#include "job_file.h"

const char GW_INBOX_SPOOL[] = "/var/run/gatewayd_inbox_spool";
const char GW_INBOX_TAKEN[] = "/var/run/inbox_taken";
const char GW_INBOX_RESUME[] = "/var/run/gatewayd_inbox_resume";

namespace {

handover_peer inbox_peer(gw_server &s) {
  handover_peer p;
  p.send = [&s](const std::string &d) {
    return s.fx.unix_send(s.inboxsql_fd, "/var/run/INBOXSQL_SMS", d.data(), d.size()) < 0 ? -1 : 0;
  };
  p.taken = [&s](gw_taken *t) {
    return !s.inbox_files.taken.empty() && gw_taken_read(s.inbox_files.taken.c_str(), t);
  };
  p.unread = [&s] { return gw_unread_sent_bytes(s.inboxsql_fd); };
  // The inbox store creates its record when it starts.
  p.counts = [&s] { return !s.inbox_files.taken.empty() && access(s.inbox_files.taken.c_str(), F_OK) == 0; };
  return p;
}

// Requests that could not go yet (kept until the store is back), beside the
// ones that went and wait to be taken.
bool store_away(const gw_server &s) { return s.inbox_queue.sent < s.inbox_queue.items.size(); }

}  // namespace

int gw_inbox_send(gw_server &s, const std::vector<std::string> &datagrams) {
  bool away_before = store_away(s);
  int r = handover_stream_offer(s.inbox_queue, datagrams, inbox_peer(s));
  if (r == HANDOVER_KEPT && !away_before)
    job_log(s.jobs, "inbox: the inbox store does not take messages now; they are kept until it is back");
  if (r == HANDOVER_REFUSED)
    job_log(s.jobs, "inbox: %zu requests are kept for the inbox store already; one more is lost",
            s.inbox_queue.items.size());
  return r;
}

int gw_inbox_hand_over(gw_server &s, const char *text, size_t len) {
  unsigned char head[8];
  be_put32(head, 1);
  be_put32(head + 4, static_cast<uint32_t>(len + 1));
  std::string body(text, len);
  body.push_back('\0');
  return gw_inbox_send(s, {std::string(reinterpret_cast<char *>(head), sizeof head), body});
}

void gw_inbox_load(gw_server &s) {
  s.inbox_files.spool = GW_INBOX_SPOOL;
  s.inbox_files.taken = GW_INBOX_TAKEN;
  s.inbox_files.resume = GW_INBOX_RESUME;
  handover_stream &q = s.inbox_queue;
  q.spool = s.inbox_files.spool;
  q.pid = static_cast<uint32_t>(getpid());
  size_t n = handover_stream_load(q);
  if (n) job_log(s.jobs, "inbox: %zu requests of an earlier run kept for the inbox store", n);
  // Before anything goes: the store learns that the first requests of this
  // run are the earlier run's kept ones, from their place in its stream.
  gw_resume r;
  r.pid = q.pid;
  r.from_pid = n ? q.loaded_pid : 0;
  r.first = q.loaded_first;
  if (gw_resume_note(s.inbox_files.resume.c_str(), r) < 0) GW_TRACE("cannot write %s", s.inbox_files.resume.c_str());
  handover_stream_save(q);
}

void gw_inbox_flush(gw_server &s) {
  if (s.inbox_queue.items.empty()) return;
  bool away_before = store_away(s);
  handover_stream_flush(s.inbox_queue, inbox_peer(s));
  if (away_before && !store_away(s)) job_log(s.jobs, "inbox: the inbox store takes messages again");
}
