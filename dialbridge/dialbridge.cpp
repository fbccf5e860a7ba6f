// dialbridge: admission, the SMS server exchange, the serial set-up and the
// relay of one dial-out session.
#include "dialbridge.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include "cli_common_api.h"
#include "fd.h"
#include "gw_clock.h"
#include "net.h"
#include "text_lines.h"

namespace {

// Decides who may use a dial-out line, opens that line and carries bytes between it and a client.
// The settings and the access list are read from files on each call, and no state is kept between
// calls. dialout_open_serial returns a raw-mode descriptor that the caller then owns, of the kind
// dialout_relay takes as s and serves until one side ends or fails. dialout_exchange stands apart
// from that path and makes one datagram exchange with a local server.
const size_t CHUNK = 4096;

void say(int out, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void say(int out, const char *fmt, ...) {
  char buf[256];
  va_list ap;
  va_start(ap, fmt);
  int n = vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  // vsnprintf returns the length the full text would have had, so a 300-character message is
  // clamped to the 255 characters really in buf.
  if (n > 0) gw_write_all(out, buf, static_cast<size_t>(n) < sizeof buf ? n : sizeof buf - 1);
}

// Gives the address in host byte order, the order dialout_admitted needs for client as well. On
// failure *value is left unset.
bool parse_address(const std::string &text, uint32_t *value) {
  in_addr a{};
  if (inet_pton(AF_INET, text.c_str(), &a) != 1) return false;
  *value = ntohl(a.s_addr);
  return true;
}

}  // namespace

// Every entry starts disabled with port 0, so a missing file or key leaves those defaults. Only
// entry 0 can be enabled here, and only by the exact value "enable".
void dialout_load(const char *auth_path, const char *inetd_path, dialout_entry table[DIALOUT_MODEMS]) {
  for (int i = 0; i < DIALOUT_MODEMS; i++) table[i] = dialout_entry{0, 0};
  char value[256] = "";
  table[0].enabled = cli_read_key_value(auth_path, "auth0", value, sizeof value) && strcmp(value, "enable") == 0;
  gw_unique_file f(fopen(inetd_path, "re"));
  if (!f) return;
  std::string line;
  bool too_long;
  int n = 0;
  while (n < DIALOUT_MODEMS && gw_read_line(f.get(), line, 127, &too_long)) {
    if (line.compare(0, 15, "telnet-dialout,") != 0) continue;
    int port = 0;
    char rest[128];
    // The port alone is enough for a match. A line without a readable port still uses up a table
    // slot, which keeps port 0.
    if (sscanf(line.c_str(), "telnet-dialout,%d %127s", &port, rest) >= 1) table[n].port = port;
    n++;
  }
}

// A file that cannot be opened admits nobody, and lines that are too long or are not exactly two
// addresses are skipped. The first matching line decides.
bool dialout_admitted(const char *path, uint32_t client) {
  gw_unique_file f(fopen(path, "re"));
  if (!f) return false;
  std::string line;
  bool too_long;
  while (gw_read_line(f.get(), line, 255, &too_long)) {
    if (too_long) continue;
    std::vector<std::string> w = gw_words(line, " \t\r");
    if (w.size() != 2) continue;
    uint32_t net, mask;
    if (!parse_address(w[0], &net) || !parse_address(w[1], &mask)) continue;
    if (net == 0 && mask == 0) return true;
    // Both sides are masked, so an entry whose net has host bits set still matches its whole
    // network. A mask with the top 24 bits set compares just the first three octets.
    if ((client & mask) == (net & mask)) return true;
  }
  return false;
}

// A null, zero or non-numeric value selects 115200, while a number not in the table, such as
// 14400, selects 921600. *bits is set on every path to the rate chosen.
speed_t dialout_speed(const char *value, long *bits) {
  static const struct {
    long bits;
    speed_t speed;
  } SPEEDS[] = {{50, B50},         {75, B75},         {110, B110},       {134, B134},       {150, B150},
                {200, B200},       {300, B300},       {600, B600},       {1200, B1200},     {1800, B1800},
                {2400, B2400},     {4800, B4800},     {9600, B9600},     {19200, B19200},   {38400, B38400},
                {57600, B57600},   {115200, B115200}, {230400, B230400}, {460800, B460800}, {921600, B921600}};
  long n = value ? atol(value) : 0;
  if (n == 0) {
    *bits = 115200;
    return B115200;
  }
  for (const auto &s : SPEEDS)
    if (s.bits == n) {
      *bits = n;
      return s.speed;
    }
  *bits = 921600;
  return B921600;
}

void dialout_exchange(const std::string &text, long wait_ms) {
  gw_unique_fd fd(gw_udp_bind("0.0.0.0", 0));
  if (!fd) {
    syslog(LOG_ERR, "%s", errno == EADDRINUSE ? "Cannot bind port\n" : "Cannot open socket \n");
    return;
  }
  std::string length = std::to_string(text.size());
  // The length goes first as decimal text in its own datagram, then the text: "hello" is sent as
  // "5" followed by "hello". The reply's content is not used; only its absence is logged.
  gw_udp_send(fd.get(), "127.0.0.1", 20205, length.data(), length.size());
  gw_udp_send(fd.get(), "127.0.0.1", 20205, text.data(), text.size());
  char reply[1024];
  if (gw_recv_timeout(fd.get(), reply, sizeof reply, wait_ms, nullptr, nullptr) < 0)
    syslog(LOG_ERR, "no answer from the SMS server to %s", text.c_str());
}

int dialout_open_serial(const char *device, int out) {
  char value[256] = "";
  long bits;
  speed_t speed = dialout_speed(cli_read_key_value(DIALOUT_MODEM_CONF, "baudrate", value, sizeof value) ? value
                                                                                                    : nullptr,
                                &bits);
  if (!device) {
    say(out, "ttyM: Serial device name not specified \n");
    return -1;
  }
  struct stat st;
  if (stat(device, &st) != 0) {
    say(out, "ttyM: Serial device does not exists \n");
    say(out, " Error Opening \n");
    return -1;
  }
  if (!S_ISCHR(st.st_mode)) {
    say(out, "ttyM: Serial device type 0x%x, is wrong\n", static_cast<unsigned>(st.st_mode));
    say(out, " Error Opening \n");
    return -1;
  }
  int fd;
  // O_NONBLOCK keeps the open from waiting for carrier, and O_NOCTTY keeps the line from becoming
  // the controlling terminal. EAGAIN is retried without limit; any other error gives up.
  while ((fd = gw_open(device, O_RDWR | O_NONBLOCK | O_NOCTTY, 0)) < 0) {
    if (errno != EAGAIN) {
      say(out, "ttyM: Error opening Device!, %d\n", errno);
      say(out, " Error Opening \n");
      return -1;
    }
    say(out, "ttyM: Error \n");
    gw_sleep(1);
  }
  // Owns the descriptor from here on, so each early return closes it; release() at the end hands
  // it to the caller.
  gw_unique_fd s(fd);
  int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) < 0) {
    say(out, "ttyM: Error Resetting O_NDELAY \n");
    say(out, "Unable to set serial attributes\n");
    return -1;
  }
  // Drops bytes left over in both directions before the session starts.
  tcflush(fd, TCIOFLUSH);
  say(out, "Initalising %s \n", device);
  struct termios t;
  if (tcgetattr(fd, &t) != 0) {
    say(out, "ttyM: tcgetattr error, errno=%d\n", errno);
    memset(&t, 0, sizeof t);
  }
  // Raw mode: no character translation, echo, line editing or signal characters, so binary data
  // passes unchanged. Software flow control is off too, and CRTSCTS uses the hardware lines
  // instead.
  t.c_iflag = 0;
  t.c_oflag &= ~(OPOST | ONLCR);
  t.c_cflag = speed | CS8 | CREAD | CLOCAL | CRTSCTS;
  t.c_lflag &= ~(ISIG | ICANON | ECHO | ECHOE | ECHOK | ECHONL | ECHOCTL | ECHOPRT | ECHOKE | IEXTEN);
  // With both at 0 a read returns at once with whatever has arrived, possibly nothing. fill takes
  // zero bytes as the end, so the relay must read only after select reports the line readable.
  t.c_cc[VMIN] = 0;
  t.c_cc[VTIME] = 0;
  cfsetispeed(&t, speed);
  cfsetospeed(&t, speed);
  if (tcsetattr(fd, TCSAFLUSH, &t) != 0) {
    say(out, "Unable to set serial attributes\n");
    return -1;
  }
  // A failure here is only reported, since the attributes have already been accepted.
  if (tcgetattr(fd, &t) != 0) say(out, "ttyM: tcgetattr error, errno=%d\n", errno);
  return s.release();
}

