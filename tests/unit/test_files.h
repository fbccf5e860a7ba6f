// Scratch directories and file helpers for the unit tests.
#pragma once

#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <string>

// A fresh directory under /tmp, removed with its content at the end of the test.
class scratch_dir {
 public:
  scratch_dir() {
    char templ[] = "/tmp/gwtest-XXXXXX";
    path_ = mkdtemp(templ);
  }
  ~scratch_dir() {
    std::string cmd = "rm -rf '" + path_ + "'";
    if (system(cmd.c_str()) != 0) {
    }
  }
  std::string file(const std::string &name) const { return path_ + "/" + name; }
  const std::string &path() const { return path_; }

 private:
  std::string path_;
};

inline void write_text(const std::string &path, const std::string &text) {
  std::ofstream(path, std::ios::binary) << text;
}

inline std::string read_text(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline bool file_exists(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

// Runs fn in a child process whose descriptor limit leaves room for exactly
// `spare` more open files, and returns fn's result (as an exit code 0..255).
inline int run_with_spare_descriptors(int spare, const std::function<int()> &fn) {
  pid_t pid = fork();
  if (pid == 0) {
    int lowest = dup(0);
    close(lowest);
    struct rlimit rl = {static_cast<rlim_t>(lowest + spare), static_cast<rlim_t>(lowest + spare)};
    setrlimit(RLIMIT_NOFILE, &rl);
    _exit(fn() & 255);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}
