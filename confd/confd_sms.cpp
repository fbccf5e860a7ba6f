// confd_sms: the SMS, API and modem settings handlers: encodings and the
// modem initialisation strings, per-modem commands, the send interfaces' ports,
// the receive interface (notices to the forwarder), the load balancer's slave
// list, store clean-up requests, SMS user accounts and driver options.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "byte_order.h"
#include "confd.h"

namespace {

// Handlers here take one command as words counted from 1, with the verb in word 1. They check word
// counts and values, store the setting in a key file or rewrite a list of lines, and then, where a
// running process is concerned, reach it by a datagram, a notice, a signal or a restart. Commands
// kept in the running configuration are recorded only after their own file has been written.
// Paired handlers share one body that is driven by a table of keys, and cd.api_port_flag carries
// the outcome of a port command over to the next status command.
const char API_CONF[] = "/var/config/api.conf";
const char HTTP_CONF[] = "/var/config/http_server_conf";
const char HTTP_CONF_1[] = "/var/config/http_server_conf_1";
const char LB_CONF[] = "/var/config/lb_conf";
const char LB_MOD_CONF[] = "/var/tmp/lb_mod_conf";
const char USER_SMS[] = "/var/config/user-sms";
const char SMS_USERS[] = "/var/config/sms-users";
const char ADMIN_ACCESS_PORTS[] = "/var/config/admin_access_ports";
const char ADMIN_ACCESS_ERR[] = "/var/tmp/admin_access_err";
const char SEP[] = "^|^";
const int MAX_SMS_USERS = 20;
const uint16_t MODEM1_CONTROL_PORT = 40403;
const mode_t SECRET_MODE = SECRET_FILE_MODE;

// "/var/config/mdm%d_initstrings" of modem number m (1-based).
std::string modem_file(int m) {
  char buf[64];
  // Modem numbers count from 1 and file names from 0: modem 1 has mdm0_initstrings.
  snprintf(buf, sizeof buf, "/var/config/mdm%d_initstrings", m - 1);
  return buf;
}

bool modem_number(const std::string &w, int *m) {
  if (!is_number(w, 1, 8)) return false;
  *m = atoi(w.c_str());
  return true;
}

void reset_modem1() {
  static const char text[] = "cmd reset_modem";
  // sizeof counts the closing NUL; the minus one keeps it out of the datagram.
  cd.fx.udp_send(MODEM1_CONTROL_PORT, text, sizeof text - 1);
}

// The value of a flag key; a missing key is stored as "disable" first.
std::string flag_or_disable(const char *abs, const char *key) {
  std::string v;
  if (!kv_read(abs, key, &v)) {
    kv_write(abs, key, "disable");
    return "";
  }
  return flag_reply(v);
}

}  // namespace

// ---------------------------------------------------------------- modem files

void write_encoding_strings(sms_encoding_state state) {
  static const char *const X[] = {"AT+CSMP=1,167,0,8", "AT+CSMP=1,167,0,4", "AT+CSMP=1,167,0,0"};
  static const char *const Y[] = {"AT+CSCS=\"HEX\"", "AT+CSCS=\"GSM\"", "AT+CSCS=\"PCCP437\""};
  // The state's number picks one entry from each table, so the order of X, Y and the enum must
  // agree; the pair goes to the first modem's file alone.
  int i = static_cast<int>(state);
  std::string f = modem_file(1);
  kv_write(f.c_str(), "initstringx", X[i]);
  kv_write(f.c_str(), "initstringy", Y[i]);
}

CONFD_HANDLER(pppdbk_modem_initstrings_handler) {
  if (!c.is(1, "set")) return R_SUCCESS;
  int m;
  if (c.n() != 9 || !modem_number(c.at(4), &m)) return R_ERROR;
  std::string f = modem_file(m);
  for (int i = 1; i <= 5; i++) {
    char key[16];
    snprintf(key, sizeof key, "initstring%d", i);
    // Words 5 to 9 become initstring1 to initstring5: with i = 3, word 7 goes to initstring3.
    kv_write(f.c_str(), key, value_or_empty(c.at(4 + i)));
  }
  return R_SUCCESS;
}