namespace {

// One direction of the relay: the chunk last read from the source and not
// yet queued, and the queue of bytes waiting for the other side.
struct relay_side {
  unsigned char chunk[CHUNK];
  size_t chunk_len = 0, chunk_pos = 0;
  unsigned char queue[CHUNK];
  size_t queue_len = 0;

  size_t waiting() const { return chunk_len - chunk_pos; }
};

// Reads a new chunk from fd: false when the relay must end.
bool fill(int fd, relay_side &d) {
  ssize_t n = read(fd, d.chunk, CHUNK);
  if (n < 0 && (errno == EAGAIN || errno == EINTR)) n = 0;
  else if (n <= 0) return false;
  d.chunk_len = static_cast<size_t>(n);
  d.chunk_pos = 0;
  return true;
}

// Moves as many waiting bytes as fit into the queue, in order.
void enqueue(relay_side &d) {
  // With 4000 bytes queued and 200 waiting, 96 are moved and 104 stay in the chunk for a later
  // pass.
  size_t room = CHUNK - d.queue_len, n = d.waiting() < room ? d.waiting() : room;
  memcpy(d.queue + d.queue_len, d.chunk + d.chunk_pos, n);
  d.queue_len += n;
  d.chunk_pos += n;
  if (d.chunk_pos == d.chunk_len) d.chunk_len = d.chunk_pos = 0;
}

// Writes the whole queue in one call: false when the relay must end (a
// failure other than try-again; no byte then counts as written).
bool drain(int fd, relay_side &d) {
  ssize_t n = write(fd, d.queue, d.queue_len);
  if (n < 0) return errno == EAGAIN || errno == EINTR;
  size_t done = static_cast<size_t>(n);
  // A partial write leaves a tail that must move to the front; the ranges can overlap, hence
  // memmove.
  memmove(d.queue, d.queue + done, d.queue_len - done);
  d.queue_len -= done;
  return true;
}

}  // namespace

