// confd_admin: the administration, time, logging and maintenance handlers:
// SNTP settings and the clock, automatic save, version, save and reboot,
// restore defaults, web session time-outs, the administrator's password and
// notification mail, logo, remote syslog and log sources, automatic reboot,
// date format and the small run-time queries.
#include <dirent.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>

#include "cli_common_api.h"
#include "confd.h"
#include "parsing.h"

namespace {

// Paths are written as absolute names. The kv_ helpers and file_read, file_replace and file_exists
// take them as they stand, while the cli_ helpers, file_size, opendir and chmod are handed
// P(path); a new call has to use the form its helper expects.
const char SNTP[] = "/var/config/sntp_config";
const char PROCESS_STATUS[] = "/var/config/process_status";
const char SAVE_FLAG[] = "/var/run/save_flag_file";
const char ARROW[] = "/var/xscale/Images/arrow.png";
const mode_t SECRET_MODE = SECRET_FILE_MODE;
// In bytes. save_config compares with '>', so a logo of exactly 30720 bytes is kept and one of
// 30721 is removed.
const long LOGO_MAX = 30720;
const int SAVE_WAIT_SECONDS = 60;  // gatewayd writes the address book out meanwhile

// "+H:MM" / "-HH:MM": hours 0..23, minutes 0..59, nothing after.
bool is_clock(const std::string &w, bool signed_) {
  // With signed_ the search starts behind the sign. For "+5:30" i is 1 and colon is 2, which gives
  // the hours "5" and the minutes "30"; "5:30" fails at once for want of a sign.
  size_t i = 0;
  if (signed_) {
    if (w.empty() || (w[0] != '+' && w[0] != '-')) return false;
    i = 1;
  }
  size_t colon = w.find(':', i);
  if (colon == std::string::npos) return false;
  // The length test demands two minute digits, so "5:3" is refused, and it also turns away a
  // longer tail such as the "30:00" of "5:30:00".
  return is_number(w.substr(i, colon - i), 0, 23) && w.size() - colon - 1 == 2 &&
         is_number(w.substr(colon + 1), 0, 59);
}

bool is_dst_offset(const std::string &w) {
  // The sign is required: "+60" and "-60" pass, "60" does not, and "+121" is out of range. The
  // size test comes first so that w[0] exists and a number follows it.
  return w.size() >= 2 && (w[0] == '+' || w[0] == '-') && is_number(w.substr(1), 0, 120);
}

bool is_email(const std::string &w) {
  size_t at = w.find('@');
  // The first '@' divides the address and neither side may be empty. A second '@' would land in
  // the right-hand part, which is_host_name judges as a whole.
  if (at == std::string::npos || at == 0 || at + 1 >= w.size() || w.size() > 128) return false;
  for (size_t i = 0; i < at; i++) {
    char ch = w[i];
    if (!(isalnum(static_cast<unsigned char>(ch)) || strchr("._%+-", ch))) return false;
  }
  return is_host_name(w.substr(at + 1));
}

// Spawned rather than run, so that the calling handler can still return its reply while the reboot
// gets under way.
void run_reboot() { spawn_tool({"/sbin/tools.sh", "reboot"}); }

// Removes the regular files directly inside dir.
void empty_directory(const char *abs) {
  std::string dir = P(abs);
  DIR *d = opendir(dir.c_str());
  // A directory that cannot be opened counts as already empty; the callers get no word of it.
  if (!d) return;
  while (struct dirent *e = readdir(d)) {
    if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
    // unlink does not remove directories, so a subdirectory and its contents stay, and the failure
    // is passed over.
    unlink((dir + "/" + e->d_name).c_str());
  }
  closedir(d);
}

}  // namespace

// ---------------------------------------------------------------- time

