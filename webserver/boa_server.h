// boa_server: the web server's listeners and request handling: the web port
// and the HTTPS port (static files of the web root, dynamic pages through the
// page generator, form posts through formpost, address-book uploads and
// exports, logout), the send-interface ports (HTTP and TCP) handed to the
// API functions, the guard against clients that never finish a request, and
// the login notices of the named pipe.
#pragma once

#include <string>

#include "boa_settings.h"

struct boa_options {
  std::string pagegen = "/bin/pagegen";
  std::string formpost = "/bin/formpost";
  std::string tls_cert = "/var/run/https/cert.pem";
  std::string tls_key = "/var/run/https/key.pem";
  std::string fifo = "/var/run/FIFO";
  int request_timeout_s = 30;  // to receive one whole request; "RequestTimeout N" in boa.conf
};

// Starts every listener the settings ask for. false when the web port
// cannot be had (the others are reported and left closed).
bool boa_start(const boa_settings &settings, const boa_options &options);
// Re-reads the settings (SIGUSR2): session limits, send-interface listeners.
void boa_reload(const boa_settings &settings);
// Housekeeping, called about once a second: cuts requests that take too
// long to arrive, reaps finished children.
void boa_tick(void);
void boa_stop(void);