void dialout_relay(int c_in, int c_out, int s) {
  relay_side to_c, to_s;  // to_c: read from S, written to C; to_s the other way
  int maxfd = c_in > c_out ? c_in : c_out;
  if (s > maxfd) maxfd = s;
  for (;;) {
    fd_set r, w;
    FD_ZERO(&r);
    FD_ZERO(&w);
    // An output is watched only while data is pending for it; otherwise a writable descriptor
    // would make select return at once on each pass.
    if (to_c.queue_len || to_c.waiting()) FD_SET(c_out, &w);
    if (to_s.queue_len || to_s.waiting()) FD_SET(s, &w);
    // A source is not read until its last chunk is fully queued, so a slow receiver holds back the
    // sender and each direction buffers at most 8192 bytes.
    if (!to_s.waiting()) FD_SET(c_in, &r);
    if (!to_c.waiting()) FD_SET(s, &r);
    int n = gw_select(maxfd + 1, &r, &w, nullptr, 100);
    if (n < 0) {
      // The sets are not usable after a failed select, so the loop rebuilds them. Errors other
      // than an interruption pause first to avoid spinning.
      if (errno != EINTR) gw_sleep(2);
      continue;
    }
    if (FD_ISSET(s, &r) && !to_c.waiting() && !fill(s, to_c)) return;
    if (FD_ISSET(c_in, &r) && !to_s.waiting() && !fill(c_in, to_s)) return;
    // Queued before the write, so freed room is filled first. Bytes that arrive when nothing was
    // pending go out on the next pass, because their output was not in the write set. Returning
    // drops whatever is still buffered.
    enqueue(to_c);
    if (FD_ISSET(c_out, &w) && to_c.queue_len && !drain(c_out, to_c)) return;
    enqueue(to_s);
    if (FD_ISSET(s, &w) && to_s.queue_len && !drain(s, to_s)) return;
  }
}
