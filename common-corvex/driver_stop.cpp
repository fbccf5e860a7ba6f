// driver_stop: ending the modem drivers left by a gatewayd that is gone.
#include "driver_stop.h"

#include <dirent.h>
#include <signal.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "fd.h"
#include "gw_clock.h"

namespace {

// The processes called name (their command name) that have not ended:
// zombies and the calling process do not count.
std::vector<pid_t> running_named(const char *name) {
  std::vector<pid_t> out;
  DIR *dir = opendir("/proc");
  if (!dir) return out;
  while (dirent *e = readdir(dir)) {
    char *after;
    long pid = strtol(e->d_name, &after, 10);
    if (*after || pid <= 0 || pid == getpid()) continue;
    std::string stat;
    if (gw_read_file(("/proc/" + std::string(e->d_name) + "/stat").c_str(), stat, 4096) != 0) continue;
    size_t open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 2 >= stat.size()) continue;
    if (stat.compare(open + 1, close - open - 1, name) != 0 || stat[close + 2] == 'Z') continue;
    out.push_back(static_cast<pid_t>(pid));
  }
  closedir(dir);
  return out;
}

}  // namespace

void gw_stop_left_drivers(void) {
  std::vector<pid_t> left = running_named("modemd");
  for (pid_t pid : left) kill(pid, SIGTERM);
  long turns = std::max(200L, gw_scaled_ms(6000) / 10);
  for (long i = 0; i < turns && !left.empty(); i++) {
    struct timespec pause = {0, 10 * 1000 * 1000};
    nanosleep(&pause, nullptr);
    left = running_named("modemd");
  }
}
