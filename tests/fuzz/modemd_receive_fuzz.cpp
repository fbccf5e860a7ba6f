// Fuzzes the parse of received messages as the modem line delivers them:
// "+CMT:" blocks and "+CMGR:" answers, the encoding from the field group,
// hexadecimal decoding, and the delivery of a parsed block (decoding, the
// PCCP437 table, the log line and the report). The first input byte picks
// the configured character set. Fields stay within their limits and never
// run past their delimiters.
#include <stdint.h>
#include <string.h>

#include <string>

#include "modemd.h"
#include "receive.h"
#include "trace.h"

namespace {

void drop_line(const char *) {}

void check(const received_sms &m) {
  if (m.sender.empty() || m.sender.size() > 49 || m.sender.find('"') != std::string::npos) __builtin_trap();
  if (m.date.empty() || m.date.find(',') != std::string::npos) __builtin_trap();
  if (m.time.find_first_of("+\"") != std::string::npos) __builtin_trap();
  if (m.encoding < 0 || m.encoding > 2) __builtin_trap();
  if (m.text.find("\r\n") != std::string::npos) __builtin_trap();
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
  std::string text(reinterpret_cast<const char *>(data + 1), size - 1);
  text = text.c_str();  // the line is read as terminated text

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
  return 0;
}
