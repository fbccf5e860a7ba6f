// command_port: the framing of the command port UDP 127.0.0.1:20205 (a
// datagram holding the request length as decimal text, then the request)
// and the routing of a request to the main loop's own commands ("send-sms",
// "CSVFILE", "CSVEXPORT", "DialoutRequest", "DialoutRelease") or to the
// dispatcher.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/socket.h>

#include <string>
#include <vector>

#include "gw_command.h"

// Requests served per wake-up before the other endpoints get their turn.
constexpr int GW_REQUESTS_PER_WAKEUP = 25;
// Size of the length datagram buffer.
constexpr size_t GW_LENGTH_DATAGRAM = 6;

// Largest datagram the command port reads whole.
constexpr size_t GW_DATAGRAM_MAX = 65536;
// How long a length datagram waits for its text from the same sender
// (program time); after that the sender's next datagram is a length again.
constexpr int64_t GW_REQUEST_TEXT_WAIT_MS = 2000;
// Senders whose length datagram may wait for its text at the same time; a
// further one pushes out the one that has waited longest.
constexpr size_t GW_REQUEST_HEADS_MAX = 64;
// Datagrams read per wake-up, whether lengths or texts.
constexpr int GW_DATAGRAMS_PER_WAKEUP = 2 * GW_REQUESTS_PER_WAKEUP + 14;

// The request length: the leading decimal digits of the first len bytes of
// buf (0 when there are none).
size_t gw_request_length(const char *buf, size_t len);

// The pairing of length and text datagrams. Each sender address has its own
// request in progress: its first datagram is the length, its next one the
// text. A length left without its text expires for its sender alone, and no
// sender's datagram is ever taken as part of another sender's request.
struct gw_framing {
  struct head {
    sockaddr_storage from;
    socklen_t from_len;
    size_t length;
    int64_t received_ms;
  };
  std::vector<head> heads;
};

// One datagram of n bytes from the sender at program time now_ms. true when
// it completed a request: text is then the request text (the datagram cut to
// the announced length and at its first NUL).
bool gw_framing_take(gw_framing &f, const sockaddr_storage &from, socklen_t from_len, const char *data, size_t n,
                     int64_t now_ms, std::string &text);

// Routes one request text by its prefix and fills reply (not yet cut).
gw_reply_action gw_route_request(gw_server &s, const char *text, std::string &reply);

// Serves the requests waiting on the command port, at most
// GW_REQUESTS_PER_WAKEUP of them. false when a fatal condition must end the
// main loop.
bool gw_serve_command_port(gw_server &s);
