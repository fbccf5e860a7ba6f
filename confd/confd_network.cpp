// confd_network: the network and access settings handlers: interface
// addresses and their network entries, static routes re-applied, default
// gateway, host name, DNS and WINS servers, aliases, the networks allowed to
// administer the box, the administrative service ports and the web redirect.
// Network tools run as argument vectors; every address and mask is checked
// before it reaches one.
#include <arpa/inet.h>
#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "cli_common_api.h"
#include "confd.h"
#include "interface_status.h"

namespace {

// The handlers below keep several of these files in step with the kernel's addresses and routes,
// and each setting has to reach both. The networks list exists twice, under /var/config and under
// /var/run, and changes go to both copies.
const char INTERFACE[] = "/var/config/interface";
const char NETWORKS[] = "/var/config/networks";
const char RUN_NETWORKS[] = "/var/run/networks";
const char ROUTES[] = "/var/config/routes";
const char DEF_GATEWAY[] = "/var/config/def_gateway";
const char ALLOWED[] = "/var/config/allowed_networks";
const char ADMIN_ACCESS_PORTS[] = "/var/config/admin_access_ports";
const char API_CONF[] = "/var/config/api.conf";
const char ADMIN_ACCESS_ERR[] = "/var/tmp/admin_access_err";
const char INETD_CONF[] = "/var/config/inetd.conf";
const char IF_ALIASES[] = "/var/config/if-aliases";
const char HOST_MASK[] = "255.255.255.255";

struct iface_name {
  const char *name, *device;
};
// Names used in commands beside the kernel devices. device_of, is_device and is_kept_network all
// go by this table, but the messages that list the devices and the WAN1/WAN2 tests are written out
// separately and need their own change.
const iface_name IFACES[] = {{"LAN", "eth0"}, {"WAN1", "eth1"}, {"WAN2", "eth2"}, {"WLAN", "ra0"}};

const char *device_of(const std::string &name) {
  for (const iface_name &i : IFACES)
    if (name == i.name) return i.device;
  // Null means an unknown name, so callers test the result before building a command from it.
  return nullptr;
}

bool is_device(const std::string &d) {
  for (const iface_name &i : IFACES)
    if (d == i.device) return true;
  return false;
}

uint32_t ip_value(const std::string &text) {
  in_addr a{};
  if (inet_pton(AF_INET, text.c_str(), &a) != 1) return 0;
  return ntohl(a.s_addr);
}

std::string ip_text(uint32_t v) {
  char buf[20];
  snprintf(buf, sizeof buf, "%u.%u.%u.%u", v >> 24, (v >> 16) & 255, (v >> 8) & 255, v & 255);
  return buf;
}

std::string network_of(const std::string &addr, const std::string &mask) {
  return ip_text(ip_value(addr) & ip_value(mask));
}

std::vector<std::string> words_of(const std::string &line, char sep = ' ') {
  std::vector<std::string> out;
  size_t i = 0;
  // Runs of separators yield no empty words: "a  b" gives two. That also means an empty field is
  // dropped and the later ones move up, so callers check the number of words. An empty line gives
  // an empty list.
  while (i <= line.size()) {
    size_t j = line.find(sep, i);
    if (j == std::string::npos) j = line.size();
    if (j > i) out.push_back(line.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

// Re-applies the static routes of interface x (network n, mask m, own address a).
void apply_routes(const std::string &x, const std::string &n, const std::string &m, const std::string &a,
                  bool add) {
  for (const std::string &line : file_lines(ROUTES)) {
    std::vector<std::string> w = words_of(line);
    // Only lines of the form "static NAME GATEWAY" with a proper gateway count; the size test
    // comes first so that w[2] exists.
    if (w.size() < 3 || w[0] != "static" || !is_dotted_quad(w[2])) continue;
    std::string dest, mask;
    if (w[1] == x) {
      dest = n;
      mask = m;
    } else if (w[1] == x + "Interface") {
      dest = a;
      mask = HOST_MASK;
    } else {
      continue;
    }
    // Old values looked up by the caller can be the text "ERROR"; such a route is skipped here
    // instead of reaching the route tool.
    if (!is_dotted_quad(dest) || !is_dotted_quad(mask)) continue;
    if (add)
      run_tool({"/bin/route", "add", "-net", dest.c_str(), "netmask", mask.c_str(), "gw", w[2].c_str()});
    else
      run_tool({"/bin/route", "del", "-net", dest.c_str(), "netmask", mask.c_str()});
  }
}

// Brings the LAN device up with each of its lines of the interface file, in
// order (lines whose address or mask fail the check are left out).
void apply_lan_device() {
  // All accepted lines name the same device, so each ifconfig sets its address anew and the last
  // valid line is the one that stays.
  for (const std::string &line : file_lines(INTERFACE)) {
    if_entry e;
    if (!if_parse_line(line, &e) || e.device != LAN_DEVICE || if_check_address(e.address, e.mask)) continue;
    run_tool({"/bin/ifconfig", e.device.c_str(), e.address.c_str(), "netmask", e.mask.c_str(), "up"});
  }
}

bool dynamic_wan(const std::string &wan) {
  std::string v;
  // An enabled DHCP client settles the matter; only otherwise is the PPPoE file looked at. In both
  // files the first letter 'e' stands for enabled.
  if (kv_read("/var/config/dhcpcd_conf", wan.c_str(), &v) && !v.empty() && v[0] == 'e') return true;
  // Any name but WAN1 leads to the wan2 file, so the caller has to pass WAN1 or WAN2 and nothing
  // else.
  std::string f = "/var/config/" + std::string(wan == "WAN1" ? "wan1" : "wan2") + "_pppoe_conf";
  return kv_read(f.c_str(), "pppoe_status", &v) && !v.empty() && v[0] == 'e';
}

// Replaces (or appends) the line of name in a networks file.
void set_network_line(const char *abs, const std::string &name, const std::string &net, const std::string &mask) {
  bool exists;
  std::vector<std::string> lines = file_lines(abs, &exists);
  std::string line = name + " " + net + " " + mask;
  bool done = false;
  for (std::string &l : lines) {
    std::vector<std::string> w = words_of(l);
    // The whole first word must match, so setting "LAN" leaves the "LANInterface" line alone. If
    // the name occurs more than once, every such line gets the new values.
    if (!w.empty() && w[0] == name) {
      l = line;
      done = true;
    }
  }
  if (!done) lines.push_back(line);
  lines_replace(abs, lines);
}

bool inside(const std::string &host, const std::string &net, const std::string &mask) {
  return (ip_value(host) & ip_value(mask)) == ip_value(net);
}

void update_allowed_after_lan(const std::string &net, const std::string &mask) {
  std::vector<std::string> lines = file_lines(ALLOWED);
  std::string first = net + " " + mask;
  // The first line of the allowed networks is the LAN's own. The new network takes that place and
  // the loop starts at 1, which drops the old one.
  std::vector<std::string> out{first};
  for (size_t i = 1; i < lines.size(); i++) {
    std::vector<std::string> w = words_of(lines[i]);
    if (lines[i] == first) continue;
    if (w.size() >= 2 && w[1] == HOST_MASK && inside(w[0], net, mask)) continue;
    out.push_back(lines[i]);
  }
  lines_replace(ALLOWED, out);
}

}  // namespace

// ---------------------------------------------------------------- interfaces

CONFD_HANDLER(interface_ipmask_handler) {
  if (c.is(1, "get")) {
    // In this form word 4 is the interface whose gateway is wanted, not a field name.
    if (c.is(3, "default_gw")) return kv_get(DEF_GATEWAY, c.c(4));
    const char *dev = device_of(c.at(3));
    if (!dev || c.n() < 4) return R_ERROR;
    for (const std::string &line : file_lines(INTERFACE)) {
      std::vector<std::string> w = words_of(line);
      if (w.size() >= 3 && w[0] == dev) {
        if (c.is(4, "ipaddress")) return w[1];
        if (c.is(4, "mask")) return w[2];
      }
    }
    return R_ERROR;
  }
  if (!c.is(1, "set") || c.n() != 6) return R_ERROR;
  const std::string &x = c.at(3), &addr = c.at(4), &mask = c.at(5), &gw = c.at(6);
  const char *dev = device_of(x);
  if (!dev) return refuse(" the interface is LAN, WAN1, WAN2 or WLAN");
  // All words are checked, and the conflict test below is passed, before a file or device is
  // touched, so a refusal leaves the old settings whole.
  if (!cli_valid_host_address(addr.c_str())) return refuse(" not a host address");
  if (!is_mask(mask) || mask == "0.0.0.0") return refuse(" not a network mask");
  if (gw != "NULL" && !cli_valid_host_address(gw.c_str())) return refuse(" the gateway is not a host address");
  std::string net = network_of(addr, mask);

  // 1. The new network must not be one that another interface uses.
  for (const std::string &line : file_lines(RUN_NETWORKS)) {
    std::vector<std::string> w = words_of(line);
    if (w.size() < 3) continue;
    const std::string &name = w[0];
    // The interface's own two entries are about to be replaced and cannot conflict with it.
    if (name == x || name == x + "Interface") continue;
    // The two WAN ports may have the same network; only other pairs are compared.
    if ((x == "WAN1" && name == "WAN2") || (x == "WAN2" && name == "WAN1")) continue;
    // With a single WAN port, entries of WAN2 do not block an address.
    if (cd.model.wan_count == 1 && name.compare(0, 4, "WAN2") == 0) continue;
    bool conflict = (net == w[1] && mask == w[2]) || (addr == w[1] && w[2] == HOST_MASK);
    if (!conflict) continue;
    std::string wan = name.substr(0, 4);
    // The entry of a WAN port that gets its address by DHCP or PPPoE does not count. The first
    // four letters cover both "WAN1" and "WAN1Interface".
    if ((wan == "WAN1" || wan == "WAN2") && dynamic_wan(wan)) continue;
    return refuse("Network Already Present with same IP and Mask");
  }
  // 2.-3. The current entries; their routes go.
  std::string old_net = cli_lookup_address(P(NETWORKS).c_str(), x.c_str(), 'i');
  // These have to be read before the files are rewritten further down; afterwards the values
  // needed to delete the old routes would be gone.
  std::string old_mask = cli_lookup_address(P(NETWORKS).c_str(), x.c_str(), 'm');
  std::string old_addr = cli_lookup_address(P(NETWORKS).c_str(), (x + "Interface").c_str(), 'i');
  // "ERROR" is the lookup's answer for a missing entry, in which case there are no old routes to
  // take away.
  if (old_net != "ERROR") apply_routes(x, old_net, old_mask, old_addr, false);
  // 4. The LAN's details, the sessions of a changed LAN, allowed networks.
  bool lan = x == "LAN";
  if (lan) {
    kv_write("/var/config/net-ip-details.conf", "ip-address", addr);
    kv_write("/var/config/net-ip-details.conf", "subnet-mask", mask);
    // Only a new network or mask empties the session file. Moving the LAN address within the same
    // network keeps the sessions.
    if (net != old_net || mask != old_mask) {
      remove_file("/var/run/.session_file");
      touch_file("/var/run/.session_file");
    }
    update_allowed_after_lan(net, mask);
  }
  // 5.-6. The device's line, and the device itself.
  std::vector<std::string> lines = file_lines(INTERFACE);
  bool found = false;
  for (std::string &l : lines) {
    std::vector<std::string> w = words_of(l);
    if (!w.empty() && w[0] == dev) {
      l = std::string(dev) + " " + addr + " " + mask;
      found = true;
    }
  }
  if (!found) lines.push_back(std::string(dev) + " " + addr + " " + mask);
  lines_replace(INTERFACE, lines);
  // The LAN is brought up from the interface file, so that file must already hold the new line.
  if (lan)
    apply_lan_device();
  else
    run_tool({"/bin/ifconfig", dev, addr.c_str(), "netmask", mask.c_str(), "up"});
  // 7.-8. Network entries; the LAN's own address and its aliases.
  set_network_line(NETWORKS, x, net, mask);
  set_network_line(RUN_NETWORKS, x, net, mask);
  if (lan) {
    // This host entry is what the next change reads as old_addr, and what the conflict test finds
    // when another interface asks for the same address.
    set_network_line(NETWORKS, "LANInterface", addr, HOST_MASK);
    set_network_line(RUN_NETWORKS, "LANInterface", addr, HOST_MASK);
    int k = 0;
    // The aliases are set up again after the device. k grows only for accepted lines, so the names
    // run eth0:0, eth0:1 and so on without gaps. A line has four fields, as in
    // "eth0:0:ADDRESS:MASK", and its second field is not used for the number.
    for (const std::string &l : file_lines("/var/run/if-aliases")) {
      std::vector<std::string> w = words_of(l, ':');
      if (w.size() != 4 || w[0] != dev || !is_dotted_quad(w[2]) || !is_mask(w[3])) continue;
      std::string alias = std::string(dev) + ":" + std::to_string(k++);
      run_tool({"/bin/ifconfig", alias.c_str(), w[2].c_str(), "netmask", w[3].c_str(), "up"});
    }
  }
  // 9. Routes for the new values.
  apply_routes(x, net, mask, addr, true);
  // 10. Default gateway.
  std::string old_gw = kv_get(DEF_GATEWAY, x.c_str());
  // The check also covers an interface without a stored gateway. The old default route goes before
  // the new one is added.
  if (is_dotted_quad(old_gw)) run_tool({"/bin/route", "del", "default", "gw", old_gw.c_str()});
  if (gw == "NULL") {
    // "NULL" stores an empty gateway, and no default route is added in its place.
    kv_write(DEF_GATEWAY, x.c_str(), "");
  } else {
    kv_write(DEF_GATEWAY, x.c_str(), gw);
    run_tool({"/bin/route", "add", "default", "gw", gw.c_str()});
  }
  return R_SUCCESS;
}

CONFD_HANDLER(interface_ip_handler) {
  bool add = c.is(1, "set");
  if (!add && !c.is(1, "del")) return R_SUCCESS;
  if (c.n() != 5 || !device_of(c.at(2 + 1)) || !is_dotted_quad(c.at(4)) || !is_mask(c.at(5))) return R_ERROR;
  // Touches nothing but the static routes: the interface files and the device keep their values.
  // The address serves twice, masked for routes to the network and as it is for "Interface"
  // routes.
  apply_routes(c.at(3), network_of(c.at(4), c.at(5)), c.at(5), c.at(4), add);
  return R_SUCCESS;
}

CONFD_HANDLER(default_ip_handler) {
  const char *f = "/var/config/custom_def";
  if (c.is(1, "get")) {
    std::string a, m;
    // The query tells only whether both keys are stored; it does not return their values.
    return kv_read(f, "default_ip", &a) && kv_read(f, "mask", &m) ? R_SUCCESS : R_ERROR;
  }
  if (!c.is(1, "set") || c.n() != 5) return R_ERROR;
  if (!c.is(2, "default_ip")) return R_SUCCESS;
  if (!cli_valid_host_address(c.c(4)) || !is_mask(c.at(5))) return refuse(" not an address and mask");
  kv_write(f, "default_ip", c.at(4));
  kv_write(f, "mask", c.at(5));
  return R_SUCCESS;
}

CONFD_HANDLER(interface_localhost_handler) {
  const char *f = "/var/config/hosts";
  if (c.is(1, "get") && c.n() == 3 && c.is(3, "hostname")) {
    for (const std::string &l : file_lines(f)) {
      std::vector<std::string> w = words_of(l, '\t');
      // Fields are separated by tabs, so a line written with blanks is one single word and is not
      // recognised.
      if (w.size() >= 2 && w[0] == "127.0.0.1") return w[1];
    }
    return "";
  }
  if (!c.is(1, "set") || c.n() != 4) return R_ERROR;
  const std::string &name = c.at(4);
  // Checked before the name goes into the tab-separated file and to the system, so it cannot bring
  // in a tab or a line break.
  if (!is_host_name(name) || name.size() > 63) return refuse(" a host name is letters, digits, '-' and '.' (at most 63)");
  std::vector<std::string> out;
  bool done = false;
  for (const std::string &l : file_lines(f)) {
    if (l.size() < 10) continue;
    std::vector<std::string> w = words_of(l, '\t');
    if (!w.empty() && w[0] == "127.0.0.1") {
      // The third field of the old line is carried over, and only the name in the second one
      // changes.
      out.push_back("127.0.0.1\t" + name + "\t" + (w.size() >= 3 ? w[2] : ""));
      done = true;
    } else {
      out.push_back(l);
    }
  }
  if (!done) out.push_back("127.0.0.1\t" + name + "\tlocalhost");
  lines_replace(f, out);
  // The file is for the next start, this call for the running system.
  cd.fx.set_host_name(name.c_str());
  return R_SUCCESS;
}

CONFD_HANDLER(interface_nameserver_handler) {
  const char *st = "/var/config/resolv.static";
  if (c.is(1, "get")) {
    // Only the LAN servers can be queried here, although WAN1 servers can be set.
    if (!c.is(4, "LAN")) return R_ERROR;
    if (c.is(5, "pri_dns")) return kv_get(st, "lanprimary");
    if (c.is(5, "sec_dns")) return kv_get(st, "lansecondary");
    return R_ERROR;
  }
  if (!c.is(1, "set")) return R_ERROR;
  if (c.n() == 6 && (c.is(4, "LAN") || c.is(4, "WAN1"))) {
    const std::string &pri = c.at(5), &sec = c.at(6);
    // Both words are checked before either is stored, so a bad second address does not leave a new
    // first one behind.
    for (const std::string *s : {&pri, &sec})
      if (*s != "NULL" && !is_dotted_quad(*s)) return refuse(" a name server is an address or NULL");
    // WAN1 servers are only recorded in resolv.static; resolv.conf is rewritten by the LAN form
    // alone.
    if (c.is(4, "WAN1")) {
      kv_write(st, "wan1primary", value_or_empty(pri));
      kv_write(st, "wan1secondary", value_or_empty(sec));
      return R_SUCCESS;
    }
    std::string text;
    if (pri != "NULL") text += "nameserver " + pri + "\n";
    if (sec != "NULL") text += "nameserver " + sec + "\n";
    // With both servers "NULL" the text is empty and so is the new resolv.conf. If the write
    // fails, the recorded LAN servers stay as they were.
    if (!file_replace("/var/config/resolv.conf", text)) return R_ERROR;
    kv_write(st, "lanprimary", value_or_empty(pri));
    kv_write(st, "lansecondary", value_or_empty(sec));
    return R_SUCCESS;
  }
  // The older form "set dns server ADDRESS": the first WAN1 server, then the
  // second; recorded as the WAN1 form above, and answered "ERROR" so that the
  // command itself is not recorded as well.
  if (c.n() == 4 && is_dotted_quad(c.at(4))) {
    std::string pri = kv_get(st, "wan1primary");
    std::string sec = "NULL";
    if (pri.empty()) {
      pri = c.at(4);
      kv_write(st, "wan1primary", pri);
    } else {
      sec = c.at(4);
      kv_write(st, "wan1secondary", sec);
    }
    // Puts the full six-word WAN1 form into the running configuration, with "NULL" for a second
    // server not given yet.
    running_record(&cd.running, {"set", c.at(2), c.at(3), "WAN1", pri, sec}, 4);
  }
  return R_ERROR;
}

CONFD_HANDLER(interface_wins_server_handler) {
  const char *f = "/var/config/wins";
  if (c.n() != 4) return R_ERROR;
  const std::string &server = c.at(4);
  bool exists;
  std::vector<std::string> lines = file_lines(f, &exists);
  if (c.is(1, "set")) {
    if (!is_dotted_quad(server)) return refuse(" a WINS server is an address");
    // The file must be there beforehand; set does not create it.
    if (!exists) return R_ERROR;
    if (lines.size() >= 2) return "ERROR:More than 2 wins server entries is not allowed";
    return cli_append_line_once(P(f).c_str(), server.c_str()) ? R_SUCCESS : R_ERROR;
  }
  if (c.is(1, "del")) {
    // Deleting a server that is not listed is an error, not a silent success.
    if (!cli_line_exists(P(f).c_str(), server.c_str())) return R_ERROR;
    return cli_remove_line(P(f).c_str(), server.c_str()) ? R_SUCCESS : R_ERROR;
  }
  return R_ERROR;
}

CONFD_HANDLER(interface_alias_handler) {
  bool set = c.is(1, "set");
  if ((!set && !c.is(1, "del")) || c.n() != 6) return R_ERROR;
  const std::string &dev = c.at(4), &addr = c.at(5), &mask = c.at(6);
  if (!is_device(dev) || !cli_valid_host_address(addr.c_str()) || !is_mask(mask))
    return refuse(" an alias is a device (eth0, eth1, eth2, ra0), an address and a mask");
  // The second field is written as 0 for every alias; the number used for the device comes from
  // the line's position, counted below.
  std::string line = dev + ":0:" + addr + ":" + mask;
  bool exists;
  std::vector<std::string> lines = file_lines(IF_ALIASES, &exists);
  if (!exists) return R_ERROR;
  // k: the alias number, the lines of the device before this one (for a new
  // alias all of them).
  int k = 0;
  // Counted before the file changes. With two eth0 lines stored, a new alias becomes eth0:2; when
  // the second of them is deleted, the count stops in front of it and gives eth0:1.
  for (const std::string &l : lines) {
    if (!set && l == line) break;
    if (l.compare(0, dev.size() + 1, dev + ":") == 0) k++;
  }
  const std::string path = P(IF_ALIASES);
  if (!set) {
    if (!cli_line_exists(path.c_str(), line.c_str()) || !cli_remove_line(path.c_str(), line.c_str())) return R_ERROR;
  } else if (cli_line_exists(path.c_str(), line.c_str())) {
    // An alias that is already stored is reported as done, without touching the device again.
    return R_SUCCESS;
  } else if (!cli_append_line_once(path.c_str(), line.c_str())) {
    return R_ERROR;
  }
  std::string text;
  // Copies the changed list to its run-time twin, which interface_ipmask_handler reads when it
  // sets the LAN aliases up again.
  if (file_read(IF_ALIASES, &text)) file_replace("/var/run/if-aliases", text);
  std::string alias = dev + ":" + std::to_string(k);
  run_tool({"/bin/ifconfig", alias.c_str(), addr.c_str(), "netmask", mask.c_str(), set ? "up" : "down"});
  return R_SUCCESS;
}

// ---------------------------------------------------------------- allowed networks

CONFD_HANDLER(allowedNetwork_handler) {
  bool set = c.is(1, "set"), edit = c.is(1, "edit"), del = c.is(1, "del");
  if (!set && !edit && !del) return R_SUCCESS;
  // set and del carry one network in words 3 and 4; edit carries the old one there and the new one
  // in words 5 and 6.
  if (c.n() != (edit ? 6 : 4)) return R_ERROR;
  // Goes through the address and mask pairs: i is 3 for four words, 3 and 5 for six.
  for (int i = 3; i <= c.n(); i += 2)
    if (!is_dotted_quad(c.at(i)) || !is_mask(c.at(i + 1))) return refuse(" a network is an address and a mask");
  bool exists;
  std::vector<std::string> lines = file_lines(ALLOWED, &exists);
  if (!exists) return R_ERROR;
  if (del) {
    std::string text = c.at(3) + " " + c.at(4);
    std::vector<std::string> out;
    for (const std::string &l : lines)
      if (l.compare(0, text.size(), text) != 0) out.push_back(l);
    lines_replace(ALLOWED, out);
    return R_SUCCESS;
  }
  const std::string &net = c.at(edit ? 5 : 3), &mask = c.at(edit ? 6 : 4);
  std::string entry = net + " " + mask;
  std::vector<std::string> out;
  bool found = false;
  for (size_t i = 0; i < lines.size(); i++) {
    const std::string &l = lines[i];
    std::vector<std::string> w = words_of(l);
    // Noted here and refused after the loop. As only the copy in out was changed until then, the
    // file stays as it was.
    if (l.compare(0, entry.size(), entry) == 0) found = true;
    if (mask != HOST_MASK) {
      // A new network takes in the host entries inside it.
      if (w.size() >= 2 && w[1] == HOST_MASK && inside(w[0], network_of(net, mask), mask)) continue;
    } else if (w.size() >= 2 && w[1] == "255.255.255.0" && inside(net, w[0], w[1])) {
      if (!edit || i == 0)
        found = true;
      else
        continue;
    }
    out.push_back(l);
  }
  if (found) return refuse("Network already exists");
  if (set) {
    out.push_back(entry);
  } else {
    std::string old = c.at(3) + " " + c.at(4);
    bool replaced = false;
    // Replacing in place keeps the order, so the LAN's line stays first.
    for (std::string &l : out)
      if (l.compare(0, old.size(), old) == 0) {
        l = entry;
        replaced = true;
      }
    // The old entry may be missing, or may have been dropped by the loop above; the new one is
    // added all the same.
    if (!replaced) out.push_back(entry);
  }
  return lines_replace(ALLOWED, out) ? R_SUCCESS : R_ERROR;
}

CONFD_HANDLER(admin_access_network_fnhandler) {
  const char *f = "/var/config/admin_networks";
  if (c.n() != 4) return R_ERROR;
  if (!is_key_word(c.at(4)) && c.at(4).find('/') == std::string::npos) return refuse(" not a network");
  if (c.is(1, "set")) {
    // The outcome is not passed on, so adding an entry that is already listed is answered with
    // success.
    cli_append_line_once(P(f).c_str(), c.c(4));
    return R_SUCCESS;
  }
  if (c.is(1, "del")) {
    cli_remove_line(P(f).c_str(), c.c(4));
    return R_SUCCESS;
  }
  return R_ERROR;
}

// ---------------------------------------------------------------- named networks and static routes

namespace {

// The names the appliance keeps itself: the interface networks, their own
// address entries and "Any".
bool is_kept_network(const std::string &name) {
  if (name == "Any") return true;
  // Covers "LAN" and "LANInterface" alike; interface_ipmask_handler writes these entries, and a
  // command that changed them would put them out of step with the device.
  for (const iface_name &i : IFACES)
    if (name == i.name || name == std::string(i.name) + "Interface") return true;
  return false;
}

// A network name: a letter, then letters, digits, '-' and '_' (at most 31).
bool is_network_name(const std::string &name) {
  // With these characters a name is always one word of the blank-separated files and cannot begin
  // with '#', which would turn its line into a comment.
  if (name.empty() || name.size() > 31 || !isalpha(static_cast<unsigned char>(name[0]))) return false;
  for (char ch : name)
    if (!isalnum(static_cast<unsigned char>(ch)) && ch != '-' && ch != '_') return false;
  return true;
}

// The entry of name in a networks file (its words), empty when none.
std::vector<std::string> network_entry(const char *file, const std::string &name) {
  for (const std::string &l : file_lines(file)) {
    if (l.empty() || l[0] == '#') continue;
    std::vector<std::string> w = words_of(l);
    // Asks for three words, so a caller with a non-empty result can use the address in [1] and the
    // mask in [2].
    if (w.size() >= 3 && w[0] == name) return w;
  }
  return {};
}

bool route_uses(const std::string &name) {
  for (const std::string &l : file_lines(ROUTES)) {
    std::vector<std::string> w = words_of(l);
    // The complete name is compared, so a route to "LANInterface" does not count as a use of
    // "LAN".
    if (w.size() >= 3 && w[0] == "static" && w[1] == name) return true;
  }
  return false;
}

// Rewrites the entry of name in one networks file (drops it when line is
// empty, appends it when there was none).
bool networks_put(const char *file, const std::string &name, const std::string &line) {
  bool exists, done = false;
  std::vector<std::string> out;
  for (const std::string &l : file_lines(file, &exists)) {
    std::vector<std::string> w = words_of(l);
    if (!l.empty() && l[0] != '#' && !w.empty() && w[0] == name) {
      // The first line of that name gets the new text and any further ones are dropped, which
      // leaves at most one entry.
      if (!line.empty() && !done) out.push_back(line);
      done = true;
      continue;
    }
    out.push_back(l);
  }
  if (!exists) return true;  // no run-time copy to keep
  if (!done && !line.empty()) out.push_back(line);
  return lines_replace(file, out);
}

}  // namespace

CONFD_HANDLER(network_handler) {
  bool set = c.is(1, "set");
  if (!set && !c.is(1, "del")) return R_ERROR;
  if (c.n() != (set ? 5 : 3)) return R_ERROR;
  const std::string &name = c.at(3);
  if (!is_network_name(name)) return refuse(" a network name is a letter, then letters, digits, '-' and '_' (at most 31)");
  if (is_kept_network(name)) return refuse(" the interface networks and Any are kept by the appliance");
  // networks_put takes a missing file as success, which suits the run-time copy only; the stored
  // list has to be checked here.
  if (!file_exists(NETWORKS)) return R_ERROR;
  // Holds for set as well as del. The route in the kernel was made from the present address and
  // mask, and static_route_handler needs the same values to delete it.
  if (route_uses(name)) return refuse("Network is used by a static route");
  std::string line;
  if (set) {
    const std::string &addr = c.at(4), &mask = c.at(5);
    if (!is_dotted_quad(addr) || !is_mask(mask)) return refuse(" a network is an address and a mask");
    if (network_of(addr, mask) != addr) return refuse(" the address has bits outside the mask");
    line = name + " " + addr + " " + mask;
  } else if (network_entry(NETWORKS, name).empty()) {
    return refuse("No such network");
  }
  if (!networks_put(NETWORKS, name, line) || !networks_put(RUN_NETWORKS, name, line)) return R_ERROR;
  return R_SUCCESS;
}

CONFD_HANDLER(static_route_handler) {
  bool set = c.is(1, "set");
  if ((!set && !c.is(1, "del")) || c.n() != 4) return R_ERROR;
  const std::string &name = c.at(3), &gw = c.at(4);
  // The interface networks are allowed as targets, as apply_routes handles "LAN" and
  // "LANInterface" lines; only "Any" is ruled out.
  if (!is_network_name(name) || name == "Any") return refuse(" a route goes to a named network");
  if (!is_dotted_quad(gw)) return refuse(" the gateway is an address");
  std::vector<std::string> net = network_entry(NETWORKS, name);
  if (net.empty()) return refuse("No such network");
  // The entry comes from a file and goes to the route tool, so it is checked like a typed word.
  if (!is_dotted_quad(net[1]) || !is_mask(net[2])) return R_ERROR;
  std::string line = "static " + name + " " + gw;
  bool exists;
  std::vector<std::string> lines = file_lines(ROUTES, &exists);
  std::vector<std::string> out;
  bool found = false;
  for (const std::string &l : lines) {
    // Name and gateway must both match. A route to the same network through another gateway is a
    // different line and may stand beside this one.
    if (l == line) {
      found = true;
      if (!set) continue;
    }
    out.push_back(l);
  }
  if (set && found) return refuse("Route already exists");
  if (!set && !found) return refuse("No such route");
  if (set) out.push_back(line);
  // The file comes first: if it cannot be written, the kernel's routing table is left alone and
  // the two still agree.
  if (!lines_replace(ROUTES, out)) return R_ERROR;
  if (set)
    run_tool({"/bin/route", "add", "-net", net[1].c_str(), "netmask", net[2].c_str(), "gw", gw.c_str()});
  else
    run_tool({"/bin/route", "del", "-net", net[1].c_str(), "netmask", net[2].c_str(), "gw", gw.c_str()});
  return R_SUCCESS;
}

// ---------------------------------------------------------------- diagnostics

CONFD_HANDLER(ping_handler) {
  if (!c.is(1, "set") || c.n() != 6) return R_ERROR;
  // The words go to the script as separate arguments, and the target must be an address or a host
  // name before it gets there.
  if (!is_dotted_quad(c.at(3)) && !is_host_name(c.at(3))) return refuse(" ping needs an address or a host name");
  // Words 4, 5 and 6 are the count, the size and the time-out.
  for (int i = 4; i <= 6; i++)
    if (!is_number(c.at(i), 0, 65535)) return refuse(" the count, size and time-out of a ping are numbers");
  run_tool({"/sbin/tools.sh", c.c(2), c.c(3), c.c(4), c.c(5), c.c(6)});
  return R_SUCCESS;
}

CONFD_HANDLER(traceroute_handler) {
  if (!c.is(1, "set") || c.n() != 3) return R_ERROR;
  if (!is_dotted_quad(c.at(3)) && !is_host_name(c.at(3))) return refuse(" traceroute needs an address or a host name");
  run_tool({"/sbin/tools.sh", c.c(2), c.c(3)});
  return R_SUCCESS;
}

// ---------------------------------------------------------------- service ports

port_check port_conflict(const char *abs, bool admin_ports, const std::string &port, const cmd_words &c) {
  bool exists;
  std::vector<std::string> lines = file_lines(abs, &exists);
  // The callers act only on conflict and same, so a missing file has the effect of a free port.
  if (!exists) return port_check::missing;
  // The key under which the calling service keeps its own port. Modems are counted from 1 and keys
  // from 0, so modem 3 owns "dialout-port2".
  std::string own;
  if (c.is(2, "telnet-dialout"))
    own = "dialout-port" + std::to_string(atoi(c.c(4)) - 1);
  else if (c.is(2, "http"))
    own = "http-port";
  else if (c.is(2, "telnet"))
    own = "telnet-port";
  for (std::string l : lines) {
    // Works on a copy of the line; only its first 69 characters take part in the comparison.
    if (l.size() > 69) l.resize(69);
    size_t eq = l.find('=');
    if (eq == std::string::npos) continue;
    std::string value = l.substr(eq + 1), key = l.substr(0, eq);
    // Ports are compared as text, so "080" does not match "80". The first line that holds the port
    // decides the result.
    if (value.empty() || value[0] < '0' || value[0] > '9' || value != port) continue;
    if (admin_ports) {
      // The web server and the api-port may share a number: this test allows it from one side, the
      // "http" test below from the other.
      if (c.is(3, "api-port") && key == "http-port") return port_check::free;
      return key == own ? port_check::same : port_check::conflict;
    }
    if (c.is(2, "http") && key == "api-port") return port_check::free;
    // In the other file the service's own key is word 3 of the command, not the name worked out
    // above.
    return key == c.at(3) ? port_check::same : port_check::conflict;
  }
  return port_check::free;
}

namespace {

// The field "service,port" of an inetd.conf line, and the rest from the blank.
bool inetd_fields(const std::string &line, std::string *service, std::string *port, std::string *rest) {
  size_t comma = line.find(',');
  size_t blank = line.find(' ');
  // The comma must stand before the first blank. "telnet,23 stream tcp" gives "telnet", "23" and "
  // stream tcp"; a comma further along belongs to the arguments, and the line has no port field.
  if (comma == std::string::npos || (blank != std::string::npos && blank < comma)) return false;
  *service = line.substr(0, comma);
  *port = line.substr(comma + 1, blank == std::string::npos ? std::string::npos : blank - comma - 1);
  *rest = blank == std::string::npos ? "" : line.substr(blank);
  return true;
}

}  // namespace

CONFD_HANDLER(apps_modifyportnumber) {
  const std::string &service = c.at(2);
  bool dialout = service == "telnet-dialout";
  if (!dialout && service != "telnet") return R_ERROR;
  if (c.is(1, "get")) {
    if (!is_number(c.at(4), 0, 63)) return R_ERROR;
    int want = atoi(c.c(4)), seen = 0;
    for (const std::string &l : file_lines(INETD_CONF)) {
      std::string s, p, r;
      if (l.empty() || l[0] == '#' || !inetd_fields(l, &s, &p, &r) || s != service) continue;
      // The query counts from 0, so 0 gives the first line of the service; the set form below
      // counts from 1.
      if (seen++ == want) return p;
    }
    return "";
  }
  if (!c.is(1, "set")) return R_ERROR;
  if (c.n() < 5) return "ERROR: Insufficient no of arguments";
  if (c.n() > 5) return "ERROR: Too many arguments";
  // The two services order their words differently: telnet-dialout has the modem number before the
  // port, telnet the port before the line number.
  const std::string &port = dialout ? c.at(5) : c.at(4);
  const std::string &number = dialout ? c.at(4) : c.at(5);
  if (!is_port(port)) return refuse(" the port must be a number from 1 to 65535");
  if (!is_number(number, 1, dialout ? 8 : 63)) return refuse(dialout ? " the modem number is 1 to 8" : " the line number counts from 1");
  switch (port_conflict(ADMIN_ACCESS_PORTS, true, port, c)) {
    case port_check::conflict:
      return refuse("Port already in use for admin access (HTTP/Telnet/Dialout)");
    case port_check::same:
      // The service already has this port: success, and nothing is written or restarted.
      return R_SUCCESS;
    default:
      break;
  }
  switch (port_conflict(API_CONF, false, port, c)) {
    case port_check::conflict:
      return refuse("Port already in use by Send API");
    case port_check::same:
      return R_SUCCESS;
    default:
      break;
  }
  bool exists;
  std::vector<std::string> lines = file_lines(INETD_CONF, &exists);
  int want = atoi(number.c_str()), seen = 0;
  bool done = false;
  for (std::string &l : lines) {
    std::string s, p, r;
    if (l.empty() || l[0] == '#' || !inetd_fields(l, &s, &p, &r) || s != service) continue;
    // The counter is raised before the comparison, so number 1 is the first line of the service.
    if (++seen == want) {
      // r begins with its blank, so the line is put together again with only the port changed.
      l = service + "," + port + r;
      done = true;
    }
  }
  // The tests run from left to right, so the file is not written when no line had the wanted
  // number.
  if (!exists || !done || !lines_replace(INETD_CONF, lines)) return R_ERROR;
  if (!dialout) {
    kv_write(ADMIN_ACCESS_PORTS, "telnet-port", port);
  } else {
    // Must be formed as in port_conflict, or a modem's own port would be taken for a conflict the
    // next time.
    std::string key = "dialout-port" + std::to_string(want - 1);
    kv_write(ADMIN_ACCESS_PORTS, key.c_str(), port);
    run_tool({"killall", "-9", "dialbridge"});
    // The new port is already in the file when the tool runs, and inetd is ended only after that.
    run_tool({"/sbin/inetd_conf"});
    run_tool({"killall", "-9", "inetd"});
    cd.fx.sleep_ms(2000);
  }
  return R_SUCCESS;
}

CONFD_HANDLER(http_modifyportnumber) {
  const char *boa = "/var/config/boa.conf";
  if (c.is(1, "get")) {
    for (const std::string &l : file_lines(boa))
      if (l.compare(0, 5, "Port ") == 0) return l.substr(5);
    return R_ERROR;
  }
  if (!c.is(1, "set") || c.n() != 4) return R_ERROR;
  const std::string &port = c.at(4);
  if (!is_port(port)) {
    // The marker file is touched on each path that leaves the port as it was, including the two
    // that answer with success because the port is already in use by this service.
    touch_file(ADMIN_ACCESS_ERR);
    return refuse(" the port must be a number from 1 to 65535");
  }
  port_check admin = port_conflict(ADMIN_ACCESS_PORTS, true, port, c);
  if (admin == port_check::conflict) {
    touch_file(ADMIN_ACCESS_ERR);
    return refuse("Port already in use for admin access (HTTP/Telnet/Dialout)");
  }
  if (admin == port_check::same) {
    touch_file(ADMIN_ACCESS_ERR);
    return R_SUCCESS;
  }
  port_check api = port_conflict(API_CONF, false, port, c);
  if (api == port_check::conflict) {
    touch_file(ADMIN_ACCESS_ERR);
    return refuse("Port already in use by Send API");
  }
  if (api == port_check::same) {
    touch_file(ADMIN_ACCESS_ERR);
    return R_SUCCESS;
  }
  // Reached only after both files were checked, so the changes below start with a port that is
  // free or may be shared.
  std::vector<std::string> lines = file_lines(boa);
  // Stands in when boa.conf has no "Port " line; the restart tool needs the old port as well as
  // the new one.
  std::string old = "80";
  for (std::string &l : lines)
    if (l.compare(0, 5, "Port ") == 0) {
      old = l.substr(5);
      l = "Port " + port;
    }
  lines_replace(boa, lines);
  kv_write(ADMIN_ACCESS_PORTS, "http-port", port);
  kv_write(API_CONF, "boa-status", "reboot");
  // The old port was read from a file, so it is checked before it becomes an argument.
  if (!is_port(old)) old = "80";
  // Started last, when the three files hold the new port, and spawned so that the reply does not
  // wait for the web server's restart.
  spawn_tool({"/sbin/boa_restart", old.c_str(), port.c_str()});
  return R_SUCCESS;
}

CONFD_HANDLER(http_redirect_ip) {
  if (c.n() != 6) return R_ERROR;
  // All three words are checked before the first is stored, so a refused command leaves the
  // previous redirect complete.
  if (!is_dotted_quad(c.at(4)) || !is_port(c.at(5)) || !is_key_word(c.at(6)))
    return refuse(" a redirect is an address, a port and a page name");
  const char *f = "/var/run/ip-redirect";
  kv_write(f, "ip-address", c.at(4));
  kv_write(f, "port", c.at(5));
  kv_write(f, "page", c.at(6));
  return R_SUCCESS;
}
