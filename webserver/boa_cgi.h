// boa_cgi: running the page generator and the form-post program for one
// request: the request identity file written before, the form on standard
// input, standard output read back as it comes (so that staged responses
// reach the browser at once), a time limit, and the children reaped.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

// The request identity file "/var/run/tmp_ses_file" is one file for every
// request; the page generator reads it while it runs. The gate lets runs of
// one identity share it and makes a run of another identity wait until they
// have ended, so no page reads another request's identity.
class boa_identity_gate {
 public:
  explicit boa_identity_gate(const std::string &path = "/var/run/tmp_ses_file") : path_(path) {}
  // Writes text to the file (when it differs) once no run of another
  // identity holds it; the caller then holds it until release().
  void acquire(const std::string &text);
  void release();

 private:
  std::string path_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string current_;
  bool written_ = false;
  int holders_ = 0;
};

struct boa_child {
  pid_t pid = -1;
  int out_fd = -1;  // the child's standard output
};

// Starts argv[0] with env (NAME=VALUE strings added to the server's own
// environment) and stdin_data written to its standard input (at most the
// capacity of a pipe; the rest is dropped). false when it cannot be started.
bool boa_spawn(const std::vector<std::string> &argv, const std::vector<std::string> &env,
               const std::string &stdin_data, boa_child *out);

// Reads what the child writes within timeout_ms (real milliseconds) for
// this read: bytes read, 0 at its end, -1 on time-out or error.
ssize_t boa_child_read(const boa_child &c, char *buf, size_t len, int timeout_ms);

// Hands a child over to be reaped (killed first when kill_it); closes its
// output. The housekeeping calls boa_reap_children() now and then.
void boa_child_done(boa_child &c, bool kill_it);
void boa_reap_children(void);

// The header block a CGI program writes before its page: the lines up to
// the first empty one. Parsed into the HTTP status (200 unless "Status:"
// says otherwise) and the header lines to send.
struct boa_cgi_head {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
};
// Splits bytes (what has been read so far) into the head and the rest.
// false while no empty line has come.
bool boa_parse_cgi_head(const std::string &bytes, boa_cgi_head *head, std::string *rest);
