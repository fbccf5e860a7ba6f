// ifsetup: gives the LAN device (eth0) its stored address at boot and
// installs the default route through the stored LAN gateway, keeping a trace
// of what it read and ran in /var/run/debug.log. Everything else about the
// interfaces is applied by the configuration daemon. Addresses, masks and
// the gateway are checked before they reach the network tools, which get
// them as separate arguments.
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>

#include "cli_common_api.h"
#include "fd.h"
#include "interface_status.h"
#include "text_lines.h"
#include "user_interface_network.h"

namespace {

const char DEBUG_LOG[] = "/var/run/debug.log";

// Appends one formatted line to the debug log, opening it for each line; a
// symbolic link planted at its name is not followed.
void debug_log(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void debug_log(const char *fmt, ...) {
  char buf[1024];
  va_list ap;
  va_start(ap, fmt);
  int n = vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  if (n < 0) return;
  size_t len = static_cast<size_t>(n) < sizeof buf ? static_cast<size_t>(n) : sizeof buf - 1;
  gw_unique_fd fd(gw_open(DEBUG_LOG, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW, 0644));
  if (fd) gw_write_all(fd.get(), buf, len);
}

void lan_default_route() {
  char gw[256] = "";
  cli_read_key_value(DEF_GATEWAY_FILE, "LAN", gw, sizeof gw);
  if (const char *why = uin_check_gateway(gw)) {
    debug_log("LAN gateway = %.64s refused: %s\n", gw, why);
    fprintf(stderr, "ifsetup: LAN gateway %.64s refused: %s\n", gw, why);
    return;
  }
  uin_add_default_route(gw);
}

void set_interface_address() {
  gw_unique_file f(fopen(INTERFACE_FILE, "re"));
  if (!f) {
    debug_log(" fopen failed \n");
    return;
  }
  std::string line;
  bool too_long;
  while (gw_read_line(f.get(), line, IF_LINE_LIMIT, &too_long)) {
    debug_log(" fgets = %s\n \n", line.c_str());
    if (too_long) {
      debug_log("line longer than %d characters skipped\n", IF_LINE_LIMIT);
      continue;
    }
    if_entry e;
    if (!if_parse_line(line, &e)) continue;
    debug_log("interface = %s, mask = %s\n", e.device.c_str(), e.mask.c_str());
    if (e.device != LAN_DEVICE) continue;
    if (const char *why = if_check_address(e.address, e.mask)) {
      debug_log("interface = %s: %.64s %.64s refused: %s\n", e.device.c_str(), e.address.c_str(), e.mask.c_str(),
                why);
      fprintf(stderr, "ifsetup: %s %.64s %.64s refused: %s\n", e.device.c_str(), e.address.c_str(), e.mask.c_str(),
              why);
      continue;
    }
    debug_log("buf = %s\n", if_up_command_text(e).c_str());
    if_bring_up(e);
    lan_default_route();
  }
}

}  // namespace

int main() {
  debug_log("Before set_interface_address\n");
  set_interface_address();
  debug_log("After set_interface_address\n");
  return 0;
}