CONFD_HANDLER(sntp_status) {
  // Words are counted from 1 and n() is the index of the last one, so at(4) exists once n() is 4.
  // The state reported is the SNTP_CLIENT line of process_status, not the sntp-status key.
  if (c.is(1, "get") && c.n() == 3) return cli_line_exists(P(PROCESS_STATUS).c_str(), "SNTP_CLIENT") ? R_CHECKED : "";
  if (!c.is(1, "set") || c.n() != 4) return R_ERROR;
  const std::string &v = c.at(4);
  // The empty word has to go here: the strncmp below would compare zero characters, find them
  // equal and take it for "disable".
  if (v.empty() || !cli_is_enable_disable(v.c_str())) return R_ERROR;
  // Compares only as many characters as were typed, so a shortened "dis" means disable too;
  // whatever else passed the check above means enable.
  if (strncmp("disable", v.c_str(), v.size()) == 0) {
    // The switch is kept in two places, the process_status line and the sntp-status key, and both
    // branches have to change the two together.
    cli_remove_line(P(PROCESS_STATUS).c_str(), "SNTP_CLIENT");
    kv_write(SNTP, "sntp-status", "disable");
  } else {
    cli_append_line_once(P(PROCESS_STATUS).c_str(), "SNTP_CLIENT");
    kv_write(SNTP, "sntp-status", "enable");
  }
  return R_SUCCESS;
}

namespace {

// One word of a set command: the key it is stored under and the check it must pass. Its place in
// the table gives its place in the command.
struct sntp_value {
  const char *key;
  bool (*valid)(const std::string &);
};

bool any_word(const std::string &w) { return is_key_word(w); }
// "NULL" is let through although it names no server; sntp_set passes each accepted word through
// value_or_empty before storing it.
bool server_word(const std::string &w) { return w == "NULL" || is_host_name(w); }
bool polling_word(const std::string &w) { return is_number(w, 0, 100000); }
// At most four characters; sntp_get_time puts the stored zone into its reply.
bool zone_word(const std::string &w) { return w.size() <= 4 && is_key_word(w); }
bool offset_word(const std::string &w) { return is_clock(w, true); }
bool dst_word(const std::string &w) { return w == "enable" || w == "disable"; }
bool clock_word(const std::string &w) { return is_clock(w, false); }

// Writes every valid value; "ERROR" when any was refused.
std::string sntp_set(const cmd_words &c, const sntp_value *values, int count) {
  // A refused word does not stop the others. If polling-time is 200000 and the rest is valid, five
  // of the six general values are stored and the reply is still an error, so ERROR does not mean
  // that nothing changed.
  bool ok = true;
  for (int i = 0; i < count; i++) {
    // Entry 0 belongs to word 4. The six entries of GENERAL therefore use words 4 to 9 and the
    // eight of OTHERS words 4 to 11, which is where the minimum counts in the two handlers come
    // from.
    const std::string &w = c.at(4 + i);
    if (!values[i].valid(w)) {
      ok = false;
      continue;
    }
    kv_write(SNTP, values[i].key, value_or_empty(w));
  }
  return ok ? R_SUCCESS : R_ERROR;
}

// The order is that of the words in the command. An added entry also needs the count and the
// smallest n() in the handler raised, or sntp_set would leave it out or read past the last word.
const sntp_value GENERAL[] = {{"ntp-server-name", server_word}, {"polling-time", polling_word},
                              {"time-zone", zone_word},         {"time-zone-offset", offset_word},
                              {"daylight-saving", dst_word},    {"offset", is_dst_offset}};
const sntp_value OTHERS[] = {{"start-ordinal", any_word}, {"start-month", any_word}, {"start-weekday", any_word},
                             {"start-time", clock_word},  {"end-ordinal", any_word},  {"end-month", any_word},
                             {"end-weekday", any_word},   {"end-time", clock_word}};

}  // namespace

CONFD_HANDLER(sntp_general) {
  if (c.is(1, "set")) return c.n() >= 9 ? sntp_set(c, GENERAL, 6) : R_ERROR;
  // Whatever is not a set is treated as a query, with word 4 as the key to look up; it must be a
  // plain key word before it is used on the file.
  if (c.n() < 4 || !is_key_word(c.at(4))) return R_ERROR;
  std::string v = kv_get(SNTP, c.c(4));
  // This key feeds a check box, so it is answered as checked or empty and not with the stored
  // word; the first letter decides.
  if (c.is(4, "daylight-saving")) return !v.empty() && v[0] == 'e' ? R_CHECKED : "";
  return v;
}

CONFD_HANDLER(sntp_others) {
  if (c.is(1, "set")) return c.n() >= 11 ? sntp_set(c, OTHERS, 8) : R_ERROR;
  if (c.n() < 4 || !is_key_word(c.at(4))) return R_ERROR;
  return kv_get(SNTP, c.c(4));
}

