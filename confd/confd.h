// confd: the configuration daemon's state, the handler table and the serving
// of one command (words, match, handler, reply, recording). The handlers live
// in the family files confd_sms.cpp (SMS, API and modem settings),
// confd_network.cpp (network and access settings) and confd_admin.cpp
// (administration, time, logging and maintenance); their shared helpers
// (paths, word checks, settings files, outside effects) are declared here.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include <string>
#include <vector>

#include "confd_running.h"
#include "confd_tree.h"
#include "model.h"

#define CONFD_PORT 32000
#define CONFD_REPLY_SIZE 1024        // every reply datagram, zero-padded
#define CONFD_TEXT_MAX 1023          // bytes of a command or a reply text used
#define CONFD_MAX_WORDS 16           // the longest command has eleven words
#define CONFD_HANDLER_COUNT 83
#define CONFD_SEMANTICS_PATH "/etc/cmsemantics.conf"

// The words of one command, word 1 the verb (as in the command reference).
struct cmd_words {
  std::vector<std::string> w;
  int n() const { return static_cast<int>(w.size()); }
  // Word i counted from 1; "" past the end.
  const std::string &at(int i) const;
  const char *c(int i) const { return at(i).c_str(); }
  bool is(int i, const char *text) const { return at(i) == text; }
};

using confd_handler = std::string (*)(const cmd_words &);

struct confd_handler_entry {
  const char *name;
  confd_handler fn;
};

// What the daemon does to the outside world, one place to replace in tests.
struct confd_effects {
  // Runs argv (no shell) and waits; its exit status or -1.
  int (*run)(const char *const argv[]);
  // Starts argv in the background (the command lines ending in "&").
  int (*spawn)(const char *const argv[]);
  // One datagram to 127.0.0.1:port from an unbound socket.
  void (*udp_send)(uint16_t port, const void *data, size_t len);
  // One datagram from a socket bound at from_path (may be NULL) to to_path.
  void (*unix_send)(const char *from_path, const char *to_path, const void *data, size_t len);
  // The pid of a running program of that name, or -1.
  pid_t (*pid_of)(const char *name);
  int (*send_signal)(pid_t pid, int signo);
  void (*sleep_ms)(long program_ms);
  int (*set_host_name)(const char *name);
};

// The daemon's whole state.
struct confd_state {
  std::string root;                 // prefix of every path ("" on the appliance)
  cmd_tree tree;
  running_config running;
  router_model model{};             // WAN count decides whether WAN2 entries count
  int api_port_flag = 1;            // -1 after a refused send-API port change
  confd_effects fx;
};

extern confd_state cd;
extern const confd_handler_entry confd_handlers[CONFD_HANDLER_COUNT];
extern const confd_effects confd_real_effects;

// Start-up: paths under root, the tree from root + CONFD_SEMANTICS_PATH, the
// router model. 0, or -1 when the command-semantics file is missing (the
// daemon then serves "ERROR" to everything).
int confd_init(const std::string &root, const confd_effects &fx);

// Serves one received datagram of len bytes: the reply text (at most
// CONFD_TEXT_MAX bytes). The command is recorded when the handler succeeded;
// *recorded (may be NULL) tells whether it was.
std::string confd_serve(const char *data, size_t len, bool *recorded = nullptr);

// Splits the text of a command into words, checking the bytes: "" and the
// words, or a refusal text ("ERROR: ...") when the command is refused as it
// stands.
std::string confd_split(const char *data, size_t len, cmd_words *out);

// ---------------------------------------------------------------- helpers

// root + absolute path.
std::string P(const char *abs);

// Replies.
extern const char R_SUCCESS[], R_ERROR[], R_success[], R_error[], R_CHECKED[];
std::string refuse(const char *message);       // "ERROR:" + message
const char *flag_reply(const std::string &value);  // "checked" for "enable", else ""

// Settings files (paths absolute, root added inside).
bool kv_read(const char *abs, const char *key, std::string *out);
std::string kv_get(const char *abs, const char *key);  // "" when missing
bool kv_write(const char *abs, const char *key, const std::string &value);
bool file_read(const char *abs, std::string *out);
std::string first_line(const char *abs, size_t max_chars = 1023);  // newline cut
// Writes the whole file through a new copy renamed over it (mode kept, or
// mode for a new file; SECRET_FILE_MODE always gives that mode).
#define SECRET_FILE_MODE 0600
bool file_replace(const char *abs, const std::string &content, mode_t mode = 0644);
std::vector<std::string> file_lines(const char *abs, bool *exists = nullptr);
bool lines_replace(const char *abs, const std::vector<std::string> &lines, mode_t mode = 0644);
bool file_exists(const char *abs);
void touch_file(const char *abs);
void remove_file(const char *abs);

// Word checks: outside text that reaches a file or a command line.
bool is_number(const std::string &w, long lo, long hi);
bool is_port(const std::string &w);
bool is_dotted_quad(const std::string &w);           // four numbers 0..255
bool is_mask(const std::string &w);                   // a contiguous mask
bool is_host_name(const std::string &w);              // letters, digits, '-', '.'
bool is_key_word(const std::string &w);               // letters, digits, '-', '_', '.'
// "NULL" as a value stands for the empty value.
std::string value_or_empty(const std::string &w);

