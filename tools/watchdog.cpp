// watchdog: one pass of the service check, run every minute by the boot. It
// looks whether the system logger and the SMS processes run and starts the
// ones that are missing, then exits. A process runs when the check pipeline
// "ps | grep -v grep | grep PATH" succeeds. Repeating the pass is the
// business of whoever starts it.
#include <stdio.h>
#include <string.h>

#include <iterator>
#include <string>
#include <vector>

#include "cli_common_api.h"
#include "command.h"
#include "driver_stop.h"
#include "fd.h"
#include "model.h"
#include "text_lines.h"

namespace {

const char RSYSLOG_CONF[] = "/var/run/configfiles/rsyslog.conf";
const char LB_CONF[] = "/var/config/lb_conf";

// One program the pass looks after: its check pipeline and what starts it.
struct watched {
  const char *check;
  void (*start)();
};

void start_syslogd() {
  char status[256] = "";
  cli_read_key_value(RSYSLOG_CONF, "status", status, sizeof status);
  if (strcmp(status, "enable") == 0) {
    // Remote logging: the host comes from a settings file, so the logger is
    // started without a shell, the host:port as one argument.
    char host[256] = "";
    cli_read_key_value(RSYSLOG_CONF, "hostip", host, sizeof host);
    std::string target = std::string(host) + ":514";
    const char *argv[] = {"/sbin/syslogd", "-R", target.c_str(), nullptr};
    gw_spawn_argv_quiet(argv);
  } else {
    gw_run_shell("(/sbin/syslogd -n & 1>/dev/null 2>/dev/null)");
  }
}

void start_gatewayd() {
  gw_run_shell("killall -9 pagegen formpost.cgi 1>/dev/null 2>/dev/null");
  // The drivers of the gatewayd that is gone are asked to end first: killed
  // outright, one could lose a message it had read from the line or leave
  // the modem in text entry (driver_stop.h). The kill takes what is left.
  gw_stop_left_drivers();
  gw_run_shell("killall -9 modemd 1>/dev/null 2>/dev/null");
  gw_run_shell("flash -r -c -f /var/AddressBook.tar -d /dev/mtd7");
  gw_run_shell("(/bin/gatewayd\t1>/dev/null 2>/dev/null) &");
}

void start_forwarder() { gw_run_shell("(/bin/forwarder 1>/dev/null 2>/dev/null) &"); }
void start_outboxstore() { gw_run_shell("(/bin/outboxstore &>/dev/null) &"); }
void start_inboxstore() { gw_run_shell("(/bin/inboxstore &>/dev/null) &"); }

// The master role of the load balancer: the text after the first blank of
// the first line of lb_conf. false (with a message) when the file is missing.
bool balancer_enabled() {
  gw_unique_file f(fopen(LB_CONF, "re"));
  if (!f) {
    fprintf(stderr, "/var/config/lb_conf is not found\n");
    return false;
  }
  std::string line;
  bool too_long;
  if (!gw_read_line(f.get(), line, 255, &too_long)) return false;
  size_t blank = line.find(' ');
  return blank != std::string::npos && line.compare(blank + 1, std::string::npos, "enable") == 0;
}

const watched SERVICES[] = {
    {"ps | grep -v grep | grep \"/sbin/syslogd\" 1>/dev/null 2>/dev/null", start_syslogd},
    {"ps | grep -v grep | grep \"/bin/gatewayd\" 1>/dev/null 2>/dev/null", start_gatewayd},
    {"ps | grep -v grep | grep \"/bin/forwarder\" 1>/dev/null 2>/dev/null", start_forwarder},
    {"ps | grep -v grep | grep \"/bin/outboxstore\" 1>/dev/null 2>/dev/null", start_outboxstore},
    {"ps | grep -v grep | grep \"/bin/inboxstore\" &>/dev/null", start_inboxstore},
};

void start_spreader() { gw_run_shell("(/bin/spreader 1>/dev/null 2>/dev/null) &"); }

const watched SPREADER = {"ps | grep -v grep | grep \"/bin/spreader\" 1>/dev/null 2>/dev/null", start_spreader};

}  // namespace

int main() {
  router_model model;
  detect_router_model(&model);
  // The check pipelines are independent of each other and of the starts, so
  // they all run at once; the starts then follow in their fixed order.
  std::vector<watched> list(std::begin(SERVICES), std::end(SERVICES));
  if (balancer_enabled()) list.push_back(SPREADER);
  std::vector<pid_t> checks;
  for (const watched &w : list) {
    const char *argv[] = {"/bin/sh", "-c", w.check, nullptr};
    checks.push_back(gw_spawn_argv(argv));
  }
  std::vector<bool> up;
  for (pid_t pid : checks) up.push_back(gw_wait_child(pid) == 0);
  for (size_t i = 0; i < list.size(); i++)
    if (!up[i]) list[i].start();
  return 0;
}