CONFD_HANDLER(pppdbk_sigstrength_cmd_handler) {
  int m;
  if (!c.is(1, "set") || c.n() != 5 || !modem_number(c.at(4), &m)) return R_ERROR;
  if (c.is(3, "signal_strength_cmd") || c.is(3, "sim_number"))
    kv_write(modem_file(m).c_str(), c.c(3), value_or_empty(c.at(5)));
  return R_SUCCESS;
}

CONFD_HANDLER(reset_modem) {
  (void)c;
  run_tool({"/bin/reset-modem"});
  return R_SUCCESS;
}

CONFD_HANDLER(modem_cmd_handler) {
  int m;
  if (c.n() < 4 || !modem_number(c.at(3), &m)) return R_error;
  const char *key;
  if (c.is(2, "signal_strength_cmd"))
    key = "signal_strength_cmd";
  else if (c.is(2, "cell_modem_status"))
    key = "status";
  else
    return R_error;
  std::string value = value_or_empty(c.at(4));
  if (!kv_write(modem_file(m).c_str(), key, value)) return R_error;
  // Key length 3 covers verb, name and modem number but not the value, so a new value for modem 2
  // replaces modem 2's line and leaves modem 1's.
  running_record(&cd.running, {c.at(1), c.at(2), c.at(3), c.at(4)}, 3);
  return R_success;
}

CONFD_HANDLER(modem_no_handler) {
  if (c.is(1, "set") && c.n() == 4 && c.is(3, "modemval"))
    return file_replace("/var/run/modem_log", c.at(4)) ? R_SUCCESS : R_ERROR;
  if (c.is(1, "get") && c.n() == 3 && c.is(3, "modemval")) {
    if (!file_exists("/var/run/modem_log")) return R_ERROR;
    return first_line("/var/run/modem_log", 19);
  }
  return R_ERROR;
}

// ---------------------------------------------------------------- encodings

namespace {

// One encoding's keys in api.conf, the modem state to write when it is enabled, and the refusals
// given when the other encoding is in the way.
struct encoding_keys {
  const char *status, *asdefault;
  sms_encoding_state enabled;
  const char *refuse_status, *refuse_default;
};

const encoding_keys UNICODE_KEYS = {
    "unicode-status", "unicode-asdefault", sms_encoding_state::unicode,
    "Disable Extended ASCII to enable Unicode (Both cannot be enabled).",
    "Disable Extended ASCII Configuration as a Factory Default (Both cannot be enabled)."};
const encoding_keys EXT_ASCII_KEYS = {
    "extendedAscii-status", "extascii-asdefault", sms_encoding_state::ext_ascii,
    "Disable Unicode to enable Extended ASCII (Both cannot be enabled).",
    "Disable Unicode Configuration as a Factory Default (Both cannot be enabled)."};

// x is the encoding the command is about and y its rival. The two handlers below pass the same
// pair in opposite order, so one body serves both: enabling x looks at y's flag first.
std::string sms_settings(const cmd_words &c, const encoding_keys &x, const encoding_keys &y) {
  if (c.is(1, "get") && c.n() == 4) {
    if (c.is(4, "status")) return flag_or_disable(API_CONF, x.status);
    if (c.is(4, "asdefault")) return flag_or_disable(API_CONF, x.asdefault);
    return R_ERROR;
  }
  if (!c.is(1, "set") || c.n() != 5) return R_ERROR;
  const std::string &value = c.at(5);
  if (c.is(4, "status")) {
    if (value == "enable") {
      // Checked before anything is written, so a refusal leaves the modem strings and both flags
      // as they were.
      if (kv_get(API_CONF, y.status) == "enable") return refuse(x.refuse_status);
      write_encoding_strings(x.enabled);
    } else {
      write_encoding_strings(sms_encoding_state::disabled);
    }
    kv_write(API_CONF, x.status, value);
    // Strings and flag are stored before the reset is asked for; the factory-default branch below
    // stores its flag alone and sends no reset.
    reset_modem1();
    return R_SUCCESS;
  }
  if (c.is(4, "asdefault")) {
    if (kv_get(API_CONF, y.asdefault) == "enable") return refuse(x.refuse_default);
    kv_write(API_CONF, x.asdefault, value);
    return R_SUCCESS;
  }
  return R_SUCCESS;
}

}  // namespace

CONFD_HANDLER(sms_settings_unicode) { return sms_settings(c, UNICODE_KEYS, EXT_ASCII_KEYS); }
CONFD_HANDLER(sms_settings_ascii) { return sms_settings(c, EXT_ASCII_KEYS, UNICODE_KEYS); }

