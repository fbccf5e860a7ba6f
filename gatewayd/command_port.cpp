// command_port: length-and-text framing of the command port, routing by
// prefix, and the replies.
#include "command_port.h"

#include <errno.h>
#include <string.h>
#include <sys/socket.h>

#include <algorithm>
#include <vector>

#include "Parse_Cgi.h"
#include "address_book_commands.h"
#include "driver_supervision.h"
#include "gatewayd.h"
#include "send_request.h"
#include "net.h"
#include "parsing.h"
#include "trace.h"

// How long the text of a request may lag behind its length datagram before
// the request is given up (program time). The two are sent back to back; the
// limit only keeps a lone length datagram from stopping the server.
static const long REQUEST_TEXT_WAIT_MS = 2000;

size_t gw_request_length(const char *buf, size_t len) {
  size_t value = 0;
  for (size_t i = 0; i < len && buf[i] >= '0' && buf[i] <= '9'; i++) value = value * 10 + (buf[i] - '0');
  return value;
}

namespace {
}  // namespace

gw_reply_action gw_route_request(gw_server &s, const char *text, std::string &reply) {
  reply.clear();
  if (gw_starts_with(text, "send-sms")) {
    reply = send_sms_command(s.jobs, text);
    return GW_REPLY_SEND;
  }
  if (gw_starts_with(text, "CSVFILE")) {
    gw_command cmd(s);
    cmd.rest = text;
    ab_cmd_csv_import(cmd);
    s.fx.run_shell("> /var/run/AddressBook.csv");
    s.fx.run_shell("rm -f /var/run/csv_frmt.dat");
    return GW_REPLY_SEND;
  }
  if (gw_starts_with(text, "CSVEXPORT")) {
    gw_command cmd(s);
    cmd.rest = text;
    ab_cmd_csv_export(cmd);
    reply = cmd.reply;
    return cmd.action;
  }
  if (gw_starts_with(text, "DialoutRequest")) return gw_dialout_request(s, text) ? GW_REPLY_SEND : GW_REPLY_END_LOOP;
  if (gw_starts_with(text, "DialoutRelease")) return gw_dialout_release(s, text) ? GW_REPLY_SEND : GW_REPLY_END_LOOP;
  gw_reply_action action;
  reply = gw_dispatch(s, text, &action);
  return action;
}

bool gw_serve_command_port(gw_server &s) {
  int fd = s.gui_handler_fd;
  // Every waiting datagram is read, an empty one too (as a length datagram
  // without digits): left in place, an empty datagram would make the socket
  // readable for ever while a byte count of the queue says 0.
  for (int served = 0; served < GW_REQUESTS_PER_WAKEUP; served++) {
    char length_text[GW_LENGTH_DATAGRAM] = {0};
    ssize_t n = recv(fd, length_text, sizeof length_text, MSG_DONTWAIT);
    if (n < 0) break;  // nothing more is waiting
    size_t length = gw_request_length(length_text, static_cast<size_t>(n));

    std::vector<char> text(length + 1, '\0');
    sockaddr_storage from;
    socklen_t from_len = sizeof from;
    ssize_t got = gw_recv_timeout(fd, text.data(), length, REQUEST_TEXT_WAIT_MS, &from, &from_len);
    if (got < 0) {
      GW_TRACE("request text missing after length %zu: %s", length, strerror(errno));
      break;
    }

    std::string reply;
    gw_reply_action action = gw_route_request(s, text.data(), reply);
    if (action == GW_REPLY_END_LOOP) return false;
    if (action == GW_REPLY_NONE) continue;
    // The reply is the text up to its terminator, cut to the reply buffer.
    reply.resize(strnlen(reply.c_str(), std::min(reply.size(), static_cast<size_t>(GW_REPLY_MAX))));
    gw_send_reply(fd, &from, from_len, reply.data(), reply.size());
  }
  return true;
}
