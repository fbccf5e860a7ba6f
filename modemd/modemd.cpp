// modemd: the driver's process state, start-up in its fixed order, the main
// loop over the serial line and the job port, the timer tick, the
// signal-strength query and the termination handler. The AT dialogue lives in
// utilities.cpp, sending in sendsms.cpp, jobs in jobs.cpp.
#include "modemd.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/select.h>
#include <sys/shm.h>
#include <syslog.h>
#include <termios.h>
#include <unistd.h>

#include "commands.h"
#include "gw_clock.h"
#include "handover.h"
#include "gw_signal.h"
#include "jobs.h"
#include "net.h"
#include "receive.h"
#include "reports.h"
#include "sendsms.h"
#include "trace.h"
#include "utilities.h"

// Sanitizer builds keep the sanitizer's own SIGSEGV report.
#if defined(__SANITIZE_ADDRESS__)
#define MODEMD_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define MODEMD_SANITIZED 1
#endif
#endif

modemd_state md;
volatile sig_atomic_t md_tick_flag = 0;
volatile sig_atomic_t md_stats_flag = 0;
volatile sig_atomic_t md_line_in_hand = 0;
volatile sig_atomic_t md_term_pending = 0;
volatile sig_atomic_t md_dialogue_open = 0;

namespace {

const key_t hp_jobexist_key = 12;
const size_t hp_jobexist_size = 18;
const key_t modem_avail_key = 99;

// Job ports by modem index.
const uint16_t job_ports[] = {40403, 40404, 40405, 40406, 40407, 40408, 40409, 40411};

void on_stats_signal(int) { md_stats_flag = 1; }
void on_tick_signal(int) { md_tick_flag = 1; }

// SIGTERM and SIGSEGV: the modem is no longer available, and the driver ends.
void end_driver() {
  if (md.modem_avail) md.modem_avail[md.modem_index] = '0';
  if (md.report_fd >= 0) close(md.report_fd);
  if (md.modem_avail_base) shmdt(md.modem_avail_base);
  if (md.exit_line_len) {
    ssize_t n = write(2, md.exit_line, md.exit_line_len);
    (void)n;
  }
  _exit(0);
}

[[maybe_unused]] void sig_term(int) { end_driver(); }

// SIGTERM waits while bytes read from the line are not handed on yet.
void on_term_signal(int) {
  if (md_line_in_hand || md_dialogue_open) {
    md_term_pending = 1;
    return;
  }
  end_driver();
}

// Start-up step 2: hp_jobexist must exist (gatewayd creates it).
void attach_sharedmemory() {
  int id = shmget(hp_jobexist_key, hp_jobexist_size, 0);
  if (id < 0) {
    fprintf(stderr, "debug: %s: %d: %s: calling exit(1) because shm_fd is -1\n", "modemd", __LINE__, __func__);
    exit(1);
  }
  void *at = shmat(id, nullptr, SHM_RDONLY);
  if (at == reinterpret_cast<void *>(-1)) {
    fprintf(stderr, "debug: %s: %d: %s: calling exit(0) because hp_jobexist is -1\n", "modemd", __LINE__, __func__);
    exit(0);
  }
  md.hp_jobexist = static_cast<const unsigned char *>(at);
}

void attach_modem_avail() {
  int id = shmget(modem_avail_key, static_cast<size_t>(md.modem_count), 0666);
  if (id < 0) {
    GW_TRACE("modem_avail segment missing, calling exit(0)");
    exit(0);
  }
  void *at = shmat(id, nullptr, 0);
  if (at == reinterpret_cast<void *>(-1)) {
    GW_TRACE("modem_avail segment not attachable, calling exit(0)");
    exit(0);
  }
  md.modem_avail_base = at;
  md.modem_avail = static_cast<unsigned char *>(at);
}

// The start-up needs the serial line: a missing device is tried again rather
// than ending the driver, which gatewayd would restart at once.
void open_serial_port() {
  for (;;) {
    md.serial_fd = getserialfd(true);
    if (md.serial_fd >= 0) {
      // What waits on the line (messages that came while no driver ran)
      // goes through the receive path before the first command.
      discard_serial_input();
      return;
    }
    gw_sleep(10);
  }
}

// The job port, tried again while another process still holds it.
void open_job_port() {
  uint16_t port = job_ports[md.modem_index < 8 ? md.modem_index : 0];
  for (;;) {
    md.job_fd = gw_udp_bind("127.0.0.1", port);
    if (md.job_fd >= 0) break;
    fprintf(stderr, "bind fails\n");
    gw_sleep(5);
  }
  int flags = fcntl(md.job_fd, F_GETFL);
  if (flags >= 0) fcntl(md.job_fd, F_SETFL, flags | O_NONBLOCK);
}

void handle_job_port() {
  char buf[2049];
  ssize_t n = recv(md.job_fd, buf, 2048, 0);
  if (n < 0) return;
  buf[n] = '\0';
  put_in_send_queue(buf);
}

}  // namespace

void modemd_line_handed_on(void) {
  if (!md.held_cmt_block.empty()) return;
  md_line_in_hand = 0;
  if (md_term_pending && !md_dialogue_open) end_driver();
}

std::string modemd_path(const std::string &fmt) {
  char path[256];
  snprintf(path, sizeof path, fmt.c_str(), md.modem_index);
  return path;
}

