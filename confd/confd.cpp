// confd: state, handler table, serving one command, and the helpers the
// handler families share (paths under the root, settings files, word checks,
// outside effects).
#include "confd.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include "cli_common_api.h"
#include "command.h"
#include "fd.h"
#include "gw_clock.h"
#include "net.h"

confd_state cd;

const char R_SUCCESS[] = "SUCCESS";
const char R_ERROR[] = "ERROR";
// Not interchangeable with the upper-case words: confd_serve compares with "SUCCESS", so a handler
// that answers "success" leaves its command unrecorded.
const char R_success[] = "success";
const char R_error[] = "error";
const char R_CHECKED[] = "checked";

// Line i of the command-semantics file (not counting comments) binds entry i.
const confd_handler_entry confd_handlers[CONFD_HANDLER_COUNT] = {
    {"sntp_status", sntp_status},
    {"sntp_general", sntp_general},
    {"sntp_general", sntp_general},
    {"sntp_others", sntp_others},
    {"sntp_get_time", sntp_get_time},
    {"sntp_restart", sntp_restart},
    {"pppdbk_modem_initstrings_handler", pppdbk_modem_initstrings_handler},
    {"pppdbk_sigstrength_cmd_handler", pppdbk_sigstrength_cmd_handler},
    {"allowedNetwork_handler", allowedNetwork_handler},
    {"ping_handler", ping_handler},
    {"traceroute_handler", traceroute_handler},
    {"reset_modem", reset_modem},
    {"cli_implicit_save_handler", cli_implicit_save_handler},
    {"cli_implicit_save", cli_implicit_save},
    {"cli_sms_handler", cli_sms_handler},
    {"cli_sms_count_handler", cli_sms_count_handler},
    {"cli_user_handler", cli_user_handler},
    {"interface_ipmask_handler", interface_ipmask_handler},
    {"interface_localhost_handler", interface_localhost_handler},
    {"interface_nameserver_handler", interface_nameserver_handler},
    {"interface_wins_server_handler", interface_wins_server_handler},
    {"interface_alias_handler", interface_alias_handler},
    {"default_ip_handler", default_ip_handler},
    {"interface_ip_handler", interface_ip_handler},
    {"get_version_handler", get_version_handler},
    {"get_debugversion_handler", get_debugversion_handler},
    {"save_config_and_reboot", save_config_and_reboot},
    {"save_the_config", save_the_config},
    {"reboot_the_box", reboot_the_box},
    {"restore_default_config_and_reboot", restore_default_config_and_reboot},
    {"restore_default_sms_config_and_reboot", restore_default_sms_config_and_reboot},
    {"apps_modifyportnumber", apps_modifyportnumber},
    {"http_modifyportnumber", http_modifyportnumber},
    {"http_redirect_ip", http_redirect_ip},
    {"apps_modifyportnumber", apps_modifyportnumber},
    {"telnet_dialout_handler", telnet_dialout_handler},
    {"telnet_auth_fnhandler", telnet_auth_fnhandler},
    {"http_access_timeout_fnhandler", http_access_timeout_fnhandler},
    {"http_access_tmp_timeout_fnhandler", http_access_tmp_timeout_fnhandler},
    {"http_emailid_fnhandler", http_emailid_fnhandler},
    {"admin_access_network_fnhandler", admin_access_network_fnhandler},
    {"admin_access_password_fnhandler", admin_access_password_fnhandler},
    {"admin_email_fnhandler", admin_email_fnhandler},
    {"admin_smtp_fnhandler", admin_smtp_fnhandler},
    {"admin_smtpauth_fnhandler", admin_smtpauth_fnhandler},
    {"admin_emailnotify_handler", admin_emailnotify_handler},
    {"admin_logo_fnhandler", admin_logo_fnhandler},
    {"remote_syslog_status", remote_syslog_status},
    {"remote_syslog_hostip", remote_syslog_hostip},
    {"system_log_handler", system_log_handler},
    {"auto_reboot_timer", auto_reboot_timer},
    {"http_recv_api_host", http_recv_api_host},
    {"http_recv_api_host_port", http_recv_api_host_port},
    {"http_recv_api_host_port", http_recv_api_host_port},
    {"http_recv_api_info", http_recv_api_info},
    {"http_recv_api_info", http_recv_api_info},
    {"http_recv_api_info", http_recv_api_info},
    {"http_recv_api_info", http_recv_api_info},
    {"api_config_tcp", api_config_tcp},
    {"api_config_tcp", api_config_tcp},
    {"api_config_http", api_config_http},
    {"api_config_http", api_config_http},
    {"lb_get_handler", lb_get_handler},
    {"lb_set_handler", lb_set_handler},
    {"spanned_sms_handler", spanned_sms_handler},
    {"spanned_sms_handler", spanned_sms_handler},
    {"modem_cmd_handler", modem_cmd_handler},
    {"modem_cmd_handler", modem_cmd_handler},
    {"sms_settings_ascii", sms_settings_ascii},
    {"sms_settings_ascii", sms_settings_ascii},
    {"sms_settings_unicode", sms_settings_unicode},
    {"sms_settings_unicode", sms_settings_unicode},
    {"clean_outbox", clean_outbox},
    {"clean_inbox", clean_inbox},
    {"modem_no_handler", modem_no_handler},
    {"date_format_handler", date_format_handler},
    {"reregister_timeout_handler", reregister_timeout_handler},
    {"mung_iplus_handler", mung_iplus_handler},
    {"mung_oplus_handler", mung_oplus_handler},
    {"upgrade_stat", upgrade_stat},
    {"user_id", user_id},
    {"network_handler", network_handler},
    {"static_route_handler", static_route_handler},
};

