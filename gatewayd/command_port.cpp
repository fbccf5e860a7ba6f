// command_port: length-and-text framing of the command port, routing by
// prefix, and the replies.
#include "command_port.h"

#include <errno.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/uio.h>

#include <algorithm>
#include <vector>

#include "Parse_Cgi.h"
#include "address_book_commands.h"
#include "driver_supervision.h"
#include "gatewayd.h"
#include "gw_clock.h"
#include "send_request.h"
#include "net.h"
#include "parsing.h"
#include "trace.h"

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
    return GW_REPLY_SEND;
  }
  if (gw_starts_with(text, "CSVEXPORT")) {
    gw_command cmd(s);
    cmd.rest = text;
    ab_cmd_csv_export(cmd);
    reply = cmd.reply;
    return cmd.action;
  }
  bool request = gw_starts_with(text, "DialoutRequest");
  if (request || gw_starts_with(text, "DialoutRelease")) {
    gw_dialout_result r = request ? gw_dialout_request(s, text) : gw_dialout_release(s, text);
    if (r == GW_DIALOUT_FATAL) return GW_REPLY_END_LOOP;
    if (r == GW_DIALOUT_REFUSED) reply = "ERROR";
    return GW_REPLY_SEND;
  }
  gw_reply_action action;
  reply = gw_dispatch(s, text, &action);
  return action;
}

namespace {

bool same_sender(const gw_framing::head &h, const sockaddr_storage &from, socklen_t from_len) {
  return h.from_len == from_len && memcmp(&h.from, &from, from_len) == 0;
}

}  // namespace

bool gw_framing_take(gw_framing &f, const sockaddr_storage &from, socklen_t from_len, const char *data, size_t n,
                     int64_t now_ms, std::string &text) {
  if (from_len > sizeof from) from_len = sizeof from;
  // Lengths that waited too long are given up, each for its own sender (and
  // all of them when the clock went back by more than the wait).
  f.heads.erase(std::remove_if(f.heads.begin(), f.heads.end(),
                               [now_ms](const gw_framing::head &h) {
                                 return now_ms - h.received_ms > GW_REQUEST_TEXT_WAIT_MS ||
                                        h.received_ms - now_ms > GW_REQUEST_TEXT_WAIT_MS;
                               }),
                f.heads.end());
  auto it = std::find_if(f.heads.begin(), f.heads.end(),
                         [&](const gw_framing::head &h) { return same_sender(h, from, from_len); });
  if (it != f.heads.end()) {
    size_t length = it->length;
    f.heads.erase(it);
    text.assign(data, strnlen(data, std::min(n, length)));
    return true;
  }
  if (f.heads.size() >= GW_REQUEST_HEADS_MAX) f.heads.erase(f.heads.begin());  // the longest waiting
  gw_framing::head h;
  memset(&h.from, 0, sizeof h.from);
  memcpy(&h.from, &from, from_len);
  h.from_len = from_len;
  h.length = gw_request_length(data, std::min(n, GW_LENGTH_DATAGRAM));
  h.received_ms = now_ms;
  f.heads.push_back(h);
  return false;
}

namespace {

// Program milliseconds of a real time of day (the time base of the framing:
// datagrams carry the kernel's arrival time of day).
int64_t program_ms_of(const timeval &tv) {
  double real_ms = static_cast<double>(tv.tv_sec) * 1000.0 + static_cast<double>(tv.tv_usec) / 1000.0;
  return static_cast<int64_t>(real_ms / gw_time_scale());
}

// One datagram with its sender and its arrival time (program ms). -1 when
// none is waiting.
ssize_t receive_stamped(int fd, std::vector<char> &buf, sockaddr_storage &from, socklen_t &from_len,
                        int64_t &arrived_ms) {
  iovec iov = {buf.data(), buf.size()};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timeval))];
  msghdr msg;
  memset(&msg, 0, sizeof msg);
  msg.msg_name = &from;
  msg.msg_namelen = sizeof from;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  ssize_t n;
  do {
    n = recvmsg(fd, &msg, MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return n;
  from_len = msg.msg_namelen;
  timeval tv;
  gettimeofday(&tv, nullptr);  // when the kernel gave no time stamp
  for (cmsghdr *c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c))
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMP && c->cmsg_len >= CMSG_LEN(sizeof tv))
      memcpy(&tv, CMSG_DATA(c), sizeof tv);
  arrived_ms = program_ms_of(tv);
  return n;
}

}  // namespace

void gw_command_port_stamp(gw_server &s) {
  int on = 1;
  if (s.framing.stamped_fd != s.gui_handler_fd &&
      setsockopt(s.gui_handler_fd, SOL_SOCKET, SO_TIMESTAMP, &on, sizeof on) == 0)
    s.framing.stamped_fd = s.gui_handler_fd;
}

bool gw_serve_command_port(gw_server &s) {
  int fd = s.gui_handler_fd;
  gw_command_port_stamp(s);  // done at start-up; here for servers set up otherwise
  std::vector<char> datagram(GW_DATAGRAM_MAX);
  // Every waiting datagram is read, an empty one too (as a length datagram
  // without digits): left in place, an empty datagram would make the socket
  // readable for ever while a byte count of the queue says 0. Nothing here
  // waits for a datagram that is not there yet: a text still on its way is
  // paired with its length in a later turn.
  int served = 0;
  for (int read = 0; served < GW_REQUESTS_PER_WAKEUP && read < GW_DATAGRAMS_PER_WAKEUP; read++) {
    sockaddr_storage from;
    socklen_t from_len = sizeof from;
    int64_t arrived_ms = 0;
    ssize_t n = receive_stamped(fd, datagram, from, from_len, arrived_ms);
    if (n < 0) break;  // nothing more is waiting
    std::string text;
    if (!gw_framing_take(s.framing, from, from_len, datagram.data(), static_cast<size_t>(n), arrived_ms, text))
      continue;
    served++;

    std::string reply;
    gw_reply_action action = gw_route_request(s, text.c_str(), reply);
    if (action == GW_REPLY_END_LOOP) return false;
    if (action == GW_REPLY_NONE) continue;
    // The reply is the text up to its terminator, cut to the reply buffer.
    reply.resize(strnlen(reply.c_str(), std::min(reply.size(), static_cast<size_t>(GW_REPLY_MAX))));
    gw_send_reply(fd, &from, from_len, reply.data(), reply.size());
  }
  return true;
}
