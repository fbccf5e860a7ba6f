// boa_sessions: the web server's check of every request that carries a
// session number, and the count of failures per client address. A session
// is good when its record is in the table, was made from the request's
// address, its login secret (kept beside the table) equals the browser's
// cookie, and neither its idle time nor its age has run out. An ended
// session's record and secret are removed, so that the front ends' own
// check ("TIMEOUT") agrees. Thread-safe.
#pragma once

#include <stdint.h>

#include <map>
#include <mutex>
#include <string>

enum boa_session_result {
  BOA_SESSION_GOOD = 0,
  BOA_SESSION_UNKNOWN = 1,   // no record, another address, or a wrong or missing secret
  BOA_SESSION_EXPIRED = 2,   // idle or too old: ended now
};

struct boa_session_files {
  std::string table = "/var/run/.session_file";
  std::string keys = "/var/run/.session_keys";
};

class boa_sessions {
 public:
  explicit boa_sessions(const boa_session_files &files = boa_session_files()) : files_(files) {}

  // Limits in seconds of program time (the idle one from the settings; 0 or
  // less: none).
  void set_limits(long idle_s, long absolute_s);

  // Checks session id for a request from address with the cookie's secret;
  // on success *user is the session's user and its idle time starts again.
  // now_ms is program time, now_wall the wall clock (seconds), scale the
  // program's time scale (ages are wall-clock differences).
  boa_session_result check(int32_t id, const std::string &secret, const std::string &address, int64_t now_ms,
                           long long now_wall, double scale, std::string *user);

  // A login notice: the session's idle time starts now.
  void logged_in(int32_t id, int64_t now_ms);
  // Ends a session (logout notice, logout page): record and secret removed.
  void end(int32_t id);

  // The session number whose secret is secret, or 0.
  int32_t find_by_secret(const std::string &secret);

  // Failures per address. A client that has failed FAIL_LIMIT times, with no
  // more than FAIL_WINDOW_S between two failures, is refused for BLOCK_S.
  enum { FAIL_LIMIT = 10, FAIL_WINDOW_S = 300, BLOCK_S = 300, MAX_ADDRESSES = 4096 };
  bool blocked(const std::string &address, int64_t now_ms);
  void failed(const std::string &address, int64_t now_ms);
  void succeeded(const std::string &address);

 private:
  struct failures {
    int count = 0;
    int64_t last_ms = 0;
    int64_t blocked_until_ms = 0;
  };

  boa_session_files files_;
  std::mutex mu_;
  long idle_s_ = 600, absolute_s_ = 12 * 3600;
  std::map<int32_t, int64_t> last_use_ms_;
  std::map<std::string, failures> failures_;
};
