// Fuzzes the receive path as the modem line delivers it: the parse of
// "+CMT:" blocks and "+CMGR:" answers, the encoding from the field group,
// hexadecimal decoding and the delivery of a parsed block (decoding, the
// PCCP437 table, the log line and the report); then the serial reader with
// its held-back block and the scan of every read, on the raw bytes (zero
// bytes included) written to the line in pieces. The first input byte picks
// the configured character set, the piece size and the read size. Fields
// stay within their limits; the reader loses, adds and reorders no byte.
#include <fcntl.h>
#include <stdint.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "modemd.h"
#include "receive.h"
#include "trace.h"
#include "utilities.h"

namespace {

void drop_line(const char *) {}

void check(const received_sms &m) {
  if (m.sender.empty() || m.sender.size() > 49 || m.sender.find('"') != std::string::npos) __builtin_trap();
  if (m.date.empty() || m.date.find(',') != std::string::npos) __builtin_trap();
  if (m.time.find_first_of("+\"") != std::string::npos) __builtin_trap();
  if (m.encoding < 0 || m.encoding > 2) __builtin_trap();
  if (m.text.find("\r\n") != std::string::npos) __builtin_trap();
}

// A block without service-centre address resets the modem, which is not
// there: reads holding one are not scanned.
bool resets;
void look_for_reset(char *block, size_t len) {
  received_sms m;
  if (parse_received_sms(block, len, SMS_FROM_CMT, &m) == SMS_NO_SCA) resets = true;
}

// Writes the line in pieces and reads after each; every read is scanned.
void read_the_line(const std::string &line, size_t piece, size_t max) {
  static int fds[2] = {-1, -1};
  if (fds[0] < 0) {
    if (pipe(fds) != 0) __builtin_trap();
    fcntl(fds[0], F_SETFL, O_NONBLOCK);
  }
  md.held_cmt_block.clear();
  std::string got;
  char buf[600];
  for (size_t at = 0; at < line.size() || !md.held_cmt_block.empty();) {
    size_t n = line.size() - at < piece ? line.size() - at : piece;
    if (n && write(fds[1], line.data() + at, n) != static_cast<ssize_t>(n)) __builtin_trap();
    at += n;
    for (;;) {
      ssize_t r = serial_read(fds[0], buf, max);
      if (r <= 0) break;
      if (static_cast<size_t>(r) > max || buf[r] != '\0') __builtin_trap();
      got.append(buf, static_cast<size_t>(r));
      resets = false;
      for_each_cmt_block(buf, static_cast<size_t>(r), look_for_reset);
      if (!resets) serial_scan(buf, static_cast<size_t>(r));
    }
    // Whatever is held back starts a block and comes out next: nothing is
    // lost or added on the way.
    const std::string &held = md.held_cmt_block;
    if (!held.empty() && held[0] != '+') __builtin_trap();
    if (got + held != line.substr(0, at)) __builtin_trap();
    if (at == line.size() && !held.empty()) {
      // The rest of an unfinished block stays held until more comes: end it.
      got += held;
      md.held_cmt_block.clear();
    }
  }
  if (got != line) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static bool once = [] {
    gw_trace_to_stderr(false);
    md.log_sink = drop_line;
    md.first_job_requested = 1;
    md.paths.mung_conf = "/nonexistent/mung.conf";
    md.paths.report_socket = "/nonexistent/UNIXSOCKET";
    return true;
  }();
  (void)once;
  if (size == 0) return 0;
  md.configured_charset = data[0] % 3;
  md.charset_switch_state = CHARSET_CONFIGURED;
  const std::string raw(reinterpret_cast<const char *>(data + 1), size - 1);
  std::string text = raw.c_str();  // the parse of one block sees terminated text

  for (sms_source source : {SMS_FROM_CMT, SMS_FROM_CMGR}) {
    received_sms m;
    sms_parse_result r = parse_received_sms(text.c_str(), text.size(), source, &m);
    if (r == SMS_PARSED) check(m);
    // A parsed block goes all the way to its report; one without
    // service-centre address would reset a modem that is not there.
    if (r == SMS_PARSED && source == SMS_FROM_CMT) {
      std::string copy = text;
      read_new_sms(&copy[0], copy.size());
    }
  }

  int e = encoding_of_field_group(text.c_str());
  if (e < 0 || e > 2) __builtin_trap();
  std::string decoded = decode_hex_text(text);
  if (decoded.size() > (text.size() + 1) / 2 || decoded.find('\0') != std::string::npos) __builtin_trap();

  read_the_line(raw, 1 + data[0] % 97, 1 + (static_cast<size_t>(data[0]) * 13) % 599);
  return 0;
}
