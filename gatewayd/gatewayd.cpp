// gatewayd: process state, start-up sequence, signal handlers, the select
// loop with its fixed order (save request, driver exit, driver socket,
// command port, balancer port) and the driver messages. The command port's
// framing is in command_port, the driver's supervision in driver_supervision.
#include "gatewayd.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "Parse_Cgi.h"
#include "address_book_commands.h"
#include "cli_common_api.h"
#include "command.h"
#include "command_port.h"
#include "driver_stop.h"
#include "driver_supervision.h"
#include "fd.h"
#include "gw_clock.h"
#include "gw_signal.h"
#include "handover_ledger.h"
#include "job_file.h"
#include "net.h"
#include "received_message.h"
#include "shell_lines.h"
#include "smsg_report.h"
#include "trace.h"
#include "utilities.h"

// ---------------------------------------------------------------------------
// Effects of the running server
// ---------------------------------------------------------------------------

namespace {

void system_sleep(unsigned seconds) { gw_sleep(seconds); }

int system_udp_send(uint16_t port, const void *data, size_t len) {
  gw_unique_fd fd(gw_udp_socket());
  if (!fd) return -1;
  if (gw_udp_send(fd.get(), "127.0.0.1", port, data, len) < 0)
    GW_TRACE("send to port %u failed: %s", port, strerror(errno));
  return 0;
}

long system_unix_send(int from_fd, const char *path, const void *data, size_t len) {
  gw_unique_fd own;
  if (from_fd < 0) {
    own.reset(gw_unix_dgram_socket());
    if (!own) return -1;
    from_fd = own.get();
  }
  // Never waiting: a peer that is alive but does not read must not stall the
  // loop; the caller keeps what did not go.
  sockaddr_un sa;
  memset(&sa, 0, sizeof sa);
  sa.sun_family = AF_UNIX;
  size_t plen = strlen(path);
  if (plen >= sizeof sa.sun_path) return -1;
  memcpy(sa.sun_path, path, plen);
  ssize_t n;
  do {
    n = sendto(from_fd, data, len, MSG_DONTWAIT, reinterpret_cast<sockaddr *>(&sa), sizeof sa);
  } while (n < 0 && errno == EINTR);
  return n;
}

// The log is the server's own ("modem") again afterwards.
void system_syslog_line(const char *ident, const char *line) {
  closelog();
  openlog(ident, 0, LOG_LOCAL0);
  syslog(LOG_INFO, "%s", line);
  closelog();
  openlog("modem", 0, LOG_LOCAL0);
}

}  // namespace

const gw_effects GW_SYSTEM_EFFECTS = {gw_run_line,      system_sleep, system_udp_send, system_unix_send,
                                      gw_run_argv,      system_syslog_line};

gw_server::gw_server() {
  address_book &ab = book;
  jobs.book.all_entries = [&ab](const job_number_sink &add) { ab_all_numbers(ab, add); };
  jobs.book.all_group_members = [&ab](const job_number_sink &add) { ab_all_group_numbers(ab, add); };
  jobs.book.group_members = [&ab](const std::string &g, const job_number_sink &add) {
    return ab_group_numbers(ab, g, add);
  };
  jobs.book.name_numbers = [&ab](const std::string &n, const job_number_sink &add) {
    return ab_name_numbers(ab, n, add);
  };
  jobs.process_message = [this](const std::string &record, int from_driver) {
    return gw_process_received(*this, record, from_driver);
  };
}

gw_server::~gw_server() { job_state_close(jobs); }

gw_server g_server;
gw_signal_flags g_signals;

// ---------------------------------------------------------------------------
// Signals: the handlers only set flags (SIGUSR2 and SIGCHLD also write their
// fixed debug line); SIGSEGV cannot return and ends the process at once.
// ---------------------------------------------------------------------------

