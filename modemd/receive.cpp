// receive: what the modem sends outside a dialogue, and the cutting of
// "+CMT:" blocks wherever they show up. The parse of a block into a report,
// the unread-message sweep and the reading of stored messages are the
// receive path proper; their entry points are here so that the AT layer,
// sending and the main loop already call them in the right places.
#include "receive.h"

#include <stdio.h>
#include <string.h>

#include <string>

#include "gw_clock.h"
#include "modemd.h"
#include "trace.h"
#include "utilities.h"

namespace {

void count_and_read(char *block, size_t len) {
  md.received_in_interval++;
  read_new_sms(block, len);
}

}  // namespace

void for_each_cmt_block(const char *text, void (*fn)(char *block, size_t len)) {
  const char *at = strstr(text, "+CMT:");
  while (at) {
    const char *next = strstr(at + 5, "+CMT:");
    size_t len = next ? static_cast<size_t>(next - at) : strlen(at);
    std::string block(at, len);
    fn(&block[0], len);
    at = next;
  }
}

void read_new_sms_buffer(const char *text) { for_each_cmt_block(text, count_and_read); }

void receive_new_sms(void) {
  char buf[600];
  gw_sleep(1);
  if (serial_read(md.serial_fd, buf, 599) <= 0) return;
  if (strstr(buf, "+CMT:")) {
    read_new_sms_buffer(buf);
    live_log(buf, "RECV");
  }
  if (const char *csq = strstr(buf, "CSQ:")) {
    const char *colon = strstr(csq, ": ");
    int value;
    char rest[600];
    if (colon && sscanf(colon + 2, "%d,%599s", &value, rest) >= 1)
      snprintf(md.sig_value, sizeof md.sig_value, "%d", value);
  }
  live_log(buf, "RECV");
  check_sim_status(buf);
}

// Receive path hooks: a block is dropped here until the parser is in place.
void read_new_sms(char *block, size_t len) { GW_TRACE("+CMT: block of %zu bytes not parsed: [%s]", len, block); }

void process_rec_unread(void) {
  md.busy = 1;
  md.pending_sweep = 0;
  md.busy = 0;
}

void read_announced_message(const char *response) { GW_TRACE("announced message not read: [%s]", response); }
