// spreader: the load balancer of a master appliance. It watches the master's
// backlog (the size of gatewayd's job database against the modems that are
// ready) and, while the master is busier than its modems can bear, takes
// queued jobs from gatewayd (UDP 127.0.0.1:20208 <-> 20207) and hands their
// recipients to the least-loaded of up to four slaves over the slaves' TCP
// send interface, in requests of at most LB_REQUEST_MAX characters.
//
// The files: the configuration "/var/config/lb_conf" and the change file
// "/var/tmp/lb_mod_conf" (written by confd, which signals SIGUSR1), the
// statistics file "/var/tmp/ld_n_job_stats", the load table dump
// "/var/run/load_table_file" and the slave message-id file
// "/var/run/slavemsgidinfo_file" (read by gatewayd).
//
// Times: every wait goes through the clock module (GW_TIME_SCALE); the ages
// and back-off minutes of the load table are program time too
// (gw_program_seconds), so a scaled appliance backs off in scaled minutes.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

// ---------------------------------------------------------------- sizes

enum {
  LB_SLAVES = 4,
  LB_ENTRIES = 5,  // the four slaves, then the master
  LB_MASTER = 4,   // index of the master entry
  LB_LINE_MAX = 255,
  LB_NAME_MAX = 50,
  LB_ADDRESS_MAX = 16,
  LB_USER_MAX = 63,
  LB_PASSWORD_MAX = 63,
  LB_REQUEST_MAX = 5120,   // budget of one request to a slave
  LB_REQUEST_SLACK = 60,   // a chunk ends when its budget falls below this
  LB_REPLY_MAX = 351,      // bytes of a slave's answer that are read
  LB_ANSWER_MAX = 128,     // bytes of gatewayd's answer that are read
  LB_MSGIDS_MAX = 500,     // message ids kept per slave and job
  LB_ATTEMPTS_MAX = 5,     // attempts for one chunk
  LB_LOAD_UNUSABLE = 1000,
  LB_STALE_MINUTES = 4,    // a slave heard from longer ago is probed
  LB_BACKOFF_CAP = 30,     // minutes
  LB_LOG_PIECE = 900,
  LB_DB_BYTES_PER_LOAD = 3328,
};

// ---------------------------------------------------------------- configuration (lb_conf.cpp)

enum lb_line_kind {
  LB_LINE_BAD = 0,     // skipped; why says the reason
  LB_LINE_MASTER = 1,  // "master" and a state word
  LB_LINE_SLAVE = 2,   // six words
};

struct lb_conf_line {
  lb_line_kind kind = LB_LINE_BAD;
  bool enabled = false;  // the state begins with "enable"
  int number = 0;        // slave 1 to 4
  std::string name, user, password, address;
  int port = 0;
  std::string why;       // for a bad line
};

// One line of the configuration or change file (its newline may be there).
// A master line is "master" and one state word. A slave line has exactly six
// blank-separated words: "slave1" to "slave4", the state, the user name, the
// password, a dotted IPv4 address and a port 1 to 65535. Anything else, a
// line longer than LB_LINE_MAX characters, or a field longer than its place
// in the load table, is LB_LINE_BAD with the reason in why.
lb_conf_line lb_parse_conf_line(const std::string &line);

// The lines of a file; a line longer than LB_LINE_MAX is kept whole (so
// that its parse refuses it rather than a piece of it passing). false when
// the file cannot be read.
bool lb_read_lines(const std::string &path, std::vector<std::string> &lines);

// ---------------------------------------------------------------- load table (load_table.cpp)

struct lb_entry {
  std::string name;
  std::string address;
  int16_t load = LB_LOAD_UNUSABLE;
  int16_t age = 0;
  int16_t retries = 0;
  int64_t last_time = 0;   // program seconds of the last reply or failure
  bool last_set = false;   // last_time holds a time (cleared by a (re)configuration)
  int64_t configured = 0;  // program seconds of the last (re)configuration
  std::string user;
  std::string password;
  int32_t port = 0;
  int32_t status = 0;      // 1 enabled; master: 1 while it takes part in a selection
  int32_t jobs = 0;
  int32_t error = 0;       // 0 normal, -1 unreachable (in back-off)
  // For the job being forwarded: took part, and the ids it gave its requests.
  bool participant = false;
  std::vector<uint32_t> msgids;
};

