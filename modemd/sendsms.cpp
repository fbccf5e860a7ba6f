// sendsms: one SMS over "AT+CMGS" and what every sender needs around it:
// the encoding table with its character-set commands, part headers and the
// split, the replay of a message interrupted by SIM loss and the loop-back
// message that lets gatewayd take the network time. Job processing decides
// who sends what (jobs.cpp).
#include "sendsms.h"

#include <ctype.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <termios.h>

#include <vector>

#include "charset.h"
#include "fd.h"
#include "gw_clock.h"
#include "jobs.h"
#include "modemd.h"
#include "parsing.h"
#include "receive.h"
#include "trace.h"
#include "utilities.h"

namespace {

// Indexed by encoding (sms_encoding.h): ASCII (GSM alphabet through
// PCCP437), extended ASCII, Unicode as UCS-2 hexadecimal.
const encoding_info encodings[] = {
    {160, 154, "AT+CSMP=1,167,0,0", "AT+CSCS=\"PCCP437\""},
    {140, 134, "AT+CSMP=1,167,0,4", "AT+CSCS=\"GSM\""},
    {280, 256, "AT+CSMP=1,167,0,8", "AT+CSCS=\"HEX\""},
};

// A number in UCS-2 hexadecimal: each decimal digit as "003d".
std::string ucs2_digits(int value) {
  std::string out;
  for (char c : std::to_string(value)) {
    char hex[5];
    snprintf(hex, sizeof hex, "%04x", static_cast<unsigned char>(c));
    out += hex;
  }
  return out;
}

int count_digits(const char *s) {
  int n = 0;
  for (; *s; s++)
    if (isdigit(static_cast<unsigned char>(*s))) n++;
  return n;
}

// Waits up to 60 s for the modem's answer and reads at most 599 bytes of it.
// The byte count in buf, 0 time-out, -1 a wait or read error.
ssize_t wait_modem_answer(char *buf) {
  for (;;) {
    int r = gw_wait_readable(md.serial_fd, 60000);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return -1;
    if (r == 0) return 0;
    gw_sleep(1);
    ssize_t n = serial_read(md.serial_fd, buf, 599);
    if (n != 0) return n;
  }
}

// The modem's answer in a dialogue. Messages that arrive meanwhile come
// first on the line and may fill a whole read: they go to the receive path
// and reading goes on until the modem says something of its own, so a
// burst of incoming messages is neither lost nor taken for a missing prompt
// or result (which would send the command again into the open prompt, or
// send the message twice). Every read is scanned (serial_scan). 1 with the
// dialogue's part in said, 0 time-out, -1 error (as wait_modem_answer).
int wait_dialogue_answer(char *buf, std::string *said) {
  for (;;) {
    ssize_t n = wait_modem_answer(buf);
    if (n <= 0) return static_cast<int>(n);
    size_t len = static_cast<size_t>(n);
    serial_scan(buf, len);
    *said = serial_own_answer(buf, len);
    if (!serial_holds(buf, len, "+CMT:") || !serial_blank(*said)) return 1;
  }
}

// The busy flag for the length of one sending dialogue: taken when made and
// given back on every way out of sendsms.
class busy_flag_owner {
 public:
  busy_flag_owner() { md.busy = 1; }
  ~busy_flag_owner() { md.busy = 0; }
  busy_flag_owner(const busy_flag_owner &) = delete;
  busy_flag_owner &operator=(const busy_flag_owner &) = delete;
};

// How one "AT+CMGS" attempt ended.
enum attempt_outcome {
  ATTEMPT_SENT,       // the modem confirmed the message
  ATTEMPT_NO_SIM,     // the SIM is not ready (before or during the attempt)
  ATTEMPT_BROKEN,     // a write, wait or read failed: no further attempt
  ATTEMPT_TIMED_OUT,  // no answer within the wait, to the command or to the text
  ATTEMPT_NO_PROMPT,  // the command got no prompt
  ATTEMPT_NOT_SENT,   // the text got no success result
};

// A SIGTERM waits for the end of one attempt's dialogue (modemd.h).
class dialogue_guard {
 public:
  dialogue_guard() { md_dialogue_open = 1; }
  ~dialogue_guard() { md_dialogue_open = 0; }
  dialogue_guard(const dialogue_guard &) = delete;
  dialogue_guard &operator=(const dialogue_guard &) = delete;
};

// One attempt: the command, the prompt, the text with Ctrl-Z, the result.
attempt_outcome send_attempt(const std::string &cmd, char *text, size_t text_len) {
  char answer[600];
  std::string said;
  if (!md.sim_ready) return ATTEMPT_NO_SIM;
  dialogue_guard guard;
  if (write_command(md.serial_fd, cmd.c_str()) != 0) return ATTEMPT_BROKEN;
  live_log(cmd.c_str(), "SEND");
  gw_sleep(1);
  int r = wait_dialogue_answer(answer, &said);
  if (r < 0) return ATTEMPT_BROKEN;
  if (r == 0) return ATTEMPT_TIMED_OUT;
  if (!md.sim_ready) return ATTEMPT_NO_SIM;
  if (!strchr(said.c_str(), '>')) return ATTEMPT_NO_PROMPT;

  std::vector<unsigned char> out(reinterpret_cast<unsigned char *>(text),
                                 reinterpret_cast<unsigned char *>(text) + text_len);
  if (md.current_encoding == SMS_ENC_ASCII) Iso2Pcc(reinterpret_cast<unsigned char *>(text), text_len, out.data());
  static const unsigned char ctrl_z = 0x1A;
  if (gw_write_all(md.serial_fd, out.data(), out.size()) != 0 || gw_write_all(md.serial_fd, &ctrl_z, 1) != 0)
    return ATTEMPT_BROKEN;
  live_log(text, "SEND");
  gw_sleep(1);
  r = wait_dialogue_answer(answer, &said);
  if (r < 0) return ATTEMPT_BROKEN;
  if (r == 0) return ATTEMPT_TIMED_OUT;
  // Messages in the answer have gone to the receive path already.
  if (strstr(said.c_str(), "+CMTI:")) read_announced_message(said.c_str());
  return classify_response(said.c_str()) == RESPONSE_SUCCESS ? ATTEMPT_SENT : ATTEMPT_NOT_SENT;
}

// sendsms with a copy of text, leaving the caller's text as it is.
int send_copy(char *number, const std::string &text) {
  std::vector<char> buf(text.begin(), text.end());
  buf.push_back('\0');
  return sendsms(number, buf.data());
}

}  // namespace