void query_signal_strength(void) {
  char buf[600];
  discard_serial_input();
  if (write_command(md.serial_fd, md.sig_cmd) != 0) return;
  live_log(md.sig_cmd, "SEND");
  gw_sleep(1);
  ssize_t n = serial_read(md.serial_fd, buf, 599);
  if (n <= 0) return;
  size_t len = static_cast<size_t>(n);
  const char *plus = strchr(md.sig_cmd, '+');
  if (plus && serial_holds(buf, len, plus)) {
    const char *colon = strstr(buf, ": ");
    int value;
    char rest[600];
    if (colon && sscanf(colon + 2, "%d,%599s", &value, rest) >= 1) {
      toggle_gpio_pins(value);
      snprintf(md.sig_value, sizeof md.sig_value, "%d", value);
    }
  }
  // The received-message count is the messages that receive_new_sms and the
  // dialogues find; the signal query hands its messages straight to
  // read_new_sms, so they are reported but not counted (recv_rate).
  serial_scan(buf, len, SCAN_UNCOUNTED);
}

void modemd_tick(void) {
  md.tick_count += 2;
  queue_append("/var/config/signal_strength");
  if (md.tick_count % 30 == 0 && !handover_holding()) {
    if (md.busy)
      md.pending_sweep = 1;
    else
      process_rec_unread();
  }
  md.send_rate = md.sent_in_interval / 2;
  md.recv_rate = md.received_in_interval / 2;
  md.sent_in_interval = 0;
  md.received_in_interval = 0;
}

namespace {

// A queued job that send_new_sms can take a step of now.
bool job_ready() { return md.queue_head && md.sim_ready; }

}  // namespace

void modemd_loop_turn(void) {
  if (md_term_pending) {
    // Told to end while a message was cut by a read's end: its rest is read
    // (briefly) before the driver ends.
    if (!md.held_cmt_block.empty() && gw_wait_readable(md.serial_fd, 100) > 0) receive_new_sms();
    end_driver();
  }
  std::string flag = modemd_path(md.paths.reregister_flag);
  if (access(flag.c_str(), F_OK) == 0) {
    unlink(flag.c_str());
    resetmodem(md.serial_fd, "AT+CFUN=1");
  }

  fd_set readable;
  int n;
  for (;;) {
    FD_ZERO(&readable);
    FD_SET(md.serial_fd, &readable);
    if (md.job_fd >= 0) FD_SET(md.job_fd, &readable);
    int top = md.serial_fd > md.job_fd ? md.serial_fd : md.job_fd;
    // The wait is "up to" a second: while a job can go on, the line and the
    // job port are only looked at in passing.
    n = gw_select(top + 1, &readable, nullptr, nullptr, job_ready() ? 0 : 1000);
    if (n >= 0 || errno != EINTR) break;
    // A signal with work for the loop ends the wait; any other waits again.
    if (md_tick_flag || md_stats_flag) {
      n = 0;
      break;
    }
  }
  if (n <= 0) FD_ZERO(&readable);

  if (md_tick_flag) {
    md_tick_flag = 0;
    modemd_tick();
  }
  if (md_stats_flag) {
    md_stats_flag = 0;
    write_stats_file();
  }
  handover_turn();
  if (FD_ISSET(md.serial_fd, &readable)) receive_new_sms();
  if (md.job_fd >= 0 && FD_ISSET(md.job_fd, &readable)) handle_job_port();
  if (md.sim_ready && md.interrupted.pending) resume_interrupted_message();
  if (md.queue_head) send_new_sms();
}

int modemd_run(int argc, char **argv) {
  snprintf(md.device_path, sizeof md.device_path, "%s", argc > 1 ? argv[argc - 1] : "");
  md.modem_index = 0;
  md.exit_line_len = static_cast<size_t>(snprintf(md.exit_line, sizeof md.exit_line,
                                                  "debug: %s: %d: %s: calling exit(0)\n", "modemd", __LINE__,
                                                  "sig_term"));

  attach_sharedmemory();
  jobs_reset_state();
  // The first sweep (the one of the modem's set-up) lists every stored
  // message, read or not.
  md.sweep_all = true;
  md.report_fd = gw_unix_dgram_socket();
  if (md.report_fd < 0) {
    fprintf(stderr, "Cannot open Socket \n");
    return 1;
  }
  openlog("modem", 0, LOG_LOCAL0);
  gw_trace_to_syslog(true);
  handover_start();
  restore_stats_file();
  read_international_dialing();
  gw_install_signal(SIGUSR1, on_stats_signal);
  gw_install_signal(SIGTERM, on_term_signal);
#ifndef MODEMD_SANITIZED
  gw_install_signal(SIGSEGV, sig_term);
#endif
  md.modem_count = 1;
  write_pid_file();
  open_serial_port();
  open_job_port();
  attach_modem_avail();
  resetmodem(md.serial_fd, "AT+CFUN=0");
  query_signal_strength();
  gw_install_signal(SIGALRM, on_tick_signal);
  gw_set_interval_timer(180000, 120000);
  send_time_loopback();
  process_unfinished_jobs();
  if (md.sim_ready && !md.first_job_requested) {
    request_next_job();
    md.first_job_requested = 1;
  }
  for (;;) modemd_loop_turn();
}