CONFD_HANDLER(spanned_sms_handler) {
  if (c.is(1, "get") && c.n() >= 2) return kv_get(API_CONF, "spanned-sms");
  if (!c.is(1, "set") || c.n() < 3 || !is_number(c.at(3), 0, 5)) return R_error;
  if (!kv_write(API_CONF, "spanned-sms", c.at(3))) return R_error;
  // The key is "set spanned-sms" (length 2), so setting 3 after 1 replaces the recorded line
  // instead of adding a second.
  running_record(&cd.running, {"set", "spanned-sms", c.at(3)}, 2);
  return R_success;
}

// ---------------------------------------------------------------- send interfaces

namespace {

// Asks for a restart of the web server unless one is pending already.
void request_web_restart() {
  if (kv_get(API_CONF, "boa-status") == "reboot") return;
  // The mark goes in before the tool starts, so a second request finds it and returns without
  // starting another restart.
  kv_write(API_CONF, "boa-status", "reboot");
  std::string port;
  if (!kv_read(ADMIN_ACCESS_PORTS, "http-port", &port) || !is_port(port)) port = "80";
  spawn_tool({"/sbin/boa_restart", port.c_str(), port.c_str()});
}

// One send interface: its keys, the port stored when none is set, and the refusal for a clash with
// an admin port.
struct api_keys {
  const char *status, *port, *fallback;
  const char *admin_refusal;
};

const api_keys TCP_API = {"tcp-status", "tcp-port", "2040",
                          "Port already in use for admin access (HTTP/Telnet/Dialout)"};
const api_keys HTTP_API = {"api-status", "api-port", "81",
                           "Port already in use for admin access (Telnet/Dialout)"};

std::string api_refusal(const char *message) {
  cd.api_port_flag = -1;
  touch_file(ADMIN_ACCESS_ERR);
  return refuse(message);
}

// Serves both send interfaces. A change comes as two commands, port first and status second: the
// port command checks and stores the port, the status command stores the flag and asks for the web
// server restart. They are linked by cd.api_port_flag, which both interfaces share.
std::string api_config(const cmd_words &c, const api_keys &k) {
  if (c.is(1, "get") && c.n() >= 4) {
    if (c.is(4, "status")) return flag_or_disable(API_CONF, k.status);
    std::string port;
    if (!kv_read(API_CONF, k.port, &port)) {
      kv_write(API_CONF, k.port, k.fallback);
      return k.fallback;
    }
    return port;
  }
  if (!c.is(1, "set") || c.n() != 5) return R_ERROR;
  if (c.is(4, "status")) {
    // After a refused port, say 70000, the flag is -1: this status command writes nothing yet
    // reports success, and setting the flag to 1 lets the next one through.
    if (cd.api_port_flag != -1) {
      kv_write(API_CONF, k.status, c.at(5));
      request_web_restart();
    }
    cd.api_port_flag = 1;
    return R_SUCCESS;
  }
  const std::string &port = c.at(5);
  if (!is_port(port)) return api_refusal(" the port must be a number from 1 to 65535");
  // The port must pass two checks, against the admin access ports and then against api.conf.
  // "missing" and "conflict" refuse, "same" ends with success and no write of the port, and only
  // "free" in both reaches the write below.
  switch (port_conflict(ADMIN_ACCESS_PORTS, true, port, c)) {
    case port_check::missing:
      return api_refusal("/var/config/admin_access_ports - File not present");
    case port_check::conflict:
      return api_refusal(k.admin_refusal);
    case port_check::same:
      cd.api_port_flag = 1;
      touch_file(ADMIN_ACCESS_ERR);
      return R_SUCCESS;
    case port_check::free:
      break;
  }
  switch (port_conflict(API_CONF, false, port, c)) {
    case port_check::missing:
      return api_refusal("/var/config/api.conf - File not present");
    case port_check::conflict:
      return api_refusal("Port already in use by Send API");
    case port_check::same:
      cd.api_port_flag = 1;
      touch_file(ADMIN_ACCESS_ERR);
      return R_SUCCESS;
    case port_check::free:
      break;
  }
  kv_write(API_CONF, k.port, port);
  cd.api_port_flag = 1;
  return R_SUCCESS;
}

}  // namespace