const std::string &cmd_words::at(int i) const {
  // Static because at() returns a reference, which must outlive the call. An index of 0, a
  // negative one or one past the end gives this empty string, so a handler can test an optional
  // word without looking at n() first.
  static const std::string none;
  return i >= 1 && i <= n() ? w[i - 1] : none;
}

// ---------------------------------------------------------------- serving

int confd_init(const std::string &root, const confd_effects &fx) {
  // The root must be set before the first P() call below, since P reads it from cd.
  cd.root = root;
  cd.fx = fx;
  cd.api_port_flag = 1;
  cd.running.path = P("/var/config/buildrun");
  cd.running.tmp_path = P("/var/config/buildrun_tmp");
  cd.running.mode = record_mode::replace;
  // The handler count goes along as the table's size. A failed load does not stop the start-up:
  // the model is still detected, and rc is handed back at the end.
  int rc = cmd_tree_load(&cd.tree, P(CONFD_SEMANTICS_PATH).c_str(), CONFD_HANDLER_COUNT);
  detect_router_model_from(P(MODEL_NO_PATH).c_str(), &cd.model);
  return rc;
}

namespace {

// The system's own separators never enter a stored value.
const char *const SEPARATORS[] = {"^|^", "]|[", ")|("};

}  // namespace

std::string confd_split(const char *data, size_t len, cmd_words *out) {
  out->w.clear();
  // The text runs to the first zero byte or newline; a client pads its
  // command with zero bytes to the 1024-byte datagram.
  size_t end = 0;
  while (end < len && data[end] != '\0' && data[end] != '\n') end++;
  // Text over 1023 bytes is refused only when the datagram itself is over 1024. A datagram of
  // exactly 1024 bytes with no zero byte or newline gives end = 1024 and is cut to 1023 instead.
  if (end > CONFD_TEXT_MAX) {
    if (len > CONFD_REPLY_SIZE) return refuse(" the command is longer than 1023 bytes");
    end = CONFD_TEXT_MAX;
  }
  while (end > 0 && (data[end - 1] == ' ' || data[end - 1] == '\r')) end--;
  // Reached by a datagram that is empty, starts with a zero byte or newline, or holds only blanks
  // and carriage returns, which the trimming above has removed.
  if (end == 0) return refuse(" empty command");
  std::string text(data, end);
  // Tabs and other control characters are refused here too. As the text already ended at its first
  // newline, no word can carry a line break into a line-based settings file.
  for (unsigned char ch : text)
    if (ch < 0x20 || ch > 0x7e) return refuse(" only printable ASCII characters are accepted");
  for (const char *sep : SEPARATORS)
    if (text.find(sep) != std::string::npos) return refuse(" the separators ^|^ ]|[ )|( are not accepted in a value");
  size_t i = 0;
  while (true) {
    size_t blank = text.find(' ', i);
    std::string word = text.substr(i, blank == std::string::npos ? std::string::npos : blank - i);
    // Two blanks in a row, or one at the front, give an empty word: "a  b" has its second blank
    // right where the next word should start. Refusing it keeps the word positions that handlers
    // rely on unambiguous.
    if (word.empty()) return refuse(" empty word (words are separated by one blank)");
    // Tested before the push, so the sixteenth word is still taken and a seventeenth clears the
    // list and refuses the whole command.
    if (out->n() == CONFD_MAX_WORDS) {
      out->w.clear();
      return refuse(" too many words (at most 16)");
    }
    out->w.push_back(word);
    if (blank == std::string::npos) break;
    i = blank + 1;
  }
  return "";
}

