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

#include "fd.h"
#include "gw_clock.h"
#include "jobs.h"
#include "modem_command.h"
#include "receive.h"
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

int getserialfd(void) {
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
  tcflush(fd, TCIFLUSH);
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
  tcflush(fd, TCIFLUSH);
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

// The start of a "+CMT:" block that the last read cut short (the read size
// ended inside it, or its rest had not arrived yet). The next read returns it
// first, so the block reaches the receive path whole instead of as a header
// with half a text and a headless rest.
std::string cut_cmt_block;

// A block is whole once its header line and its text line have ended.
bool cmt_block_whole(const char *block) {
  const char *eol = strstr(block, "\r\n");
  return eol && strstr(eol + 2, "\r\n");
}

// Bytes at the end of text that may begin a "+CMT:" ("+", "+C", "+CM", "+CMT").
size_t cmt_start_at_end(const char *text, size_t len) {
  static const char word[] = "+CMT:";
  for (size_t k = 4; k >= 1; --k)
    if (len >= k && memcmp(text + len - k, word, k) == 0) return k;
  return 0;
}

}  // namespace

ssize_t serial_read(int fd, char *buf, size_t max) {
  size_t have = 0;
  if (!cut_cmt_block.empty()) {
    have = cut_cmt_block.size() < max ? cut_cmt_block.size() : max;
    memcpy(buf, cut_cmt_block.data(), have);
    cut_cmt_block.erase(0, have);
  }
  ssize_t n = have < max ? gw_read(fd, buf + have, max - have) : 0;
  if (n < 0 && have == 0) {
    buf[0] = '\0';
    return n;
  }
  size_t len = have + (n > 0 ? static_cast<size_t>(n) : 0);
  buf[len] = '\0';
  // Hold back an unfinished block at the end, unless it fills the whole
  // buffer (a block longer than the reader's buffer is read as it comes).
  const char *last = nullptr;
  for (const char *p = strstr(buf, "+CMT:"); p; p = strstr(p + 1, "+CMT:")) last = p;
  size_t keep = len;
  if (last && !cmt_block_whole(last))
    keep = static_cast<size_t>(last - buf);
  else if (size_t tail = cmt_start_at_end(buf, len))
    keep = len - tail;
  if (keep < len && (keep > 0 || len < max)) {
    cut_cmt_block.assign(buf + keep, len - keep);
    buf[keep] = '\0';
    len = keep;
  }
  return static_cast<ssize_t>(len);
}

void discard_serial_input(void) {
  char buf[600];
  for (int reads = 0; reads < 64; ++reads) {
    if (serial_read(md.serial_fd, buf, 599) <= 0) break;
    live_log(buf, "RECV");
    if (const char *cmt = strstr(buf, "+CMT:")) read_new_sms_buffer(cmt);
    check_sim_status(buf);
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
    if (serial_read(md.serial_fd, buf, sizeof buf - 1) <= 0) continue;
    check_sim_status(buf);
    if (const char *cmt = strstr(buf, "+CMT:")) read_new_sms_buffer(cmt);
    live_log(buf, "RECV");
    if (strstr(buf, "OK")) {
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

void read_from_ttyfd(int fd, char *buf, size_t size) {
  for (;;) {
    memset(buf, 0, size);
    int r = wait_30s(fd);
    if (r == 0) {
      snprintf(buf, size, "TIMED OUT");
      return;
    }
    if (r < 0) return;
    gw_sleep(1);
    ssize_t n = serial_read(fd, buf, size - 1);
    if (n < 0) {
      buf[0] = '\0';
      return;
    }
    if (n == 0) continue;
    if (const char *cmt = strstr(buf, "+CMT:")) read_new_sms_buffer(cmt);
    check_sim_status(buf);
    return;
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

struct response_class {
  const char *needle;
  int result;
};

// Tried in order; the first text found decides.
const response_class response_classes[] = {
    {"OK", 1},
    {"ERROR", 2},
    {"+CMGS:", 1},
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

int classify_response(const char *text) {
  check_sim_status(text);
  for (const response_class &c : response_classes)
    if (strstr(text, c.needle)) return c.result;
  return 0;
}

void set_modem_avail(char value) {
  if (md.modem_avail) md.modem_avail[md.modem_index] = static_cast<unsigned char>(value);
}

void sim_set_state(sim_state state) {
  const sim_state_info &info = sim_states[state];
  if (state != md.sim) GW_TRACE("SIM %s -> %s", sim_states[md.sim].name, info.name);
  md.sim = state;
  set_modem_avail(info.avail);
  snprintf(md.sim_status, sizeof md.sim_status, "%s", info.status_text);
  md.sim_ready = info.ready;
  if (info.ready && !md.first_job_requested) {
    md.first_job_requested = 1;
    request_next_job();
  }
}

void check_sim_status(const char *text) {
  for (const sim_indication &ind : sim_indications)
    if (strstr(text, ind.needle)) sim_set_state(ind.state);
}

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
      check_sim_status(buf);
      if (memmem(buf, static_cast<size_t>(n), "IND: 4", 6)) return;
    }
    if (look < 9) gw_sleep(20);
  }
}

struct charset_line {
  const char *value;  // with its line feed
  int charset;
};

const charset_line charset_lines[] = {
    {"AT+CSCS=\"GSM\"\n", 1},
    {"AT+CSCS=\"PCCP437\"\n", 0},
    {"AT+CSCS=\"HEX\"\n", 2},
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
      if (serial_read(fd, buf, 599) > 0) {
        live_log(buf, "RECV");
        check_sim_status(buf);
        ok = strstr(buf, "OK") != nullptr;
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
      if (serial_read(md.serial_fd, reply, 127) > 0) {
        check_sim_status(reply);
        live_log(reply, "RECV");
      }
    }
  }
  if (md.charset_switch_state == 0) md.current_encoding = md.configured_charset;
  md.charset_switch_state = 0;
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
