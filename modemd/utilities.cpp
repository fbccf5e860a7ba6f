// utilities: the serial and AT-command layer. After writing a command the
// layer waits a fixed time and takes whatever one read returns as the whole
// response; nothing here assembles lines. Every command written and every
// response read goes to the live log.
#include "utilities.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <string>
#include <string_view>

#include "fd.h"
#include "gw_clock.h"
#include "jobs.h"
#include "modem_command.h"
#include "receive.h"
#include "reports.h"
#include "sendsms.h"
#include "trace.h"

// ---------------------------------------------------------------------------
// Logs

namespace {

void emit_log_line(const std::string &line) {
  if (md.log_sink)
    md.log_sink(line.c_str());
  else
    syslog(LOG_INFO, "%s", line.c_str());
}

}  // namespace

void live_log(const char *text, const char *tag) {
  emit_log_line(std::string("livelog: [") + tag + "] : " + (text ? text : ""));
}

void live_log(const char *bytes, size_t len, const char *tag) {
  std::string text(bytes, len);
  for (char &c : text)
    if (c == '\0') c = ' ';
  live_log(text.c_str(), tag);
}

void message_log(const char *number, const char *direction, const char *logname, const char *text) {
  std::string body = text ? text : "";
  if (strcmp(direction, "RECV FROM") == 0) {
    size_t ok = body.find("\r\nOK");
    if (ok != std::string::npos) body.erase(ok);
  }
  emit_log_line(std::string(logname) + ": [" + direction + "] : " + (number ? number : "") + " : [MSG] : " + body);
}

// ---------------------------------------------------------------------------
// Opening the port

namespace {

struct baud_entry {
  int rate;
  speed_t constant;
};

const baud_entry baud_table[] = {
    {50, B50},         {75, B75},         {110, B110},       {134, B134},       {150, B150},
    {200, B200},       {300, B300},       {600, B600},       {1200, B1200},     {1800, B1800},
    {2400, B2400},     {4800, B4800},     {9600, B9600},     {19200, B19200},   {38400, B38400},
    {57600, B57600},   {115200, B115200}, {230400, B230400}, {460800, B460800}, {921600, B921600},
};

tcflag_t size_flag(int data_bits) {
  switch (data_bits) {
    case 5:
      return CS5;
    case 6:
      return CS6;
    case 7:
      return CS7;
    default:
      return CS8;
  }
}

}  // namespace

speed_t baud_constant(int rate) {
  for (const baud_entry &e : baud_table)
    if (e.rate == rate) return e.constant;
  return B115200;
}

int getserialfd(bool keep_input) {
  snprintf(md.port.port_name, sizeof md.port.port_name, "%s", md.device_path);
  const serial_port_settings &s = md.port;
  if (s.port_name[0] == '\0') {
    fprintf(stderr, "Sig_strength: Serial device name not specified \n");
    return -1;
  }
  struct stat st;
  if (stat(s.port_name, &st) != 0) {
    fprintf(stderr, "In - else\r\n");
    fprintf(stderr, "Sig_strength: Serial device does not exists \n");
    fprintf(stderr, " Error Opening \n");
    return -1;
  }
  if (!S_ISCHR(st.st_mode)) {
    fprintf(stderr, "In - else\r\n");
    fprintf(stderr, "Sig_strength: Serial device type 0x%x, is wrong\n", static_cast<unsigned>(st.st_mode));
    fprintf(stderr, " Error Opening \n");
    return -1;
  }

  int fd;
  for (;;) {
    fd = gw_open(s.port_name, O_RDWR | O_NOCTTY | O_NONBLOCK, 0);
    if (fd >= 0) break;
    int err = errno;
    fprintf(stderr, "Failed to open serial - %d\r\n", err);
    if (err == EAGAIN) {
      fprintf(stderr, "Sig_strength: Error \n");
      gw_sleep(1);
      continue;
    }
    fprintf(stderr, "Sig_strength: Error opening Device!, %d\n", err);
    fprintf(stderr, " Error Opening \n");
    return -1;
  }

  int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) < 0) {
    fprintf(stderr, " Error in fcntl on serial port\n");
    close(fd);
    return -1;
  }
  // Pending input is thrown away unless the caller reads it: at start-up it
  // holds the messages the modem passed to the line while no driver ran.
  if (!keep_input) tcflush(fd, TCIFLUSH);
  tcflush(fd, TCOFLUSH);

  struct termios tio;
  if (tcgetattr(fd, &tio) != 0) {
    fprintf(stderr, "Sig_strength: tcgetattr error, errno=%d\n", errno);
    memset(&tio, 0, sizeof tio);
  }
  tcflag_t cflag = CREAD | CLOCAL | size_flag(s.data_bits);
  if (s.stop_bits == 2) cflag |= CSTOPB;
  if (strcmp(s.flow_control, "NONE") != 0) cflag |= CRTSCTS;
  if (strcmp(s.parity, "ODD") == 0)
    cflag |= PARENB | PARODD;
  else if (strcmp(s.parity, "EVEN") == 0)
    cflag |= PARENB;
  tio.c_cflag = cflag;
  speed_t speed = s.baud_rate ? baud_constant(s.baud_rate) : B115200;
  cfsetispeed(&tio, speed);
  cfsetospeed(&tio, speed);
  tio.c_iflag = 0;
  tio.c_oflag &= ~(OPOST | ONLCR);
  tio.c_lflag &= ~(ICANON | ECHO | ECHOE | ECHOK | ECHONL | ECHOCTL | ECHOPRT | ECHOKE | ISIG | IEXTEN);
  tio.c_cc[VMIN] = 0;
  tio.c_cc[VTIME] = 0;
  // A pseudo-terminal accepts but ignores the line settings (speed, flow
  // control); only a refusal counts.
  if (tcsetattr(fd, TCSANOW, &tio) != 0) {
    fprintf(stderr, "Unable to set serial attributes\n");
    close(fd);
    return -1;
  }
  if (!keep_input) tcflush(fd, TCIFLUSH);
  if (tcgetattr(fd, &tio) != 0) fprintf(stderr, "Sig_strength: tcgetattr error, errno=%d\n", errno);
  return fd;
}