CONFD_HANDLER(sntp_get_time) {
  (void)c;
  std::string zone;
  // The zone is only a label taken from the settings. The hour comes from localtime_r and the time
  // zone of the process, so changing the label does not shift the clock shown.
  if (!kv_read(SNTP, "time-zone", &zone)) zone = "UTC";
  time_t now = time(nullptr);
  struct tm tm;
  localtime_r(&now, &tm);
  char a[64], b[16];
  // The text is built in two parts because the zone name stands before the year, as in "Mon Jan  1
  // 08:00:00 UTC 2024" and a newline.
  strftime(a, sizeof a, "%a %b %e %H:%M:%S ", &tm);
  strftime(b, sizeof b, " %Y\n", &tm);
  std::string out = std::string(a) + zone + b;
  // Caps the reply at 199 characters; with a very long zone it is the year and the newline that
  // are lost.
  if (out.size() > 199) out.resize(199);
  return out;
}

CONFD_HANDLER(sntp_restart) {
  if (c.n() < 4) return R_ERROR;
  // A fourth word other than enable or disable starts nothing and is still answered with success.
  if (c.is(4, "enable")) run_tool({"/sbin/msntp_init", "restart"});
  if (c.is(4, "disable")) run_tool({"/sbin/msntp_init", "stop"});
  return R_SUCCESS;
}

// ---------------------------------------------------------------- automatic save, version

CONFD_HANDLER(cli_implicit_save_handler) {
  const char *f = "/var/config/implicit_save";
  if (!c.is(2, "implicit_save_period")) return R_ERROR;
  if (c.is(1, "get") && c.n() == 2) return kv_get(f, "hours");
  if (!c.is(1, "set") || c.n() != 3 || !is_number(c.at(3), 1, 100000)) return R_ERROR;
  kv_write(f, "hours", c.at(3));
  // Setting the period also puts elapsed back to 1, even when the same number of hours is given
  // again.
  kv_write(f, "elapsed", "1");
  return R_SUCCESS;
}

CONFD_HANDLER(cli_implicit_save) {
  // The same file as the period handler uses; here only its status key is read or written.
  const char *f = "/var/config/implicit_save";
  if (c.is(1, "get") && c.n() == 3) return kv_get(f, "status");
  if (!c.is(1, "set") || c.n() != 4) return R_ERROR;
  kv_write(f, "status", c.at(4));
  return R_SUCCESS;
}

CONFD_HANDLER(get_version_handler) {
  if (!c.is(1, "get")) return R_ERROR;
  for (const std::string &l : file_lines("/var/config/version")) {
    // The label takes 9 characters and one separator follows, so the version starts at index 10.
    // "Version : 2.13 beta" gives "2.13". The size test keeps substr(10) within the line, and a
    // line of just 10 characters gives an empty version.
    if (l.compare(0, 9, "Version :") != 0 || l.size() < 10) continue;
    std::string rest = l.substr(10);
    return rest.substr(0, rest.find(' '));
  }
  return "";
}

CONFD_HANDLER(get_debugversion_handler) {
  if (!c.is(1, "get")) return R_ERROR;
  // The presence of debugversion.conf is the switch, its contents are not read; the text comes
  // from /etc/version, first line with its newline.
  if (!file_exists("/var/config/debugversion.conf")) return "";
  std::string text;
  if (!file_read("/etc/version", &text)) return "";
  size_t nl = text.find('\n');
  return nl == std::string::npos ? text : text.substr(0, nl + 1);
}

// ---------------------------------------------------------------- save, reboot, defaults

