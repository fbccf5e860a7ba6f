// The board's process lister, as a small native program: without
// arguments it lists every process with its whole command line, as the
// board's shell tools do, so that checks of the form "ps | grep
// /bin/gatewayd" find a running program by its path; any argument hands the
// call to the host's ps unchanged. It is run for every check of the service
// watchdog, so it starts and lists quickly.
#include <dirent.h>
#include <pwd.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

std::string read_all(const std::string &path) {
  std::string out;
  FILE *f = fopen(path.c_str(), "re");
  if (!f) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  fclose(f);
  return out;
}

std::string user_name(uid_t uid) {
  struct passwd *pw = getpwuid(uid);
  return pw ? pw->pw_name : std::to_string(uid);
}

}  // namespace

int main(int argc, char **argv) {
  if (argc > 1) {
    argv[0] = const_cast<char *>("ps");
    execv("/usr/bin/ps", argv);
    perror("ps");
    return 1;
  }
  std::vector<long> pids;
  DIR *d = opendir("/proc");
  if (!d) return 1;
  while (struct dirent *e = readdir(d)) {
    char *end;
    long pid = strtol(e->d_name, &end, 10);
    if (*end == '\0' && pid > 0) pids.push_back(pid);
  }
  closedir(d);
  std::sort(pids.begin(), pids.end());
  std::string out = "  PID USER       VSZ STAT COMMAND\n";
  for (long pid : pids) {
    std::string base = "/proc/" + std::to_string(pid);
    std::string stat = read_all(base + "/stat");
    std::string cmdline = read_all(base + "/cmdline");
    struct stat st;
    if (stat.empty() || ::stat(base.c_str(), &st) != 0) continue;
    size_t open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 2 > stat.size()) continue;
    std::string comm = stat.substr(open + 1, close - open - 1);
    std::vector<std::string> fields;
    size_t i = close + 2;
    while (i < stat.size()) {
      size_t j = stat.find(' ', i);
      if (j == std::string::npos) j = stat.size();
      fields.push_back(stat.substr(i, j - i));
      i = j + 1;
    }
    if (fields.size() < 21) continue;
    long vsz = atol(fields[20].c_str()) / 1024;
    while (!cmdline.empty() && cmdline.back() == '\0') cmdline.pop_back();
    std::string command;
    if (cmdline.empty()) {
      command = "[" + comm + "]";
    } else {
      command = cmdline;
      std::replace(command.begin(), command.end(), '\0', ' ');
    }
    char line[128];
    snprintf(line, sizeof line, "%5ld %-8.8s %6ld %-4s ", pid, user_name(st.st_uid).c_str(), vsz,
             fields[0].c_str());
    out += line + command + "\n";
  }
  fwrite(out.data(), 1, out.size(), stdout);
  return 0;
}
