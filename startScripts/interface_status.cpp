// interface_status: parsing the interface file and bringing a device up.
#include "interface_status.h"

#include "cli_common_api.h"
#include "command.h"
#include "text_lines.h"

// The entry is written only once the word count is known to suffice, so a skipped line leaves e as
// it was. Words after the third are ignored, and the values stay unchecked until if_bring_up.
int if_parse_line(const std::string &line, if_entry *e) {
  if (line.empty() || line[0] == '#') return 0;
  std::vector<std::string> w = gw_words(line, " ");
  if (w.size() < 3) return 0;
  e->device = w[0];
  e->address = w[1];
  e->mask = w[2];
  return 1;
}

const char *if_check_address(const std::string &address, const std::string &mask) {
  if (!cli_valid_host_address(address.c_str())) return "not a host address";
  // A result of 0 is refused like a negative one.
  if (cli_netmask_to_prefix(mask.c_str()) <= 0) return "not a network mask";
  return nullptr;
}

std::string if_up_command_text(const if_entry &e) {
  return "/bin/ifconfig " + e.device + " " + e.address + " netmask " + e.mask + " up 1>/dev/null 2>/dev/null";
}

int if_bring_up(const if_entry &e) {
  if (if_check_address(e.address, e.mask)) return -1;
  // The pointers borrow the strings of e, which outlives the call.
  const char *argv[] = {"/bin/ifconfig", e.device.c_str(), e.address.c_str(), "netmask", e.mask.c_str(), "up",
                        nullptr};
  return gw_run_argv_quiet(argv);
}