namespace {

// The save handshake: gatewayd writes its address book out on SIGUSR1 and
// removes the flag file holding its pid; then the configuration is stored.
void save_config() {
  // Done before /sbin/save runs, so that an oversized logo is gone by the time the configuration
  // is stored.
  if (file_size(P("/var/config/top.jpg").c_str()) > LOGO_MAX) remove_file("/var/config/top.jpg");
  pid_t pid = cd.fx.pid_of("gatewayd");
  std::string flag = pid > 0 ? std::to_string(pid) + "\n" : "";
  // The flag must be in place before the signal goes out. Written afterwards, it could appear once
  // gatewayd had already finished, and the loop would wait for a removal that never comes.
  file_replace(SAVE_FLAG, flag);
  if (pid > 0) {
    file_replace("/var/run/save_flg_file", flag + "Pid-" + std::to_string(pid) + "\n");
    file_replace("/var/run/test", "text\n");
    cd.fx.send_signal(pid, SIGUSR1);
    // One turn is one second, so the wait ends after 60 turns at the latest. confd answers one
    // command at a time, and every other client waits along with this one.
    for (int waited = 0; file_exists(SAVE_FLAG) && waited < SAVE_WAIT_SECONDS; waited++) {
      // A gatewayd that has ended or come back under another pid will not confirm this request, so
      // waiting on is pointless.
      if (cd.fx.pid_of("gatewayd") != pid) break;
      cd.fx.sleep_ms(1000);
    }
    if (file_exists(SAVE_FLAG)) confd_log("save: gatewayd did not confirm the address book within %d s", SAVE_WAIT_SECONDS);
  } else {
    file_replace("/var/run/save_flg_file", "");
  }
  // Reached with or without the confirmation: a gatewayd that is silent or not running does not
  // keep the configuration from being stored.
  run_tool({"/sbin/save"});
}

}  // namespace

CONFD_HANDLER(save_the_config) {
  if (!c.is(1, "set")) return R_ERROR;
  save_config();
  return R_SUCCESS;
}

CONFD_HANDLER(save_config_and_reboot) {
  if (!c.is(1, "set")) return R_ERROR;
  remove_file(ARROW);
  // Runs the save tool directly, without the address book handshake of save_config, and before the
  // reboot is started.
  run_tool({"/sbin/save"});
  run_reboot();
  return R_SUCCESS;
}

CONFD_HANDLER(reboot_the_box) {
  if (!c.is(1, "set")) return R_ERROR;
  remove_file(ARROW);
  run_reboot();
  return R_SUCCESS;
}

CONFD_HANDLER(restore_default_config_and_reboot) {
  if (!c.is(1, "set")) return R_ERROR;
  const char *api = "/var/config/api.conf";
  remove_file(ARROW);
  // Five seconds in which confd serves nobody else, since commands are handled one by one.
  cd.fx.sleep_ms(5000);
  // Both choices are read before defaults_untar runs, because they are written back into the same
  // file afterwards.
  bool unicode = kv_get(api, "unicode-asdefault") == "enable";
  bool ext = kv_get(api, "extascii-asdefault") == "enable";
  run_tool({"/sbin/defaults_untar"});
  if (unicode || ext) {
    // Extended ASCII wins when both are set; the same test on ext picks the command word, the two
    // keys and the encoding strings below, so they agree.
    const char *word = ext ? "ext-ascii" : "unicode";
    std::string text;
    file_read("/var/config/buildrun", &text);
    text += std::string("set sms-settings ") + word + " status enable\n";
    text += std::string("set sms-settings ") + word + " asdefault enable\n";
    // The two added commands are stored only when buildrun exists; a missing file is not created
    // for them.
    if (file_exists("/var/config/buildrun")) file_replace("/var/config/buildrun", text);
    kv_write(api, ext ? "extendedAscii-status" : "unicode-status", "enable");
    kv_write(api, ext ? "extascii-asdefault" : "unicode-asdefault", "enable");
    write_encoding_strings(ext ? sms_encoding_state::ext_ascii : sms_encoding_state::unicode);
  }
  run_tool({"/sbin/save_config"});
  run_reboot();
  return R_SUCCESS;
}

CONFD_HANDLER(restore_default_sms_config_and_reboot) {
  if (!c.is(1, "set")) return R_ERROR;
  remove_file(ARROW);
  cd.fx.sleep_ms(5000);
  // The message and address directories are emptied before the defaults are unpacked, so that
  // files the defaults bring along would survive.
  empty_directory("/var/Inbox");
  empty_directory("/var/Outbox");
  empty_directory("/var/AddressBook");
  run_tool({"/sbin/defaults_untar"});
  run_tool({"/sbin/save"});
  run_reboot();
  return R_SUCCESS;
}

// ---------------------------------------------------------------- web sessions, administrator

