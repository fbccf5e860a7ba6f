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
#include "utilities.h"

namespace {

// Indexed by encoding: 0 ASCII (GSM alphabet through PCCP437), 1 extended
// ASCII, 2 Unicode as UCS-2 hexadecimal.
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
// 1 data in buf, 0 time-out, -1 a wait or read error.
int wait_modem_answer(char *buf) {
  for (;;) {
    int r = gw_wait_readable(md.serial_fd, 60000);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return -1;
    if (r == 0) return 0;
    gw_sleep(1);
    ssize_t n = serial_read(md.serial_fd, buf, 599);
    if (n < 0) return -1;
    if (n > 0) return 1;
  }
}

// The answer without its "+CMT:" blocks (each from "+CMT:" to the end of its
// text line): what the modem said to the dialogue itself.
std::string without_cmt_blocks(const char *answer) {
  std::string out;
  const char *p = answer;
  while (const char *cmt = strstr(p, "+CMT:")) {
    out.append(p, cmt);
    const char *eol = strstr(cmt, "\r\n");
    const char *end = eol ? strstr(eol + 2, "\r\n") : nullptr;
    if (!end) return out;
    p = end + 2;
  }
  return out + p;
}

bool only_blanks(const std::string &text) {
  for (char c : text)
    if (!isspace(static_cast<unsigned char>(c))) return false;
  return true;
}

// The modem's answer in a dialogue. Messages that arrive meanwhile come
// first on the line and may fill a whole read: they go to the receive path
// and reading goes on until the modem says something of its own, so a
// burst of incoming messages is neither lost nor taken for a missing prompt
// or result (which would send the command again into the open prompt, or
// send the message twice). 1 with the dialogue's part in said, 0 time-out,
// -1 error (as wait_modem_answer); the last read stays in buf.
int wait_dialogue_answer(char *buf, std::string *said) {
  for (;;) {
    int r = wait_modem_answer(buf);
    if (r != 1) return r;
    const char *cmt = strstr(buf, "+CMT:");
    if (!cmt) {
      *said = buf;
      return 1;
    }
    read_new_sms_buffer(cmt);
    *said = without_cmt_blocks(buf);
    if (!only_blanks(*said)) return 1;
    live_log(buf, "RECV");
    check_sim_status(buf);
  }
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

const encoding_info &encoding_of(int encoding) {
  return encoding == 0 || encoding == 1 ? encodings[encoding] : encodings[2];
}

split_plan plan_split(int encoding, int length) {
  const encoding_info &info = encoding_of(encoding);
  if (length <= info.max_single) return {false, info.part_size, 1};
  int parts = length / info.part_size + (length % info.part_size ? 1 : 0);
  return {true, info.part_size, parts};
}

std::string part_header(int encoding, int k, int n) {
  if (encoding == 0 || encoding == 1) return "(" + std::to_string(k) + "of" + std::to_string(n) + ")";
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
  int retries = 0;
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
  char answer[600];
  md.busy = 1;
  while (retries <= 2) {
    if (!md.sim_ready) {
      md.busy = 0;
      return -1;
    }
    if (write_command(md.serial_fd, cmd.c_str()) != 0) {
      md.busy = 0;
      return 0;
    }
    live_log(cmd.c_str(), "SEND");
    gw_sleep(1);

    std::string said;
    int r = wait_dialogue_answer(answer, &said);
    if (r < 0) {
      md.busy = 0;
      return 0;
    }
    if (r == 0) {
      resetmodem(md.serial_fd, "AT+CFUN=0");
      retries++;
      wait_for_any_CMT(30);
      continue;
    }
    live_log(answer, "RECV");
    check_sim_status(answer);
    if (!md.sim_ready) {
      md.busy = 0;
      return -1;
    }
    if (!strchr(said.c_str(), '>')) {
      if (++retries == 3) goto failed;
      wait_for_any_CMT(30);
      continue;
    }

    {
      std::vector<unsigned char> out(reinterpret_cast<unsigned char *>(text),
                                     reinterpret_cast<unsigned char *>(text) + text_len);
      if (md.current_encoding == 0) Iso2Pcc(reinterpret_cast<unsigned char *>(text), text_len, out.data());
      static const unsigned char ctrl_z = 0x1A;
      if (gw_write_all(md.serial_fd, out.data(), out.size()) != 0 || gw_write_all(md.serial_fd, &ctrl_z, 1) != 0) {
        md.busy = 0;
        return 0;
      }
    }
    live_log(text, "SEND");
    gw_sleep(1);

    r = wait_dialogue_answer(answer, &said);
    if (r < 0) {
      md.busy = 0;
      return 0;
    }
    if (r == 0) {
      resetmodem(md.serial_fd, "AT+CFUN=0");
      retries++;
      wait_for_any_CMT(30);
      continue;
    }
    // Messages in the answer have gone to the receive path already.
    if (strstr(said.c_str(), "+CMTI:")) read_announced_message(said.c_str());
    live_log(answer, "RECV");
    check_sim_status(answer);

    if (classify_response(said.c_str()) == 1) {
      md.sent_in_interval++;
      message_log(number, "SENT TO", "sentlog", text);
      md.sms_count++;
      md.busy = 0;
      return 1;
    }
    if (++retries == 3) goto failed;
    if (!md.sim_ready) {
      md.busy = 0;
      return -1;
    }
    wait_for_any_CMT(30);
  }
  // The third attempt timed out: one more reset, no fail-log line.
  resetmodem(md.serial_fd, "AT+CFUN=0");
  return 0;

failed:
  message_log(number, "FAILED TO", "faillog", text);
  md.busy = 0;
  resetmodem(md.serial_fd, "AT+CFUN=0");
  return 0;
}

void switch_charset(int encoding) {
  bool unicode = encoding != 0 && encoding != 1;
  md.current_encoding = encoding;
  if (unicode && md.configured_charset != 0 && md.configured_charset != 1) return;
  const encoding_info &info = encoding_of(encoding);
  issue_command_to_modem(info.coding_cmd);
  issue_command_to_modem(info.charset_cmd);
}

void restore_charset(void) {
  const encoding_info &info = encoding_of(md.configured_charset);
  issue_command_to_modem(info.coding_cmd);
  issue_command_to_modem(info.charset_cmd);
  md.charset_switch_state = 0;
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
    if (md.charset_switch_state == 0 && rec.encoding != md.configured_charset) {
      switch_charset(rec.encoding);
      md.charset_switch_state = job_file_open() ? 1 : 2;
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
  if (md.configured_charset != 0) {
    md.current_encoding = 0;
    issue_command_to_modem(encodings[0].coding_cmd);
    md.charset_switch_state = 1;
    issue_command_to_modem(encodings[0].charset_cmd);
  }
  char text[] = "TIMESETTINGS_LOOP_BACK_MSG";
  sendsms(number, text);
  // Back to the configured set; the current encoding follows it, so that the
  // next message is not converted for a character set no longer in use.
  if (md.configured_charset == 1 || md.configured_charset == 2) restore_charset();
}
