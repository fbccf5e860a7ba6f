// modemd: the driver of one GSM modem. This header owns the process state
// shared by every module of the driver (serial and AT layer, sending,
// receiving, jobs, reports) and the start-up and main loop in modemd.cpp.
// The modules keep no state of their own beyond what is listed here.
#pragma once

#include <stdint.h>
#include <signal.h>

#include <string>

#include "handover.h"
#include "sms_encoding.h"

// Fixed places the driver reads and writes. The program always runs with the
// defaults; the unit tests point them into a scratch directory.
struct modemd_paths {
  std::string report_socket = "/var/run/UNIXSOCKET";
  std::string pid_file = "/var/run/modemd_pid_file";
  std::string stats_file = "/var/run/sms_stats_modem%d";         // modem index
  std::string initstrings = "/var/config/mdm%d_initstrings";     // modem index
  std::string reregister_flag = "/var/run/reregister_now.%d";   // modem index
  std::string international_dialing = "/var/config/international_dialing";
  std::string mung_conf = "/var/config/mung.conf";
  std::string ledman = "/dev/ledman";
  std::string modem_control = "/dev/modem-control";
  std::string unfinished_jobs = "/var/run/unfinished_jobs";
  std::string progress_file = "/var/run/ftell_pos_of_jobs_file";
  std::string report_spool = "/var/run/modemd_reports%d";  // modem index: reports not yet read by gatewayd
  std::string job_dir = "/tmp";  // where gatewayd makes the driver job files (JOB_ROUTE_JOB_DIR)
};

// The port-opening step reads this record; the driver fills only port_name,
// so the line always runs at 115200 8N1 with RTS/CTS.
struct serial_port_settings {
  char port_name[52];
  int baud_rate;        // 0 = not set
  int data_bits;        // 5..8, anything else 8
  int stop_bits;        // 2 = two, anything else one
  char flow_control[20];  // "NONE" = none, anything else RTS/CTS
  char parity[8];       // "ODD", "EVEN", anything else none
};

// SIM state as the "+WIND" indications move it (see sim_set_state).
enum sim_state { SIM_ABSENT, SIM_INACTIVE, SIM_READY };

// Which character set the modem uses, as sending moves it (see
// charset_switch_to in sendsms.h).
enum charset_switch {
  CHARSET_CONFIGURED = 0,        // the set the init strings configured
  CHARSET_SWITCHED_FOR_JOB = 1,  // switched for the running job; restored when it ends or yields
  CHARSET_SWITCHED_LOOSE = 2,    // switched for a message replayed outside a job; nobody restores it,
                                 // the next job switches for its own encoding
};

// The message whose remaining parts wait for the SIM to come back.
struct interrupted_message {
  uint8_t pending;
  char number[52];
  const char *text;  // inside the job text, owned by the job
  int encoding;
  uint8_t parts;     // 1 = not split
  uint8_t part_no;   // part being sent, 1-based
  int part_size;
};

struct job_entry;  // jobs.h

// The job being worked through (one at a time) and the one that yielded to a
// priority-3 job.
struct running_job {
  int fd = -1;               // open job file, -1 when no job runs
  std::string text;          // message text of the job
  int encoding = 0;
  bool split = false;
  int part_size = 0;
  int parts = 1;
  int16_t priority = 0;      // 1..3; -1 after yielding
  int16_t api = 0;           // 1 for a job from the send API
  unsigned api_id = 0;
  int16_t api_result = -1;   // -1 nothing sent yet, 0 all sent, 4 none sent, 1 some sent
  int since_check = 0;       // recipients since the last look for a priority-3 job
  int16_t preempted = 0;
  job_entry *preempted_entry = nullptr;
  std::string notice;        // notice text of the running job, prefix included
};

// Where the message log and live log lines go: the system log in the program,
// a capture in the unit tests.
typedef void (*modemd_log_sink)(const char *line);