namespace {

void write_text(const char *text) {
  ssize_t ignored = write(STDERR_FILENO, text, strlen(text));
  (void)ignored;
}

// "prefix<number>suffix" without stdio, for use inside handlers.
void write_number_line(const char *prefix, int number, const char *suffix) {
  char digits[16];
  int n = 0;
  unsigned v = number < 0 ? 0u : static_cast<unsigned>(number);
  do {
    digits[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v && n < 15);
  char line[160];
  size_t len = 0;
  for (const char *p = prefix; *p && len < sizeof line - 32; p++) line[len++] = *p;
  while (n > 0) line[len++] = digits[--n];
  for (const char *p = suffix; *p && len < sizeof line - 1; p++) line[len++] = *p;
  line[len] = '\0';
  write_text(line);
}

void on_sigusr1(int) { g_signals.save_request = 1; }

void on_sigusr2(int signum) {
  int saved = errno;
  write_number_line("gatewayd: set_job_fn:(unused:", signum, ")\n");
  errno = saved;
}

void on_sigterm(int) { g_signals.terminate = 1; }

[[maybe_unused]] void on_sigsegv(int signum) {
  write_number_line("debug: gatewayd: sig_term(signum:", signum, ")\n");
  if (g_server.modem_avail) shmdt(g_server.modem_avail);
  _exit(1);
}

void on_sigchld(int signum) {
  int saved = errno;
  write_number_line("debug: gatewayd: modemd_mon(signum:", signum, "), setting modemd_mon_flag = 1\n");
  g_signals.driver_exit = 1;
  errno = saved;
}

void on_sigalrm(int) { g_signals.alarm = 1; }

}  // namespace

void gatewayd_terminate(gw_server &s) {
  job_state_close(s.jobs);
  if (s.modem_avail) shmdt(s.modem_avail);
  s.modem_avail = nullptr;
  exit(1);
}

// ---------------------------------------------------------------------------
// Start-up
// ---------------------------------------------------------------------------

namespace {

// Creates path holding size zero bytes unless it exists.
void create_zero_file(const char *path, size_t size) {
  struct stat st;
  if (stat(path, &st) == 0) return;
  std::vector<char> zeros(size, '\0');
  if (gw_write_file(path, zeros.data(), zeros.size()) < 0) GW_TRACE("cannot create %s", path);
}

// modem_avail: key 99, one byte per modem, created or reused, reset to "0".
bool attach_modem_avail(gw_server &s) {
  int id = shmget(99, static_cast<size_t>(s.jobs.modem_count), IPC_CREAT | IPC_EXCL | 0666);
  if (id < 0 && errno == EEXIST) id = shmget(99, static_cast<size_t>(s.jobs.modem_count), 0666);
  if (id < 0) {
    GW_TRACE("modem_avail: shmget: %s", strerror(errno));
    return false;
  }
  void *at = shmat(id, nullptr, 0);
  if (at == reinterpret_cast<void *>(-1)) {
    GW_TRACE("modem_avail: shmat: %s", strerror(errno));
    return false;
  }
  s.modem_avail = static_cast<unsigned char *>(at);
  memset(s.modem_avail, '0', static_cast<size_t>(s.jobs.modem_count));
  return true;
}

bool read_modem_enabled(int index) {
  char path[64], status[32] = "";
  snprintf(path, sizeof path, "/var/config/mdm%d_initstrings", index);
  return cli_read_key_value(path, "status", status, sizeof status) && strcmp(status, "enable") == 0;
}

int unix_endpoint(const char *path, bool with_pid = false) {
  int fd = with_pid ? gw_unix_dgram_bind_with_pid(path) : gw_unix_dgram_bind(path);
  if (fd < 0) fprintf(stderr, "bind fails in gatewayd\n");
  return fd;
}

// The six endpoints in their order; false at the first that fails.
bool create_endpoints(gw_server &s) {
  job_endpoints &ep = s.jobs.endpoints;
  if ((ep.outbox_fd = unix_endpoint("/var/run/SQL_SMSTEMP")) < 0) return false;
  if ((s.inboxsql_fd = unix_endpoint("/var/run/INBOXSQL_SMSTEMP")) < 0) return false;
  if ((s.lb_handler_fd = gw_udp_bind("127.0.0.1", 20207)) < 0) return false;
  if ((ep.balancer_fd = gw_udp_socket()) < 0) return false;
  if ((s.gui_handler_fd = gw_udp_bind("127.0.0.1", 20205)) < 0) return false;
  gw_command_port_stamp(s);
  // The driver's reports are counted per run of the driver, which each
  // datagram names.
  if ((s.readfd = unix_endpoint("/var/run/UNIXSOCKET", true)) < 0) return false;
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------
// Driver messages
// ---------------------------------------------------------------------------

namespace {

const size_t DRIVER_MESSAGE_SIZE = 512;
const size_t LB_NOTICE_SIZE = 64;

void after_received(gw_server &s, const std::string &data) {
  if (gw_process_received(s, data, 1) == GW_ACTION_BROADCAST) job_broadcast_handoff(s.jobs);
}

// The received-message record of an "SMSG" report.
void smsg_record(gw_server &s, const char *text, size_t len) {
  // A short report gives what it holds; the missing fields stay empty.
  smsg_report report;
  smsg_read(text, len, &report);
  if (!s.date_set) {
    snprintf(s.net_date, sizeof s.net_date, "%s", report.date.c_str());
    snprintf(s.net_time, sizeof s.net_time, "%s", report.time.c_str());
  }
  std::string record(GW_RECORD_TEXT, '\0');
  record[0] = static_cast<char>(report.modem_index);
  record[1] = report.encoding.empty() ? '\0' : report.encoding[0];
  record.replace(GW_RECORD_SENDER, std::min<size_t>(report.sender.size(), 49), report.sender.substr(0, 49));
  record += report.text;
  after_received(s, record);
}

// "SMSG" report: inbox hand-over, then the received-message record.
void handle_smsg(gw_server &s, const char *text, size_t len) {
  gw_inbox_hand_over(s, text, len);
  smsg_record(s, text, len);
}

void take_datagram(int fd) {
  char byte;
  ssize_t n;
  do {
    n = recv(fd, &byte, sizeof byte, MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
}

// Reports the driver keeps until it sees them read ("SMSG...") leave the
// socket only once they are in this process's keeping and counted for the
// driver run that sent them: a hand-over spooled for the inbox store, an API
// result acted on. Killed before, this process leaves them unread (the
// driver sends them again); killed after, it has them and the count that
// keeps the next driver from sending them again.
void handle_driver_message(gw_server &s) {
  char buf[DRIVER_MESSAGE_SIZE] = {0};
  pid_t sender = 0;
  ssize_t n = gw_recv_with_pid(s.readfd, buf, sizeof buf - 1, MSG_PEEK | MSG_DONTWAIT, &sender);
  if (n < 0 && errno == EAGAIN) return;
  size_t len = n < 0 ? 0 : static_cast<size_t>(n);
  if (len < 4 || memcmp(buf, "SMSG", 4) != 0) {
    if (n >= 0) take_datagram(s.readfd);
    gw_driver_datagram(s, buf, len);
    return;
  }
  bool counted = s.driver_pid > 0 && sender == s.driver_pid;
  if (strncmp(buf, "SMSGapi", 7) == 0) {
    gw_driver_datagram(s, buf, len);  // acted on twice at most: the status file takes the same value
    if (counted) gw_driver_report_taken(s, true);
    take_datagram(s.readfd);
    return;
  }
  size_t text_len = strnlen(buf, len);
  if (counted) gw_driver_report_taken(s, false);  // written with the hand-over
  if (gw_inbox_hand_over(s, buf, text_len) == HANDOVER_REFUSED && counted) handover_stream_save(s.inbox_queue);
  take_datagram(s.readfd);
  smsg_record(s, buf, text_len);
}

void handle_balancer_notice(gw_server &s) {
  char buf[LB_NOTICE_SIZE + 1] = {0};  // one more than received: always terminated
  sockaddr_storage from;
  socklen_t from_len = sizeof from;
  ssize_t n = recvfrom(s.lb_handler_fd, buf, LB_NOTICE_SIZE, MSG_DONTWAIT, reinterpret_cast<sockaddr *>(&from),
                       &from_len);
  if (n < 0) {
    int err = errno;
    GW_TRACE("recvfrom lb: n:%zd, errno:%d, err:[%s]", n, err, strerror(err));
    return;
  }
  if (!gw_from_balancer(from, from_len)) {
    GW_TRACE("balancer notice from another port than the balancer's ignored");
    return;
  }
  job_balancer_notice(s.jobs, buf);
}

void append_line(const char *path, const char *line) {
  gw_unique_fd fd(gw_open(path, O_WRONLY | O_CREAT | O_APPEND, 0644));
  if (!fd) return;
  std::string text = std::string(line) + "\n";
  gw_write_all(fd.get(), text.data(), text.size());
}

void run_save_handshake(gw_server &s) {
  append_line("/var/run/save_flg_file", "save_flag==1");
  gw_dispatch(s, "save-address-book ^|^");
  append_line("/var/run/save_flg_file", "after strcpy,parse");
  g_signals.save_request = 0;
  unlink("/var/run/save_flag_file");
}

void add_to_read_set(gw_server &s, int fd) {
  if (fd < 0) return;
  FD_SET(fd, &s.read_set);
  if (fd > s.max_fd) s.max_fd = fd;
}

}  // namespace

bool gw_from_balancer(const sockaddr_storage &from, socklen_t from_len) {
  if (from.ss_family != AF_INET || from_len < static_cast<socklen_t>(sizeof(sockaddr_in))) return false;
  const sockaddr_in &in = reinterpret_cast<const sockaddr_in &>(from);
  return in.sin_addr.s_addr == htonl(INADDR_LOOPBACK) && in.sin_port == htons(GW_BALANCER_PORT);
}

void gw_drain_driver_socket(gw_server &s) {
  while (s.readfd >= 0 && gw_wait_readable(s.readfd, 0) > 0) handle_driver_message(s);
}

void gw_driver_datagram(gw_server &s, const char *data, size_t len) {
  if (len == 0) {
    job_driver_ready(s.jobs);
    return;
  }
  // Driver messages are text: they end at their first NUL.
  char buf[DRIVER_MESSAGE_SIZE] = {0};
  len = strnlen(data, std::min(len, DRIVER_MESSAGE_SIZE - 1));
  memcpy(buf, data, len);
  if (strncmp(buf, "P_JB", 4) == 0) {
    job_driver_ready(s.jobs);
  } else if (strncmp(buf, "SMSGapi", 7) == 0) {
    after_received(s, std::string(buf + 4, len - 4));
  } else if (strncmp(buf, "SMSG", 4) == 0) {
    handle_smsg(s, buf, len);
  } else {
    size_t skip = std::min<size_t>(len, 4);
    after_received(s, std::string(buf + skip, len - skip));
  }
}

// ---------------------------------------------------------------------------
// Main loop
// ---------------------------------------------------------------------------

bool gatewayd_turn(gw_server &s, long timeout_ms) {
  if (g_signals.terminate) gatewayd_terminate(s);
  if (g_signals.alarm) {
    g_signals.alarm = 0;
    if (!s.date_set) s.fx.run_shell("/bin/msntp &");
  }
  add_to_read_set(s, s.readfd);
  add_to_read_set(s, s.lb_handler_fd);
  add_to_read_set(s, s.gui_handler_fd);
  fd_set ready = s.read_set;
  // Work kept for a retry (rows the job database refused) wakes the loop
  // sooner than the idle time-out.
  long wait_ms = job_retry_timeout(s.jobs, timeout_ms);
  if (!s.inbox_queue.items.empty() && wait_ms > JOB_RETRY_MS) wait_ms = JOB_RETRY_MS;
  int n = gw_select(s.max_fd + 1, &ready, nullptr, nullptr, wait_ms);
  job_retry(s.jobs);
  gw_inbox_flush(s);

  if (g_signals.terminate) gatewayd_terminate(s);
  if (g_signals.save_request) {
    run_save_handshake(s);
    return true;
  }
  if (g_signals.driver_exit) {
    g_signals.driver_exit = 0;
    gw_driver_check(s);
  }
  job_balancer_hold_check(s.jobs, gw_program_ms());
  if (n <= 0) return true;
  if (FD_ISSET(s.readfd, &ready)) handle_driver_message(s);
  if (FD_ISSET(s.gui_handler_fd, &ready) && !gw_serve_command_port(s)) return false;
  if (FD_ISSET(s.lb_handler_fd, &ready)) handle_balancer_notice(s);
  return true;
}

int gatewayd_main(gw_server &s) {
  gw_run_shell("touch /var/run/init_address_book");

  openlog("modem", 0, LOG_LOCAL0);
  gw_trace_to_syslog(true);
  gw_install_signal(SIGUSR1, on_sigusr1);
  gw_install_signal(SIGUSR2, on_sigusr2);
  gw_install_signal(SIGTERM, on_sigterm);
#if !GW_ADDRESS_SANITIZER
  // Sanitizer builds keep their own handler, so that a crash leaves its report.
  gw_install_signal(SIGSEGV, on_sigsegv);
#endif

  s.jobs.modem_count = 1;
  unlink("/var/run/wirelessmodems");
  std::string modems = gw_modem_list_text(s.jobs.modem_count);
  gw_write_file("/var/run/wirelessmodems", modems.data(), modems.size());

  if (!attach_modem_avail(s)) return 0;

  // Drivers left from an earlier run are asked to end first (driver_stop.h).
  gw_stop_left_drivers();
  gw_run_shell("killall -9 modemd msntp 1>/dev/null 2>/dev/null");

  if (gw_driver_records_reset() < 0) {
    GW_TRACE("cannot open %s", GW_DRIVER_RECORD_FILE);
    return 0;
  }

  gw_run_shell("cd /var/;tar xvf AddressBook.tar;rm -f AddressBook.tar;");
  gw_run_shell("mkdir /var/AddressBook");
  gw_run_shell("touch /var/AddressBook/Address_Book");
  gw_run_shell("> /var/run/init_address_book");
  gw_run_shell("mkdir /var/Jobs/");
  create_zero_file("/var/config/sms_stats_file", 6 * 4);
  create_zero_file("/var/run/trig_stat", 2 * 4);

  ab_load_at_startup(s.book);
  ab_read_intl_dialing(s.book);

  if (init_sqlite(s.jobs) < 0) return 1;
  gw_inbox_load(s);
  gw_driver_reports_load(s);
  if (!(s.jobs.hp_jobexist = job_hp_attach())) gatewayd_terminate(s);
  job_load_hp_flags(s.jobs);

  if (!create_endpoints(s)) return 0;
  GW_TRACE("sql_sockfd:%d, inboxsql_sockfd:%d, lb_handler_fd:%d, lb_fd:%d, gui_handler_fd:%d, readfd:%d",
           s.jobs.endpoints.outbox_fd, s.inboxsql_fd, s.lb_handler_fd, s.jobs.endpoints.balancer_fd, s.gui_handler_fd,
           s.readfd);
  if ((s.jobs.endpoints.driver_fd = gw_udp_socket()) < 0) return 0;

  for (int i = 0; i < s.jobs.modem_count; i++) s.modem_enabled[i] = read_modem_enabled(i);
  spawn_modemd_for_modem(s, "/dev/ttyS0");

  gw_install_signal(SIGALRM, on_sigalrm);
  gw_set_interval_timer(1000, 0);

  GW_TRACE("Before modemd_mon");
  gw_install_signal(SIGCHLD, on_sigchld);
  FD_ZERO(&s.read_set);
  while (gatewayd_turn(s, 2000)) {
  }

  close(s.jobs.endpoints.driver_fd);
  close(s.jobs.endpoints.balancer_fd);
  job_state_close(s.jobs);
  if (shmdt(s.modem_avail) < 0) return 0;
  s.modem_avail = nullptr;
  return 0;
}
