// boa_settings: what the web server reads from the appliance's settings
// files: its ports, public pages and the time limits of a request and of a
// session's age ("/var/config/boa.conf"), the session
// time-out ("/var/config/httptimeout") and the send-interface listeners
// ("/var/config/api.conf"). Missing files and values give the defaults.
#pragma once

#include <string>
#include <vector>

struct boa_settings {
  int port = 80;                 // "Port N"
  int https_port = 443;          // "HttpsPort N" (0: no HTTPS)
  std::string document_root = "/var/xscale";
  std::vector<std::string> public_pages = {"index.html", "login.html"};  // plus "PublicPage NAME" lines
  long idle_timeout_s = 600;     // httptimeout; 0 or less: no idle expiry
  long absolute_timeout_s = 12 * 3600;  // "SessionMaxAge N": seconds from login
  int request_timeout_s = 30;    // "RequestTimeout N": seconds to receive one request
  bool api_enabled = false;      // "api-status=enable"
  int api_port = 81;             // "api-port"
  bool tcp_enabled = false;      // "tcp-status=enable"
  int tcp_port = 2040;           // "tcp-port"
};

struct boa_settings_paths {
  std::string boa_conf = "/var/config/boa.conf";
  std::string http_timeout = "/var/config/httptimeout";
  std::string api_conf = "/var/config/api.conf";
};

// Reads every settings file; values that are missing or not numbers in the
// port range keep their defaults.
boa_settings boa_settings_read(const boa_settings_paths &paths = boa_settings_paths());

// The session time-out in seconds from the text of the httptimeout file
// (its first number); fallback when it holds none.
long boa_parse_timeout(const std::string &text, long fallback);