std::string confd_serve(const char *data, size_t len, bool *recorded) {
  if (recorded) *recorded = false;
  cmd_words c;
  std::string refusal = confd_split(data, len, &c);
  if (!refusal.empty()) {
    // The offset 6 skips the "ERROR:" that refuse() puts in front; the message's own leading blank
    // then follows the colon of the log text.
    confd_log("command refused:%s", refusal.c_str() + 6);
    return refusal;
  }
  // These pointers refer into the strings of c.w, so c must stay unchanged while the array is in
  // use.
  std::vector<const char *> words;
  for (const std::string &w : c.w) words.push_back(w.c_str());
  const cmd_node *node = cmd_tree_match(&cd.tree, words.data(), c.n());
  // An unknown command and a node without a usable handler get the same plain "ERROR". The range
  // check guards the index into confd_handlers.
  if (!node || node->handler < 0 || node->handler >= CONFD_HANDLER_COUNT) return R_ERROR;
  std::string reply = confd_handlers[node->handler].fn(c);
  // Leaves room for at least one zero byte in the 1024-byte reply datagram.
  if (reply.size() > CONFD_TEXT_MAX) reply.resize(CONFD_TEXT_MAX);
  // The comparison runs over the reply's own length, so an empty reply counts as success as well,
  // while "SUCCESS" followed by more text does not. A node with a record_key below 2 is never
  // recorded.
  if (strncmp(R_SUCCESS, reply.c_str(), reply.size()) == 0 && node->record_key >= 2) {
    int rc = running_record(&cd.running, c.w, node->record_key);
    // A failure to record shows only here; the client still gets the handler's reply.
    if (recorded) *recorded = rc == 0;
  }
  return reply;
}

// ---------------------------------------------------------------- helpers

std::string P(const char *abs) { return cd.root + abs; }

// No blank is added after the colon, so messages bring their own, as in " empty command".
std::string refuse(const char *message) { return std::string("ERROR:") + message; }

const char *flag_reply(const std::string &value) { return value == "enable" ? R_CHECKED : ""; }

bool kv_read(const char *abs, const char *key, std::string *out) {
  char buf[1024];
  // On failure *out is left untouched, which lets kv_get return its still empty string for a
  // missing key.
  if (!cli_read_key_value(P(abs).c_str(), key, buf, sizeof buf)) return false;
  out->assign(buf);
  return true;
}

std::string kv_get(const char *abs, const char *key) {
  std::string v;
  kv_read(abs, key, &v);
  return v;
}

bool kv_write(const char *abs, const char *key, const std::string &value) {
  return cli_write_key_value(P(abs).c_str(), key, value.c_str()) == 1;
}

bool file_read(const char *abs, std::string *out) {
  // The limit passed is 1 << 20 = 1048576 bytes.
  return gw_read_file(P(abs).c_str(), *out, 1 << 20) == 0;
}

