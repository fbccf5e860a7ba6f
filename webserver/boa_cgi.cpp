// boa_cgi: children for dynamic pages and form posts.
#include "boa_cgi.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

// Runs helper programs for requests and shares one identity file among them. A caller enters the
// gate with its identity text, starts a child with boa_spawn, reads it through boa_child_read and
// hands it to boa_child_done, which queues the process id for a reap that does not wait. The gate
// and the queue have separate locks, so a request waiting for its identity does not hold up
// reaping. boa_parse_cgi_head works on bytes the caller has gathered and can be tried again as
// more arrive.
extern char **environ;

// ---------------------------------------------------------------- identity

void boa_identity_gate::acquire(const std::string &text) {
  std::unique_lock<std::mutex> lk(mu_);
  // Example: two runs of identity A hold the gate and B arrives. B sleeps until both releases
  // bring holders_ to 0, while a third run of A enters at once.
  cv_.wait(lk, [&] { return holders_ == 0 || (written_ && current_ == text); });
  if (!written_ || current_ != text) {
    std::string tmp = path_ + ".tmp";
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) {
      ssize_t n = write(fd, text.data(), text.size());
      close(fd);
      if (n == static_cast<ssize_t>(text.size())) rename(tmp.c_str(), path_.c_str());
    }
    current_ = text;
    written_ = true;
  }
  ++holders_;
}

void boa_identity_gate::release() {
  std::lock_guard<std::mutex> g(mu_);
  if (holders_ > 0) --holders_;
  cv_.notify_all();
}

// ---------------------------------------------------------------- children

static std::mutex reap_mu;
static std::vector<pid_t> to_reap;

bool boa_spawn(const std::vector<std::string> &argv, const std::vector<std::string> &env,
               const std::string &stdin_data, boa_child *out) {
  int in_pipe[2], out_pipe[2];
  // Close-on-exec keeps these ends out of children that other threads start meanwhile; a stray
  // copy of a write end would keep the reader from seeing the end. The dup2 copies on 0 and 1 do
  // not carry the flag.
  if (pipe2(in_pipe, O_CLOEXEC) < 0) return false;
  if (pipe2(out_pipe, O_CLOEXEC) < 0) {
    close(in_pipe[0]);
    close(in_pipe[1]);
    return false;
  }
  std::vector<std::string> envs;
  for (char **e = environ; *e; ++e) {
    std::string s = *e;
    std::string name = s.substr(0, s.find('='));
    bool replaced = false;
    // Comparing the name with its "=" keeps PATH from being replaced by an entry such as
    // "PATHX=1".
    for (const std::string &n : env) replaced = replaced || n.compare(0, name.size() + 1, name + "=") == 0;
    if (!replaced) envs.push_back(s);
  }
  for (const std::string &n : env) envs.push_back(n);
  std::vector<char *> cargv, cenv;
  for (const std::string &a : argv) cargv.push_back(const_cast<char *>(a.c_str()));
  cargv.push_back(nullptr);
  // Taken after envs is complete, since a later push_back could move the strings these pointers
  // refer to.
  for (const std::string &e : envs) cenv.push_back(const_cast<char *>(e.c_str()));
  cenv.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  // The server blocks its signals before starting threads; a child would inherit that block and
  // not react to SIGTERM.
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
  pid_t pid;
  int rc = posix_spawn(&pid, cargv[0], &fa, &attr, cargv.data(), cenv.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  close(in_pipe[0]);
  close(out_pipe[1]);
  if (rc != 0) {
    close(in_pipe[1]);
    close(out_pipe[0]);
    return false;
  }
  // The form fits the pipe; the child reads it all before it answers.
  size_t done = 0;
  // A child that does not read must not hold this thread, so a full pipe ends the loop.
  fcntl(in_pipe[1], F_SETFL, O_NONBLOCK);
  while (done < stdin_data.size()) {
    ssize_t n = write(in_pipe[1], stdin_data.data() + done, stdin_data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  close(in_pipe[1]);
  out->pid = pid;
  out->out_fd = out_pipe[0];
  return true;
}

ssize_t boa_child_read(const boa_child &c, char *buf, size_t len, int timeout_ms) {
  struct pollfd p = {c.out_fd, POLLIN, 0};
  int r;
  do {
    r = poll(&p, 1, timeout_ms);
  } while (r < 0 && errno == EINTR);
  if (r <= 0) return -1;
  ssize_t n;
  do {
    n = read(c.out_fd, buf, len);
  } while (n < 0 && errno == EINTR);
  return n;
}

void boa_child_done(boa_child &c, bool kill_it) {
  if (c.out_fd >= 0) close(c.out_fd);
  c.out_fd = -1;
  if (c.pid > 0) {
    if (kill_it) kill(c.pid, SIGKILL);
    std::lock_guard<std::mutex> g(reap_mu);
    to_reap.push_back(c.pid);
  }
  c.pid = -1;
  boa_reap_children();
}

void boa_reap_children(void) {
  std::lock_guard<std::mutex> g(reap_mu);
  for (auto i = to_reap.begin(); i != to_reap.end();) {
    int status;
    pid_t r = waitpid(*i, &status, WNOHANG);
    // 0 means still running and keeps the entry; a reaped child or a waitpid error drops it.
    i = (r == 0) ? std::next(i) : to_reap.erase(i);
  }
}

// ---------------------------------------------------------------- CGI head

bool boa_parse_cgi_head(const std::string &bytes, boa_cgi_head *head, std::string *rest) {
  size_t end = bytes.find("\n\n");
  size_t crlf = bytes.find("\r\n\r\n");
  size_t skip = 2;
  if (crlf != std::string::npos && (end == std::string::npos || crlf < end)) {
    end = crlf;
    skip = 4;
  }
  if (end == std::string::npos) return false;
  boa_cgi_head h;
  size_t start = 0;
  std::string block = bytes.substr(0, end);
  while (start <= block.size()) {
    size_t nl = block.find('\n', start);
    if (nl == std::string::npos) nl = block.size();
    std::string line = block.substr(start, nl - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    size_t colon = line.find(':');
    if (colon != std::string::npos) {
      std::string name = line.substr(0, colon), value = line.substr(colon + 1);
      size_t a = value.find_first_not_of(' ');
      value = a == std::string::npos ? "" : value.substr(a);
      if (strcasecmp(name.c_str(), "Status") == 0) {
        int code = atoi(value.c_str());
        if (code >= 100 && code <= 599) h.status = code;
      } else if (strcasecmp(name.c_str(), "Content-type") == 0) {
        // Stored in one spelling, because run_formpost looks the name up with an exact comparison.
        h.headers.emplace_back("Content-Type", value);
      } else if (!name.empty() && name.find_first_of(" \t") == std::string::npos) {
        h.headers.emplace_back(name, value);
      }
    }
    start = nl + 1;
  }
  *head = h;
  *rest = bytes.substr(end + skip);
  return true;
}
