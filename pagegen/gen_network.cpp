// gen_network: the network, administration and user settings generators:
// option lists of networks, services, interfaces, name servers and aliases,
// the administration networks and mail settings, the redirection address
// after an address change, the model facts of the menus, the archive name,
// the SMS user list and the international dialling row. confd writes every
// file read here; the page scripts and formpost do the editing.
#include <string.h>
#include <time.h>

#include <map>
#include <string>
#include <vector>

#include "gen_host.h"

namespace {

const char kHostMask[] = "255.255.255.255";

// Compares the first seven characters, so any suffix after the model name is ignored, and unknown
// or short model numbers count as one modem. gen_status has its own function with the same rule;
// change both together or the menus and the statistics will disagree.
int modem_count(const gen_host &h) {
  if (h.model_no.compare(0, 7, "TG080-G") == 0) return 8;
  if (h.model_no.compare(0, 7, "TG040-G") == 0) return 4;
  return 1;
}

bool two_wan(const gen_host &h) { return h.model.wan_count >= 2; }
// True only when the wireless part has its own subnet. A wireless model without one shares the LAN
// instead, which lan_device reflects by naming the bridge.
bool has_wlan(const gen_host &h) { return h.model.wireless && h.wifi_subnet; }

// Matches whole names, so an operator's own network called "LANOffice" is not taken for an
// interface network.
bool is_interface_network(const std::string &name) {
  static const char *names[] = {"LAN", "LANInterface", "WAN1", "WAN1Interface", "WAN2",
                                "WAN2Interface", "WLAN", "WLANInterface", "Any"};
  for (const char *n : names)
    if (name == n) return true;
  return false;
}

// Interface networks that this model does not have are never listed.
bool model_has_network(const gen_host &h, const std::string &name) {
  // The prefix test alone would also hide an operator's network named, say, "WAN2Office" on a
  // model with one WAN. Requiring an exact interface name as well keeps such networks listed.
  if (name.compare(0, 4, "WAN2") == 0 && is_interface_network(name)) return two_wan(h);
  if (name.compare(0, 4, "WLAN") == 0 && is_interface_network(name)) return has_wlan(h);
  return true;
}

struct network {
  std::string name, address, mask;
};

// Reads any file of "name value value" lines, in file order and with duplicates kept. It serves
// networks, services and the interface file, so address may really hold a service's second word
// and name a device such as eth0. Missing words become empty strings; blank lines and lines
// starting with '#' are dropped.
std::vector<network> read_networks(const gen_host &h, const std::string &path) {
  std::vector<network> list;
  for (const std::string &line : gen_lines(h, path)) {
    if (line.empty() || line[0] == '#') continue;
    std::vector<std::string> w = gen_words(line);
    if (w.empty()) continue;
    list.push_back({w[0], w.size() > 1 ? w[1] : "", w.size() > 2 ? w[2] : ""});
  }
  return list;
}

// Value and text are both escaped here, so callers pass raw text. The closing tag is left out,
// which HTML allows for option elements.
void option(const std::string &value, const std::string &text, std::string &out) {
  out += "<option value=\"" + gen_html(value) + "\">" + gen_html(text) + "\n";
}

void show_networklist(gen_host &h, const std::vector<std::string> &w, std::string &out) {
  std::string mode = w.size() > 2 ? w[2] : "";
  // The runtime list is preferred when it exists, and the configured one is the fallback. The two
  // are not merged.
  std::string path = gen_exists(h, "/var/run/networks") ? "/var/run/networks" : "/var/config/networks";
  for (const network &n : read_networks(h, path)) {
    if (!model_has_network(h, n.name)) continue;
    // In "host" mode an entry must have the full host mask and must not be an interface's own
    // entry, which could carry that mask too. An unknown mode filters nothing beyond what the
    // model lacks.
    if (mode == "host" && (n.mask != kHostMask || is_interface_network(n.name))) continue;
    if (mode == "no_any" && n.name == "Any") continue;
    option(n.name, n.name, out);
  }
}

// Keeps real subnets: interface entries, "Any" and single hosts are all left out. It reads the
// configured file directly, without the runtime copy that show_networklist prefers.
void show_networklist_wointerface(gen_host &h, const std::vector<std::string> &, std::string &out) {
  for (const network &n : read_networks(h, "/var/config/networks"))
    if (!is_interface_network(n.name) && n.mask != kHostMask) option(n.name, n.name, out);
}

void show_servicelist(gen_host &h, const std::vector<std::string> &, std::string &out) {
  for (const network &s : read_networks(h, "/var/config/services")) option(s.name, s.name, out);
}

// Emits the second word of each services line, in the same order as show_servicelist, so a script
// can use the selected option's index to look up the entry. Both must keep reading the same file
// with the same filter.
void show_service_type_array(gen_host &h, const std::vector<std::string> &, std::string &out) {
  out += "var prtocolArr = new Array(";
  for (const network &s : read_networks(h, "/var/config/services")) out += "\"" + gen_js(s.address) + "\",";
  // Each service leaves a trailing comma, and this empty string completes the list. Two services
  // give three elements, the last one empty; no services give one empty element.
  out += "\"\");";
}

// The name the pages use for the LAN interface.
std::string lan_device(const gen_host &h) { return h.model.wireless && !h.wifi_subnet ? "br0" : "eth1"; }

void show_interface(gen_host &h, const std::vector<std::string> &w, std::string &out) {
  std::string what = w.size() > 2 ? w[2] : "";
  if (what == "ext_name_server") {
    for (const std::string &line : gen_lines(h, "/var/config/resolv.conf")) {
      std::vector<std::string> f = gen_words(line);
      if (f.size() >= 2 && f[0] == "nameserver") option(f[1], " " + f[1] + " ", out);
    }
  } else if (what == "wins_name_server") {
    for (const std::string &line : gen_lines(h, "/var/config/wins")) {
      std::vector<std::string> f = gen_words(line);
      if (!f.empty()) option(f[0], f[0], out);
    }
  } else if (what == "alias") {
    std::map<std::string, int> next;  // alias count per interface
    for (const std::string &line : gen_lines(h, "/var/config/if-aliases")) {
      std::vector<std::string> f;
      size_t at = 0;
      // Splits by hand so that empty fields between colons keep their positions. The test is <= so
      // that a line ending in a colon still yields its last, empty field.
      while (at <= line.size()) {
        size_t c = line.find(':', at);
        f.push_back(line.substr(at, c == std::string::npos ? std::string::npos : c - at));
        if (c == std::string::npos) break;
        at = c + 1;
      }
      if (f.size() < 4 || f[0].empty()) continue;
      std::string dev = f[0];
      // Either LAN name in the file is turned into the one in use now, so aliases saved before a
      // change of wireless mode still appear under the current LAN device.
      if (dev == "eth1" || dev == "br0") dev = lan_device(h);
      else if (dev == "ra0" && !has_wlan(h)) continue;
      else if (dev == "eth2" && !two_wan(h)) continue;
      // The number stored in the file's second field is ignored and aliases are counted again from
      // 0 for each device. Three lines for eth0, eth1 and eth0 get 0, 0 and 1. Lines skipped above
      // do not use up a number.
      std::string ks = std::to_string(next[dev]++);
      option(dev + ":" + ks + ":" + f[2] + ":" + f[3], dev + " : " + ks + " : " + f[2] + " : " + f[3], out);
    }
  }
}

// The option values are device names and the texts are what the operator sees. WLAN and WAN2
// appear under the same conditions that show_networklist and the alias list apply.
void show_interfacelist(gen_host &h, const std::vector<std::string> &, std::string &out) {
  option(lan_device(h), "LAN", out);
  if (has_wlan(h)) option("ra0", "WLAN", out);
  option("eth0", "WAN1", out);
  if (two_wan(h)) option("eth2", "WAN2", out);
}

void show_admin_emailid(gen_host &h, const std::vector<std::string> &, std::string &out) {
  for (const std::string &line : gen_lines(h, "/var/config/admin_emailid"))
    if (!line.empty()) option(line, line, out);
}

// One function fills both list boxes. "allowed" prints networks found in admin_networks,
// "available" prints the rest, so the two calls split the configured networks without overlap. An
// allowed name that is no longer in the networks file appears in neither.
void show_admin_networks(gen_host &h, const std::vector<std::string> &w, std::string &out) {
  std::string what = w.size() > 2 ? w[2] : "";
  if (what != "allowed" && what != "available") return;
  std::vector<std::string> allowed = gen_lines(h, "/var/config/admin_networks");
  for (const network &n : read_networks(h, "/var/config/networks")) {
    if (!model_has_network(h, n.name)) continue;
    bool listed = false;
    // The whole line is compared with the name, so a line with extra blanks or words does not
    // match.
    for (const std::string &a : allowed) listed = listed || a == n.name;
    // Two booleans are compared: for "allowed" the network must be listed, for "available" it must
    // not be.
    if (listed == (what == "allowed")) option(n.name, n.name, out);
  }
}

void show_admin_email_notify(gen_host &h, const std::vector<std::string> &w, std::string &out) {
  std::string what = w.size() > 2 ? w[2] : "";
  if (what != "send" && what != "dont_send") return;
  struct event {
    const char *key, *label;
    bool two_wan_only;
  } events[] = {{"Log_File_Full", "Log File Full", false},
                {"Invalid_Telnet_Login", "Invalid Telnet Login", false},
                {"Invalid_Web_Login", "Invalid Web Login", false},
                {"Wan_Link_Down", "Wan Link Down", true}};
  for (const event &e : events) {
    // With a single WAN the link-down event is left out of both lists, whatever the file says.
    if (e.two_wan_only && !two_wan(h)) continue;
    std::string v;
    // An event with no entry, or with a value other than "1" or "0", shows up in neither the
    // "send" nor the "dont_send" list.
    if (!gen_value(h, "/var/config/email_notify", e.key, v)) continue;
    if ((what == "send" && v == "1") || (what == "dont_send" && v == "0")) option(e.key, e.label, out);
  }
}

void show_allowednetworks(gen_host &h, const std::vector<std::string> &, std::string &out) {
  long k = 0;
  for (const std::string &line : gen_lines(h, "/var/config/allowed_networks")) {
    std::vector<std::string> f = gen_words(line);
    if (f.empty()) continue;
    k++;
    // Cell ids are the row id plus a column digit: row 3 has td30, td31 and td32. The Edit and
    // Delete links pass "td3" alone, so the script has to add the digit itself.
    std::string id = "td" + std::to_string(k);
    gen_row(k, out);
    out += "<td id=\"" + id + "0\">" + std::to_string(k) + "</td><td id=\"" + id + "1\">" + gen_html(f[0]) +
           "</td><td id=\"" + id + "2\">" + gen_html(f.size() > 1 ? f[1] : "") + "</td>";
    // The first non-blank line is treated as fixed and gets "Static" across the two action
    // columns. The order of lines in the file therefore decides which entry cannot be edited.
    if (k == 1)
      out += "<td colspan=\"2\">Static</td>";
    else
      out += "<td><a href=\"javascript:callShowEdit('" + id + "')\">Edit</a></td><td><a href=\"javascript:frameDelete('" +
             id + "')\">Delete</a></td>";
    out += "</tr>\n";
  }
}

// Gives the address under which the browser reached the unit: the first line of the file, cut at a
// colon so that an attached port is dropped. Returns "" when the file is missing or blank, and
// callers must handle that.
std::string access_address(const gen_host &h) {
  std::vector<std::string> lines = gen_lines(h, "/var/run/http_access_ip");
  if (lines.empty()) return "";
  std::string a = lines[0];
  size_t colon = a.find(':');
  if (colon != std::string::npos) a = a.substr(0, colon);
  return gen_words(a).empty() ? "" : gen_words(a)[0];
}

// Both eth1 and br0 mean the LAN, so the result does not depend on whether the wireless side is
// bridged. "" means the name is not one of the known devices.
std::string device_network(const std::string &dev) {
  if (dev == "eth1" || dev == "br0") return "LAN";
  if (dev == "eth0") return "WAN1";
  if (dev == "eth2") return "WAN2";
  if (dev == "ra0") return "WLAN";
  return "";
}

// The interface network ("LAN", "WAN1", ...) whose address is address, from
// the networks file, then the interface file; "" when none.
std::string network_of(const gen_host &h, const std::string &address, const std::string &dir) {
  for (const network &n : read_networks(h, dir + "/networks")) {
    if (n.address != address) continue;
    // The network name is what stands before "Interface": "WAN1Interface" gives "WAN1". A matching
    // entry without that word is an ordinary network that happens to share the address, so the
    // search goes on.
    size_t at = n.name.find("Interface");
    if (at != std::string::npos && at > 0) return n.name.substr(0, at);
  }
  for (const network &n : read_networks(h, dir + "/interface"))
    if (n.address == address && !device_network(n.name).empty()) return device_network(n.name);
  return "";
}

// The configured address of an interface network, pending copy first.
std::string network_address(const gen_host &h, const std::string &net) {
  // The pending directory comes first so that a new address not yet in force is found. Inside each
  // directory the networks file is tried before the interface file.
  for (const char *dir : {"/var/upgrade/config", "/var/config"}) {
    for (const network &n : read_networks(h, std::string(dir) + "/networks"))
      if (n.name == net + "Interface") return n.address;
    for (const network &n : read_networks(h, std::string(dir) + "/interface"))
      if (device_network(n.name) == net) return n.address;
  }
  return "";
}

void show_redirect(gen_host &h, const std::vector<std::string> &w, std::string &out) {
  std::string what = w.size() > 2 ? w[2] : "";
  if (what == "redirectport") {
    std::string port;
    // A pending boa.conf overrides the active one. The port is cleared after a failed try so that
    // a blank value cannot carry over, and 80 is used if neither file names a port.
    for (const char *p : {"/var/upgrade/config/boa.conf", "/var/config/boa.conf"}) {
      if (gen_value(h, p, "Port", port) && !port.empty()) break;
      port.clear();
    }
    out += gen_html(port.empty() ? "80" : gen_words(port)[0]);
  } else if (what == "redirectip") {
    // While this file exists the lookup is skipped and the fixed address is given, whatever is
    // configured.
    if (gen_exists(h, "/var/run/o-binimage")) {
      out += "192.168.2.1";
      return;
    }
    std::string access = access_address(h);
    // The lookup runs in two steps: find which interface owns the address the browser used, then
    // find the address configured for that interface. If LAN moves to a new address, the old one
    // identifies LAN here and network_address returns the new one.
    std::string net = access.empty() ? "" : network_of(h, access, "/var/config");
    // The active files may no longer hold the address, so the pending ones are tried as well.
    if (net.empty() && !access.empty()) net = network_of(h, access, "/var/upgrade/config");
    std::string address;
    if (net == "WAN1" || net == "WAN2") {
      std::string dhcp = gen_value_or(h, "/var/config/dhcpcd_conf", net, "disable");
      std::string pppoe = gen_value_or(h, net == "WAN1" ? "/var/config/wan1_pppoe_conf" : "/var/config/wan2_pppoe_conf",
                                       "pppoe_status", "disable");
      // A WAN address from DHCP or PPPoE is not in the configuration, so the browser is sent back
      // to the address it used. The configured one is taken only when both are "disable", which is
      // also the default for a missing setting.
      address = dhcp == "disable" && pppoe == "disable" ? network_address(h, net) : access;
    } else if (!net.empty()) {
      address = network_address(h, net);
    }
    // No access address, an unknown interface or an empty configured address all end in this
    // fallback, so the page receives something it can redirect to.
    out += gen_html(address.empty() ? "192.168.2.1" : address);
  }
}

void show_ip_redirect(gen_host &h, const std::vector<std::string> &w, std::string &out) {
  std::string what = w.size() > 2 ? w[2] : "";
  // Turns the page's argument into the key used in the file. An unknown argument gives an empty
  // key, and nothing is written.
  const char *key = what == "redirectip" ? "ip-address" : what == "redirectport" ? "port" : what == "httppage" ? "page" : "";
  if (!*key) return;
  std::string v;
  if (gen_value(h, "/var/run/ip-redirect", key, v)) out += gen_html(v);
}

// Prints the access address only if it belongs to the unit: it must appear in the networks file,
// the interface file or one of the two WAN address files. Otherwise the output stays empty.
void show_http_access(gen_host &h, const std::vector<std::string> &, std::string &out) {
  std::string access = access_address(h);
  if (access.empty()) return;
  bool found = false;
  for (const network &n : read_networks(h, "/var/config/networks")) found = found || n.address == access;
  for (const network &n : read_networks(h, "/var/config/interface")) found = found || n.address == access;
  for (const char *lease : {"/var/run/eth0_ip", "/var/run/eth2_ip"}) {
    // The WAN address files cover addresses assigned from outside, which the configuration files
    // do not contain. A missing or blank file simply does not match.
    std::vector<std::string> l = gen_lines(h, lease);
    found = found || (!l.empty() && gen_words(l[0]).size() && gen_words(l[0])[0] == access);
  }
  if (found) out += gen_html(access);
}

void show_modelno(gen_host &h, const std::vector<std::string> &, std::string &out) {
  out += std::to_string(modem_count(h));
}

// The two answers can differ: a wireless model without its own subnet reports 1 for "wireless" and
// 0 for "wifi-independant". The spelling of that argument is part of the interface with the pages.
void show_model_info(gen_host &h, const std::vector<std::string> &w, std::string &out) {
  std::string what = w.size() > 2 ? w[2] : "";
  if (what == "wireless") out += h.model.wireless ? "1" : "0";
  else if (what == "wifi-independant") out += has_wlan(h) ? "1" : "0";
}

void show_conf_file_name(gen_host &h, const std::vector<std::string> &, std::string &out) {
  static const char *months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // h.now replaces the system clock when it is set. The time is broken down in UTC, so the name
  // does not depend on the time zone.
  time_t t = h.now ? h.now() : time(nullptr);
  struct tm tm;
  gmtime_r(&t, &tm);
  char buf[64];
  // tm_mon counts from 0 and so indexes months directly, while tm_year counts from 1900. The
  // numbers are zero-padded: hour 9, minute 7 and second 3 end the name in "-09-07-03.tar".
  snprintf(buf, sizeof buf, "%s-%02d%s%04d-%02d-%02d-%02d.tar", modem_count(h) == 1 ? "TG010" : "TG040-080",
           tm.tm_mday, months[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  out += buf;
}

// ---- sms_users ----

std::string first_field(const std::string &line) {
  size_t at = line.find("^|^");
  return at == std::string::npos ? "" : line.substr(0, at);
}

// When full is set, the button shows an alert instead of opening the add page. The session number
// is appended to the address so that the next page belongs to the same login.
void add_button(const gen_host &h, bool full, std::string &out) {
  if (full)
    out += "<input type=\"button\" class=\"btn\" id=\"addUser\" value=\"Add\" "
           "onclick=\"alert('Maximum Configurable SMS Users(20) is reached')\">";
  else
    out += "<input type=\"button\" class=\"btn\" id=\"addUser\" value=\"Add\" "
           "onclick=\"window.location='smsAdduser.html?" +
           std::to_string(h.session) + "'\">";
}

void show_sms_users(gen_host &h, const std::vector<std::string> &w, std::string &out) {
  // Two files are used: the limit is checked against the lines of sms-users, while the names shown
  // come from user-sms. In both, the first empty line ends the list.
  long counted = 0;
  for (const std::string &line : gen_lines(h, "/var/config/sms-users")) {
    if (line.empty()) break;
    counted++;
  }
  std::vector<std::string> users;
  for (const std::string &line : gen_lines(h, "/var/config/user-sms")) {
    if (line.empty()) break;
    std::string name = first_field(line);
    if (!name.empty()) users.push_back(name);
  }
  long start = w.size() > 2 ? gen_number(w[2], 1) : 1;
  // start counts from 1. A missing, non-positive or too large value, for example after the last
  // page's users were deleted, returns to the first page.
  if (start < 1 || start > static_cast<long>(users.size())) start = 1;
  if (users.empty()) {
    out += "<div class=\"box\" id=\"usersBox\"><div class=\"box-title\">Users</div>\n"
           "<p>No SMS users are configured.</p>\n";
    add_button(h, counted > 20, out);
    out += "\n</div>\n";
    return;
  }
  out += "<table class=\"list\" id=\"userList\">\n<tr><th>User Name</th><th>Delete</th></tr>\n";
  // Shows ten users at most: start 11 with 14 users lists 11 to 14. k counts from 1 for the row
  // and its id, hence the k - 1 for the vector.
  for (long k = start; k < start + 10 && k <= static_cast<long>(users.size()); k++) {
    const std::string &name = users[static_cast<size_t>(k - 1)];
    std::string ks = std::to_string(k);
    gen_row(k, out);
    // The name inside the delelem call is escaped twice, and the order matters. The browser undoes
    // the HTML escaping before it runs the script, so gen_js must be applied first and gen_html
    // around it.
    out += "<td>" + gen_html(name) + "</td><td><input type=\"checkbox\" name=\"list\" id=\"list" + ks + "\" value=\"" +
           gen_html(name) + "\" onclick=\"delelem('" + gen_html(gen_js(name)) + "','" + ks + "')\"></td></tr>\n";
  }
  out += "</table>\n<div class=\"actions\">";
  add_button(h, counted >= 20, out);
  out += "</div>\n";
  // Gets the corrected start, not the raw argument, so the page links agree with the rows above.
  gen_pages_of_ten(h, "smsUsers.html", start, static_cast<long>(users.size()), out);
}

// Writes table rows without a surrounding table, so the page has to supply it. The checkbox is
// ticked for "enable", although its label speaks of disabling.
void show_international_dialing(gen_host &h, const std::vector<std::string> &, std::string &out) {
  std::string state = gen_value_or(h, "/var/config/international_dialing", "int-dialing", "");
  std::string digits = gen_value_or(h, "/var/config/international_dialing", "max-digits", "");
  out += "<tr><td class=\"label\">Disable International Number</td><td><input type=\"checkbox\" name=\"intldial\" "
         "id=\"intldial\"" +
         std::string(state == "enable" ? " checked" : "") + " onclick=\"enablefld()\"></td></tr>\n";
  out += "<tr><td class=\"label\">Maximum Digits</td><td><input type=\"text\" name=\"maxdigits\" id=\"maxdigits\" "
         "maxlength=\"4\" value=\"" +
         gen_html(digits) + "\"></td></tr>\n";
}

// Static routes: one row per "static NAME GATEWAY" line of the routes file,
// with the network's address and mask from the networks file.
void show_static_routes(gen_host &h, const std::vector<std::string> &, std::string &out) {
  std::vector<network> nets = read_networks(h, "/var/config/networks");
  long k = 0;
  for (const std::string &line : gen_lines(h, "/var/config/routes")) {
    std::vector<std::string> f = gen_words(line);
    if (f.size() < 3 || f[0] != "static") continue;
    // A route whose network was removed from the networks file is still listed with this text, so
    // the operator can see and delete it.
    std::string dest = "(not defined)";
    for (const network &n : nets)
      if (n.name == f[1]) {
        dest = n.address + " / " + n.mask;
        break;
      }
    // Counts only lines accepted as static routes, so row ids run rt1, rt2 and so on without gaps,
    // whatever else the file contains. Cells add a column digit, as in rt20 for the first cell of
    // row 2.
    k++;
    std::string id = "rt" + std::to_string(k);
    gen_row(k, out);
    out += "<td id=\"" + id + "0\">" + gen_html(f[1]) + "</td><td id=\"" + id + "1\">" + gen_html(dest) +
           "</td><td id=\"" + id + "2\">" + gen_html(f[2]) + "</td><td><a href=\"javascript:delRoute('" + id +
           "')\">Delete</a></td></tr>\n";
  }
}

}  // namespace

// gen_find stops at the null name, so new entries go above it. All entries here match by equality,
// which lets "networklist" and "networklist_wointerface" coexist in any order.
const gen_entry gen_network_table[] = {
    {"networklist", show_networklist, false},
    {"servicelist", show_servicelist, false},
    {"service_type_array", show_service_type_array, false},
    {"admin_networks", show_admin_networks, false},
    {"admin_emailid", show_admin_emailid, false},
    {"interface", show_interface, false},
    {"interfacelist", show_interfacelist, false},
    {"networklist_wointerface", show_networklist_wointerface, false},
    {"confFileName", show_conf_file_name, false},
    {"modelno", show_modelno, false},
    {"model_info", show_model_info, false},
    {"admin_email_notify", show_admin_email_notify, false},
    {"redirect", show_redirect, false},
    {"ip-redirect", show_ip_redirect, false},
    {"http_access", show_http_access, false},
    {"allowednetworks", show_allowednetworks, false},
    {"international-dialing", show_international_dialing, false},
    {"sms_users", show_sms_users, false},
    {"static_routes", show_static_routes, false},
    {nullptr, nullptr, false},
};