CONFD_HANDLER(http_access_timeout_fnhandler) {
  if (c.is(1, "get") && c.n() == 3) return first_line("/var/config/httptimeout");
  if (!c.is(1, "set") || c.n() != 4) return R_ERROR;
  // Zero is refused, so a time-out cannot be switched off this way.
  if (!is_number(c.at(4), 1, 1000000)) return refuse(" the time-out is a number of seconds");
  file_replace("/var/config/httptimeout", c.at(4));
  return R_SUCCESS;
}

CONFD_HANDLER(http_access_tmp_timeout_fnhandler) {
  if (!c.is(1, "set") || c.n() != 4) return R_ERROR;
  if (!is_number(c.at(4), 1, 1000000)) return refuse(" the time-out is a number of seconds");
  file_replace("/var/config/tmp_httptimeout", c.at(4));
  return R_SUCCESS;
}

CONFD_HANDLER(http_emailid_fnhandler) {
  const char *f = "/var/config/admin_from_emailid";
  if (c.is(1, "get") && c.n() == 3) return first_line(f);
  if (!c.is(1, "set") || c.n() != 4) return R_ERROR;
  if (!is_email(c.at(4))) return refuse(" not a mail address");
  file_replace(f, c.at(4) + "\n");
  return R_SUCCESS;
}

CONFD_HANDLER(admin_access_password_fnhandler) {
  const char *f = "/var/config/password";
  if (!c.is(1, "set") || c.n() != 5) return R_ERROR;
  const std::string &fresh = c.at(5);
  // The file holds one line of the form "admin:PASSWORD:", so a colon inside the password would
  // break its fields.
  if (fresh.find(':') != std::string::npos) return refuse(" a password cannot hold ':'");
  if (!c.is(4, "NULL")) {
    std::string text;
    if (!file_read(f, &text)) return R_ERROR;
    size_t nl = text.find('\n');
    // The newline stays on the line because the comparison below includes it; for the old password
    // "abc" the line must read "admin:abc:" and end there.
    std::string line = nl == std::string::npos ? text : text.substr(0, nl + 1);
    if (line != "admin:" + c.at(4) + ":\n") {
      confd_log("administrator password change refused: wrong old password");
      return refuse("Invalid Old Password");
    }
  }
  if (!file_replace(f, "admin:" + fresh + ":\n", SECRET_MODE)) return R_ERROR;
  chmod(P(f).c_str(), SECRET_MODE);
  // The log records the event only; neither password is written to it.
  confd_log("administrator password changed");
  return R_SUCCESS;
}

CONFD_HANDLER(admin_email_fnhandler) {
  const char *f = "/var/config/admin_emailid";
  if (c.n() != 4) return R_ERROR;
  if (c.is(1, "set")) {
    if (!is_email(c.at(4))) return refuse(" not a mail address");
    bool exists;
    std::vector<std::string> lines = file_lines(f, &exists);
    // Counted before adding: with two lines there is room for a third. Once three are stored, even
    // an address already listed gets this answer.
    if (lines.size() >= 3) return "ERROR: More than 3 email addresses is not allowed";
    // The list file must exist already; set does not create it.
    if (!exists) return R_ERROR;
    return cli_append_line_once(P(f).c_str(), c.c(4)) ? R_SUCCESS : R_ERROR;
  }
  if (c.is(1, "del")) return cli_remove_line(P(f).c_str(), c.c(4)) ? R_SUCCESS : R_ERROR;
  return R_ERROR;
}

CONFD_HANDLER(admin_smtp_fnhandler) {
  const char *f = "/var/config/admin_email.conf";
  // The word is used directly as the key, which is why only these two names are let through; the
  // file also holds the login that admin_smtpauth_fnhandler stores.
  if (c.is(1, "get") && c.n() == 4 && (c.is(4, "host") || c.is(4, "port"))) return kv_get(f, c.c(4));
  if (!c.is(1, "set") || c.n() != 5) return R_ERROR;
  if (!is_host_name(c.at(4)) || !is_port(c.at(5))) return refuse(" the mail server is a host name or address and a port");
  kv_write(f, "host", c.at(4));
  kv_write(f, "port", c.at(5));
  return R_SUCCESS;
}

