// commands: the command table of the job port, tried in order on every
// datagram that contains "cmd". A command without its argument is ignored.
#include "commands.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "jobs.h"
#include "modem_command.h"
#include "modemd.h"
#include "trace.h"
#include "utilities.h"

namespace {

// The text after the second blank-separated word, or NULL when there is none.
const char *third_word(const char *text) {
  const char *p = text;
  for (int word = 0; word < 2; word++) {
    while (*p == ' ') p++;
    while (*p && *p != ' ') p++;
  }
  while (*p == ' ') p++;
  return *p ? p : nullptr;
}

// The command goes to the serial line as it stands at every signal query:
// anything but one printable command line is refused (modem_command.h).
void set_signal_command(const char *text) {
  if (!strstr(text, "AT") && !strstr(text, "at")) return;
  const char *cmd = third_word(text);
  if (!cmd) return;
  if (!modem_command_valid(cmd, strlen(cmd))) {
    GW_TRACE("signal-strength command refused: not one printable modem command");
    return;
  }
  snprintf(md.sig_cmd, sizeof md.sig_cmd, "%s", cmd);
  GW_TRACE("signal-strength command now [%s]", md.sig_cmd);
}

void reset_modem(const char *) { resetmodem(md.serial_fd, "AT+CFUN=0"); }

void set_international_limit(const char *text) {
  const char *number = third_word(text);
  if (!number) return;
  md.international_limit = atoi(number);
  GW_TRACE("international-dialing limit now %d", md.international_limit);
}

struct command_entry {
  const char *keyword;
  void (*handler)(const char *text);
};

const command_entry commands[] = {
    {"sig_strength_cmd", set_signal_command},
    {"reset_modem", reset_modem},
    {"set_international_num_dial", set_international_limit},
};

}  // namespace

void put_in_send_queue(const char *text) {
  if (strstr(text, "cmd")) {
    for (const command_entry &c : commands) {
      if (strstr(text, c.keyword)) {
        c.handler(text);
        return;
      }
    }
  }
  if (!job_notice_accepted(text)) {
    GW_TRACE("job notice refused: it names no job file of gatewayd");
    return;
  }
  job_intake(text);
}
