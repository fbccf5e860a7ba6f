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
// (program time, between the arrivals of the two); after that the sender's
// next datagram is a length again. Nobody else waits meanwhile, and the
// clients send the two back to back from a socket of their own, so the wait
// is generous: only a client that lost its text and asks again from the
// same socket within it gets one answer wrong.
constexpr int64_t GW_REQUEST_TEXT_WAIT_MS = 30000;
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
  // The command socket once its datagrams carry their arrival times.
  int stamped_fd = -1;
};

// One datagram of n bytes from the sender, arrived at program time now_ms
// (datagrams are taken in arrival order). true when it completed a request:
// text is then the request text (the datagram cut to the announced length
// and at its first NUL). A length waits GW_REQUEST_TEXT_WAIT_MS for its text.
bool gw_framing_take(gw_framing &f, const sockaddr_storage &from, socklen_t from_len, const char *data, size_t n,
                     int64_t now_ms, std::string &text);

// Routes one request text by its prefix and fills reply (not yet cut).
gw_reply_action gw_route_request(gw_server &s, const char *text, std::string &reply);

// Makes the command socket stamp each datagram with its arrival time, by
// which a length's wait for its text is measured: the time between the two
// arrivals, not between the moments the loop reads them, so that a long
// command served in between never expires another client's request.
void gw_command_port_stamp(gw_server &s);

// Serves the requests waiting on the command port, at most
// GW_REQUESTS_PER_WAKEUP of them. false when a fatal condition must end the
// main loop.
bool gw_serve_command_port(gw_server &s);