std::string first_line(const char *abs, size_t max_chars) {
  std::string text;
  // An unreadable file and an empty first line both give "", so callers that must tell them apart
  // need file_read.
  if (!file_read(abs, &text)) return "";
  size_t nl = text.find('\n');
  if (nl != std::string::npos) text.resize(nl);
  if (text.size() > max_chars) text.resize(max_chars);
  return text;
}

bool file_replace(const char *abs, const std::string &content, mode_t mode) {
  std::string path = P(abs);
  struct stat st;
  // A secret file is always its owner's alone; others keep their mode.
  if (mode != SECRET_FILE_MODE && stat(path.c_str(), &st) == 0) mode = st.st_mode & 0777;
  // For other files the permission bits of an existing file win over the mode argument, which then
  // matters only for a new file; the mask 0777 drops set-id and sticky bits.
  return gw_replace_file(path.c_str(), content.data(), content.size(), mode) == 0;
}

std::vector<std::string> file_lines(const char *abs, bool *exists) {
  std::vector<std::string> lines;
  std::string text;
  bool ok = file_read(abs, &text);
  if (exists) *exists = ok;
  size_t i = 0;
  // A final newline does not produce an extra line: "a\nb\n" and "a\nb" both give two lines, while
  // "a\n\nb" gives three with an empty one in the middle.
  while (i < text.size()) {
    size_t nl = text.find('\n', i);
    if (nl == std::string::npos) {
      lines.push_back(text.substr(i));
      break;
    }
    lines.push_back(text.substr(i, nl - i));
    i = nl + 1;
  }
  return lines;
}

bool lines_replace(const char *abs, const std::vector<std::string> &lines, mode_t mode) {
  std::string text;
  // Every line gets a newline, including the last, so a file read by file_lines without a final
  // newline gains one when written back.
  for (const std::string &l : lines) text += l + "\n";
  return file_replace(abs, text, mode);
}

bool file_exists(const char *abs) { return access(P(abs).c_str(), F_OK) == 0; }

void touch_file(const char *abs) {
  // Without O_TRUNC an existing file keeps its content. O_NOFOLLOW makes the open fail when the
  // last path component is a symbolic link.
  int fd = gw_open(P(abs).c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW, 0644);
  if (fd >= 0) close(fd);
}

void remove_file(const char *abs) { unlink(P(abs).c_str()); }

bool is_number(const std::string &w, long lo, long hi) {
  // Nine digits at most keep the value, up to 999999999, within a 32-bit long, so atol cannot
  // overflow. Signs and blanks fail the digit test, but leading zeros pass: "0080" counts as 80.
  if (w.empty() || w.size() > 9) return false;
  for (char ch : w)
    if (ch < '0' || ch > '9') return false;
  long v = atol(w.c_str());
  return v >= lo && v <= hi;
}

bool is_port(const std::string &w) { return is_number(w, 1, 65535); }

bool is_dotted_quad(const std::string &w) {
  int parts = 0;
  size_t i = 0;
  while (parts < 4) {
    size_t j = i;
    while (j < w.size() && w[j] >= '0' && w[j] <= '9') j++;
    if (j == i || j - i > 3 || atoi(w.substr(i, j - i).c_str()) > 255) return false;
    parts++;
    if (parts < 4) {
      if (j >= w.size() || w[j] != '.') return false;
      i = j + 1;
    } else if (j != w.size()) {
      // Anything after the fourth number, such as the last dot of "1.2.3.4.", makes the word
      // invalid.
      return false;
    }
  }
  return true;
}

bool is_mask(const std::string &w) {
  // The zero mask is named separately because its prefix length of 0 cannot pass a test for more
  // than 0.
  return is_dotted_quad(w) && (cli_netmask_to_prefix(w.c_str()) > 0 || w == "0.0.0.0");
}