struct lb_table {
  lb_entry e[LB_ENTRIES];
  int last_chosen = -1;
  int last_load = -1;
};

// Fills a slave entry from a configuration line (a slave line, number 1 to
// 4): name, address, user, password, port; clears its last time, retries,
// age, error and jobs; an enabled slave gets status 1 and load 0, a disabled
// one status 0 and load LB_LOAD_UNUSABLE. now: program seconds.
void lb_configure_slave(lb_table &t, const lb_conf_line &line, int64_t now);

// How many slave entries are enabled.
int lb_enabled_slaves(const lb_table &t);

// The index of the entry to use among the first count entries. With
// master_flag (count LB_ENTRIES) the master may be chosen: the result is then
// count, meaning no balancing now. Without it (count LB_SLAVES) the result
// LB_SLAVES means that no slave is usable. now: program seconds.
int lb_get_next_slave(lb_table &t, int count, bool master_flag, int64_t now);

// A slave's reply: "Err..." changes nothing; three words "<word> <id> <load>"
// with a decimal id (1 to 4294967295) and load (0 to 32767) set the load,
// record the id and mark the slave fresh. Any other reply changes nothing.
// true when the reply was taken.
bool Update_slave_load(lb_table &t, const std::string &reply, int s, int64_t now);

// The slave could not be reached: retries + 1, back-off 1, 2, 4, 8, 16, then
// 30 minutes, error -1, load LB_LOAD_UNUSABLE.
void lb_slave_unreachable(lb_table &t, int s, int64_t now);
// The slave refused the log-in: load LB_LOAD_UNUSABLE, last time now.
void lb_slave_refused(lb_table &t, int s, int64_t now);

// ---------------------------------------------------------------- files (lb_files.cpp)

// The statistics file text: one line per slave.
std::string lb_stats_text(const lb_table &t);
// The load table dump text (no passwords).
std::string lb_dump_text(const lb_table &t);
// The slave message-id file text: one line per slave with ids.
std::string lb_msgid_text(const lb_table &t);

// ---------------------------------------------------------------- requests (lb_request.cpp)

// One recipient as it enters a request: in double quotes, with '%', '&',
// '"', ',' and line ends written as %XX so that it cannot end or split the
// request.
std::string lb_quote_number(const std::string &number);
// A value (user, password, text form) as it enters a request: '%', '&' and
// line ends as %XX.
std::string lb_request_value(const std::string &value);
// The text form of a job text: for encodings above 1 the hexadecimal codes
// in groups of four joined by ";"; otherwise the text.
std::string lb_text_form(int encoding, const std::string &text);
// "/sendmsg?user=%s&passwd=%s&cat=4&enc=%d&priority=%d&to=".
std::string lb_request_head(const std::string &user, const std::string &password, int encoding, int priority);
// The request as logged: the value of passwd left out, no line end.
std::string lb_request_for_log(const std::string &request);

// A job file read whole.
struct lb_job {
  int encoding = 0;  // above 4 counts as 4
  std::string text;
  std::vector<std::string> numbers;  // empty records left out
};
// Reads the job file: false when it cannot be opened or its head is short.
bool lb_read_job(const std::string &path, lb_job &job);

// How many numbers from first go into one request with this head and text
// form (0 when not even one fits), and the recipient part they make.
size_t lb_chunk(const std::vector<std::string> &numbers, size_t first, size_t head_len, size_t text_len,
                std::string &to);

// The job id and priority of gatewayd's answer.
struct lb_answer {
  enum { NOJOBS, JOB, BAD } kind = BAD;
  std::string path;
  std::string msgid = "0";
  int priority = 2;
  bool api = false;
};
// Takes gatewayd's answer apart: "NOJOBS"; a job path (the msgid "0"); or a
// job path followed by "api" (the message id the first number after the
// path's first "-"). The priority is the last number of the route, 2 when
// it is outside 1 to 3. A path that is not a job file of jobs_dir is BAD.
lb_answer lb_parse_answer(const char *data, size_t len, const std::string &jobs_dir);

// ---------------------------------------------------------------- the balancer (lb_exchange.cpp, lb_forward.cpp)