// Outside effects.
int run_tool(std::initializer_list<const char *> argv);
int spawn_tool(std::initializer_list<const char *> argv);
void notify_forwarder(const std::string &text);

// Trace of a refusal or failure in the daemon's log (never holding a secret).
void confd_log(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// Handler families.
#define CONFD_HANDLER(name) std::string name(const cmd_words &c)
// SMS, API and modem settings
CONFD_HANDLER(pppdbk_modem_initstrings_handler);
CONFD_HANDLER(pppdbk_sigstrength_cmd_handler);
CONFD_HANDLER(reset_modem);
CONFD_HANDLER(cli_sms_handler);
CONFD_HANDLER(cli_sms_count_handler);
CONFD_HANDLER(cli_user_handler);
CONFD_HANDLER(telnet_dialout_handler);
CONFD_HANDLER(telnet_auth_fnhandler);
CONFD_HANDLER(http_recv_api_host);
CONFD_HANDLER(http_recv_api_host_port);
CONFD_HANDLER(http_recv_api_info);
CONFD_HANDLER(api_config_tcp);
CONFD_HANDLER(api_config_http);
CONFD_HANDLER(lb_get_handler);
CONFD_HANDLER(lb_set_handler);
CONFD_HANDLER(spanned_sms_handler);
CONFD_HANDLER(modem_cmd_handler);
CONFD_HANDLER(sms_settings_ascii);
CONFD_HANDLER(sms_settings_unicode);
CONFD_HANDLER(clean_outbox);
CONFD_HANDLER(clean_inbox);
CONFD_HANDLER(modem_no_handler);
CONFD_HANDLER(reregister_timeout_handler);
CONFD_HANDLER(mung_iplus_handler);
CONFD_HANDLER(mung_oplus_handler);
// network and access settings
CONFD_HANDLER(allowedNetwork_handler);
CONFD_HANDLER(ping_handler);
CONFD_HANDLER(traceroute_handler);
CONFD_HANDLER(interface_ipmask_handler);
CONFD_HANDLER(interface_localhost_handler);
CONFD_HANDLER(interface_nameserver_handler);
CONFD_HANDLER(interface_wins_server_handler);
CONFD_HANDLER(interface_alias_handler);
CONFD_HANDLER(default_ip_handler);
CONFD_HANDLER(interface_ip_handler);
CONFD_HANDLER(apps_modifyportnumber);
CONFD_HANDLER(http_modifyportnumber);
CONFD_HANDLER(http_redirect_ip);
CONFD_HANDLER(admin_access_network_fnhandler);
// administration, time, logging and maintenance
CONFD_HANDLER(sntp_status);
CONFD_HANDLER(sntp_general);
CONFD_HANDLER(sntp_others);
CONFD_HANDLER(sntp_get_time);
CONFD_HANDLER(sntp_restart);
CONFD_HANDLER(cli_implicit_save_handler);
CONFD_HANDLER(cli_implicit_save);
CONFD_HANDLER(get_version_handler);
CONFD_HANDLER(get_debugversion_handler);
CONFD_HANDLER(save_config_and_reboot);
CONFD_HANDLER(save_the_config);
CONFD_HANDLER(reboot_the_box);
CONFD_HANDLER(restore_default_config_and_reboot);
CONFD_HANDLER(restore_default_sms_config_and_reboot);
CONFD_HANDLER(http_access_timeout_fnhandler);
CONFD_HANDLER(http_access_tmp_timeout_fnhandler);
CONFD_HANDLER(http_emailid_fnhandler);
CONFD_HANDLER(admin_access_password_fnhandler);
CONFD_HANDLER(admin_email_fnhandler);
CONFD_HANDLER(admin_smtp_fnhandler);
CONFD_HANDLER(admin_smtpauth_fnhandler);
CONFD_HANDLER(admin_emailnotify_handler);
CONFD_HANDLER(admin_logo_fnhandler);
CONFD_HANDLER(remote_syslog_status);
CONFD_HANDLER(remote_syslog_hostip);
CONFD_HANDLER(system_log_handler);
CONFD_HANDLER(auto_reboot_timer);
CONFD_HANDLER(date_format_handler);
CONFD_HANDLER(upgrade_stat);
CONFD_HANDLER(user_id);
CONFD_HANDLER(network_handler);
CONFD_HANDLER(static_route_handler);

// Shared between families: the encoding strings written into modem 1's file
// (restore defaults writes them too), the send-API ports' check.
enum class sms_encoding_state { unicode, ext_ascii, disabled };
void write_encoding_strings(sms_encoding_state state);
// Port-conflict check of a key=value file for port, with the command's
// service word (word 2) and setting word (word 3) and modem (word 4).
enum class port_check { missing, free, same, conflict };
port_check port_conflict(const char *abs, bool admin_ports, const std::string &port,
                         const cmd_words &c);
