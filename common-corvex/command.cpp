// command: fork and exec of shell lines and argument vectors, and the one
// quoting helper for values that must enter a shell line.
#include "command.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// In the child: default dispositions and mask, then exec; 127 when exec fails.
// quiet puts standard input, output and error on /dev/null first.
[[noreturn]] void exec_child(const char *const argv[], bool quiet = false) {
  if (quiet) {
    int null_fd = open("/dev/null", O_RDWR);
    if (null_fd >= 0) {
      dup2(null_fd, 0);
      dup2(null_fd, 1);
      dup2(null_fd, 2);
      if (null_fd > 2) close(null_fd);
    }
  }
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  for (int sig = 1; sig < NSIG; sig++) signal(sig, SIG_DFL);
  execvp(argv[0], const_cast<char *const *>(argv));
  _exit(127);
}

int decode_status(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace

pid_t gw_spawn_argv(const char *const argv[]) {
  if (!argv || !argv[0]) {
    errno = EINVAL;
    return -1;
  }
  pid_t pid = fork();
  if (pid == 0) exec_child(argv);
  return pid;
}

int gw_wait_child(pid_t pid) {
  if (pid < 0) return -1;
  int status;
  pid_t got;
  do {
    got = waitpid(pid, &status, 0);
  } while (got < 0 && errno == EINTR);
  return got == pid ? decode_status(status) : -1;
}

pid_t gw_spawn_argv_quiet(const char *const argv[]) {
  if (!argv || !argv[0]) {
    errno = EINVAL;
    return -1;
  }
  pid_t pid = fork();
  if (pid == 0) exec_child(argv, true);
  return pid;
}

int gw_run_argv_quiet(const char *const argv[]) { return gw_wait_child(gw_spawn_argv_quiet(argv)); }

int gw_run_argv(const char *const argv[]) { return gw_wait_child(gw_spawn_argv(argv)); }

int gw_run_shell(const char *line) {
  if (!line) return -1;
  const char *argv[] = {"/bin/sh", "-c", line, nullptr};
  return gw_run_argv(argv);
}

std::string gw_shell_quote(const char *value) {
  std::string quoted = "'";
  for (const char *p = value ? value : ""; *p; p++) {
    if (*p == '\'')
      quoted += "'\\''";
    else
      quoted += *p;
  }
  return quoted + "'";
}
