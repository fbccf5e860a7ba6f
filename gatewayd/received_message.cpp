// received_message: the inbox hand-over, and a placeholder for the
// received-message processor, which until it exists classifies every
// message as nothing to do.
#include "received_message.h"

#include <vector>

#include "byte_order.h"
#include "gatewayd.h"

void gw_inbox_hand_over(gw_server &s, const char *text, size_t len) {
  unsigned char head[8];
  be_put32(head, 1);
  be_put32(head + 4, static_cast<uint32_t>(len + 1));
  std::vector<char> body(text, text + len);
  body.push_back('\0');
  s.fx.unix_send(s.inboxsql_fd, "/var/run/INBOXSQL_SMS", head, sizeof head);
  s.fx.unix_send(s.inboxsql_fd, "/var/run/INBOXSQL_SMS", body.data(), body.size());
}

int gw_process_received(gw_server &, const std::string &, int) { return GW_ACTION_NOTHING; }