CONFD_HANDLER(api_config_tcp) { return api_config(c, TCP_API); }
CONFD_HANDLER(api_config_http) { return api_config(c, HTTP_API); }

// ---------------------------------------------------------------- receive interface

CONFD_HANDLER(http_recv_api_host) {
  if (c.is(1, "set") && c.n() == 4 && c.is(3, "status")) {
    kv_write(HTTP_CONF, "status", c.at(4));
    notify_forwarder("set-sms 1 status " + c.at(4) + SEP);
    return R_SUCCESS;
  }
  if (c.is(1, "get") && c.n() == 3 && c.is(3, "status")) return flag_reply(kv_get(HTTP_CONF, "status"));
  return R_ERROR;
}

CONFD_HANDLER(http_recv_api_host_port) {
  bool host = c.is(3, "hostname"), port = c.is(3, "port");
  if (!host && !port) return R_ERROR;
  if (c.is(1, "set") && c.n() == 4) {
    if (host && !is_host_name(c.at(4))) return refuse(" not a host name or address");
    if (port && !is_port(c.at(4))) return refuse(" the port must be a number from 1 to 65535");
    kv_write(HTTP_CONF_1, c.c(3), c.at(4));
    notify_forwarder("set-sms 1 " + c.at(3) + " " + c.at(4) + SEP);
    return R_SUCCESS;
  }
  if (c.is(1, "get") && c.n() == 3) return kv_get(HTTP_CONF_1, c.c(3));
  return R_ERROR;
}

CONFD_HANDLER(http_recv_api_info) {
  const std::string &what = c.at(4);
  if (c.is(1, "set") && c.n() >= 5) {
    const std::string &v = c.at(5);
    if (what == "default-page") {
      notify_forwarder("set-sms 1 default_page " + v + SEP);
      // The word "]NULL[" stands for no page: the file gets an empty value, while the notice above
      // carries the word as given.
      kv_write(HTTP_CONF_1, "default-page", v == "]NULL[" ? "" : v);
    } else if (what == "protocol") {
      if (!is_number(v, 0, 1)) return refuse(" the protocol is 1 (HTTP) or 0 (TCP)");
      // Let a forwarder that is just starting or ending settle first.
      for (int i = 0; i < 3 && cd.fx.pid_of("forwarder") > 0; i++) cd.fx.sleep_ms(1000);
      notify_forwarder("set-sms 1 protocol " + v + SEP);
      kv_write(HTTP_CONF, "protocol", v);
    } else if (what == "authentication") {
      // Any word but "enable" turns authentication off and leaves the stored user name and
      // password alone.
      if (v != "enable") {
        notify_forwarder(std::string("set-sms 1 authentication 0") + SEP);
        kv_write(HTTP_CONF_1, "authentication", "0");
      } else {
        // Enabling needs words 6 and 7 as well; the count is tested before the first notice, so a
        // short command changes nothing.
        if (c.n() < 7) return R_ERROR;
        notify_forwarder(std::string("set-sms 1 authentication 1") + SEP);
        kv_write(HTTP_CONF_1, "authentication", "1");
        const char *keys[] = {"username", "password"};
        for (int i = 0; i < 2; i++) {
          const std::string &w = c.at(6 + i);
          if (w == "NULL") {
            kv_write(HTTP_CONF_1, keys[i], "");
          } else {
            kv_write(HTTP_CONF_1, keys[i], w);
            notify_forwarder(std::string("set-sms 1 ") + keys[i] + " " + w + SEP);
          }
        }
      }
    }
    return R_SUCCESS;
  }
  if (!c.is(1, "get")) return R_ERROR;
  if (what == "default-page") return kv_get(HTTP_CONF_1, "default-page");
  if (what == "authentication" && c.n() == 4) return atoi(kv_get(HTTP_CONF_1, "authentication").c_str()) ? R_CHECKED : "";
  if (what == "timeout") return kv_get(HTTP_CONF, "timeout");
  if (what == "protocol") return atoi(kv_get(HTTP_CONF, "protocol").c_str()) ? "HTTP" : "TCP";
  if (c.is(6, "username") || c.is(6, "password")) return kv_get(HTTP_CONF_1, c.c(6));
  return R_ERROR;
}

// ---------------------------------------------------------------- load balancer

