// receive: the receive path. Parsing a message header and its text (the same
// for "+CMT:" blocks and "+CMGR:" answers, with the few differences noted),
// turning the text into what gatewayd gets (hexadecimal decoding, the "+"
// replacement, the PCCP437 table), the receive log and the report; then the
// stored messages: reading one by index, the "+CMTI:" announcement and the
// unread-message sweep. The line itself belongs to utilities.cpp.
#include "receive.h"

#include <ctype.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "charset.h"
#include "gw_clock.h"
#include "handover.h"
#include "modemd.h"
#include "parsing.h"
#include "reports.h"
#include "sendsms.h"
#include "trace.h"
#include "utilities.h"

// ---------------------------------------------------------------------------
// Parsing a message

namespace {

const char *find_bytes(const char *text, size_t len, const char *needle) {
  return static_cast<const char *>(memmem(text, len, needle, strlen(needle)));
}

const size_t parse_copy_max = 599;  // bytes of a header the parse looks at
const size_t sender_max = 49;

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The line after the first CR LF of the block, up to the next CR LF (or the
// end of the block).
std::string text_line(const std::string &block) {
  size_t start = block.find("\r\n");
  if (start == std::string::npos) return std::string();
  start += 2;
  size_t end = block.find("\r\n", start);
  return block.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

}  // namespace

int encoding_of_field_group(const char *group) {
  if (strlen(group) < 10) return 0;
  const char *from = group + 9;
  if (strchr(from, '8')) return SMS_ENC_UNICODE;
  if (strchr(from, '4')) return SMS_ENC_EXTENDED;
  return SMS_ENC_ASCII;
}

std::string decode_hex_text(const std::string &hex) {
  std::string out;
  for (size_t i = 0; i < hex.size(); i += 2) {
    int value = 0;
    for (size_t j = i; j < i + 2 && j < hex.size(); j++) {
      int digit = hex_value(hex[j]);
      if (digit < 0) break;
      value = value * 16 + digit;
    }
    if (value == 0) break;
    out.push_back(static_cast<char>(value));
  }
  return out;
}

// The header is walked field by field on a copy: the sender up to its
// closing quote, the (usually empty) name between quotes, the time stamp
// "date,time" between quotes, the field group up to the quote that opens the
// service-centre address, the address, its type, the length and the line
// break before the text. An empty address counts as missing: a message
// without one cannot have come through a service centre.
sms_parse_result parse_received_sms(const char *text, size_t len, sms_source source, received_sms *out) {
  char copy[parse_copy_max + 1] = {0};
  size_t n = strnlen(text, len < parse_copy_max ? len : parse_copy_max);
  memcpy(copy, text, n);
  const char *end = copy + n;

  const char *p = strchr(copy, source == SMS_FROM_CMT ? ' ' : ',');
  if (!p || end - p < 2) return SMS_DROPPED;
  p += 2;  // past the blank (or comma) and the opening quote

  received_sms m;
  const char *q = strchr(p, '"');
  if (!q || q == p) return SMS_DROPPED;
  m.sender.assign(p, static_cast<size_t>(q - p) < sender_max ? static_cast<size_t>(q - p) : sender_max);
  p = q + 1;

  // The name field: its two quotes must be there.
  q = strchr(p, '"');
  if (!q || !(q = strchr(q + 1, '"'))) return SMS_DROPPED;
  p = q + 1;

  // The time stamp.
  if (!(q = strchr(p, '"'))) return SMS_DROPPED;
  p = q + 1;
  if (!(q = strchr(p, ',')) || q == p) return SMS_DROPPED;
  m.date.assign(p, static_cast<size_t>(q - p));
  p = q + 1;
  if (!(q = strchr(p, '"')) || q == p) return SMS_DROPPED;
  m.time.assign(p, static_cast<size_t>(q - p));
  p = q + 1;
  size_t cut = m.time.find('+');
  if (cut == std::string::npos) cut = m.time.find('-');
  if (cut != std::string::npos) m.time.erase(cut);

  // The field group runs to the address's opening quote; without one it
  // runs to the end and the address is missing.
  q = strchr(p, '"');
  std::string group(p, q ? static_cast<size_t>(q - p) : static_cast<size_t>(end - p));
  if (group.empty()) return SMS_DROPPED;
  m.encoding = encoding_of_field_group(group.c_str());
  if (!q) return SMS_NO_SCA;
  p = q + 1;
  if (!(q = strchr(p, '"')) || q == p) return SMS_NO_SCA;
  p = q + 1;

  // Address type, length, and the text line.
  while (*p == ',') p++;
  if (!(q = strchr(p, ',')) || q == p) return SMS_DROPPED;
  p = q + 1;
  if (!(q = strstr(p, "\r\n")) || q == p) return SMS_DROPPED;
  p = q + 2;
  if (source == SMS_FROM_CMT) {
    if (*p == '\0' || strncmp(p, "\r\n", 2) == 0) return SMS_DROPPED;
  } else {
    // A stored message may be empty: the answer's final result follows.
    while (*p == '\r' || *p == '\n') p++;
    if (*p == '\0') return SMS_DROPPED;
  }

  m.text = text_line(std::string(text, strnlen(text, len)));
  *out = m;
  return SMS_PARSED;
}

// ---------------------------------------------------------------------------
// Delivering a message

namespace {

// Hexadecimal decoding (when the modem shows texts in "HEX" and no message
// switched it), the "+" replacement, the PCCP437 table, then the receive log
// and the report. sim_index: the SIM place of a stored message, -1 for one
// from the line. False when a stored message had been reported before.
bool deliver(received_sms &m, bool replace_plus, bool from_pcc, int sim_index) {
  std::string &text = m.text;
  if ((m.encoding == SMS_ENC_ASCII || m.encoding == SMS_ENC_EXTENDED) && md.configured_charset == SMS_ENC_UNICODE &&
      md.charset_switch_state == CHARSET_CONFIGURED)
    text = decode_hex_text(text);
  if (text.size() > RECEIVED_TEXT_MAX) text.resize(RECEIVED_TEXT_MAX);
  text.resize(strlen(text.c_str()));

  if (replace_plus) {
    char plus = mung_plus_replacement("mung_incoming_sms_plus");
    if (plus != '+' && !text.empty()) lame_imitation_tr(&text[0], '+', plus);
  }
  if (from_pcc && !text.empty()) {
    std::vector<unsigned char> iso(text.size());
    Pcc2Iso(reinterpret_cast<const unsigned char *>(text.data()), text.size(), iso.data());
    text.assign(iso.begin(), iso.end());
    text.resize(strlen(text.c_str()));
  }
  // Logged as received once it is kept for gatewayd (spooled); a SIGTERM
  // waits for both (a message read from the SIM is in hand here too).
  const sig_atomic_t was_in_hand = md_line_in_hand;
  md_line_in_hand = 1;
  bool reported = report_received_message(m.sender.c_str(), m.date.c_str(), m.time.c_str(), text.c_str(),
                                          m.encoding, sim_index);
  if (reported) message_log(m.sender.c_str(), "RECV FROM", "recvlog", text.c_str());
  if (!was_in_hand) modemd_line_handed_on();
  return reported;
}

// The stored message being read (its report names the place), -1 none.
int reading_sim_index = -1;

void count_and_read(char *block, size_t len) {
  md.received_in_interval++;
  read_new_sms(block, len);
}

}  // namespace

void read_new_sms(char *block, size_t len) {
  received_sms m;
  switch (parse_received_sms(block, len, SMS_FROM_CMT, &m)) {
    case SMS_PARSED:
      deliver(m, true, m.encoding == SMS_ENC_ASCII, -1);
      return;
    case SMS_NO_SCA:
      GW_TRACE("+CMT: block without service-centre address dropped, resetting the modem");
      resetmodem(md.serial_fd, "AT+CFUN=0");
      return;
    case SMS_DROPPED:
      GW_TRACE("malformed +CMT: block of %zu bytes dropped", len);
      return;
  }
}

bool sendback(const char *text) { return sendback(text, strlen(text)); }

bool sendback(const char *text, size_t len) {
  received_sms m;
  switch (parse_received_sms(text, len, SMS_FROM_CMGR, &m)) {
    case SMS_PARSED:
      deliver(m, false, md.configured_charset == SMS_ENC_ASCII, reading_sim_index);
      return true;
    case SMS_NO_SCA:
      GW_TRACE("stored message without service-centre address dropped, resetting the modem");
      resetmodem(md.serial_fd, "AT+CFUN=0");
      return true;
    case SMS_DROPPED:
      GW_TRACE("malformed +CMGR: answer dropped");
      return false;
  }
  return false;
}

// ---------------------------------------------------------------------------
// "+CMT:" blocks on the line

void for_each_cmt_block(const char *text, size_t len, void (*fn)(char *block, size_t len)) {
  const char *end = text + len;
  const char *at = find_bytes(text, len, "+CMT:");
  while (at) {
    const char *next = find_bytes(at + 5, static_cast<size_t>(end - at - 5), "+CMT:");
    size_t block_len = static_cast<size_t>((next ? next : end) - at);
    std::string block(at, block_len);
    fn(&block[0], block_len);
    at = next;
  }
}

void for_each_cmt_block(const char *text, void (*fn)(char *block, size_t len)) {
  for_each_cmt_block(text, strlen(text), fn);
}

void read_new_sms_buffer(const char *text, size_t len) { for_each_cmt_block(text, len, count_and_read); }

void read_new_sms_buffer(const char *text) { read_new_sms_buffer(text, strlen(text)); }

void receive_new_sms(void) {
  char buf[600];
  gw_sleep(1);
  ssize_t n = serial_read(md.serial_fd, buf, 599);
  if (n <= 0) return;
  size_t len = static_cast<size_t>(n);
  serial_scan(buf, len);
  // A read that held messages goes to the live log a second time: once with
  // its messages handed on, once as what the line brought outside a dialogue.
  if (serial_holds(buf, len, "+CMT:")) live_log(buf, len, "RECV");
  if (const char *csq = find_bytes(buf, len, "CSQ:")) {
    const char *colon = strstr(csq, ": ");
    int value;
    char rest[600];
    if (colon && sscanf(colon + 2, "%d,%599s", &value, rest) >= 1)
      snprintf(md.sig_value, sizeof md.sig_value, "%d", value);
  }
}

// ---------------------------------------------------------------------------
// Stored messages

namespace {
int read_stored(int index);
}  // namespace

bool readmsg(int index) {
  if (index < 0) return false;
  // An answer cut short (messages on the line ahead of it) is asked for once
  // more; a message not read whole stays on the SIM.
  for (int attempt = 0; attempt < 2; attempt++) {
    int got = read_stored(index);
    if (got >= 0) return got > 0;
  }
  GW_TRACE("stored message %d not read whole: left on the SIM", index);
  return false;
}

namespace {

// The answer to a command just sent, read with read_from_ttyfd. Messages the
// modem passes to the line ahead of it may fill whole reads: those reads are
// handed on (read_from_ttyfd scans them), live-logged and read past, so that
// the answer is not left on the line for the next command to take as its own.
size_t read_answer(char *buf, size_t size) {
  for (;;) {
    size_t len = read_from_ttyfd(md.serial_fd, buf, size);
    if (!serial_holds(buf, len, "+CMT:") || !serial_blank(serial_own_answer(buf, len))) return len;
    live_log(buf, len, "RECV");
  }
}

// One "AT+CMGR" of readmsg: 1 read, reported and deleted; 0 no message
// there (the fail log); -1 the answer was not whole (nothing deleted).
int read_stored(int index) {
  md.busy = 1;
  char cmd[32];
  snprintf(cmd, sizeof cmd, "AT+CMGR=%d", index);
  if (write_command(md.serial_fd, cmd) != 0) {
    md.busy = 0;
    return 0;
  }
  live_log(cmd, "SEND");
  gw_sleep(3);
  char buf[600];
  size_t len = read_answer(buf, sizeof buf);

  const char *answer = find_bytes(buf, len, "+CMGR:");
  if (!answer) {
    live_log(buf, len, "RECV");
    std::string failed = std::string(cmd) + " failed";
    message_log(cmd, "FAILED TO", "faillog", failed.c_str());
    md.busy = 0;
    return 0;
  }
  md.busy = 0;
  reading_sim_index = index;
  bool whole = sendback(answer, len - static_cast<size_t>(answer - buf));
  reading_sim_index = -1;
  live_log(buf, len, "RECV");
  if (!whole) return -1;
  md.received_in_interval++;

  snprintf(cmd, sizeof cmd, "AT+CMGD=%d", index);
  if (write_command(md.serial_fd, cmd) != 0) return 1;
  live_log(cmd, "SEND");
  len = read_answer(buf, sizeof buf);
  live_log(buf, len, "RECV");
  if (find_bytes(buf, len, "OK")) handover_sim_deleted(index);
  return 1;
}

}  // namespace

void read_announced_message(const char *response) {
  // While gatewayd cannot take more, the message stays on the SIM, unread,
  // for the sweep that follows.
  if (handover_holding()) return;
  const char *cmti = strstr(response, "+CMTI:");
  if (!cmti) return;
  const char *comma = strchr(cmti, ',');
  if (!comma) return;
  char *after;
  long index = strtol(comma + 1, &after, 10);
  if (after == comma + 1 || index > INT_MAX) return;  // no index announced
  readmsg(static_cast<int>(index));
}

namespace {

const size_t list_buffer_size = 11200;
const size_t list_read_max = 2047;

// Collects the answer to "AT+CMGL" until a read holds "OK" or "ERROR" or the
// buffer is full; *used is its length. false when a read failed (the list is
// then abandoned; *used is what had come).
bool collect_list(std::vector<char> &list, size_t *used_out) {
  size_t used = 0;
  char chunk[list_read_max + 1];
  while (used < list.size() - 1) {
    size_t room = list.size() - 1 - used;
    size_t want = room < list_read_max ? room : list_read_max;
    ssize_t n = read_atcmd_response(md.serial_fd, chunk, want + 1);
    if (n < 0) {
      list[used] = '\0';
      *used_out = used;
      return false;
    }
    size_t got = static_cast<size_t>(n);
    live_log(chunk, got, "RECV");
    memcpy(&list[used], chunk, got);
    used += got;
    if (find_bytes(chunk, got, "OK") || find_bytes(chunk, got, "ERROR")) break;
  }
  list[used] = '\0';
  *used_out = used;
  return true;
}

// The index of a "+CMGL: " entry, or -1 when it has none.
int entry_index(const char *entry) {
  const char *p = entry + 6;  // past "+CMGL:"
  if (*p != ' ') return -1;
  char *after;
  long index = strtol(p + 1, &after, 10);
  if (after == p + 1 || *after != ',' || index < 0 || index > INT_MAX) return -1;
  return static_cast<int>(index);
}

}  // namespace

void process_rec_unread(void) {
  md.busy = 1;
  // This sweep is the one that may have been waiting; the line dialogues
  // below must not start it a second time.
  md.pending_sweep = 0;
  if (!md.sim_ready) {
    md.busy = 0;
    return;
  }

  std::vector<char> list(list_buffer_size, '\0');
  size_t used = 0;
  // The first sweep of a driver lists every stored message: one that an
  // earlier driver listed (which marks it read) but was killed before it
  // fetched is still on the SIM, and would otherwise be deleted unread.
  const bool list_all = md.sweep_all;
  const char *list_cmd = list_all ? "AT+CMGL=\"ALL\"" : "AT+CMGL=\"REC UNREAD\"";
  md.sweep_all = false;
  bool listed = write_command(md.serial_fd, list_cmd) == 0;
  if (listed) {
    live_log(list_cmd, "SEND");
    gw_sleep(1);
    listed = collect_list(list, &used);
    // Messages the modem passed to the line meanwhile are handed on all the
    // same when the list itself did not come whole.
    if (!listed) {
      if (const char *cmt = find_bytes(list.data(), used, "+CMT:"))
        read_new_sms_buffer(cmt, static_cast<size_t>(list.data() + used - cmt));
      modemd_line_handed_on();
    }
  }
  if (listed) {
    // A stored 8-bit message may hold a zero byte: the entries after it are
    // found all the same, or the final "AT+CMGD=1,4" would delete them unread.
    const char *start = list.data();
    const char *end = start + used;
    if (const char *cmt = find_bytes(start, used, "+CMT:")) read_new_sms_buffer(cmt, static_cast<size_t>(end - cmt));
    modemd_line_handed_on();
    int read = 0, left = 0;
    for (const char *entry = find_bytes(start, used, "+CMGL:"); entry;
         entry = find_bytes(entry + 6, static_cast<size_t>(end - entry - 6), "+CMGL:")) {
      int index = entry_index(entry);
      if (index < 0) continue;
      // Of every stored message only the received ones (a full list also
      // holds messages stored for sending).
      const char *stat = strchr(entry, '"');
      if (stat && strncmp(stat, "\"STO", 4) == 0) continue;
      if (readmsg(index))
        read++;
      else
        left++;
    }
    // A message that could not be read stays: no emptying of the store, and
    // the next sweep lists read messages too.
    if (left) md.sweep_all = true;
    // Every stored message listed and read: a message of an earlier report
    // that the list did not hold is no longer on the SIM.
    if (list_all && !left && find_bytes(start, used, "OK")) handover_sim_swept();
    if (read > 0 && !left && write_command(md.serial_fd, "AT+CMGD=1,4") == 0) {
      gw_sleep(1);
      char answer[300];
      (void)read_answer(answer, sizeof answer);
    }
  }

  issue_command_to_modem("AT+CNMI=2,2,0,0,0");
  md.pending_sweep = 0;
  md.busy = 0;
}
