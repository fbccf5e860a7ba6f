// utilities: small pieces of the SMS server that several of its modules use:
// the modem command ports and the driver-command sender, the modem list text,
// the conversion of trigger texts to the hexadecimal form, and the rewrite of
// a key=value settings file through a fresh temporary file.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>

struct gw_server;

// UDP port on 127.0.0.1 on which the driver of modem number (1 to 8) takes
// commands; 0 for any other number. Modem 1's port is also the job port.
uint16_t gw_modem_port(int modem_number);

// Size of a driver command datagram: the text, NUL-padded.
constexpr size_t GW_DRIVER_COMMAND_SIZE = 100;

// Sends a driver command to modem number: waits 2 seconds, then sends the
// text (cut to 99 characters) NUL-padded to 100 bytes from a fresh UDP
// socket. "SUCCESS"; "ERROR" when no socket could be opened or the modem
// number has no port (then nothing is sent and nothing is waited for).
const char *gw_send_driver_command(gw_server &s, int modem_number, const char *text);

// The content of "/var/run/wirelessmodems" for count modems: "/dev/ttyS0\n"
// for one, else one line "/dev/ttyMU1a\n", "/dev/ttyMU1b\n", ... per modem.
std::string gw_modem_list_text(int count);

// The encoding digit of an "enc=" field ("enc=3" gives 3); 0 when the field
// does not begin with "enc=" and a digit.
int gw_encoding_digit(const std::string &field);

// A trigger text in the stored form of its encoding digit: 0 and 1 unchanged;
// 2 a ";"-separated list of hexadecimal codes, 3 of decimal codes, 4 and up
// text with "&#" decimal ";" references, each character turned into four
// lowercase hexadecimal digits (more for codes above ffff).
std::string gw_trigger_text_to_hex(int encoding, const std::string &text);

// Rewrites path so that key has value: every "key=" line is replaced, or one
// is appended; other lines are kept. The new text goes to a temporary file
// made from "/tmp/gatewayd-write-XXXXXX", which then replaces path (copied
// over it when the two lie on different file systems). 1, or 0 when nothing
// could be written (path unchanged).
int gw_rewrite_key_value(const char *path, const char *key, const char *value);