struct lb_paths {
  std::string conf = "/var/config/lb_conf";
  std::string mod_conf = "/var/tmp/lb_mod_conf";
  std::string stats = "/var/tmp/ld_n_job_stats";
  std::string dump = "/var/run/load_table_file";
  std::string msgid_file = "/var/run/slavemsgidinfo_file";
  std::string job_db = "/var/Jobs/PendingJobs.db";
  std::string model = "/var/run/model-no";
  std::string jobs_dir;  // where gatewayd makes job files; empty: its default
};

struct lb_ports {
  std::string ip = "127.0.0.1";
  uint16_t own = 20208;
  uint16_t gatewayd = 20207;
};

// What send_tcp_msg made of one request.
enum lb_send_result {
  LB_SENT = 0,           // answered (its reply taken or not)
  LB_SENT_NO_REPLY = 1,  // no answer within the wait: counts as delivered
  LB_UNREACHABLE = -1,   // no socket, connection, send, wait or read; or "Err" other than 601
  LB_REFUSED = -2,       // "Err: 601"
};

struct lb_state {
  lb_paths paths;
  lb_ports ports;
  lb_table table;
  int fd = -1;  // UDP socket bound to ports.own
  int modem_count = 1;
  const unsigned char *modem_avail = nullptr;
  size_t modem_avail_size = 0;  // bytes of the segment (gatewayd makes one per driver it runs)
  bool first_pass = true;
  // The job taken from gatewayd whose outcome is not yet reported.
  bool pending = false;
  std::string msgid = "0";
  int priority = 2;
  // An answer of gatewayd that did not come within answer_wait_ms: it is
  // looked for before the next notice, so a late one is still served.
  bool answer_owed = false;
  // Waits, program milliseconds.
  long reply_wait_ms = 30000;   // a slave's answer
  long connect_wait_ms = 30000; // a slave's connection
  long answer_wait_ms = 60000;  // gatewayd's answer
  long log_pause_ms = 1000;     // after each piece of a long log text
  long up_wait_ms = 30000, idle_wait_ms = 2000, job_wait_ms = 5000;
  // Program seconds now (gw_program_seconds unless a test sets it).
  std::function<int64_t()> now;
  // One log line (syslog "lb", local0, info); a test may catch them.
  std::function<void(const std::string &)> log;
  // A wait of the main loop; returns false when the balancer is to end.
  std::function<bool(long)> pause;
};

// Fresh state with the default clock, log and pause.
void lb_state_init(lb_state &st);

// "lblog: %s: \n%s" for head and text; a text longer than LB_LOG_PIECE is
// logged in pieces, each followed by the log pause.
void lb_log(lb_state &st, const std::string &head, const std::string &text);

// Reads the configuration file into the table: false when the balancer is
// not to run (missing file, master not enabled, no slave enabled). Skipped
// lines are logged.
bool lb_load_conf(lb_state &st);
// The SIGUSR1 reload of one line from the change file: false when the
// balancer is to end. Rewrites the dump and statistics file otherwise.
bool lb_reload(lb_state &st);

// The files of the table: each skipped when it cannot be written.
void Write_Loadtable_to_file(lb_state &st);
void lb_write_stats(lb_state &st);

// The modem count of the model file: 8, 4, 1 when it is missing; 0 for any
// other model (the balancer does not run there).
int lb_modem_count(const std::string &model_path);
// The master load: job database bytes / 3328 (0 without the file).
int lb_master_load(const std::string &job_db);
// Modems ready: the modem count in the first pass, else the "1" bytes
// among the first modem-count bytes of the segment (bytes past its end count
// as modems not ready).
int lb_available_modems(const lb_state &st);

// The outcome words of the participants ("-1 ERROR", "0 a:n:id", "1 n",
// "2"), writing the slave message-id file where they call for it; clears the
// participant marks and id lists.
std::string lb_take_outcome(lb_state &st);

// One pass of the main loop (socket open, table loaded). false when the
// balancer is to end (a pause said so).
bool lb_pass(lb_state &st);

// Sends one request to slave s and takes its answer (reply bookkeeping
// included); the failure bookkeeping is the caller's.
lb_send_result send_tcp_msg(lb_state &st, const std::string &address, int port, const std::string &request, int s);

// Forwards the job file at path to slave s and further slaves. true when
// every recipient was delivered. The job file is deleted unless it could
// not be opened.
bool lb_send_api(lb_state &st, int s, const std::string &path);