CONFD_HANDLER(lb_get_handler) {
  if (!c.is(1, "get") || !c.is(3, "master")) return R_ERROR;
  bool exists;
  std::vector<std::string> lines = file_lines(LB_CONF, &exists);
  if (!exists) return R_error;
  for (const std::string &l : lines)
    if (l.compare(0, 7, "master ") == 0) return flag_reply(l.substr(7));
  return "";
}

namespace {

std::string first_word(const std::string &line) { return line.substr(0, line.find(' ')); }

// A running balancer is signalled with USR1, otherwise one is started. Callers write LB_CONF and
// LB_MOD_CONF first, so that the change is on disk by then.
void wake_balancer() {
  if (cd.fx.pid_of("spreader") > 0)
    run_tool({"killall", "-USR1", "spreader"});
  else
    spawn_tool({"/bin/spreader"});
}

bool slave_name(const std::string &w) { return w.size() == 6 && w.compare(0, 5, "slave") == 0 && w[5] >= '1' && w[5] <= '4'; }

}  // namespace

// Loads the whole list, changes one line in memory and writes the file back, so the other lines
// survive. A woken balancer also finds the changed line alone in LB_MOD_CONF. A missing LB_CONF is
// an error; it is not created.
CONFD_HANDLER(lb_set_handler) {
  if (!c.is(1, "set") || c.n() < 4) return R_error;
  bool exists;
  std::vector<std::string> lines = file_lines(LB_CONF, &exists);
  if (!exists) return R_error;
  if (c.is(3, "master")) {
    if (c.n() != 4) return R_error;
    std::string line = "master " + c.at(4);
    bool replaced = false;
    for (std::string &l : lines)
      if (first_word(l) == "master") {
        l = line;
        replaced = true;
      }
    if (!replaced) lines.insert(lines.begin(), line);
    if (!lines_replace(LB_CONF, lines, SECRET_MODE)) return R_error;
    // Only "enable" wakes or starts the balancer; any other state ends it and leaves LB_MOD_CONF
    // untouched.
    if (c.is(4, "enable")) {
      file_replace(LB_MOD_CONF, line + "\n", SECRET_MODE);
      wake_balancer();
    } else {
      run_tool({"killall", "-TERM", "spreader"});
    }
    running_record(&cd.running, {"set", "lb-conf-set", "master", c.at(4)}, 3);
    return R_success;
  }
  // A slave line: name, state, user name, password, address, port. The
  // password stays in this file, which the balancer reads; the line is not
  // recorded in the running configuration, which would hold it in clear.
  if (c.n() != 8 || !slave_name(c.at(3)) || !is_dotted_quad(c.at(7)) || !is_port(c.at(8))) return R_error;
  std::string line = c.at(3);
  for (int i = 4; i <= 8; i++) line += " " + c.at(i);
  bool replaced = false;
  for (std::string &l : lines)
    if (first_word(l) == c.at(3)) {
      l = line;
      replaced = true;
    }
  if (!replaced) lines.push_back(line);
  if (!lines_replace(LB_CONF, lines, SECRET_MODE)) return R_error;
  file_replace(LB_MOD_CONF, line + "\n", SECRET_MODE);
  wake_balancer();
  return R_success;
}

// ---------------------------------------------------------------- stores

namespace {

// Asks the process at the socket "to" to do the clearing; the store itself is not touched here.
// With "all" as word 5 the message is "clear all" and a NUL, 10 bytes, since text.size() counts
// the pushed NUL.
std::string clean_store(const cmd_words &c, const char *from, const char *to) {
  if (c.n() != 5) return R_ERROR;
  std::string text = "clear " + c.at(5);
  text.push_back('\0');
  std::string bind = P(from);
  cd.fx.unix_send(bind.c_str(), P(to).c_str(), text.data(), text.size());
  return R_SUCCESS;
}

}  // namespace

CONFD_HANDLER(clean_outbox) { return clean_store(c, "/var/run/SQL_CMTEMP", "/var/run/SQL_HTML_CM"); }
CONFD_HANDLER(clean_inbox) { return clean_store(c, "/var/run/INBOXSQL_CMTEMP", "/var/run/INBOXSQL_HTML_CM"); }