char mung_plus_replacement(const char *key) {
  char value[32];
  if (read_named_value(md.paths.mung_conf.c_str(), key, value, sizeof value) != 0) return '+';
  return static_cast<char>(strtol(value, nullptr, 0) & 0xFF);
}

const encoding_info &encoding_of(int encoding) { return encodings[sms_encoding_of(encoding)]; }

split_plan plan_split(int encoding, int length) {
  const encoding_info &info = encoding_of(encoding);
  if (length <= info.max_single) return {false, info.part_size, 1};
  int parts = length / info.part_size + (length % info.part_size ? 1 : 0);
  return {true, info.part_size, parts};
}

std::string part_header(int encoding, int k, int n) {
  if (sms_encoding_of(encoding) != SMS_ENC_UNICODE) return "(" + std::to_string(k) + "of" + std::to_string(n) + ")";
  return "0028" + ucs2_digits(k) + "006F0066" + ucs2_digits(n) + "0029";
}

void clean_number(char *number) {
  char *out = number;
  const char *in = number;
  if (*in == '+') *out++ = *in++;
  for (; *in; in++)
    if (isdigit(static_cast<unsigned char>(*in))) *out++ = *in;
  *out = '\0';
}

int sendsms(char *number, char *text) {
  clean_number(number);
  int digits = count_digits(number);
  if (md.international_limit != 0 && digits > md.international_limit) {
    message_log(number, "FAILED TO", "faillog", "International messaging is disabled, message cannot be sent.");
    return 0;
  }
  if (digits == 0) return 0;

  char plus = mung_plus_replacement("mung_outgoing_sms_plus");
  if (plus != '+')
    for (char *p = text; *p; p++)
      if (*p == '+') *p = plus;
  for (char *p = text; *p; p++)
    if (*p == '\r') *p = '\n';

  std::string cmd = std::string("AT+CMGS=") + number;
  size_t text_len = strlen(text);
  busy_flag_owner busy;
  int retries = 0;
  for (;;) {
    attempt_outcome outcome = send_attempt(cmd, text, text_len);
    switch (outcome) {
      case ATTEMPT_SENT:
        md.sent_in_interval++;
        message_log(number, "SENT TO", "sentlog", text);
        md.sms_count++;
        return 1;
      case ATTEMPT_NO_SIM:
        return -1;
      case ATTEMPT_BROKEN:
        return 0;
      case ATTEMPT_TIMED_OUT:
        // The modem went silent: reset it and give what arrives meanwhile
        // time to come in. After the third attempt one more reset, and no
        // fail-log line.
        resetmodem(md.serial_fd, "AT+CFUN=0");
        retries++;
        wait_for_any_CMT(30);
        if (retries > 2) {
          resetmodem(md.serial_fd, "AT+CFUN=0");
          return 0;
        }
        continue;
      case ATTEMPT_NO_PROMPT:
      case ATTEMPT_NOT_SENT:
        if (++retries == 3) {
          message_log(number, "FAILED TO", "faillog", text);
          resetmodem(md.serial_fd, "AT+CFUN=0");
          return 0;
        }
        if (outcome == ATTEMPT_NOT_SENT && !md.sim_ready) return -1;
        wait_for_any_CMT(30);
        continue;
    }
  }
}

