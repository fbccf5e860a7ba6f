// pg_host_bridge: calls the status, network and modem generators, which are
// written against one gen_host (gen_host.h: file root, session, model facts
// and the engine's services) and append their fragment to a string. The
// bridge fills that host from this run's state once and writes the fragment.
// Until those generators are part of the build their names write nothing.
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include "generators.h"
#include "pagegen.h"

#ifdef PG_HAVE_GEN_HOST
#include "gen_host.h"
#include "gw_clock.h"
#include "pg_common.h"
#include "pg_exchange.h"

namespace {

std::string run_command(const std::string &line) {
  FILE *p = popen(line.c_str(), "re");
  if (!p) return std::string();
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

gen_host &run_host() {
  static gen_host host;
  static bool filled = false;
  if (filled) return host;
  filled = true;
  host.root = "";
  host.session = pg_session_number();
  host.model = pg.router;
  host.wifi_subnet = pg.wireless;
  host.model_no = pg.model_no;
  while (!host.model_no.empty() && (host.model_no.back() == '\n' || host.model_no.back() == '\r'))
    host.model_no.pop_back();
  char config_model[64] = {0};
  read_config_model(config_model);
  host.config_model = config_model;
  host.gatewayd = [](const std::string &request) {
    std::string reply;
    return pg_gatewayd_query(request, &reply) ? reply : std::string();
  };
  host.signal = [](pid_t pid, int sig) { return kill(pid, sig); };
  host.wait = [](double seconds) { gw_sleep_ms(static_cast<long>(seconds * 1000)); };
  host.run = run_command;
  host.now = []() { return time(nullptr); };
  return host;
}

}  // namespace

void pg_host_generator(int wordc, char **words) {
  if (wordc < 2) return;
  const gen_entry *e = gen_find(words[1]);
  if (!e || !e->fn) return;
  std::vector<std::string> w(words, words + wordc);
  std::string out;
  e->fn(run_host(), w, out);
  pg_put(out);
}

#else

void pg_host_generator(int, char **) {}

#endif
