// user_interface_network: networks lookup and the route commands.
#include "user_interface_network.h"

#include <arpa/inet.h>
#include <stdio.h>

#include "cli_common_api.h"
#include "command.h"
#include "fd.h"
#include "text_lines.h"

namespace {

// The value of a dotted quad of four numbers 0..255 with nothing after them.
bool dotted_quad(const std::string &text, uint32_t *value) {
  unsigned a, b, c, d;
  char rest;
  if (text.size() > 15 || sscanf(text.c_str(), "%3u.%3u.%3u.%3u%c", &a, &b, &c, &d, &rest) != 4) return false;
  for (char ch : text)
    if (!(ch == '.' || (ch >= '0' && ch <= '9'))) return false;
  // Three digits can still hold up to 999.
  if (a > 255 || b > 255 || c > 255 || d > 255) return false;
  *value = (a << 24) | (b << 16) | (c << 8) | d;
  return true;
}

}  // namespace

int uin_find_network(const char *path, const std::string &name, uin_network *out) {
  gw_unique_file f(fopen(path, "re"));
  if (!f) return -1;
  std::string line;
  bool too_long;
  while (gw_read_line(f.get(), line, UIN_LINE_LIMIT, &too_long)) {
    // An overlong line is passed over whole, so a piece of it cannot match.
    if (too_long || line.empty() || line[0] == '#') continue;
    std::vector<std::string> w = gw_words(line, " \t");
    // A line with the right name but fewer than three words does not end the search; a later
    // complete one can still match.
    if (w.size() >= 3 && w[0] == name) {
      out->name = w[0];
      out->network = w[1];
      out->mask = w[2];
      return 1;
    }
  }
  return 0;
}

const char *uin_check_route(const std::string &network, const std::string &mask, const std::string &gateway) {
  uint32_t net, m;
  if (!dotted_quad(network, &net)) return "not a network address";
  if (!dotted_quad(mask, &m) || cli_netmask_to_prefix(mask.c_str()) <= 0) return "not a network mask";
  if (net & ~m) return "the network has bits outside its mask";
  if (!cli_valid_host_address(gateway.c_str())) return "the gateway is not a host address";
  return nullptr;
}

const char *uin_check_gateway(const std::string &gateway) {
  if (gateway.empty() || cli_valid_host_address(gateway.c_str())) return nullptr;
  return "the gateway is not a host address";
}

int uin_add_net_route(const std::string &network, const std::string &mask, const std::string &gateway) {
  if (uin_check_route(network, mask, gateway)) return -1;
  const char *argv[] = {"/bin/route", "add", "-net", network.c_str(), "netmask", mask.c_str(),
                        "gw", gateway.c_str(), nullptr};
  return gw_run_argv_quiet(argv);
}

int uin_add_default_route(const std::string &gateway) {
  if (uin_check_gateway(gateway)) return -1;
  // For an empty gateway the nullptr takes the address's place and ends the list early, so the
  // tool gets "add default gw" and no empty argument.
  const char *argv[] = {"/bin/route", "add", "default", "gw", gateway.empty() ? nullptr : gateway.c_str(),
                        nullptr};
  return gw_run_argv_quiet(argv);
}
