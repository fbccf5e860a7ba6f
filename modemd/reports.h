// reports: what the driver tells other processes. Datagrams to gatewayd over
// "/var/run/UNIXSOCKET" (job request, received message, API result), the
// statistics file and the driver record.
#pragma once

#include <stddef.h>

// One datagram to gatewayd, through the hand-over queue (handover.h): what
// gatewayd cannot take now is sent when it can, in order.
void sendmessagetogatewayd(const char *text, size_t len);

// The received-message report of this modem (smsg_report.h). sim_index >= 0:
// the message was read from that place on the SIM; one whose report the
// driver has handed over already (an earlier driver was killed before it
// deleted the message there) is not reported again: false then.
bool report_received_message(const char *sender, const char *date, const char *time, const char *text,
                             int encoding, int sim_index = -1);

// "SMSGapi <id> <result>".
void report_api_result(unsigned id, int result);

// Writes the five lines of the statistics file; a file that cannot be opened
// is skipped. 0, or -1 when it could not be written.
int write_stats_file(void);

// Restores the counters and texts kept in the statistics file; missing keys
// keep their values.
void restore_stats_file(void);

// Reads the international-dialing limit; a missing file leaves it.
void read_international_dialing(void);

// Writes this driver's 20-byte record at the start of the driver record file
// (not created when missing). 0, or -1.
int write_pid_file(void);
