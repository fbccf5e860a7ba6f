// user_interface_network: the networks the administrator named
// (/var/run/networks, or /var/config/networks: "name network mask" lines),
// the static routes defined against them (/var/config/routes: "static name
// gateway") and the default gateways (/var/config/def_gateway, key=value),
// and the route commands that install them. Used by routesetup and ifsetup;
// the configuration daemon keeps the same files. Addresses, masks and
// gateways are checked here before they reach the route tool.
#pragma once

#include <string>

#define NETWORKS_RUN_FILE "/var/run/networks"
#define NETWORKS_CONFIG_FILE "/var/config/networks"
#define ROUTES_FILE "/var/config/routes"
#define DEF_GATEWAY_FILE "/var/config/def_gateway"
#define UIN_LINE_LIMIT 255

struct uin_network {
  std::string name, network, mask;
};

// The first line of the networks file at path whose first word is name
// ('#' lines skipped). 1 found (out filled), 0 not found, -1 the file cannot
// be opened (out unchanged in both cases).
int uin_find_network(const char *path, const std::string &name, uin_network *out);

// nullptr when network/mask/gateway may make a route: network a dotted quad
// with no bits outside the contiguous mask, gateway a host address;
// otherwise why not.
const char *uin_check_route(const std::string &network, const std::string &mask, const std::string &gateway);

// nullptr for a gateway that may be handed to the route tool (a host
// address, or empty: the tool is then called without one and refuses).
const char *uin_check_gateway(const std::string &gateway);

// /bin/route add -net NET netmask MASK gw GW, as an argument vector, output
// discarded. The tool's status; -1 (nothing run) when uin_check_route fails.
int uin_add_net_route(const std::string &network, const std::string &mask, const std::string &gateway);

// /bin/route add default gw GW (without GW when it is empty). -1 (nothing
// run) when uin_check_gateway fails.
int uin_add_default_route(const std::string &gateway);
