// dialbridge: lends the serial port of modem 1 to a remote user for one raw
// TCP session started by inetd (the connection is standard input and
// output). Admission (allowed networks, the dial-out switch), the exchange
// with the SMS server that stops and restarts the modem driver around the
// session, the serial set-up and the byte relay. Parts that need no
// connection are separate functions so that the unit tests reach them.
#pragma once

#include <stdint.h>
#include <termios.h>

#include <string>

#define DIALOUT_AUTH_FILE "/var/config/admin_dialout_auth"
#define DIALOUT_INETD_FILE "/var/config/inetd.conf"
#define DIALOUT_ALLOWED_FILE "/var/config/allowed_networks"
#define DIALOUT_MODEM_CONF "/var/config/modem_conf"
#define DIALOUT_RECORD_FILE "/var/run/modemd_pid_file"
#define DIALOUT_DEVICE "/dev/ttyS0"
#define DIALOUT_MODEMS 8

// The dial-out table: one entry per modem (1 to 8); only modem 1 is used.
struct dialout_entry {
  uint8_t enabled;
  int32_t port;  // 0 when no "telnet-dialout," line gave one
};

// Loads the switch of modem 1 and the ports of the first eight
// "telnet-dialout," lines of inetd_path.
void dialout_load(const char *auth_path, const char *inetd_path, dialout_entry table[DIALOUT_MODEMS]);

// Whether the client (host byte order) is admitted by the allowed-networks
// file: a pair 0.0.0.0 0.0.0.0 admits everyone, else (client AND mask) =
// (network AND mask). A missing file or no admitting pair refuses.
bool dialout_admitted(const char *path, uint32_t client);

// The line speed for a "baudrate" value (missing or 0: 115200; a listed
// speed: itself; any other number: 921600), as a termios speed constant,
// with the number in *bits.
speed_t dialout_speed(const char *value, long *bits);

// One exchange with the SMS server: the length datagram, then text, to
// 127.0.0.1:20205, then one reply datagram (content ignored), waited for at
// most wait_ms program time.
void dialout_exchange(const std::string &text, long wait_ms);

// Sets up the serial port: the descriptor, or -1 after writing the reason
// to out (the client).
int dialout_open_serial(const char *device, int out);

// Relays between the connection (read on c_in, written on c_out) and the
// serial port s until either side ends.
void dialout_relay(int c_in, int c_out, int s);
