// gatewayd: the SMS server's process state, its start-up sequence and its
// main loop. What each kind of input does once dispatched lives elsewhere:
// the command dispatcher in Parse_Cgi, the framing of the command port in
// command_port, the modem driver's supervision in driver_supervision, the
// queue and send path in job_file and send_request (on the job state held
// here), and the received-message entry in received_message.
#pragma once

#include <signal.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/types.h>

#include "address_book.h"
#include "command_port.h"
#include "gw_command.h"
#include "handover.h"
#include "job_context.h"
#include "message_processor.h"

// Largest modem count of any model; per-modem tables are this long.
constexpr int GW_MAX_MODEMS = 8;

// The outside effects of commands: shell lines, waits and datagrams to fixed
// loopback endpoints. The server uses the system's; in-process tests and the
// fuzz target put recorders or no-ops in their place.
struct gw_effects {
  // Runs a constant shell line and waits; its exit status.
  int (*run_shell)(const char *line);
  // Waits a program-time duration (scaled by GW_TIME_SCALE).
  void (*sleep_seconds)(unsigned seconds);
  // One datagram to 127.0.0.1:port from a fresh socket; 0 when the socket
  // could be opened (whatever the send gave), -1 when not.
  int (*udp_send)(uint16_t port, const void *data, size_t len);
  // One datagram to the Unix socket path, from from_fd (its bound name is
  // the source address) or from a fresh unbound socket when from_fd is -1.
  // Bytes sent or -1.
  long (*unix_send)(int from_fd, const char *path, const void *data, size_t len);
  // Runs argv (argv[0] searched on PATH) without a shell and waits; its exit
  // status. NULL (in-process tests): nothing runs and the result is -1.
  int (*run_argv)(const char *const argv[]);
  // One line to the system log under ident (facility local0, priority info);
  // the log is opened for it and closed again. NULL: the line goes nowhere.
  void (*syslog_line)(const char *ident, const char *line);
};

extern const gw_effects GW_SYSTEM_EFFECTS;

// Flags set by signal handlers and acted on by the main loop.
struct gw_signal_flags {
  volatile sig_atomic_t save_request;  // SIGUSR1: the configuration save handshake
  volatile sig_atomic_t driver_exit;   // SIGCHLD ("modemd_mon_flag")
  volatile sig_atomic_t terminate;     // SIGTERM: orderly exit with status 1
  volatile sig_atomic_t alarm;         // SIGALRM: time to start the time client
};

extern gw_signal_flags g_signals;

// The whole state of the server process. Every handler reaches it through
// the gw_server it is given (gw_command::server for the dispatcher's).
struct gw_server {
  gw_effects fx = GW_SYSTEM_EFFECTS;

  // The pending-job queue, the send path and the broadcast flags, with the
  // descriptors they send from (job port, balancer, outbox store), the
  // hp_jobexist segment and the modem count. Its lookups read book and its
  // received-message processor is gw_process_received on this server; both
  // are wired once, by the constructor.
  job_state jobs;
  // The address book and its groups (fixed paths).
  address_book book;

  // The dispatcher's reply buffer: "Invalid String to Parse" at the start of
  // every request, then the last message an operation wrote.
  char message[GW_MESSAGE_SIZE] = "Invalid String to Parse";
  // The trigger stores' buffer for their duplicate messages.
  char duplicate_message[128] = "";

  // Modems: the count (jobs.modem_count) is fixed at 1; enabled[i] from
  // mdm<i>_initstrings.
  bool modem_enabled[GW_MAX_MODEMS] = {};

  // Endpoints, in the order they are created. Three more belong to the job
  // state: jobs.endpoints.outbox_fd (bound "/var/run/SQL_SMSTEMP", to the
  // outbox store, created first), balancer_fd (sender to 127.0.0.1:20208,
  // created after lb_handler_fd) and driver_fd (sender to the job port
  // 127.0.0.1:40403, created last).
  int inboxsql_fd = -1;     // bound "/var/run/INBOXSQL_SMSTEMP" (to the inbox store)
  // Requests for the inbox store (received messages, the forwarding switch),
  // kept in order until the store has taken them; spooled in
  // inbox_files.spool once gw_inbox_load has named the files.
  handover_stream inbox_queue;
  struct {
    std::string spool;   // the kept requests
    std::string taken;   // the store's taken record
    std::string resume;  // where this run goes on from the one before
  } inbox_files;
  int lb_handler_fd = -1;   // UDP 127.0.0.1:20207, balancer notices
  int gui_handler_fd = -1;  // UDP 127.0.0.1:20205, the command port
  int readfd = -1;          // bound "/var/run/UNIXSOCKET", driver messages

  // The command port's length datagrams waiting for their texts, per sender.
  gw_framing framing;

  // The loop's read set: filled with the three input descriptors, never cleared.
  fd_set read_set;
  int max_fd = -1;

  // System V segment modem_avail (key 99, one byte per modem). The other,
  // hp_jobexist (key 12), is jobs.hp_jobexist.
  unsigned char *modem_avail = nullptr;

  // The driver this process last started; 0 when none. Supervision restarts
  // only after this child ended, and a dial-out uses it for the full pid.
  pid_t driver_pid = 0;
  // The kept reports ("SMSG...") taken from one run of the driver: its pid
  // and how many, kept in the inbox spool's head (inbox_queue.extra) with
  // the hand-overs they became, so that what a driver or this process left
  // behind can be told apart from what was taken (driver_supervision).
  struct {
    uint32_t pid = 0;
    uint64_t taken = 0;
  } driver_reports;

  // Received messages: the network date and time copied from each "SMSG"
  // until a loop-back message set the clock (date_set).
  bool date_set = false;
  char net_date[32] = "";
  char net_time[32] = "";
  // The statistics files the received-message processor counts in.
  received_paths received;

  gw_server();
  // Closes the job database and the descriptors the job state made itself.
  ~gw_server();
  // The job state's hooks point at this object: it is neither copied nor moved.
  gw_server(const gw_server &) = delete;
  gw_server &operator=(const gw_server &) = delete;
};

// The server's instance.
extern gw_server g_server;

// Runs start-up and the main loop; the process exit status.
int gatewayd_main(gw_server &s);

// One turn of the main loop, waiting at most timeout_ms of program time in
// select. false when a fatal condition ended the loop.
bool gatewayd_turn(gw_server &s, long timeout_ms);

// Takes every datagram waiting on the driver socket (as the loop would).
void gw_drain_driver_socket(gw_server &s);

// One datagram from the driver socket (len 0 for an empty datagram or a
// receive error): "P_JB" and empty ask for the next job, "SMSGapi" is an API
// result, "SMSG" a received message, anything else goes to the
// received-message entry from its fifth character on.
void gw_driver_datagram(gw_server &s, const char *data, size_t len);

// The port the load balancer binds; its notices to UDP 20207 come from it,
// and the answers go to it.
constexpr uint16_t GW_BALANCER_PORT = 20208;

// Whether a datagram's sender is the balancer's socket 127.0.0.1:20208. A
// notice from anywhere else is not the balancer's: answering it would hand a
// queued job to whoever holds that port, or to nobody.
bool gw_from_balancer(const sockaddr_storage &from, socklen_t from_len);

// The orderly exit of SIGTERM: closes the job database, detaches modem_avail
// and ends the process with status 1.
[[noreturn]] void gatewayd_terminate(gw_server &s);
