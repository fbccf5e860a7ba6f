// driver_supervision: the modem driver as the SMS server sees it: the driver
// record file "/var/run/modemd_pid_file", starting "/bin/modemd", restarting
// it when it ends, and lending the modem to the dial-out bridge and taking it
// back ("DialoutRequest", "DialoutRelease").
#pragma once

#include <stdint.h>
#include <sys/types.h>

#include <string>

struct gw_server;

extern const char GW_DRIVER_RECORD_FILE[];  // "/var/run/modemd_pid_file"

// Size of one driver record, and of the whole file as start-up leaves it.
constexpr size_t GW_DRIVER_RECORD_SIZE = 20;
constexpr size_t GW_DRIVER_RECORD_FILE_SIZE = 152;

// One modem's record: device name in 16 bytes (NUL-terminated), pid and
// dial-out flag as big-endian 16-bit values.
struct gw_driver_record {
  std::string device;   // at most 15 characters are stored
  uint16_t pid = 0;     // 0 = no driver
  uint16_t dialout = 0; // 1 while the serial port is lent to the dial-out bridge
};

// The 20 bytes of a record.
std::string gw_driver_record_encode(const gw_driver_record &r);
// Reads a record from its 20 bytes; false when fewer are given.
bool gw_driver_record_decode(const void *bytes, size_t len, gw_driver_record &r);

// Start-up: truncates the record file to 152 zero bytes. 0, or -1 when it
// cannot be opened.
int gw_driver_records_reset(void);

// Starts "/bin/modemd" with the device path without waiting, and remembers
// its pid in s.driver_pid (and as the run whose kept reports are counted).
void spawn_modemd_for_modem(gw_server &s, const char *device);

// The driver's spool of reports it has not seen read ("/var/run/modemd_reports0").
extern const char GW_DRIVER_REPORT_SPOOL[];

// A kept report of the current driver run is in this process's keeping:
// counted (s.driver_reports, in the inbox spool's head; written now when
// save, else by the hand-over that holds it).
void gw_driver_report_taken(gw_server &s, bool save);

// While no driver runs: drops from the driver's spool the reports of its
// last run that this process had taken (a driver ended between gatewayd's
// read and its own release of the copy, or this process ended after taking
// them), so the next driver does not send them again.
void gw_driver_spool_settle(gw_server &s);

// Reads back the count of taken reports from the inbox spool's head.
void gw_driver_reports_load(gw_server &s);

// After SIGCHLD: reaps ended children without blocking; when the driver
// started here was among them, record 0 is readable, its dial-out flag is 0
// and modem 0 is enabled, starts a new driver for "/dev/ttyS0".
void gw_driver_check(gw_server &s);

extern const char GW_DIALOUT_AUTH_FILE[];  // "/var/config/admin_dialout_auth"
extern const char GW_MODEM0_DEVICE[];      // "/dev/ttyS0", the device of modem 0

enum gw_dialout_result {
  GW_DIALOUT_DONE,     // the modem was lent or taken back (empty reply)
  GW_DIALOUT_REFUSED,  // nothing changed (reply "ERROR")
  GW_DIALOUT_FATAL,    // the record file cannot be opened: the main loop ends
};

// "DialoutRequest" and "DialoutRelease" with the request text. The device
// named must be record 0's (the device the server drives modem 0 on while
// the record is still empty). A request is taken only while dial-out of
// modem 1 is enabled ("auth0=enable" in "/var/config/admin_dialout_auth",
// the setting the dial-out bridge admits its clients by), so that no other
// local client can stop the driver while dial-out is off; a release only
// while the modem is lent, so that it never starts a second driver.
gw_dialout_result gw_dialout_request(gw_server &s, const char *request);
gw_dialout_result gw_dialout_release(gw_server &s, const char *request);
