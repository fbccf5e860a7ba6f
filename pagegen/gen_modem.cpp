// gen_modem: the settings generators of one cellular modem (enable state,
// initialisation strings, signal command, SIM number, dial-out connection),
// its reset and job-cancel buttons, the non-polling receive interface and the
// load balancer's slaves. confd writes the files read here; the page scripts
// (setModemInitStrings, resetModem, cancelJobs, setrecvHttp*, changeColor1)
// turn the fields into commands.
#include <string.h>

#include <string>
#include <vector>

#include "gen_host.h"

namespace {

// Returns the modem or slave number in w[2], the first argument, or 0 when it is absent, does not
// start with a digit or lies outside 1..high. With high 8, "3" and "3?1" give 3 while "9" and "-1"
// give 0. Callers must test for 0 before subtracting 1 to build a file name.
int number_arg(const std::vector<std::string> &w, int high) {
  // Leading digits count: formpost's return address may leave "?N" glued to
  // the last argument.
  if (w.size() < 3 || w[2].empty() || w[2][0] < '0' || w[2][0] > '9') return 0;
  long n = gen_number(w[2], 0);
  return n >= 1 && n <= high ? static_cast<int>(n) : 0;
}

void heading(const std::string &title, std::string &out) {
  out += "<tr><th colspan=\"2\">" + title + "</th></tr>\n";
}

// Builds one labelled input row. Only value goes through gen_html; label, name, type and after are
// written as markup, so callers must pass text that is already valid HTML. A maxlength of 0 leaves
// the attribute out, which means no length limit.
void text_row(const std::string &label, const std::string &name, const std::string &value, int maxlength,
              std::string &out, const char *type = "text", const std::string &after = "") {
  out += "<tr><td class=\"label\"><label for=\"" + name + "\">" + label + "</label></td><td><input type=\"" + type +
         "\" name=\"" + name + "\" id=\"" + name + "\"";
  if (maxlength > 0) out += " maxlength=\"" + std::to_string(maxlength) + "\"";
  out += " value=\"" + gen_html(value) + "\">" + after + "</td></tr>\n";
}

// The call text lands unescaped inside a double-quoted onclick attribute, so it must not contain
// double quotes.
void save_row(const std::string &call, std::string &out, bool disabled = false) {
  out += "<tr><td></td><td class=\"actions\"><input type=\"button\" class=\"btn\" value=\"Save\"" +
         std::string(disabled ? " disabled" : "") + " onclick=\"" + call + "\"></td></tr>\n";
}

// The port of the k-th "telnet-dialout" line of inetd.conf (k from 0).
std::string inetd_port(const gen_host &h, int k) {
  const std::string prefix = "telnet-dialout";
  for (const std::string &line : gen_lines(h, "/var/config/inetd.conf")) {
    if (line.compare(0, prefix.size() - 1, prefix, 0, prefix.size() - 1) != 0) continue;
    // Skips k matching lines before using one: with k 2 the first two matches are passed over and
    // the third supplies the port. Lines that do not match leave k alone.
    if (k-- > 0) continue;
    size_t comma = line.find(',');
    if (comma == std::string::npos) return "";
    // The port is the text between the first comma and the next space, or the end of the line:
    // ",3001 stream" gives "3001". A chosen line without a comma gives an empty port, and later
    // lines are not tried.
    size_t end = line.find(' ', comma + 1);
    return line.substr(comma + 1, end == std::string::npos ? std::string::npos : end - comma - 1);
  }
  return "";
}

// The title is written before the number is checked, so a bad modem number yields a page with the
// title and no form. Every value in the form comes from a confd file at request time; nothing is
// cached.
void show_get_cell_modem(gen_host &h, const std::vector<std::string> &w, std::string &out) {
  out += "<table class=\"title\"><tr><td>Network Setup &gt;&gt; Cellular Modem</td></tr></table>\n";
  int n = number_arg(w, 8);
  if (n == 0) return;
  // Pages count modems from 1, the files and keys from 0: modem 3 reads mdm2_initstrings, auth2
  // and dialout-port2.
  std::string m = std::to_string(n - 1);
  std::string file = "/var/config/mdm" + m + "_initstrings";
  out += "<table class=\"form\" id=\"cellModem\">\n";
  heading("Status", out);
  out += "<tr><td class=\"label\">Modem Status</td><td><input type=\"checkbox\" name=\"mstat\" id=\"mstat\" disabled" +
         std::string(gen_value_or(h, file, "status", "") == "enable" ? " checked" : "") + "></td></tr>\n";
  // Both the status checkbox and its Save button are disabled, so this section shows the state but
  // cannot change it.
  save_row("setModemStatus()", out, true);
  heading("Modem Initialization String", out);
  for (int i = 1; i <= 3; i++)
    text_row("Initialization String " + std::to_string(i), "SimInitString" + std::to_string(i),
             gen_value_or(h, file, "initstring" + std::to_string(i), ""), 0, out);
  save_row("setModemInitStrings()", out);
  heading("Signal Strength", out);
  // The signal command and the SIM number continue the SimInitString numbering as fields 4 and 5,
  // although they are stored under their own keys. Renaming a field here means changing the page
  // script that reads it.
  text_row("Command", "SimInitString4", gen_value_or(h, file, "signal_strength_cmd", ""), 0, out);
  save_row("setSignalStrengthCmd()", out);
  heading("SIM Number", out);
  text_row("SIM Number", "SimInitString5", gen_value_or(h, file, "sim_number", ""), 50, out);
  save_row("setSimno()", out);
  heading("TCP Connection", out);
  // The value is compared with both "enable" and "disable", so a missing or different setting
  // leaves both radio buttons clear instead of suggesting a state.
  std::string auth = gen_value_or(h, "/var/config/admin_dialout_auth", "auth" + m, "");
  out += "<tr><td class=\"label\">TCP Connection</td><td>"
         "<input type=\"radio\" name=\"telnetdial\" id=\"telnetdial1\" value=\"enable\"" +
         std::string(auth == "enable" ? " checked" : "") +
         " onclick=\"activate('checked')\"><label for=\"telnetdial1\">Enable</label> "
         "<input type=\"radio\" name=\"telnetdial\" id=\"telnetdial2\" value=\"disable\"" +
         std::string(auth == "disable" ? " checked" : "") +
         " onclick=\"activate('')\"><label for=\"telnetdial2\">Disable</label></td></tr>\n";
  std::string port;
  // The configured port wins. The inetd.conf line is consulted only when gen_value finds no
  // dialout-port key, and it is picked by position, so the order of those lines must follow the
  // modem order.
  if (!gen_value(h, "/var/config/admin_access_ports", "dialout-port" + m, port)) port = inetd_port(h, n - 1);
  text_row("TCP Connection Port", "telnetport", port, 5, out);
  save_row("saveform()", out);
  out += "</table>\n";
}

// Needs no configuration file, so the host argument is unnamed. The number has passed number_arg
// and is printed from an int, which is why ns can go into the markup and the script calls without
// escaping.
void show_get_admin_modem(gen_host &, const std::vector<std::string> &w, std::string &out) {
  int n = number_arg(w, 8);
  if (n == 0) return;
  std::string ns = std::to_string(n);
  out += "<table class=\"form\" id=\"resetModem\">\n";
  heading("Reset Modem", out);
  out += "<tr><td class=\"label\">Reset the Modem<input type=\"hidden\" name=\"modem\" id=\"modem\" value=\"" + ns +
         "\"></td><td><input type=\"button\" class=\"btn\" value=\"Reset\" onclick=\"resetModem(" + ns +
         ")\"></td></tr>\n</table>\n";
  out += "<table class=\"form\" id=\"cancelJobs\">\n";
  heading("Cancel Jobs", out);
  // The second string is the tail of the script call's argument list, glued after the modem
  // number: modem 3 with ",2" becomes cancelJobs(3,2). The codes are 0 for all jobs, then 1 low, 2
  // normal and 3 high priority.
  const char *rows[][2] = {{"Cancel All Jobs", ",0"},
                           {"Cancel Low Priority Jobs", ", 1"},
                           {"Cancel Normal Priority Jobs", ",2"},
                           {"Cancel High Priority Jobs", ",3"}};
  for (auto &r : rows)
    out += std::string("<tr><td class=\"label\">") + r[0] +
           "</td><td><input type=\"button\" class=\"btn\" value=\"Cancel\" onclick=\"cancelJobs(" + ns + r[1] +
           ")\"></td></tr>\n";
  out += "</table>\n";
}

void show_display_recvapi_state(gen_host &h, const std::vector<std::string> &, std::string &out) {
  // Status, protocol and post interval live in the first file; host, port, default page and the
  // login data live in the second. Mixing them up would show empty fields.
  const char conf[] = "/var/config/http_server_conf", conf1[] = "/var/config/http_server_conf_1";
  bool enabled = gen_value_or(h, conf, "status", "") == "enable";
  std::string protocol = gen_value_or(h, conf, "protocol", "");
  // The stored protocol may be a word or a number. "HTTP" or a non-zero number selects HTTP;
  // "TCP", "0" and a missing value select TCP, so one of the two radio buttons is checked in every
  // case.
  bool http = protocol == "HTTP" || (protocol != "TCP" && gen_number(protocol, 0) != 0);
  out += "<table class=\"form\" id=\"recvApi\">\n";
  heading("Non Polling Receive API Configuration", out);
  out += "<tr><td class=\"label\"><label for=\"serverStat\">Non Polling Receive API Status</label></td><td>"
         "<input type=\"checkbox\" name=\"serverStat\" id=\"serverStat\"" +
         std::string(enabled ? " checked" : "") + " onclick=\"recvserverstatus()\"></td></tr>\n";
  out += "<tr><td class=\"label\">Protocol</td><td>"
         "<input type=\"radio\" name=\"serversts\" id=\"serverhttp\" value=\"HTTP\"" +
         std::string(http ? " checked" : "") +
         "><label for=\"serverhttp\">HTTP</label> "
         "<input type=\"radio\" name=\"serversts\" id=\"servertcp\" value=\"TCP\"" +
         std::string(http ? "" : " checked") + "><label for=\"servertcp\">TCP</label></td></tr>\n";
  save_row("setrecvHttpStatus()", out);
  // The server fields depend on the stored status, not on the checkbox in the browser. After
  // enabling the interface, the page has to be generated again before they appear.
  if (enabled) {
    text_row("Server", "httpServer", gen_value_or(h, conf1, "hostname", ""), 100, out);
    text_row("Port", "Port", gen_value_or(h, conf1, "port", ""), 5, out);
    save_row("setrecvHttpServer()", out);
    text_row("Server Default Page", "defltPage", gen_value_or(h, conf1, "default-page", ""), 100, out);
    save_row("setrecvHttpServerDPage()", out);
    // Read as a number, unlike the status above: a non-zero value means the server wants a login,
    // and a missing key counts as "0".
    bool auth = gen_number(gen_value_or(h, conf1, "authentication", "0"), 0) != 0;
    out += "<tr><td class=\"label\"><label for=\"serverAuth\">Server Authentication</label></td><td>"
           "<input type=\"checkbox\" name=\"serverAuth\" id=\"serverAuth\"" +
           std::string(auth ? " checked" : "") + " onclick=\"recvstatusChanged()\"></td></tr>\n";
    text_row("Username", "httpUsername", gen_value_or(h, conf1, "username", ""), 50, out);
    text_row("Password", "httpPassword", gen_value_or(h, conf1, "password", ""), 50, out, "password");
    save_row("setrecvHttpAuth()", out);
    text_row("Post Interval", "httpTimeout", gen_value_or(h, conf, "timeout", ""), 5, out, "text", " seconds");
    save_row("setrecvHttptime()", out);
  }
  out += "</table>\n";
}

// The words of the lb_conf line of slave n (1..4); empty when none.
std::vector<std::string> slave_line(const gen_host &h, int n) {
  std::string name = "slave" + std::to_string(n);
  for (const std::string &line : gen_lines(h, "/var/config/lb_conf")) {
    std::vector<std::string> f = gen_words(line);
    if (!f.empty() && f[0] == name) return f;
  }
  return {};
}

void show_lb_slave_config(gen_host &h, const std::vector<std::string> &w, std::string &out) {
  int n = number_arg(w, 4);
  // A missing or out-of-range number falls back to the first slave, so this page shows a form
  // where the modem pages would stop.
  if (n == 0) n = 1;
  std::vector<std::string> f = slave_line(h, n);
  // Pads a short or missing line with empty strings so that f[1] to f[5] can be read without
  // further checks. An unconfigured slave then shows as disabled with blank fields and the default
  // port.
  f.resize(6);
  out += "<table class=\"title\"><tr><td>Slave Configuration</td></tr></table>\n<div class=\"tabs\">";
  for (int k = 1; k <= 4; k++) {
    std::string ks = std::to_string(k);
    out += "<span id=\"anch" + ks + "\"><a href=\"javascript:changeColor1(" + ks + ")\" class=\"" +
           (k == n ? "test" : "tab") + "\">Slave" + ks + "</a></span>";
  }
  out += "</div>\n<table class=\"form\" id=\"slaveConf\">\n";
  out += "<tr><td class=\"label\"><label for=\"status\">Status</label></td><td><input type=\"checkbox\" "
         "name=\"status\" id=\"status\"" +
         std::string(f[1] == "enable" ? " checked" : "") + "></td></tr>\n";
  text_row("Username", "username", f[2], 50, out);
  text_row("Password", "password", f[3], 50, out, "password");
  text_row("IP Address", "ipaddress", f[4], 15, out);
  text_row("TCP API Port", "port", f[5].empty() ? "2040" : f[5], 15, out);
  out += "</table>\n";
}

// Writes script assignments, not HTML, hence gen_js. Five entries are written whatever is
// configured, with "" for a missing address, so the script can loop over 0..4.
void show_existing_ips(gen_host &h, const std::vector<std::string> &, std::string &out) {
  std::vector<std::string> first = gen_lines(h, "/var/config/interface");
  std::vector<std::string> f0 = first.empty() ? std::vector<std::string>() : gen_words(first[0]);
  // Slot 0 is the second word of the interface file's first line; slots 1 to 4 are the slaves'
  // addresses.
  out += "existing_ips[0]=\"" + gen_js(f0.size() > 1 ? f0[1] : "") + "\";";
  for (int k = 1; k <= 4; k++) {
    std::vector<std::string> f = slave_line(h, k);
    out += "existing_ips[" + std::to_string(k) + "]=\"" + gen_js(f.size() > 4 ? f[4] : "") + "\";";
  }
}

}  // namespace

// The entry with a null name ends the table for gen_find and must stay last. The third field
// selects prefix matching; false means the name must be equal.
const gen_entry gen_modem_table[] = {
    {"get_cellModem", show_get_cell_modem, false},
    {"get_adminModem", show_get_admin_modem, false},
    {"lb_slave_config", show_lb_slave_config, false},
    {"existing_ips", show_existing_ips, false},
    {"display_recvapi_state", show_display_recvapi_state, false},
    {nullptr, nullptr, false},
};

// Searches the status, network and modem tables in that order and returns the first hit, or
// nullptr for an unknown name. A prefix entry therefore hides later entries that start with the
// same text.
const gen_entry *gen_find(const std::string &name) {
  for (const gen_entry *table : {gen_status_table, gen_network_table, gen_modem_table})
    for (const gen_entry *e = table; e->name; e++)
      if (e->prefix ? name.compare(0, strlen(e->name), e->name) == 0 : name == e->name) return e;
  return nullptr;
}
