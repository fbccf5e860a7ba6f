// command_port: the framing of the command port UDP 127.0.0.1:20205 (a
// datagram holding the request length as decimal text, then the request)
// and the routing of a request to the main loop's own commands ("send-sms",
// "CSVFILE", "CSVEXPORT", "DialoutRequest", "DialoutRelease") or to the
// dispatcher.
#pragma once

#include <stddef.h>

#include <string>

#include "gw_command.h"

// Requests served per wake-up before the other endpoints get their turn.
constexpr int GW_REQUESTS_PER_WAKEUP = 25;
// Size of the length datagram buffer.
constexpr size_t GW_LENGTH_DATAGRAM = 6;

// The request length: the leading decimal digits of the first len bytes of
// buf (0 when there are none).
size_t gw_request_length(const char *buf, size_t len);

// Routes one request text by its prefix and fills reply (not yet cut).
gw_reply_action gw_route_request(gw_server &s, const char *text, std::string &reply);

// Serves the requests waiting on the command port, at most
// GW_REQUESTS_PER_WAKEUP of them. false when a fatal condition must end the
// main loop.
bool gw_serve_command_port(gw_server &s);
