// interface_status: the network devices of /var/config/interface ("device
// address mask" lines, '#' comments, written by the configuration daemon) and
// how one of them is brought up with the board's ifconfig. Used by ifsetup at
// boot and by the configuration daemon when the LAN address changes. Every
// address and mask is checked here before it reaches the tool.
#pragma once

#include <string>

#define INTERFACE_FILE "/var/config/interface"
#define LAN_DEVICE "eth0"
#define IF_LINE_LIMIT 255

struct if_entry {
  std::string device, address, mask;
};

// One line of the interface file, newline removed: 1 and e filled for a line
// of at least three blank-separated words that is not a comment; 0 (e
// unchanged) for a comment or a shorter line.
int if_parse_line(const std::string &line, if_entry *e);

// nullptr when address is a host address and mask a contiguous network mask
// that may be handed to the network tools; otherwise why not.
const char *if_check_address(const std::string &address, const std::string &mask);

// The command "/bin/ifconfig DEV ADDR netmask MASK up" as one line of text,
// as it appears in the debug log.
std::string if_up_command_text(const if_entry &e);

// Runs /bin/ifconfig DEV ADDR netmask MASK up as an argument vector, output
// discarded. The tool's status; -1 when the entry fails if_check_address
// (nothing is run).
int if_bring_up(const if_entry &e);