bool is_host_name(const std::string &w) {
  // A leading '-' is refused because a program given the word as an argument could take it for an
  // option.
  if (w.empty() || w.size() > 253 || w[0] == '-' || w[0] == '.') return false;
  for (char ch : w)
    if (!((ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '-' ||
          ch == '.'))
      return false;
  return true;
}

bool is_key_word(const std::string &w) {
  if (w.empty() || w.size() > 63) return false;
  for (char ch : w)
    if (!((ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '-' ||
          ch == '_' || ch == '.'))
      return false;
  return true;
}

std::string value_or_empty(const std::string &w) { return w == "NULL" ? "" : w; }

int run_tool(std::initializer_list<const char *> argv) {
  std::vector<const char *> v(argv);
  // The argument array must end in a null pointer, which callers therefore leave out of their
  // list. The strings are not copied, so they have to live until the call returns.
  v.push_back(nullptr);
  return cd.fx.run(v.data());
}

int spawn_tool(std::initializer_list<const char *> argv) {
  std::vector<const char *> v(argv);
  v.push_back(nullptr);
  return cd.fx.spawn(v.data());
}

void notify_forwarder(const std::string &text) {
  // The notice is cut to its first 99 bytes; the null sender below means the datagram leaves from
  // an unbound socket.
  std::string t = text.substr(0, 99);
  cd.fx.unix_send(nullptr, P("/var/run/UNIXSOCKETHTTP").c_str(), t.data(), t.size());
}

void confd_log(const char *fmt, ...) {
  char buf[512];
  va_list ap;
  va_start(ap, fmt);
  // A longer message is cut to 511 characters. It is logged through "%s" so that percent signs in
  // it are not read as formats.
  vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  syslog(LOG_INFO, "%s", buf);
}

// ---------------------------------------------------------------- real effects

namespace {

int real_run(const char *const argv[]) { return gw_run_argv(argv); }

int real_spawn(const char *const argv[]) {
  pid_t pid = gw_spawn_argv(argv);
  // Success means only that the program was started; its exit status is not known here.
  return pid < 0 ? -1 : 0;  // reaped by the main loop
}

void real_udp_send(uint16_t port, const void *data, size_t len) {
  gw_unique_fd fd(gw_udp_socket());
  // Best effort: a socket that cannot be made or a datagram that cannot be sent is not reported to
  // the caller.
  if (fd) gw_udp_send(fd.get(), "127.0.0.1", port, data, len);
}

void real_unix_send(const char *from, const char *to, const void *data, size_t len) {
  gw_unique_fd fd(from ? gw_unix_dgram_bind(from) : gw_unix_dgram_socket());
  if (fd) gw_unix_dgram_send(fd.get(), to, data, len);
  // Binding a Unix socket creates a file at from, and closing the socket does not remove it; left
  // behind, it would make the next bind to that path fail.
  if (from) unlink(from);
}

pid_t real_pid_of(const char *name) {
  DIR *d = opendir("/proc");
  if (!d) return -1;
  pid_t found = -1;
  while (struct dirent *e = readdir(d)) {
    // Process directories in /proc have numeric names, so a first character that is not a digit
    // rules an entry out.
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    std::string comm;
    // A process can end between the listing and this read, so a failed read just moves on to the
    // next entry.
    if (gw_read_file((std::string("/proc/") + e->d_name + "/comm").c_str(), comm, 256) != 0) continue;
    if (!comm.empty() && comm.back() == '\n') comm.pop_back();
    // Linux keeps at most 15 characters of a program's name in comm, so name must not be longer to
    // match. The first match ends the search, even when several such processes run.
    if (comm == name) {
      found = atoi(e->d_name);
      break;
    }
  }
  closedir(d);
  return found;
}

int real_signal(pid_t pid, int signo) { return kill(pid, signo); }

int real_set_host_name(const char *name) { return sethostname(name, strlen(name)); }

}  // namespace

// The initializers are positional and must follow the field order of confd_effects.
const confd_effects confd_real_effects = {real_run,     real_spawn, real_udp_send, real_unix_send,
                                          real_pid_of,  real_signal, gw_sleep_ms,  real_set_host_name};
