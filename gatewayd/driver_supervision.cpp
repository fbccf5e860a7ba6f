// driver_supervision: driver record file, driver start and restart, and the
// dial-out hand-over of the serial port.
#include "driver_supervision.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

#include "byte_order.h"
#include "cli_common_api.h"
#include "command.h"
#include "fd.h"
#include "gatewayd.h"
#include "gw_clock.h"
#include "report_spool.h"
#include "trace.h"

const char GW_DRIVER_RECORD_FILE[] = "/var/run/modemd_pid_file";
const char GW_DIALOUT_AUTH_FILE[] = "/var/config/admin_dialout_auth";
const char GW_MODEM0_DEVICE[] = "/dev/ttyS0";

std::string gw_driver_record_encode(const gw_driver_record &r) {
  be_writer w;
  w.text(r.device.c_str(), 16);
  w.u16(r.pid);
  w.u16(r.dialout);
  return w.bytes;
}

bool gw_driver_record_decode(const void *bytes, size_t len, gw_driver_record &r) {
  be_reader rd(bytes, len);
  gw_driver_record out;
  out.device = rd.text(16);
  out.pid = rd.u16();
  out.dialout = rd.u16();
  if (!rd.ok()) return false;
  r = out;
  return true;
}

int gw_driver_records_reset(void) {
  gw_unique_fd fd(gw_open(GW_DRIVER_RECORD_FILE, O_WRONLY | O_CREAT | O_TRUNC, 0644));
  if (!fd) return -1;
  unsigned char zeros[GW_DRIVER_RECORD_FILE_SIZE] = {0};
  return gw_write_all(fd.get(), zeros, sizeof zeros);
}

const char GW_DRIVER_REPORT_SPOOL[] = "/var/run/modemd_reports0";

namespace {

void put_driver_reports(gw_server &s) {
  be_writer w;
  w.u32(s.driver_reports.pid);
  w.u32(static_cast<uint32_t>(s.driver_reports.taken >> 32));
  w.u32(static_cast<uint32_t>(s.driver_reports.taken));
  s.inbox_queue.extra = w.bytes;
}

}  // namespace

void gw_driver_reports_load(gw_server &s) {
  const std::string &x = s.inbox_queue.extra;
  be_reader r(x.data(), x.size());
  uint32_t pid = r.u32();
  uint64_t hi = r.u32();
  uint64_t lo = r.u32();
  if (!r.ok()) return;
  s.driver_reports.pid = pid;
  s.driver_reports.taken = (hi << 32) | lo;
}

void gw_driver_report_taken(gw_server &s, bool save) {
  s.driver_reports.taken++;
  put_driver_reports(s);
  if (save) handover_stream_save(s.inbox_queue);
}

void gw_driver_spool_settle(gw_server &s) {
  if (s.driver_reports.pid == 0) return;
  long n = report_spool_drop_taken(GW_DRIVER_REPORT_SPOOL, s.driver_reports.pid, s.driver_reports.taken);
  if (n > 0) GW_TRACE("%ld reports of driver %u were taken already: dropped from its spool", n, s.driver_reports.pid);
  if (n < 0) GW_TRACE("cannot rewrite %s: %s", GW_DRIVER_REPORT_SPOOL, strerror(errno));
}

void spawn_modemd_for_modem(gw_server &s, const char *device) {
  fprintf(stderr, "debug: %s: %s(dev_name:[%s]\n", "gatewayd", __func__, device);
  gw_driver_spool_settle(s);
  const char *argv[] = {"/bin/modemd", device, nullptr};
  pid_t pid = gw_spawn_argv(argv);
  if (pid > 0) {
    s.driver_pid = pid;
    s.driver_reports.pid = static_cast<uint32_t>(pid);
    s.driver_reports.taken = 0;
    put_driver_reports(s);
    handover_stream_save(s.inbox_queue);
  }
}

namespace {

// Record 0 from an open record file; false when it cannot be read whole.
bool read_record0(int fd, gw_driver_record &r) {
  unsigned char bytes[GW_DRIVER_RECORD_SIZE];
  ssize_t n = gw_pread(fd, bytes, sizeof bytes, 0);
  return n == static_cast<ssize_t>(sizeof bytes) && gw_driver_record_decode(bytes, sizeof bytes, r);
}

bool write_record0(int fd, const gw_driver_record &r) {
  std::string bytes = gw_driver_record_encode(r);
  ssize_t n = gw_pwrite(fd, bytes.data(), bytes.size(), 0);
  return n == static_cast<ssize_t>(bytes.size());
}

// The second blank-separated word of the request (blanks in a row count as one).
std::string second_word(const char *request) {
  std::vector<std::string> words;
  const char *p = request;
  while (*p && words.size() < 2) {
    while (*p == ' ') p++;
    const char *start = p;
    while (*p && *p != ' ') p++;
    if (p > start) words.emplace_back(start, p);
  }
  return words.size() >= 2 ? words[1] : std::string();
}

}  // namespace

