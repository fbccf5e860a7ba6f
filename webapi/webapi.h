// webapi: the appliance's HTTP and TCP send interfaces, the status query and
// the receive interface, as functions that the web server calls with what a
// client sent. The web server owns the sockets (ports from
// /var/config/api.conf) and the HTTP framing; everything behind the request
// line is here: SMS-user checks, message ids and /var/config/api_stat.st,
// the request files and "send-sms api" to gatewayd, and the relay of receive
// queries to inboxstore. Every function may be called from several threads.
#pragma once

#include <string>

struct api_answer {
  int status;                // HTTP status
  std::string content_type;  // e.g. "text/plain"
  std::string body;
};

// A request that reached the HTTP API port: path ("/sendmsg", "/getstatus",
// "/querycount", "/recvmsg"), the raw query string after '?', the client's
// IPv4 address in dotted form.
api_answer api_http_request(const std::string &path, const std::string &query, const std::string &client_ip);

// One request line read from a TCP API connection (without its "\r\n"); the
// answer bytes to write back before closing (at most 351 bytes for a send
// answer).
std::string api_tcp_request(const std::string &line, const std::string &client_ip);

// Re-reads the API settings (called on SIGUSR2 and at start).
void api_reload_settings();