// ---------------------------------------------------------------------------
// Single exchanges

int write_command(int fd, const char *text) {
  std::string line = std::string(text) + "\r\n";
  return gw_write_all(fd, line.data(), line.size());
}

namespace {

const char cmt_word[] = "+CMT:";
const size_t cmt_word_len = 5;

const char *find_bytes(const char *text, size_t len, const char *needle) {
  size_t at = std::string_view(text, len).find(needle);
  return at == std::string_view::npos ? nullptr : text + at;
}

// A block (len bytes from its "+CMT:") is whole once its header line and its
// text line have ended.
bool cmt_block_whole(const char *block, size_t len) {
  const char *eol = find_bytes(block, len, "\r\n");
  return eol && find_bytes(eol + 2, len - static_cast<size_t>(eol + 2 - block), "\r\n");
}

// Bytes at the end of text that may begin a "+CMT:" ("+", "+C", "+CM", "+CMT").
size_t cmt_start_at_end(const char *text, size_t len) {
  for (size_t k = cmt_word_len - 1; k >= 1; --k)
    if (len >= k && memcmp(text + len - k, cmt_word, k) == 0) return k;
  return 0;
}

// The last "+CMT:" of the len bytes, or NULL.
const char *last_cmt(const char *text, size_t len) {
  const char *last = nullptr;
  for (const char *p = find_bytes(text, len, cmt_word); p;
       p = find_bytes(p + 1, len - static_cast<size_t>(p + 1 - text), cmt_word))
    last = p;
  return last;
}

}  // namespace

// Every byte counts here, a zero byte too: an 8-bit message may hold one, and
// what follows it on the line is as much a message as what comes before.
ssize_t serial_read(int fd, char *buf, size_t max) {
  std::string &held = md.held_cmt_block;
  md_line_in_hand = 1;  // before the read: its bytes are in hand from then on
  size_t have = 0;
  if (!held.empty()) {
    have = held.size() < max ? held.size() : max;
    memcpy(buf, held.data(), have);
    held.erase(0, have);
  }
  ssize_t n = have < max ? gw_read(fd, buf + have, max - have) : 0;
  if (n <= 0 && have == 0) {
    buf[0] = '\0';
    modemd_line_handed_on();  // nothing came
    return n < 0 ? n : 0;
  }
  size_t len = have + (n > 0 ? static_cast<size_t>(n) : 0);
  buf[len] = '\0';
  // Hold back an unfinished block at the end, unless it fills the whole
  // buffer (a block longer than the reader's buffer is read as it comes).
  const char *last = last_cmt(buf, len);
  size_t keep = len;
  if (last && !cmt_block_whole(last, len - static_cast<size_t>(last - buf)))
    keep = static_cast<size_t>(last - buf);
  else if (size_t tail = cmt_start_at_end(buf, len))
    keep = len - tail;
  if (keep < len && (keep > 0 || len < max)) {
    held.insert(0, buf + keep, len - keep);
    buf[keep] = '\0';
    len = keep;
  }
  return static_cast<ssize_t>(len);
}