namespace {

const char *const charset_switch_names[] = {"configured", "switched for the job", "switched outside a job"};

}  // namespace

void charset_switch_to(charset_switch state) {
  if (state != md.charset_switch_state)
    GW_TRACE("character set %s -> %s", charset_switch_names[md.charset_switch_state], charset_switch_names[state]);
  md.charset_switch_state = state;
}

void switch_charset(int encoding) {
  bool unicode = sms_encoding_of(encoding) == SMS_ENC_UNICODE;
  md.current_encoding = encoding;
  if (unicode && sms_encoding_of(md.configured_charset) == SMS_ENC_UNICODE) return;
  const encoding_info &info = encoding_of(encoding);
  issue_command_to_modem(info.coding_cmd);
  issue_command_to_modem(info.charset_cmd);
}

void restore_charset(void) {
  const encoding_info &info = encoding_of(md.configured_charset);
  issue_command_to_modem(info.coding_cmd);
  issue_command_to_modem(info.charset_cmd);
  charset_switch_to(CHARSET_CONFIGURED);
  md.current_encoding = md.configured_charset;
}

void resume_interrupted_message(void) {
  interrupted_message &rec = md.interrupted;
  md.current_encoding = rec.encoding;
  const char *text = rec.text ? rec.text : "";
  if (rec.parts > 1) {
    size_t skip = static_cast<size_t>(rec.part_no > 0 ? rec.part_no - 1 : 0) * static_cast<size_t>(rec.part_size);
    size_t len = strlen(text);
    text += skip < len ? skip : len;
  }
  while (*text) {
    if (md.charset_switch_state == CHARSET_CONFIGURED && rec.encoding != md.configured_charset) {
      switch_charset(rec.encoding);
      charset_switch_to(job_file_open() ? CHARSET_SWITCHED_FOR_JOB : CHARSET_SWITCHED_LOOSE);
    }
    if (rec.parts <= 1) {
      send_copy(rec.number, text);
      break;
    }
    size_t len = strlen(text);
    size_t take = len < static_cast<size_t>(rec.part_size) ? len : static_cast<size_t>(rec.part_size);
    send_copy(rec.number, part_header(rec.encoding, rec.part_no, rec.parts) + std::string(text, take));
    text += take;
    rec.part_no++;
  }
  rec = interrupted_message{};
}

void send_time_loopback(void) {
  char number[64];
  std::string path = modemd_path(md.paths.initstrings);
  if (read_named_value(path.c_str(), "sim_number", number, sizeof number) != 0) return;
  if (count_digits(number) == 0) return;
  if (md.configured_charset != SMS_ENC_ASCII) {
    md.current_encoding = SMS_ENC_ASCII;
    issue_command_to_modem(encodings[SMS_ENC_ASCII].coding_cmd);
    charset_switch_to(CHARSET_SWITCHED_FOR_JOB);
    issue_command_to_modem(encodings[SMS_ENC_ASCII].charset_cmd);
  }
  char text[] = "TIMESETTINGS_LOOP_BACK_MSG";
  sendsms(number, text);
  // Back to the configured set; the current encoding follows it, so that the
  // next message is not converted for a character set no longer in use.
  if (md.configured_charset == SMS_ENC_EXTENDED || md.configured_charset == SMS_ENC_UNICODE) restore_charset();
}