CONFD_HANDLER(admin_smtpauth_fnhandler) {
  const char *f = "/var/config/admin_email.conf";
  if (c.is(1, "get") && c.n() == 4) {
    if (c.is(4, "status")) return flag_reply(kv_get(f, "auth"));
    if (c.is(4, "username") || c.is(4, "password")) return kv_get(f, c.c(4));
    return R_ERROR;
  }
  if (!c.is(1, "set") || c.n() != 6) return R_ERROR;
  kv_write(f, "auth", c.at(4));
  kv_write(f, "username", value_or_empty(c.at(5)));
  kv_write(f, "password", value_or_empty(c.at(6)));
  // The file now holds the mail password, so its mode is set after the last write.
  chmod(P(f).c_str(), SECRET_MODE);
  return R_SUCCESS;
}

CONFD_HANDLER(admin_emailnotify_handler) {
  const char *f = "/var/config/email_notify";
  if (c.n() != 4 || (!c.is(1, "set") && !c.is(1, "del"))) return R_ERROR;
  if (!is_key_word(c.at(4))) return refuse(" an event name is letters, digits, '-', '_' and '.'");
  if (c.is(4, "Log_File_Full")) {
    spawn_tool({"killall", "-9", "syslogd"});
    // killall was only spawned, so the pause gives it time to end the old syslogd before the new
    // one starts.
    cd.fx.sleep_ms(1000);
    spawn_tool({"/sbin/syslogd", "-n"});
  }
  // Deleting an event keeps its key and stores "0".
  kv_write(f, c.c(4), c.is(1, "set") ? "1" : "0");
  return R_SUCCESS;
}

CONFD_HANDLER(admin_logo_fnhandler) {
  const char *f = "/var/config/adminlogo";
  if (c.is(1, "get")) return flag_reply(kv_get(f, "logo"));
  if (!c.is(1, "set") || c.n() != 4) return R_ERROR;
  kv_write(f, "logo", c.at(4));
  return R_SUCCESS;
}

// ---------------------------------------------------------------- logging

namespace {

// Serves the get form of both remote syslog handlers; word 3 alone chooses the value, whichever of
// the two was called.
std::string syslog_get(const cmd_words &c) {
  const char *f = "/var/config/rsyslog.conf";
  if (c.n() != 3) return R_ERROR;
  if (c.is(3, "status")) return kv_get(f, "status") == "enable" ? R_CHECKED : " ";
  if (c.is(3, "hostip")) return kv_get(f, "hostip");
  return R_ERROR;
}

}  // namespace

CONFD_HANDLER(remote_syslog_status) {
  if (c.is(1, "get")) return syslog_get(c);
  if (!c.is(1, "set") || c.n() != 4) return R_ERROR;
  kv_write("/var/config/rsyslog.conf", "status", c.at(4));
  return R_SUCCESS;
}

CONFD_HANDLER(remote_syslog_hostip) {
  if (c.is(1, "get")) return syslog_get(c);
  if (!c.is(1, "set") || c.n() != 4 || c.is(4, "NULL")) return R_ERROR;
  if (!is_host_name(c.at(4))) return refuse(" the syslog host is an address or a host name");
  kv_write("/var/config/rsyslog.conf", "hostip", c.at(4));
  return R_SUCCESS;
}

namespace {

struct log_category {
  const char *name;
  // Slots that are not filled in are null, and the loop in system_log_handler stops at the first
  // one. "pktfilters" uses all four and so has no null at the end.
  const char *tags[4];
};

const log_category CATEGORIES[] = {
    {"ipsec", {"ipsec", "pluto", "netbios"}},
    {"pppdbk", {"pppdbk-pppd", "chat"}},
    {"pktfilters", {"kernel: gwflToFWd", "kernel: gwflThFWd", "kernel: gwflAR", "kernel: gwflUSR"}},
    {"pptp", {"pptp"}},
    {"dhcp_wan1", {"wan1-dhcpcd"}},
    {"dhcp_wan2", {"wan2-dhcpcd"}},
    {"pppoe_wan1", {"wan1-pppoe-pppd"}},
    {"pppoe_wan2", {"wan2-pppoe-pppd"}},
    {"ddns_wan1", {"ddns-wan1"}},
    {"ddns_wan2", {"ddns-wan2"}},
};

const log_category *category(const std::string &name) {
  for (const log_category &cat : CATEGORIES)
    if (name == cat.name) return &cat;
  return nullptr;
}

}  // namespace