CONFD_HANDLER(cli_sms_handler) {
  if (!c.is(1, "get") || c.n() != 3 || !c.is(2, "sms")) return R_ERROR;
  if (c.is(3, "inbox")) return "/var/Inbox/smsinbox.dat";
  if (c.is(3, "sent")) return "/var/Outbox/key.dat";
  return R_ERROR;
}

CONFD_HANDLER(cli_sms_count_handler) {
  if (!c.is(1, "get") || c.n() != 3 || !c.is(2, "sms-count")) return R_ERROR;
  std::string data;
  if (c.is(3, "inbox")) {
    if (!file_read("/var/Inbox/smsinbox.dat", &data)) return "0";
    long count = 0;
    size_t at = 0;
    // Each record is a 4-byte length and that many bytes. Two records of 10 and 5 bytes make a
    // 23-byte file: at goes 0, 14, 23 and the count is 2. A zero length or a cut-off record ends
    // the count.
    while (at + 4 <= data.size()) {
      uint32_t len = be_get32(reinterpret_cast<const unsigned char *>(data.data()) + at);
      if (len == 0) break;
      at += 4;
      // at is at most data.size() here, so the subtraction cannot wrap; at + len could with a
      // 32-bit size_t.
      if (len > data.size() - at) break;
      at += len;
      count++;
    }
    return std::to_string(count);
  }
  if (c.is(3, "sent")) {
    // The sent store has its count in the first four bytes, so no records are walked; unlike the
    // inbox, a missing file is an error, not 0.
    if (!file_read("/var/Outbox/key.dat", &data) || data.size() < 4) return R_ERROR;
    int32_t v = static_cast<int32_t>(be_get32(reinterpret_cast<const unsigned char *>(data.data())));
    return v < 0 ? R_ERROR : std::to_string(v);
  }
  return "0";
}

// ---------------------------------------------------------------- SMS users

namespace {

// The lines of a user file up to its first empty line.
std::vector<std::string> user_lines(const char *abs, bool *exists) {
  std::vector<std::string> out;
  for (const std::string &l : file_lines(abs, exists)) {
    if (l.empty()) break;
    out.push_back(l);
  }
  return out;
}

// A line without SEP is its own name, so del can still match and remove it.
std::string user_name(const std::string &line) {
  size_t sep = line.find(SEP);
  return sep == std::string::npos ? line : line.substr(0, sep);
}

}  // namespace

// Keeps two files in step: USER_SMS gets the full lines, each new one placed by name, and
// SMS_USERS the names in order of addition. set and del read both files before writing either; get
// returns the path of USER_SMS, not its content.
CONFD_HANDLER(cli_user_handler) {
  if (c.is(1, "get")) return USER_SMS;
  bool users_ok, names_ok;
  if (c.is(1, "set")) {
    if (c.n() != 5) return R_ERROR;
    if (!is_key_word(c.at(3)) || !is_key_word(c.at(5))) return refuse(" user names and levels are letters, digits, '-', '_' and '.'");
    std::vector<std::string> names = user_lines(SMS_USERS, &names_ok);
    std::vector<std::string> users = user_lines(USER_SMS, &users_ok);
    if (!names_ok || !users_ok) return R_ERROR;
    if (static_cast<int>(names.size()) >= MAX_SMS_USERS) return "MAX_ALLOWED_USERS Reached\n";
    std::string line = c.at(3) + SEP + c.at(4) + SEP + c.at(5) + SEP;
    std::vector<std::string> out;
    bool placed = false;
    for (const std::string &l : users) {
      if (l.find(SEP) == std::string::npos) continue;
      std::string name = user_name(l);
      if (name == c.at(3)) return refuse("User Already Exists");
      // Inserts before the first greater name: "bob" goes between "amy" and "cat". The loop runs
      // on after that, so a duplicate further down is still refused, and nothing has been written
      // by then.
      if (!placed && name > c.at(3)) {
        out.push_back(line);
        placed = true;
      }
      out.push_back(l);
    }
    if (!placed) out.push_back(line);
    names.push_back(c.at(3) + SEP);
    // Names are written first here, accounts first in del: if the second write fails, a name may
    // be listed without an account, but the account concerned is not left without its name.
    if (!lines_replace(SMS_USERS, names) || !lines_replace(USER_SMS, out, SECRET_MODE)) return R_ERROR;
    return R_SUCCESS;
  }
  if (c.is(1, "del")) {
    if (c.n() != 3) return R_ERROR;
    std::vector<std::string> users = user_lines(USER_SMS, &users_ok);
    std::vector<std::string> names = user_lines(SMS_USERS, &names_ok);
    if (!names_ok || !users_ok) return R_ERROR;
    std::vector<std::string> u2, n2;
    // Every line with the name goes, from both files; an unknown name removes nothing and still
    // succeeds.
    for (const std::string &l : users)
      if (user_name(l) != c.at(3)) u2.push_back(l);
    for (const std::string &l : names)
      if (user_name(l) != c.at(3)) n2.push_back(l);
    if (!lines_replace(USER_SMS, u2, SECRET_MODE) || !lines_replace(SMS_USERS, n2)) return R_ERROR;
    return R_SUCCESS;
  }
  return R_ERROR;
}