void serial_scan(const char *buf, size_t len, unsigned options) {
  if (const char *cmt = find_bytes(buf, len, cmt_word)) {
    size_t rest = len - static_cast<size_t>(cmt - buf);
    if (options & SCAN_UNCOUNTED)
      for_each_cmt_block(cmt, rest, read_new_sms);
    else
      read_new_sms_buffer(cmt, rest);
  }
  if (!(options & SCAN_UNLOGGED)) live_log(buf, len, "RECV");
  check_sim_status(buf, len);
  modemd_line_handed_on();
}

bool serial_holds(const char *buf, size_t len, const char *text) { return find_bytes(buf, len, text) != nullptr; }

std::string serial_own_answer(const char *buf, size_t len) {
  std::string out;
  const char *p = buf;
  const char *stop = buf + len;
  while (const char *cmt = find_bytes(p, static_cast<size_t>(stop - p), cmt_word)) {
    out.append(p, cmt);
    const char *eol = find_bytes(cmt, static_cast<size_t>(stop - cmt), "\r\n");
    const char *end = eol ? find_bytes(eol + 2, static_cast<size_t>(stop - eol - 2), "\r\n") : nullptr;
    if (!end) return out;
    p = end + 2;
  }
  return out.append(p, stop);
}

bool serial_blank(const std::string &text) {
  for (char c : text)
    if (!isspace(static_cast<unsigned char>(c))) return false;
  return true;
}

void discard_serial_input(void) {
  char buf[600];
  for (int reads = 0; reads < 64; ++reads) {
    ssize_t n = serial_read(md.serial_fd, buf, 599);
    if (n <= 0) break;
    serial_scan(buf, static_cast<size_t>(n));
  }
}

int issue_command_to_modem(const char *cmd) {
  bool owner = false;
  if (!md.busy) {
    md.busy = 1;
    owner = true;
  }
  char buf[300];
  int ok = 0;
  int write_failures = 0;
  for (int attempt = 0; attempt < 3; attempt++) {
    if (write_command(md.serial_fd, cmd) != 0) {
      write_failures++;
      continue;
    }
    live_log(cmd, "SEND");
    gw_sleep(1);
    ssize_t n = serial_read(md.serial_fd, buf, sizeof buf - 1);
    if (n <= 0) continue;
    serial_scan(buf, static_cast<size_t>(n));
    if (serial_holds(buf, static_cast<size_t>(n), "OK")) {
      ok = 1;
      break;
    }
  }
  if (owner) {
    md.busy = 0;
    if (md.pending_sweep && write_failures < 3) {
      process_rec_unread();
      md.pending_sweep = 0;
    }
  }
  return ok;
}

namespace {

// Waits up to 30 s for fd: 1 readable, 0 time-out, -1 error (interruptions
// wait again).
int wait_30s(int fd) {
  for (;;) {
    int r = gw_wait_readable(fd, 30000);
    if (r < 0 && errno == EINTR) continue;
    return r;
  }
}

}  // namespace

ssize_t read_atcmd_response(int fd, char *buf, size_t size) {
  for (;;) {
    memset(buf, 0, size);
    int r = wait_30s(fd);
    if (r <= 0) {
      fprintf(stderr, "select() - errno - %d\n", r < 0 ? errno : 0);
      return -1;
    }
    gw_sleep(1);
    ssize_t n = serial_read(fd, buf, size - 1);
    if (n < 0) return -1;
    if (n == 0) continue;
    return n;
  }
}

size_t read_from_ttyfd(int fd, char *buf, size_t size) {
  for (;;) {
    memset(buf, 0, size);
    int r = wait_30s(fd);
    if (r == 0) return static_cast<size_t>(snprintf(buf, size, "TIMED OUT"));
    if (r < 0) return 0;
    gw_sleep(1);
    ssize_t n = serial_read(fd, buf, size - 1);
    if (n < 0) {
      buf[0] = '\0';
      return 0;
    }
    if (n == 0) continue;
    // The callers live-log the answer themselves, after acting on it.
    serial_scan(buf, static_cast<size_t>(n), SCAN_UNLOGGED);
    return static_cast<size_t>(n);
  }
}

void wait_for_any_CMT(int timeout_s) {
  int64_t deadline = gw_program_ms() + static_cast<int64_t>(timeout_s) * 1000;
  for (;;) {
    int64_t left = deadline - gw_program_ms();
    if (left <= 0) return;
    int r = gw_wait_readable(md.serial_fd, static_cast<long>(left));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return;
    receive_new_sms();
    return;
  }
}