CONFD_HANDLER(system_log_handler) {
  const char *f = "/var/config/syslogd.conf";
  if (c.is(1, "get") && c.n() >= 3) {
    const log_category *cat = category(c.at(3));
    // A category is reported by its first tag alone. A name that is no category is itself used as
    // the start of the line to look for.
    std::string tag = cat ? cat->tags[0] : c.at(3);
    for (const std::string &l : file_lines(f)) {
      if (l.compare(0, tag.size(), tag) != 0) continue;
      // "disable" does not contain "enable", so the two searches cannot be confused.
      if (l.find("enable") != std::string::npos) return R_CHECKED;
      if (l.find("disable") != std::string::npos) return " ";
      return R_SUCCESS;
    }
    return R_SUCCESS;
  }
  if (!c.is(1, "set") || c.n() != 4) return R_SUCCESS;
  // Tested before the category lookup, as restart is no category. The form still needs a fourth
  // word, whose value is not looked at.
  if (c.is(3, "restart")) {
    run_tool({"/sbin/syslog_init", "restart"});
    return R_SUCCESS;
  }
  const log_category *cat = category(c.at(3));
  if (!cat) return R_ERROR;
  if (!c.is(4, "enable") && !c.is(4, "disable")) return refuse(" a log source is enable or disable");
  std::vector<std::string> lines = file_lines(f);
  for (const char *tag : cat->tags) {
    if (!tag) break;
    for (std::string &l : lines) {
      // Lines longer than 99 characters are left as they are.
      if (l.compare(0, strlen(tag), tag) != 0 || l.size() > 99) continue;
      size_t at = l.find("enable");
      size_t len = 6;
      if (at == std::string::npos) {
        at = l.find("disable");
        len = 7;
      }
      // Only the one word is exchanged and the rest of the line stays; a line with neither word is
      // kept unchanged.
      if (at != std::string::npos) l.replace(at, len, c.at(4));
    }
  }
  lines_replace(f, lines);
  return R_SUCCESS;
}

CONFD_HANDLER(auto_reboot_timer) {
  const char *f = "/var/config/general_conf";
  if (c.is(1, "get")) return kv_get(f, "reboot_timer");
  if (!c.is(1, "set") || c.n() != 3) return R_ERROR;
  if (c.is(3, "NULL")) {
    kv_write(f, "reboot_timer", "");
    run_tool({"killall", "-9", "auto_reboot"});
    return R_SUCCESS;
  }
  for (char ch : c.at(3))
    if (!(ch >= '0' && ch <= '9') && ch != ':') return refuse(" the reboot timer is hours, or HH:MM");
  kv_write(f, "reboot_timer", c.at(3));
  // The old timer is killed before the new one is spawned; the other way round killall would hit
  // the new one too. The value is already stored when the new process starts.
  run_tool({"killall", "-9", "auto_reboot"});
  spawn_tool({"/sbin/auto_reboot"});
  return R_SUCCESS;
}

CONFD_HANDLER(date_format_handler) {
  const char *f = "/var/config/date_format";
  if (!c.is(2, "dateformat")) return R_ERROR;
  if (c.is(1, "get") && c.n() == 3) {
    // A missing file is an error here, not an empty format.
    if (!file_exists(f)) return R_ERROR;
    return first_line(f, 19);
  }
  if (!c.is(1, "set") || c.n() != 4) return R_ERROR;
  for (char ch : c.at(4))
    if (!isalpha(static_cast<unsigned char>(ch)) && !strchr("/-.", ch)) return refuse(" a date format is letters and / - .");
  return file_replace(f, c.at(4)) ? R_SUCCESS : R_ERROR;
}

CONFD_HANDLER(upgrade_stat) {
  (void)c;
  return file_exists("/var/run/init_address_book_upgrade") ? "0" : "1";
}

CONFD_HANDLER(user_id) {
  if (!c.is(1, "get")) return R_ERROR;
  std::string v;
  if (!file_exists("/var/run/user_id")) return R_ERROR;
  // "id=N" lines, as written at each login.
  return kv_read("/var/run/user_id", "id", &v) ? v : R_ERROR;
}
