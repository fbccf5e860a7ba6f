// api_peers: the exchanges of the API interfaces with the appliance's
// daemons: one framed command to gatewayd on its UDP command port (the
// length as decimal text in a 6-byte datagram, then the request; one reply
// datagram), a receive-interface query to inboxstore over Unix datagram
// sockets with its {status, length} reply pairs, and the appliance's current
// load as the balancer of a master compares it.
#pragma once

#include <stdint.h>

#include <string>

enum api_peer_result {
  API_PEER_OK = 0,
  API_PEER_ABSENT = -1,   // nobody serves the port or socket name
  API_PEER_TIMEOUT = -2,  // no (complete) answer within the wait
  API_PEER_FAILED = -3,   // a socket could not be made or used
};

// Sends request to gatewayd on 127.0.0.1:port from a socket of its own and
// waits up to timeout_ms (real time) for the reply, which goes to reply up
// to its first zero byte.
api_peer_result api_gateway_command(uint16_t port, const std::string &request, long timeout_ms,
                                    std::string &reply);

// Sends query to the socket server_path from a socket bound to client_path
// (a stale name is removed first; the name is removed again at the end),
// then gathers the replies: each an 8-byte header {status, length}
// (big-endian) followed by a datagram of text, until one with status 3. The
// texts, each cut to its length, are appended to text in order. Waits up to
// timeout_ms (real time) for each datagram. The caller serialises calls that
// use the same client_path. On API_PEER_TIMEOUT text holds what came.
api_peer_result api_recv_exchange(const char *server_path, const char *client_path, const std::string &query,
                                  long timeout_ms, std::string &text);

// The load: the size of the job database divided by 3328 (0 without the
// file), or 1000 when the shared segment of ready modems (key shm_key, one
// byte per modem, '1' ready) exists and shows none ready.
int api_current_load(const char *job_db, int shm_key, int modem_count);