struct modemd_state {
  // Serial and AT layer.
  int serial_fd = -1;
  serial_port_settings port = {};
  uint8_t busy = 0;            // an AT dialogue is in progress
  uint16_t pending_sweep = 0;  // an unread-message sweep waits for the dialogue to end
  uint8_t sim_ready = 0;
  sim_state sim = SIM_ABSENT;
  uint8_t modem_ready = 0;  // 0 while a reset is in progress
  char sim_status[32] = "Disabled - No SIM";
  // The character set the init strings select, numbered as the encoding it
  // carries (sms_encoding.h): 0 "PCCP437", 1 "GSM", 2 "HEX".
  int configured_charset = SMS_ENC_ASCII;
  charset_switch charset_switch_state = CHARSET_CONFIGURED;
  int current_encoding = SMS_ENC_ASCII;  // encoding of the message being sent
  // The start of a "+CMT:" block that the last serial read cut short (the
  // read size ended inside it, or its rest had not arrived yet): the next
  // read returns it first (serial_read).
  std::string held_cmt_block;

  // Sending.
  int sent_in_interval = 0;
  int sms_count = 0;  // total sent, kept across restarts in the statistics file
  int international_limit = 0;  // maximum destination digits, 0 = no limit
  interrupted_message interrupted = {};

  // Receiving.
  int received_in_interval = 0;
  bool sweep_all = false;  // the next sweep lists every stored message, read or not (a driver's first)

  // Main loop and reporting.
  char device_path[52] = "";
  char exit_line[128] = "";  // the termination line, built before the handler can run
  size_t exit_line_len = 0;
  uint8_t modem_index = 0;
  int modem_count = 1;
  int job_fd = -1;
  int report_fd = -1;
  handover_state handover;  // datagrams to gatewayd not yet read by it (handover.h)
  char sig_cmd[50] = "AT+CSQ";
  char sig_value[100] = "0";
  int tick_count = 2;
  uint8_t first_job_requested = 0;
  int send_rate = 0;
  int recv_rate = 0;
  int led_low[3] = {6, 14, 23};  // LEDs 7, 8 and 9 light above these signal values
  int led_high = 50;             // and below this one
  const volatile unsigned char *hp_jobexist = nullptr;  // key 12, attached read-only
  volatile unsigned char *modem_avail = nullptr;        // key 99, one byte per modem
  void *modem_avail_base = nullptr;                     // as attached, for detaching

  // Job queue (jobs.cpp).
  job_entry *queue_head = nullptr;
  job_entry *queue_tail = nullptr;
  running_job job;

  modemd_paths paths;
  modemd_log_sink log_sink = nullptr;  // nullptr: the system log
};

extern modemd_state md;

// Signal flags, set by the handlers and consumed by the main loop.
extern volatile sig_atomic_t md_tick_flag;
extern volatile sig_atomic_t md_stats_flag;

// Set from before a read of the line until what it brought is handed on
// (serial_scan) and no unfinished "+CMT:" block is held: a SIGTERM meanwhile
// ends the driver only then, so that a message read from the line is never
// dropped unreported by a driver told to end.
extern volatile sig_atomic_t md_line_in_hand;
extern volatile sig_atomic_t md_term_pending;

// Set for the length of one "AT+CMGS" attempt, from the command to the
// answer to its text: a SIGTERM meanwhile ends the driver only once the
// attempt is over. Cut short, the attempt would leave the text prompt open:
// the modem would take the next driver's commands as the text and drop the
// messages it holds back while the prompt is open. Once it is cleared, a
// SIGTERM that waits ends the driver at the next read handed on or the main
// loop's next turn, so that what the caller does with the result comes first.
extern volatile sig_atomic_t md_dialogue_open;

// What was read from the line is handed on: clears md_line_in_hand (unless
// an unfinished block is held) and ends the driver if a SIGTERM waits.
void modemd_line_handed_on(void);

// A per-modem path: fmt with the modem index in place of its %d.
std::string modemd_path(const std::string &fmt);

// Start-up in its fixed order (device path from argv), then the main loop;
// returns only on a fatal start-up error with the exit status.
int modemd_run(int argc, char **argv);

// One turn of the main loop: re-registration, the 1-second wait, tick and
// statistics work, serial input, one job-port datagram, the interrupted
// message and one recipient of the running job.
void modemd_loop_turn(void);

// The timer tick's work (the handler only notes the tick).
void modemd_tick(void);

// Sends the signal-strength command, switches the LEDs and keeps the figure.
void query_signal_strength(void);