void gw_driver_check(gw_server &s) {
  bool driver_ended = false;
  for (;;) {
    int status;
    pid_t pid = waitpid(-1, &status, WNOHANG);
    if (pid <= 0) break;
    if (pid == s.driver_pid) driver_ended = true;
  }
  // Shell commands run in the loop also end in SIGCHLD; they are reaped by
  // their runner, so only a driver's own end reaches this point.
  if (!driver_ended) return;
  // What the driver sent before it ended is taken (and counted) first.
  gw_drain_driver_socket(s);
  s.driver_pid = 0;
  job_driver_ended(s.jobs);
  gw_unique_fd fd(gw_open(GW_DRIVER_RECORD_FILE, O_RDONLY, 0));
  if (!fd) return;
  gw_driver_record r;
  if (!read_record0(fd.get(), r)) return;
  if (r.dialout == 0 && s.modem_enabled[0]) spawn_modemd_for_modem(s, "/dev/ttyS0");
}

namespace {

// The device of record 0 as a dial-out request may name it: the record's
// own device, or, while no driver has written the record yet, the device
// this server starts the driver of modem 0 on.
std::string lendable_device(const gw_driver_record &r) { return r.device.empty() ? GW_MODEM0_DEVICE : r.device; }

bool dialout_enabled() {
  char value[32] = "";
  return cli_read_key_value(GW_DIALOUT_AUTH_FILE, "auth0", value, sizeof value) && strcmp(value, "enable") == 0;
}

}  // namespace

gw_dialout_result gw_dialout_request(gw_server &s, const char *request) {
  std::string device = second_word(request);
  GW_TRACE("dial-out request for [%s]", device.c_str());
  gw_unique_fd fd(gw_open(GW_DRIVER_RECORD_FILE, O_RDWR, 0));
  if (!fd) return GW_DIALOUT_FATAL;
  gw_driver_record r;
  read_record0(fd.get(), r);  // a short file reads as an empty record
  if (device != lendable_device(r) || !dialout_enabled()) {
    GW_TRACE("dial-out request for [%s] refused (modem device [%s], dial-out %s)", device.c_str(),
             lendable_device(r).c_str(), dialout_enabled() ? "enabled" : "disabled");
    return GW_DIALOUT_REFUSED;
  }
  uint16_t pid = r.pid;
  r.pid = 0;
  r.dialout = 1;
  write_record0(fd.get(), r);
  fd.reset();
  // The record holds only 16 bits of the pid: only the driver started here,
  // whose full pid ends in them, is signalled, never a process that merely
  // has that number.
  if (pid != 0 && s.driver_pid > 0 && static_cast<uint16_t>(s.driver_pid) == pid) {
    pid_t target = s.driver_pid;
    kill(target, SIGTERM);
    s.fx.sleep_seconds(2);
    int status;
    pid_t got;
    do {
      got = waitpid(target, &status, 0);
    } while (got < 0 && errno == EINTR);
    gw_drain_driver_socket(s);
    s.driver_pid = 0;
  } else if (pid != 0) {
    GW_TRACE("driver record names pid %u, not the driver started here: not signalled", pid);
  }
  return GW_DIALOUT_DONE;
}

gw_dialout_result gw_dialout_release(gw_server &s, const char *request) {
  std::string device = second_word(request);
  GW_TRACE("dial-out release for [%s]", device.c_str());
  gw_unique_fd fd(gw_open(GW_DRIVER_RECORD_FILE, O_RDWR, 0));
  if (!fd) return GW_DIALOUT_FATAL;
  gw_driver_record r;
  read_record0(fd.get(), r);
  // Only a modem that is lent comes back, and only under its own device:
  // a release at any other time would start a second driver beside the
  // running one, and on any path.
  if (r.dialout != 1 || device != lendable_device(r)) {
    GW_TRACE("dial-out release for [%s] refused (modem device [%s], lent %u)", device.c_str(),
             lendable_device(r).c_str(), r.dialout);
    return GW_DIALOUT_REFUSED;
  }
  gw_driver_record back;
  back.device = device;
  write_record0(fd.get(), back);
  fd.reset();
  if (s.modem_enabled[0]) spawn_modemd_for_modem(s, device.c_str());
  return GW_DIALOUT_DONE;
}