// ---------------------------------------------------------------- dial-out and driver options

CONFD_HANDLER(telnet_dialout_handler) {
  const char *f = "/var/config/modem_conf";
  if (!is_key_word(c.at(3))) return R_ERROR;
  if (c.is(1, "get") && c.n() == 3) return kv_get(f, c.c(3));
  if (c.is(1, "set") && c.n() >= 4) {
    if (!c.is(4, "rts-cts") && !c.is(4, "none")) return "ERROR: Possible values are <rts-cts/none> ";
    return kv_write(f, c.c(3), c.at(4)) ? R_SUCCESS : R_ERROR;
  }
  return R_ERROR;
}

CONFD_HANDLER(telnet_auth_fnhandler) {
  const char *f = "/var/config/admin_dialout_auth";
  int m;
  if (!modem_number(c.at(4), &m)) return R_ERROR;
  // Keys count from 0: modem 1 uses auth0.
  std::string key = "auth" + std::to_string(m - 1);
  if (c.is(1, "set") && c.n() == 5) return kv_write(f, key.c_str(), c.at(5)) ? R_SUCCESS : R_ERROR;
  if (c.is(1, "get") && c.n() >= 4) return flag_reply(kv_get(f, key.c_str()));
  return R_ERROR;
}

CONFD_HANDLER(reregister_timeout_handler) {
  const char *f = "/var/config/reregister.conf";
  if (c.is(1, "get") && c.n() == 2) return kv_get(f, "reregister_timeout");
  if (!c.is(1, "set") || c.n() != 3) return R_ERROR;
  if (!is_number(c.at(3), 0, 100000)) return refuse(" the time-out is a number of minutes (0 = off)");
  kv_write(f, "reregister_timeout", c.at(3));
  // The running auto_reregister is ended and a new one started once the value is stored; 0 starts
  // none, which is how the time-out is switched off.
  run_tool({"/usr/bin/killall", "auto_reregister"});
  if (atol(c.c(3)) != 0) spawn_tool({"/sbin/auto_reregister"});
  return R_SUCCESS;
}

namespace {

// A character code: decimal, "0x" hexadecimal or "0" octal, 0..255.
bool is_char_code(const std::string &w) {
  // strtol with base 0 picks the base by prefix: "32", "0x20" and "040" all give 32. Four
  // characters are enough for the longest usual form, such as "0xff".
  if (w.empty() || w.size() > 4) return false;
  char *end;
  long v = strtol(w.c_str(), &end, 0);
  // strtol would also take a sign or leading blanks, hence the test for a first digit; "08" fails
  // because parsing stops at the 8.
  return *end == '\0' && w[0] >= '0' && w[0] <= '9' && v >= 0 && v <= 255;
}

std::string mung(const cmd_words &c, const char *key) {
  const char *f = "/var/config/mung.conf";
  if (c.is(1, "get") && c.n() == 2) return kv_get(f, key);
  if (!c.is(1, "set") || c.n() != 3) return R_ERROR;
  if (!is_char_code(c.at(3))) return refuse(" the replacement of '+' is a character code (e.g. 32 or 0x20)");
  // Stored as typed, so "0x20" is not turned into 32.
  kv_write(f, key, c.at(3));
  return R_SUCCESS;
}

}  // namespace

CONFD_HANDLER(mung_iplus_handler) { return mung(c, "mung_incoming_sms_plus"); }
CONFD_HANDLER(mung_oplus_handler) { return mung(c, "mung_outgoing_sms_plus"); }
