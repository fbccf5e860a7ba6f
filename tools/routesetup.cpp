// routesetup: installs at boot the static routes that the administrator
// defined against named networks (/var/config/routes, "static NAME GATEWAY")
// and the default routes through the WAN gateways (/var/config/def_gateway).
// The route tool gets every value as a separate argument and only after it
// has been checked; a route that fails the check is reported on standard
// error and left out. The configuration daemon keeps the same files and
// re-applies the routes of an interface whose address changes.
#include <stdio.h>

#include "cli_common_api.h"
#include "fd.h"
#include "model.h"
#include "text_lines.h"
#include "user_interface_network.h"

namespace {

// Where the networks are looked up: the run-time copy, else the stored one.
const char *networks_path() {
  FILE *f = fopen(NETWORKS_RUN_FILE, "re");
  if (f) {
    fclose(f);
    return NETWORKS_RUN_FILE;
  }
  return NETWORKS_CONFIG_FILE;
}

void add_static_routes() {
  gw_unique_file routes(fopen(ROUTES_FILE, "re"));
  if (!routes) return;
  const char *networks = networks_path();
  std::string line;
  bool too_long;
  while (gw_read_line(routes.get(), line, UIN_LINE_LIMIT, &too_long)) {
    if (too_long) {
      fprintf(stderr, "routesetup: a line of %s is longer than %d characters, skipped\n", ROUTES_FILE,
              UIN_LINE_LIMIT);
      continue;
    }
    std::vector<std::string> w = gw_words(line, " ");
    if (w.size() < 3 || w[0] != "static") continue;
    uin_network net;
    if (uin_find_network(networks, w[1], &net) != 1) {
      fprintf(stderr, "routesetup: network %.64s is not in %s, no route through %.64s\n", w[1].c_str(), networks,
              w[2].c_str());
      continue;
    }
    if (const char *why = uin_check_route(net.network, net.mask, w[2])) {
      fprintf(stderr, "routesetup: route to %.64s (%.64s %.64s) through %.64s refused: %s\n", w[1].c_str(),
              net.network.c_str(), net.mask.c_str(), w[2].c_str(), why);
      continue;
    }
    uin_add_net_route(net.network, net.mask, w[2]);
  }
}

void add_default_route(const char *wan) {
  char gw[256] = "";
  cli_read_key_value(DEF_GATEWAY_FILE, wan, gw, sizeof gw);
  if (const char *why = uin_check_gateway(gw)) {
    fprintf(stderr, "routesetup: default gateway %s %.64s refused: %s\n", wan, gw, why);
    return;
  }
  uin_add_default_route(gw);
}

}  // namespace

int main() {
  add_static_routes();
  router_model model;
  detect_router_model(&model);
  add_default_route("WAN1");
  add_default_route("WAN2");
  return 0;
}
