// received_message: the inbox hand-over (kept while the inbox store is
// away). The received-message processor itself is message_processor.
#include "received_message.h"

#include <vector>

#include "byte_order.h"
#include "gatewayd.h"
#include "job_file.h"

const char GW_INBOX_SPOOL[] = "/var/run/gatewayd_inbox_spool";

namespace {

handover_sender inbox_sender(gw_server &s) {
  return [&s](const std::string &d) {
    return s.fx.unix_send(s.inboxsql_fd, "/var/run/INBOXSQL_SMS", d.data(), d.size()) < 0 ? -1 : 0;
  };
}

}  // namespace

int gw_inbox_send(gw_server &s, const std::vector<std::string> &datagrams) {
  if (s.inbox_queue.spool.empty()) s.inbox_queue.spool = GW_INBOX_SPOOL;
  int r = handover_offer(s.inbox_queue, datagrams, inbox_sender(s));
  if (r == HANDOVER_KEPT && s.inbox_queue.items.size() == 1)
    job_log(s.jobs, "inbox: the inbox store does not take messages now; they are kept until it is back");
  if (r == HANDOVER_REFUSED)
    job_log(s.jobs, "inbox: %zu requests are kept for the inbox store already; one more is lost",
            s.inbox_queue.items.size());
  return r;
}

void gw_inbox_hand_over(gw_server &s, const char *text, size_t len) {
  unsigned char head[8];
  be_put32(head, 1);
  be_put32(head + 4, static_cast<uint32_t>(len + 1));
  std::string body(text, len);
  body.push_back('\0');
  gw_inbox_send(s, {std::string(reinterpret_cast<char *>(head), sizeof head), body});
}

void gw_inbox_load(gw_server &s) {
  s.inbox_queue.spool = GW_INBOX_SPOOL;
  if (size_t n = handover_load(s.inbox_queue))
    job_log(s.jobs, "inbox: %zu requests of an earlier run kept for the inbox store", n);
}

void gw_inbox_flush(gw_server &s) {
  if (s.inbox_queue.items.empty()) return;
  if (handover_flush(s.inbox_queue, inbox_sender(s)) && s.inbox_queue.items.empty())
    job_log(s.jobs, "inbox: the inbox store takes messages again");
}

