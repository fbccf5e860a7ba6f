// reports: datagrams to gatewayd, the statistics file and the driver record.
// The driver record is a fixed big-endian layout written field by field.
#include "reports.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "byte_order.h"
#include "handover.h"
#include "fd.h"
#include "modemd.h"
#include "net.h"
#include "parsing.h"
#include "smsg_report.h"
#include "trace.h"

void sendmessagetogatewayd(const char *text, size_t len) {
  // Received messages and API results must reach gatewayd even across a
  // restart of either; a job request is made anew by a new driver.
  bool kept = len >= 4 && memcmp(text, "SMSG", 4) == 0;
  handover_send(text, len, kept);
}

bool report_received_message(const char *sender, const char *date, const char *time, const char *text,
                             int encoding, int sim_index) {
  std::string report = smsg_write_message(md.modem_index, sender ? sender : "", date ? date : "", time ? time : "",
                                          text ? text : "", encoding);
  if (sim_index >= 0 && handover_sim_reported(sim_index, report)) {
    GW_TRACE("stored message %d was reported before: deleted, not reported again", sim_index);
    return false;
  }
  handover_send(report.data(), report.size(), true, sim_index);
  return true;
}

void report_api_result(unsigned id, int result) {
  char text[64];
  int len = snprintf(text, sizeof text, "SMSGapi %u %d", id, result);
  sendmessagetogatewayd(text, static_cast<size_t>(len));
}

// Replaced whole: the pages read it right after asking for a rewrite, and a
// file truncated in place showed them an empty one (no SIM, no signal).
int write_stats_file(void) {
  std::string path = modemd_path(md.paths.stats_file);
  char text[320];
  int len = snprintf(text, sizeof text, "sigVal=%s\nsmsCount=%d\nsend_rate=%d\nrecv_rate=%d\nsim_status=%s\n",
                     md.sig_value, md.sms_count, md.send_rate, md.recv_rate, md.sim_status);
  if (len < 0 || static_cast<size_t>(len) >= sizeof text) return -1;
  return gw_replace_file(path.c_str(), text, static_cast<size_t>(len), 0644);
}

void restore_stats_file(void) {
  std::string path = modemd_path(md.paths.stats_file);
  const char *p = path.c_str();
  char value[100];
  if (read_named_value(p, "sigVal", value, sizeof value) == 0) snprintf(md.sig_value, sizeof md.sig_value, "%s", value);
  if (read_named_value(p, "smsCount", value, sizeof value) == 0) md.sms_count = atoi(value);
  if (read_named_value(p, "send_rate", value, sizeof value) == 0) md.send_rate = atoi(value);
  if (read_named_value(p, "recv_rate", value, sizeof value) == 0) md.recv_rate = atoi(value);
  char status[30];
  if (read_named_value(p, "sim_status", status, sizeof status) == 0)
    snprintf(md.sim_status, sizeof md.sim_status, "%s", status);
}

void read_international_dialing(void) {
  gw_unique_file f(fopen(md.paths.international_dialing.c_str(), "re"));
  if (!f) return;
  char line[30];
  while (fgets(line, sizeof line, f.get())) {
    if (strstr(line, "int-dialing=disable")) {
      md.international_limit = 0;
      return;
    }
    if (strstr(line, "max-digits")) {
      int limit;
      if (sscanf(line, "max-digits=%d", &limit) == 1) md.international_limit = limit;
      return;
    }
  }
}

int write_pid_file(void) {
  gw_unique_fd fd(gw_open(md.paths.pid_file.c_str(), O_WRONLY, 0));
  if (!fd) return -1;
  be_writer w;
  w.text(md.device_path, 16);
  w.u16(static_cast<uint16_t>(getpid()));
  w.u16(0);  // dial-out flag
  ssize_t n = gw_pwrite(fd.get(), w.bytes.data(), w.bytes.size(), 0);
  return n == static_cast<ssize_t>(w.bytes.size()) ? 0 : -1;
}