// ---------------------------------------------------------------------------
// Responses and the SIM state

namespace {

struct response_rule {
  const char *needle;
  response_class result;
};

// Tried in order; the first text found decides.
const response_rule response_rules[] = {
    {"OK", RESPONSE_SUCCESS},
    {"ERROR", RESPONSE_ERROR},
    {"+CMGS:", RESPONSE_SUCCESS},
};

struct sim_indication {
  const char *needle;
  sim_state state;
};

// Tested in this order on the same text, so the last one found wins.
const sim_indication sim_indications[] = {
    {"+WIND: 0", SIM_ABSENT},
    {"+WIND: 1", SIM_INACTIVE},
    {"+WIND: 4", SIM_READY},
};

struct sim_state_info {
  const char *name;
  const char *status_text;
  char avail;
  uint8_t ready;
};

const sim_state_info sim_states[] = {
    {"absent", "Disabled - No SIM", '0', 0},
    {"inactive", "Disabled - SIM Inactive", '0', 0},
    {"ready", "Enabled", '1', 1},
};

}  // namespace

response_class classify_response(const char *text) {
  check_sim_status(text);
  for (const response_rule &c : response_rules)
    if (strstr(text, c.needle)) return c.result;
  return RESPONSE_NONE;
}

void set_modem_avail(char value) {
  if (md.modem_avail) md.modem_avail[md.modem_index] = static_cast<unsigned char>(value);
}

void sim_set_state(sim_state state) {
  const sim_state_info &info = sim_states[state];
  bool changed = state != md.sim;
  if (changed) GW_TRACE("SIM %s -> %s", sim_states[md.sim].name, info.name);
  md.sim = state;
  set_modem_avail(info.avail);
  snprintf(md.sim_status, sizeof md.sim_status, "%s", info.status_text);
  md.sim_ready = info.ready;
  // The statistics file shows the SIM state as it is, without waiting for a
  // page's SIGUSR1: a page waits a moment for the rewrite it asks for, and a
  // busy driver can take longer.
  if (changed) write_stats_file();
  if (info.ready && !md.first_job_requested) {
    md.first_job_requested = 1;
    request_next_job();
  }
}

void check_sim_status(const char *text, size_t len) {
  for (const sim_indication &ind : sim_indications)
    if (find_bytes(text, len, ind.needle)) sim_set_state(ind.state);
}

void check_sim_status(const char *text) { check_sim_status(text, strlen(text)); }

// ---------------------------------------------------------------------------
// Initialisation

namespace {

const char *const init_commands[] = {
    "ATE0", "AT+CMEE=1", "AT+CMGF=1", "AT+CSDH=1", "AT+WUSS=1", "AT+CSMS=0", "AT+WIND=9", "AT+CNMI=2,2,0,0,0",
};

// Before the second command: up to nine looks, 20 s apart, for the modem's
// "+WIND: 4"; after the ninth it goes on regardless.
void wait_for_readiness(int fd) {
  char buf[129];
  for (int look = 1; look <= 9; look++) {
    ssize_t n = serial_read(fd, buf, 128);
    if (n > 0) {
      serial_scan(buf, static_cast<size_t>(n), SCAN_UNLOGGED);
      if (find_bytes(buf, static_cast<size_t>(n), "IND: 4")) return;
    }
    if (look < 9) gw_sleep(20);
  }
}

struct charset_line {
  const char *value;  // with its line feed
  int charset;
};

// Each set numbered as the encoding it carries.
const charset_line charset_lines[] = {
    {"AT+CSCS=\"GSM\"\n", SMS_ENC_EXTENDED},
    {"AT+CSCS=\"PCCP437\"\n", SMS_ENC_ASCII},
    {"AT+CSCS=\"HEX\"\n", SMS_ENC_UNICODE},
};

void set_modem_ready(uint8_t ready) {
  if (ready != md.modem_ready) GW_TRACE("modem %s", ready ? "ready" : "resetting");
  md.modem_ready = ready;
}

}  // namespace

int init_modem(int fd) {
  const size_t count = sizeof init_commands / sizeof init_commands[0];
  int failures = 0;
  char buf[600];
  size_t step = 0;
  while (step < count) {
    if (step == 1) wait_for_readiness(fd);
    const char *cmd = init_commands[step];
    bool ok = false;
    if (write_command(fd, cmd) == 0) {
      live_log(cmd, "SEND");
      gw_sleep(3);
      ssize_t n = serial_read(fd, buf, 599);
      if (n > 0) {
        serial_scan(buf, static_cast<size_t>(n));
        ok = find_bytes(buf, static_cast<size_t>(n), "OK") != nullptr;
      }
    }
    if (ok) {
      step++;
      continue;
    }
    if (++failures >= 3) return -1;
    gw_sleep(3);
  }
  return 1;
}

void apply_init_strings(void) {
  std::string path = modemd_path(md.paths.initstrings);
  gw_unique_file f(fopen(path.c_str(), "re"));
  if (f) {
    char line[128];
    char reply[128];
    while (fgets(line, 127, f.get())) {
      char *eq = strchr(line, '=');
      if (!strstr(line, "initstring") || !eq) continue;
      char *value = eq + 1;
      if (strlen(value) < 2) continue;
      for (const charset_line &c : charset_lines)
        if (strcmp(value, c.value) == 0) md.configured_charset = c.charset;
      value[strcspn(value, "\r")] = '\0';
      value[strcspn(value, "\n")] = '\0';
      // A setting goes to the line only as one printable command line.
      if (!modem_command_valid(value, strlen(value))) {
        GW_TRACE("init string refused: not one printable modem command");
        continue;
      }
      if (write_command(md.serial_fd, value) == 0) live_log(value, "SEND");
      gw_sleep(2);
      ssize_t n = serial_read(md.serial_fd, reply, 127);
      if (n > 0) serial_scan(reply, static_cast<size_t>(n));
    }
  }
  if (md.charset_switch_state == CHARSET_CONFIGURED) md.current_encoding = md.configured_charset;
  charset_switch_to(CHARSET_CONFIGURED);
}

// ---------------------------------------------------------------------------
// Reset

int reset_line_request(void) {
  static const int four_modem_lines[] = {0, 2, 4, 6};
  int line;
  if (md.modem_count == 1)
    line = 0;
  else if (md.modem_count == 4 && md.modem_index < 4)
    line = four_modem_lines[md.modem_index];
  else if (md.modem_count == 8)
    line = md.modem_index;
  else
    return -1;

  // The board's serial driver pulses the line; on the emulator the modem's
  // control socket takes the same request.
  gw_unique_fd s(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!s) return 0;
  struct sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  if (md.paths.modem_control.size() >= sizeof addr.sun_path) return 0;
  memcpy(addr.sun_path, md.paths.modem_control.c_str(), md.paths.modem_control.size() + 1);
  int r;
  do {
    r = connect(s.get(), reinterpret_cast<struct sockaddr *>(&addr), sizeof addr);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return 0;
  char request[64];
  int len = snprintf(request, sizeof request, "{\"cmd\": \"reset_line\", \"line\": %d}\n", line);
  if (gw_write_all(s.get(), request, static_cast<size_t>(len)) != 0) return 0;
  // Let the controller act on it before the line is used again; its answer
  // itself does not matter.
  if (gw_wait_readable(s.get(), 2000) > 0) {
    char answer[256];
    (void)gw_read(s.get(), answer, sizeof answer);
  }
  return 1;
}

void resetmodem(int fd, const char *cmd) {
  if (!cmd || !*cmd) cmd = "AT+CFUN=0";
  md.busy = 1;
  set_modem_ready(0);
  for (;;) {
    issue_command_to_modem(cmd);
    int pulsed = reset_line_request();
    if (pulsed < 0) {
      live_log("Modem Reset Unsuccessful", "SEND");
      return;
    }
    live_log(pulsed ? "Modem Reset successful" : "Modem Reset unsuccessful", "SEND");
    gw_sleep(3);
    if (init_modem(fd) != -1) break;
  }
  set_modem_avail('1');
  apply_init_strings();
  md.busy = 0;
  process_rec_unread();
  set_modem_ready(1);
}

// ---------------------------------------------------------------------------
// Signal LEDs

int toggle_gpio_pins(int value) {
  static const char *const names[] = {"SEVEN", "EIGHT", "NINE"};
  gw_unique_fd led(gw_open(md.paths.ledman.c_str(), O_WRONLY | O_TRUNC, 0));
  if (!led) {
    fprintf(stderr, "Unable to open LED device\n");
    return 0;
  }
  for (int i = 0; i < 3; i++) {
    bool on = md.led_low[i] < value && value < md.led_high;
    char line[16];
    int len = snprintf(line, sizeof line, "%d %s\n", 7 + i, on ? "on" : "off");
    if (gw_write_all(led.get(), line, static_cast<size_t>(len)) != 0)
      fprintf(stderr, "GPIO %s set to %s Failed\n", names[i], on ? "ON" : "OFF");
  }
  return 1;
}
