// gen_status: the statistics, log and status generators: per-modem SMS, trigger
// and job statistics, the totals array of the home page, the signal file, the
// log files and the API status logs, the balancer's job table, system,
// interface and product information, and the two pictures an operator looks
// at: the statistics chart (inline SVG) and the modem status of the home page.
// The files belong to their writers (modemd, the stores, gatewayd, spreader).
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/types.h>

#include <algorithm>
#include <string>
#include <vector>

#include "byte_order.h"
#include "gen_host.h"
#include "time_record_format.h"

namespace {

// Binary files read by fixed offsets; their layout must match what the writing programs produce.
const char kDriverRecords[] = "/var/run/modemd_pid_file";
const char kApiStat[] = "/var/config/api_stat.st";
const char kSlaveIds[] = "/var/config/api_slavemsgid_stat.st";

int modem_count(const gen_host &h) {
  if (h.model_no.compare(0, 7, "TG080-G") == 0) return 8;
  if (h.model_no.compare(0, 7, "TG040-G") == 0) return 4;
  return 1;
}

// Modem number 1..8 from a word, or 0.
int modem_number(const std::vector<std::string> &w, size_t at) {
  // at is the position of the argument, since show_logs has the log name before the modem number.
  // Callers treat 0 as "no modem" and must not build a file name from it.
  if (w.size() <= at) return 0;
  long n = gen_number(w[at], 0);
  // Leading digits count: formpost's return address may leave "?N" glued to
  // the last argument.
  return (n >= 1 && n <= 8 && !w[at].empty() && w[at][0] >= '0' && w[at][0] <= '9') ? static_cast<int>(n) : 0;
}

// Modem numbers start at 1 and the file names at 0, so modem 1 uses sms_stats_modem0.
std::string stats_file(int number) { return "/var/run/sms_stats_modem" + std::to_string(number - 1); }

// The driver's process id from its record (device name in 16 bytes, then the
// pid as a big-endian 16-bit value); -1 when the file is missing, 0 when the
// record holds no driver.
long driver_pid(const gen_host &h, int number) {
  std::string data;
  if (!gen_read(h, kDriverRecords, data)) return -1;
  // Records are 20 bytes long with the pid at offset 16, so modem 3's pid is read at byte 56. A
  // file too short for the record is treated like a record without a driver.
  size_t at = static_cast<size_t>(number - 1) * 20 + 16;
  if (data.size() < at + 2) return 0;
  return be_get16(reinterpret_cast<const unsigned char *>(data.data()) + at);
}

// An ended process keeps its pid until its parent collects it, so the pid alone does not prove
// that the driver works. The kernel writes the state as "Z (zombie)". If the status file cannot be
// read, the answer is false.
bool is_zombie(const gen_host &h, long pid) {
  for (const std::string &line : gen_lines(h, "/proc/" + std::to_string(pid) + "/status"))
    if (line.compare(0, 6, "State:") == 0) return line.find("(zombie)") != std::string::npos;
  return false;
}

// Asks the driver to rewrite its statistics and waits for it. false when the
// record file is missing.
bool refresh_driver(gen_host &h, int number, double seconds) {
  long pid = driver_pid(h, number);
  if (pid < 0) return false;
  // Values 0 and 1 are excluded because signalling 0 would reach the caller's own process group
  // and 1 is init. SIGUSR1 asks for the rewrite.
  if (pid > 1 && !is_zombie(h, pid) && h.signal) {
    h.signal(static_cast<pid_t>(pid), SIGUSR1);
    // The wait is a fixed time, not a confirmation. A driver that needs longer leaves the earlier
    // figures in the file, and those are then shown.
    if (h.wait) h.wait(seconds);
  }
  // Also true when no driver was running and nothing was sent, so the caller goes on with the
  // statistics already on disk.
  return true;
}

// Reads the index-th signed 32-bit big-endian number, counting from 0. A missing or short file
// gives 0, so callers need not check the result of gen_read.
long be_count(const std::string &data, size_t index) {
  if (data.size() < (index + 1) * 4) return 0;
  return be_get_i32(reinterpret_cast<const unsigned char *>(data.data()) + index * 4);
}

long inbox_count(const gen_host &h, int number) {
  std::string data;
  if (!gen_read(h, "/var/run/inbox_count", data)) return 0;
  return be_count(data, static_cast<size_t>(number - 1));
}

// Unlike the inbox file, which holds one binary number per modem, this file holds a single number
// as text.
long outbox_count(const gen_host &h) {
  std::string data;
  return gen_read(h, "/var/run/outbox_count", data) ? gen_number(data, 0) : 0;
}

// Lines 1..6 of the job statistics (0 for a missing line or file).
std::vector<long> job_stats(const gen_host &h) {
  std::vector<long> v(7, 0);
  std::vector<std::string> lines = gen_lines(h, "/var/run/job_stats_file");
  for (size_t i = 0; i < lines.size() && i < 6; i++) v[i + 1] = gen_number(lines[i], 0);
  return v;
}

// 1 master enabled, 0 otherwise, -1 unreadable configuration.
int master_enabled(const gen_host &h) {
  std::vector<std::string> lines = gen_lines(h, "/var/config/lb_conf");
  // An empty line list can mean an empty file or a missing one. gen_exists tells them apart:
  // missing gives -1, empty gives 0.
  if (lines.empty() && !gen_exists(h, "/var/config/lb_conf")) return -1;
  if (lines.empty()) return 0;
  std::vector<std::string> w = gen_words(lines[0]);
  // Only the first line is examined, so the master line has to stay at the top of the file, above
  // the slave lines.
  return w.size() >= 2 && w[0] == "master" && w[1] == "enable" ? 1 : 0;
}

std::string trim(const std::string &s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

// Asks gatewayd for a count over its text protocol, where "^|^" separates and ends the fields.
// Returns "" when there is no connection hook or the reply contains ERROR; both callers turn that
// into "0".
std::string gatewayd_total(gen_host &h, const std::string &name) {
  if (!h.gatewayd) return "";
  std::string reply = trim(h.gatewayd("get-sms total-entries " + name + "^|^"));
  return reply.find("ERROR") == std::string::npos ? reply : "";
}

// Escapes the value but not the label, so labels must be plain literals. k is the row's number for
// gen_row.
void stat_row(long k, const std::string &label, const std::string &value, std::string &out) {
  gen_row(k, out);
  out += "<td class=\"label\">" + label + "</td><td class=\"value\">" + gen_html(value) + "</td></tr>\n";
}

void table_head(const std::string &id, const std::string &title, std::string &out) {
  out += "<table class=\"stats\" id=\"" + id + "\">\n<tr><th colspan=\"2\">" + title + "</th></tr>\n";
}

// ---- get_sms_stats ----

void show_get_sms_stats(gen_host &h, const std::vector<std::string> &w, std::string &out) {
  out += "<table class=\"title\"><tr><td>Statistics &amp; Logs &gt;&gt; SMS Statistics</td></tr></table>\n";
  int n = modem_number(w, 2);
  if (n == 0) return;
  // Must come before the reads below, because the driver rewrites its file in response. A missing
  // record file ends the page after the title.
  if (!refresh_driver(h, n, 1.0)) return;
  std::string sig = gen_value_or(h, stats_file(n), "sigVal", "");
  // Only a purely numeric reading of 7 or less gets the remark, the same limit at which
  // signal_bars shows at most one bar. A missing or non-numeric value is shown as it is.
  if (!sig.empty() && sig.find_first_not_of("0123456789") == std::string::npos && gen_number(sig, 99) <= 7)
    sig += " (weak signal)";
  table_head("smsStats", "SMS Statistics", out);
  stat_row(1, "SIM Status", gen_value_or(h, stats_file(n), "sim_status", "Disabled - SIM Inactive"), out);
  stat_row(2, "Signal Strength", sig, out);
  stat_row(3, "Messages in Inbox", std::to_string(inbox_count(h, n)), out);
  stat_row(4, "Messages Sent", gen_value_or(h, stats_file(n), "smsCount", "0"), out);
  stat_row(5, "Rate of Sent Messages", gen_value_or(h, stats_file(n), "send_rate", "0"), out);
  stat_row(6, "Rate of Received Messages", gen_value_or(h, stats_file(n), "recv_rate", "0"), out);
  out += "</table>\n";

  std::string configured = gatewayd_total(h, "trigger^|^sms");
  std::string trig;
  // The result is not checked: if the file cannot be read, trig stays empty and be_count returns 0
  // for both counters.
  gen_read(h, "/var/run/trig_stat", trig);
  table_head("trigStats", "Triggers Statistics", out);
  stat_row(1, "Broadcast Triggers Configured", configured.empty() ? "0" : configured, out);
  stat_row(2, "Broadcast Triggers Received", std::to_string(be_count(trig, 0)), out);
  stat_row(3, "Action Triggers Received", std::to_string(be_count(trig, 1)), out);
  out += "</table>\n";

  std::vector<long> jobs = job_stats(h);
  table_head("jobStats", "Job Statistics", out);
  stat_row(1, "Entries in Outbox", std::to_string(outbox_count(h)), out);
  stat_row(2, "Low Priority Jobs Queued", std::to_string(jobs[2]), out);
  stat_row(3, "Normal Priority Jobs Queued", std::to_string(jobs[3]), out);
  stat_row(4, "High Priority Jobs Queued", std::to_string(jobs[4]), out);
  // The distributed count has meaning only for a balancer master, so 0 is shown when the master is
  // off or its configuration cannot be read.
  stat_row(5, "Jobs Distributed", std::to_string(master_enabled(h) == 1 ? jobs[5] : 0), out);
  stat_row(6, "Jobs Dispatched", std::to_string(jobs[6]), out);
  out += "</table>\n";
}

// ---- sms_stats ----

void show_sms_stats(gen_host &h, const std::vector<std::string> &, std::string &out) {
  const char *names[] = {"phone_book", "trigger^|^sms", "trigger^|^ctrl_data"};
  int i = 0;
  for (const char *name : names) {
    std::string v = gatewayd_total(h, name);
    out += "sms_stat[" + std::to_string(i++) + "]= \"" + gen_js(v.empty() ? "0" : v) + "\";";
  }
  // The stores keep their message counts in their count files.
  long inbox = 0;
  // Adds all eight slots whatever the model; slots the file does not hold count as 0.
  for (int n = 1; n <= 8; n++) inbox += inbox_count(h, n);
  out += "sms_stat[3]= \"" + std::to_string(inbox) + "\";";
  out += "sms_stat[4]= \"" + std::to_string(outbox_count(h)) + "\";";
  std::string counts;
  gen_read(h, "/var/config/sms_stats_file", counts, 4096);
  // Incomplete bytes at the end are ignored: 30 bytes give 7 counters, and so slots 5 to 11.
  size_t total = counts.size() / 4;
  for (size_t k = 0; k < total; k++) {
    long v = be_count(counts, k);
    size_t index = 5 + k;
    // Slot 10 shows the difference between its counter and the one before it. With 120 stored at k
    // 5 and 20 at k 4, slot 9 shows 20 and slot 10 shows 100.
    if (index == 10) v -= be_count(counts, k - 1);
    out += "sms_stat[" + std::to_string(index) + "]= \"" + std::to_string(v) + "\";";
  }
}

// ---- signal_display, totSentMsg ----

void signal_file(gen_host &h, bool all_lines, std::string &out) {
  // The result is dropped on purpose: even without a driver record, the signal file may exist and
  // is worth showing. Only the first modem's driver is asked.
  bool had_record = refresh_driver(h, 1, 2.0);
  (void)had_record;
  std::vector<std::string> lines = gen_lines(h, "/var/run/sigStrength");
  if (lines.empty() && !gen_exists(h, "/var/run/sigStrength")) {
    // A fixed code, not a message, tells the page that the file does not exist. A file that exists
    // but is empty produces no output at all.
    out += all_lines ? "tot3" : "SIG3";
    return;
  }
  if (!all_lines) {
    if (!lines.empty()) out += gen_html(lines[0]);
    return;
  }
  for (const std::string &l : lines) out += gen_html(l) + "\n";
}

void show_signal_display(gen_host &h, const std::vector<std::string> &, std::string &out) { signal_file(h, false, out); }
void show_tot_sent(gen_host &h, const std::vector<std::string> &, std::string &out) { signal_file(h, true, out); }

// ---- API status logs ----

const char *status_text(long index) {
  static const char *low[] = {"Done", "Done with error", "In Progress", "Request Received", "Error",
                              "Message ID Not Found", "Distributed to Slave", "Distribution resulted in error",
                              "Distributed to Slaves", "Request Canceled"};
  static const char *high[] = {"Authentication Failed", "Parse Error", "Invalid Category",
                               "SMS message size is greater than 160 chars", "Recipient Overflow",
                               "Invalid Recipient", "No Recipient", "System Busy", "Receive Timeout",
                               "Invalid Action Trigger", "Broadcast Error", "System Error", "Invalid modem index",
                               "Invalid device model number", "Invalid encoding type"};
  if (index >= 0 && index <= 9) return low[index];
  if (index >= 601 && index <= 615) return high[index - 601];
  return "Unknown";
}

// The highest byte comes first. The longest result has 15 characters plus the terminator, so the
// buffer cannot overflow.
std::string dotted(uint32_t a) {
  char buf[20];
  snprintf(buf, sizeof buf, "%u.%u.%u.%u", a >> 24, (a >> 16) & 255, (a >> 8) & 255, a & 255);
  return buf;
}

// " [address(slave id)]" for each slave message-id record first..first+count-1.
std::string slave_list(const std::string &ids, uint32_t first, uint32_t count) {
  std::string text;
  const unsigned char *p = reinterpret_cast<const unsigned char *>(ids.data());
  for (uint32_t i = 0; i < count && i < 20000; i++) {
    // The file starts with 8 bytes that are skipped, followed by 12-byte records holding the
    // address at offset 4 and the slave's message id at 8. Record 2 starts at byte 32. The list
    // ends early if the file does.
    size_t at = 8 + static_cast<size_t>(first + i) * 12;
    if (ids.size() < at + 12) break;
    text += " [" + dotted(be_get32(p + at + 4)) + "(" + std::to_string(be_get32(p + at + 8)) + ")]";
  }
  return text;
}

// Turns the binary status file into text lines, either the failures or everything else. An
// unreadable status file gives an empty log; an unreadable slave file only leaves the slave lists
// empty.
std::string api_log(const gen_host &h, bool failures) {
  std::string data, ids, log;
  if (!gen_read(h, kApiStat, data, 64u << 20)) return log;
  gen_read(h, kSlaveIds, ids, 16u << 20);
  const unsigned char *p = reinterpret_cast<const unsigned char *>(data.data());
  // A 4-byte header precedes the 72-byte records. A partly written record at the end is not
  // counted.
  size_t records = data.size() >= 4 ? (data.size() - 4) / 72 : 0;
  size_t from = 0;
  std::string last;
  // For a large file the success log skips old entries. The failure log is built from the whole
  // file, so no failure is passed over.
  if (!failures && data.size() > 511999 && gen_value(h, "/var/config/api.conf", "last-done", last) && records) {
    // Assumes that ids rise by one per record, so the distance from the first id gives the
    // position. With first id 1000 and last-done 1300, d is 300 and reading starts at record 250,
    // keeping 50 earlier ones. A negative or small distance starts at 0.
    long d = gen_number(last, 0) - static_cast<long>(be_get32(p + 4));
    from = d < 50 ? 0 : static_cast<size_t>(d - 50);
  }
  for (size_t r = from; r < records; r++) {
    // Record layout by byte: 0 id, 4 status, 8 time, 52 slave address, 56 slave number, 60 the
    // slave's message id, 64 first entry in the slave file, 68 number of entries. All are
    // big-endian.
    const unsigned char *rec = p + 4 + r * 72;
    // The status fills the top 10 bits of its 16-bit field: 0x9640 shifted right by 6 is 601,
    // "Authentication Failed". The lower bits are dropped.
    long index = be_get16(rec + 4) >> 6;
    // Code 4, "Error", is the one failure in the low range. Code 1, "Done with error", and code 7
    // stay in the sent log.
    bool failure = index == 4 || index >= 601;
    if (failure != failures) continue;
    be_reader tr(rec + 8, 44);
    struct tm tm = {};
    time_record_parse(tr, &tm);
    // asctime_r needs at least 26 bytes and ends its text with a newline, which is cut off below
    // so that the entry stays on one line. If it fails, the time is left empty.
    char when[64] = "";
    if (asctime_r(&tm, when) == nullptr) when[0] = '\0';
    char *nl = strchr(when, '\n');
    if (nl) *nl = '\0';
    char line[512];
    unsigned id = be_get32(rec);
    // Bit fields again: the slave number is the top 3 bits of its byte, the entry count the top 11
    // bits of its 16-bit field.
    unsigned slave_no = rec[56] >> 5;
    unsigned listed = be_get16(rec + 68) >> 5;
    // Three forms of distributed job: code 6 without entries takes the one slave from the record
    // itself, code 6 with entries names the slave number and lists the entries, and code 8 lists
    // them without a number. snprintf cuts a very long list to fit the line.
    if (!failures && index == 6 && listed == 0) {
      snprintf(line, sizeof line, "[%s] : [MSG ID] : %5u [STATUS] : %s%u [%s(%u)]", when, id, status_text(index),
               slave_no, dotted(be_get32(rec + 52)).c_str(), be_get32(rec + 60));
    } else if (!failures && (index == 6 || index == 8)) {
      std::string list = slave_list(ids, be_get32(rec + 64), listed);
      if (index == 6)
        snprintf(line, sizeof line, "[%s] : [MSG ID] : %5u [STATUS] : %s%u%s", when, id, status_text(index), slave_no,
                 list.c_str());
      else
        snprintf(line, sizeof line, "[%s] : [MSG ID] : %5u [STATUS] : %s%s", when, id, status_text(index),
                 list.c_str());
    } else {
      snprintf(line, sizeof line, "[%s] : [MSG ID] : %5u [STATUS] : %s", when, id, status_text(index));
    }
    log += line;
    log += '\n';
  }
  return log;
}

// ---- logs ----

void show_logs(gen_host &h, const std::vector<std::string> &w, std::string &out) {
  if (w.size() < 3) return;
  const std::string &name = w[2];
  int n = modem_number(w, 3);
  std::string path;
  const char *per_modem[][2] = {{"smssent", "_sent.log"}, {"smsinbox", "_recv.log"}, {"livelog", "_live.log"},
                                {"smsfailure", "_fail.log"}};
  for (auto &m : per_modem)
    if (name == m[0]) {
      // Without this check a missing modem number would lead to a file name containing "modem-1".
      if (n == 0) return;
      path = "/var/log/modem" + std::to_string(n - 1) + m[1];
    }
  if (path.empty()) {
    // Compared by its beginning, so text after the name is accepted; the names below must match
    // exactly.
    if (name.compare(0, 11, "spreaderlog") == 0) path = "/var/log/spreader_live.log";
    else if (name == "httprecvfailurelog") path = "/var/log/recv_api_fail.log";
    else if (name == "httprecvlog") path = "/var/log/recv_api_live.log";
    else if (name == "systemlog") path = "/var/log/system.log";
    else if (name == "httpsentlivelog") path = "/var/log/send_http_api_live.log";
    else if (name == "tcpsentlivelog") path = "/var/log/send_tcp_api_live.log";
    else if (name == "httpsentlog" || name == "httpsendfailurelog") {
      bool failures = name == "httpsendfailurelog";
      path = failures ? "/var/run/http-send-failure-log" : "/var/run/http-sent-logs";
      std::string log = api_log(h, failures);
      // These two logs are built from the binary status file on request and written out as text,
      // then read back by the common code below. The "e" closes the file on exec, so child
      // processes do not inherit it. If it cannot be opened, whatever the file held before is
      // shown.
      FILE *f = fopen(gen_path(h, path).c_str(), "we");
      if (f) {
        fwrite(log.data(), 1, log.size(), f);
        fclose(f);
      }
    } else {
      return;
    }
  }
  std::string text;
  // A log that cannot be read leaves text empty, so the page shows an empty block instead of an
  // error. The content is escaped because it holds text from outside, such as messages.
  gen_read(h, path, text, 4u << 20);
  out += "<PRE>\n" + gen_html(text) + "</PRE>\n";
}

// ---- lb_ldjob_stats ----

void show_lb_ldjob_stats(gen_host &h, const std::vector<std::string> &, std::string &out) {
  int m = master_enabled(h);
  // The -1 case must be handled before the 0 case, since the two notes tell the operator different
  // things: configuration unreadable, or master switched off.
  if (m < 0) {
    out += "<p class=\"note\">Unable to Determine Master or Slave</p>\n";
    return;
  }
  if (m == 0) {
    out += "<p class=\"note\">Statistics Not Available As Master is Disabled</p>\n";
    return;
  }
  out += "<table class=\"list\" id=\"lbStats\">\n<tr><th>Slaves</th><th>Load</th><th> Jobs Distributed</th></tr>\n";
  long k = 1;
  for (const std::string &line : gen_lines(h, "/var/tmp/ld_n_job_stats")) {
    std::vector<std::string> f = gen_words(line);
    if (f.empty()) continue;
    gen_row(k++, out);
    // Three cells are written for each line, with blanks for missing words and extra words
    // ignored, so the table keeps its shape even if the file is read while incomplete.
    for (size_t i = 0; i < 3; i++) out += "<td>" + gen_html(i < f.size() ? f[i] : "") + "</td>";
    out += "</tr>\n";
  }
  out += "</table>\n";
}

// ---- system_info ----

std::string first_line(const std::string &text) {
  size_t nl = text.find('\n');
  return nl == std::string::npos ? text : text.substr(0, nl);
}

// Reads one setting from the boot loader by running its tool, and keeps the first output line. The
// key becomes part of a command line, so pass constants, not text from a request. Without a run
// hook the value is empty.
std::string boot_value(gen_host &h, const char *key) {
  if (!h.run) return "";
  return trim(first_line(h.run(std::string("redboot_config -r -n ") + key)));
}

// The detected model number comes first. The configured name is used when that settles nothing;
// "AUTO" is not a name to show, so it is replaced by a model name.
std::string product_model(const gen_host &h) {
  if (h.model_no.compare(0, 7, "TG040-G") == 0) return "TG040-G";
  if (h.model_no.compare(0, 7, "TG080-G") == 0) return "TG080-G";
  if (h.config_model == "AUTO" || h.config_model.compare(0, 7, "TG080-G") == 0)
    return modem_count(h) == 4 ? "TG040-G" : "TG080-G";
  return h.config_model;
}

std::string firmware_version(const gen_host &h) {
  for (const std::string &line : gen_lines(h, "/var/config/version")) {
    size_t at = line.find("Version :");
    // Nine is the length of "Version :". The first line containing it wins, and "0.0" is reported
    // when there is none.
    if (at != std::string::npos) return trim(line.substr(at + 9));
  }
  return "0.0";
}

void show_system_info(gen_host &h, const std::vector<std::string> &w, std::string &out) {
  if (w.size() < 3) return;
  const std::string &item = w[2];
  if (item == "date_and_time") {
    if (h.run) out += gen_html(trim(h.run("date")));
  } else if (item == "uptime") {
    std::string up;
    gen_read(h, "/proc/uptime", up, 256);
    long s = gen_number(up, 0);
    char buf[96];
    // Each unit is the remainder of the next larger one: 93784 seconds become 1 Days, 2 Hours, 3
    // Minutes, 4 Seconds. % and / have equal rank and run from left to right, so no brackets are
    // needed.
    snprintf(buf, sizeof buf, "%ld Days, %ld Hours, %ld Minutes, %ld Seconds", s / 86400, s % 86400 / 3600,
             s % 3600 / 60, s % 60);
    out += buf;
  } else if (item == "mem_info") {
    for (const std::string &line : gen_lines(h, "/proc/meminfo"))
      if (line.compare(0, 9, "MemTotal:") == 0 || line.compare(0, 8, "MemFree:") == 0) out += gen_html(line) + "<br>";
  } else if (item == "mem_info_free_blocks") {
    for (const std::string &line : gen_lines(h, "/proc/meminfo"))
      if (line.find("kB)") != std::string::npos) {
        for (const std::string &word : gen_words(line)) out += gen_html(word) + "<br>";
        break;
      }
  } else if (item == "product_model_no") {
    out += gen_html(product_model(h));
  } else if (item == "product_version") {
    out += gen_html(firmware_version(h));
  } else if (item == "lan_mac_addr") {
    out += gen_html(boot_value(h, "npe_eth1_esa"));
  } else if (item == "wan1_mac_addr") {
    out += gen_html(boot_value(h, "npe_eth0_esa"));
  } else if (item == "wan2_mac_addr") {
    // No output on a model with one WAN, so the page can tell that the port does not exist.
    if (h.model.wan_count >= 2) out += gen_html(boot_value(h, "npe_eth2_esa"));
  } else if (item == "wlan_mac_addr") {
    std::string mac;
    if (h.model.wireless && gen_read(h, "/var/run/wifi-mac", mac, 256)) out += gen_html(trim(first_line(mac)));
  }
}

// ---- interface_info ----

void show_interface_info(gen_host &h, const std::vector<std::string> &, std::string &out) {
  std::vector<std::string> dev = gen_lines(h, "/proc/net/dev");
  struct iface {
    const char *name, *label;
  } list[] = {{"eth1", "LAN"}, {"eth0", "WAN1"}, {"eth2", "WAN2"}};
  out += "<table class=\"list\" id=\"ifStats\">\n<tr><th>Interface</th><th>Received Packets</th>"
         "<th>Transmitted Packets</th><th>Received Bytes</th><th>Transmitted Bytes</th></tr>\n";
  long k = 1;
  for (const iface &i : list) {
    if (std::string(i.name) == "eth2" && h.model.wan_count < 2) continue;
    std::string rx_p = "0", tx_p = "0", rx_b = "0", tx_b = "0";
    for (const std::string &line : dev) {
      // The split is made at the colon, not at blanks, because the kernel may print the first
      // counter directly after it. The two header lines contain no colon and drop out here.
      size_t colon = line.find(':');
      if (colon == std::string::npos || trim(line.substr(0, colon)) != i.name) continue;
      std::vector<std::string> f = gen_words(line.substr(colon + 1));
      // After the colon come eight receive columns and then the transmit columns. Bytes and
      // packets are therefore fields 0 and 1 for receive, 8 and 9 for transmit. An interface that
      // is not found keeps its row with zeros.
      if (f.size() >= 10) {
        rx_b = f[0];
        rx_p = f[1];
        tx_b = f[8];
        tx_p = f[9];
      }
    }
    gen_row(k++, out);
    out += std::string("<td>") + i.label + "</td><td>" + gen_html(rx_p) + "</td><td>" + gen_html(tx_p) + "</td><td>" +
           gen_html(rx_b) + "</td><td>" + gen_html(tx_b) + "</td></tr>\n";
  }
  out += "</table>\n";
}

// ---- product_info ----

void show_product_info(gen_host &h, const std::vector<std::string> &, std::string &out) {
  // The configured name is used if it is not empty; otherwise the number of WAN ports decides.
  std::string name = h.model.name[0] ? h.model.name : (h.model.wan_count >= 2 ? "NR430" : "NR420");
  table_head("productInfo", "Product Information Page", out);
  stat_row(1, "Model Number", name, out);
  stat_row(2, "Firmware Version", firmware_version(h), out);
  stat_row(3, "LAN MAC Address", boot_value(h, "npe_eth1_esa"), out);
  stat_row(4, "WAN1 MAC Address", boot_value(h, "npe_eth0_esa"), out);
  if (h.model.wan_count >= 2) stat_row(5, "WAN2 MAC Address", boot_value(h, "npe_eth2_esa"), out);
  out += "</table>\n";
}

// ---- stats_chart: sent, received, failed and queued as bars ----

long line_count(const gen_host &h, const std::string &path) {
  std::string data;
  if (!gen_read(h, path, data, 16u << 20)) return 0;
  return static_cast<long>(std::count(data.begin(), data.end(), '\n'));
}

// Sums over the modems this model has. It does not ask the drivers for fresh figures, so the chart
// shows what the statistics files hold and appears without a wait.
void show_stats_chart(gen_host &h, const std::vector<std::string> &, std::string &out) {
  int modems = modem_count(h);
  long sent = 0, received = 0, failed = 0;
  for (int n = 1; n <= modems; n++) {
    sent += gen_number(gen_value_or(h, stats_file(n), "smsCount", "0"), 0);
    received += inbox_count(h, n);
    failed += line_count(h, "/var/log/modem" + std::to_string(n - 1) + "_fail.log");
  }
  std::vector<long> jobs = job_stats(h);
  long queued = jobs[2] + jobs[3] + jobs[4];
  struct bar {
    const char *label, *cls;
    long value;
  } bars[] = {{"Sent", "sent", sent}, {"Received", "recv", received}, {"Failed", "fail", failed},
              {"Queued", "queue", queued}};
  // Starting at 1 avoids a division by zero when all four values are 0.
  long top = 1;
  for (const bar &b : bars) top = std::max(top, b.value);
  const int width = 320, label_w = 80, bar_h = 24, gap = 10;
  // Four bars with gaps above, between and below: 4 * 34 + 10 = 146. The 4 must follow the number
  // of entries in bars.
  int height = 4 * (bar_h + gap) + gap;
  out += "<svg class=\"chart\" id=\"statsChart\" xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 " +
         std::to_string(width + label_w + 70) + " " + std::to_string(height) +
         "\" role=\"img\" aria-label=\"Message statistics\">\n";
  int y = gap;
  for (const bar &b : bars) {
    // Widths are relative to the largest value: with a top of 200, a value of 50 gets 80 of 320
    // units. Small non-zero values get at least 2 so that they stay visible, and zero gets no bar.
    long w = b.value > 0 ? std::max(2L, b.value * width / top) : 0;
    // Text is placed by its baseline, so it goes a little below the middle of the bar: a bar at y
    // 10 has its text at 27.
    std::string ys = std::to_string(y), ty = std::to_string(y + bar_h / 2 + 5);
    out += std::string("<text x=\"0\" y=\"") + ty + "\" class=\"label\">" + b.label + "</text>";
    out += std::string("<rect class=\"bar ") + b.cls + "\" id=\"bar_" + b.cls + "\" x=\"" + std::to_string(label_w) +
           "\" y=\"" + ys + "\" width=\"" + std::to_string(w) + "\" height=\"" + std::to_string(bar_h) + "\"/>";
    out += "<text x=\"" + std::to_string(label_w + w + 6) + "\" y=\"" + ty + "\" class=\"count\" id=\"count_" + b.cls +
           "\">" + std::to_string(b.value) + "</text>\n";
    y += bar_h + gap;
  }
  out += "</svg>\n";
}

// ---- home_status: readiness, signal and SIM state of each modem ----

// Signal quality 0..31 as 0..4 bars (99 and non-numbers: unknown, -1).
int signal_bars(const std::string &sig) {
  if (sig.empty() || sig.find_first_not_of("0123456789") != std::string::npos) return -1;
  long v = gen_number(sig, 99);
  // Values above 31 are outside the scale, so they count as unknown. Within it, 0 gives no bar,
  // 1..7 one, 8..14 two, 15..21 three and 22..31 four.
  if (v > 31) return -1;
  if (v <= 7) return v == 0 ? 0 : 1;
  if (v <= 14) return 2;
  if (v <= 21) return 3;
  return 4;
}

void show_home_status(gen_host &h, const std::vector<std::string> &, std::string &out) {
  int modems = modem_count(h);
  out += "<div class=\"status-grid\" id=\"modemStatus\">\n";
  for (int n = 1; n <= modems; n++) {
    long pid = driver_pid(h, n);
    // Only the first modem's driver is asked for fresh figures, so the page waits one second at
    // most instead of one per modem. The others show what their files last held.
    if (n == 1) refresh_driver(h, n, 1.0);
    std::string sim = gen_value_or(h, stats_file(n), "sim_status", "");
    std::string sig = gen_value_or(h, stats_file(n), "sigVal", "");
    // A missing record file (-1) and an empty record (0) both count as not running, as does a
    // zombie.
    bool running = pid > 0 && !is_zombie(h, pid);
    bool sim_ok = sim.compare(0, 7, "Enabled") == 0;
    int bars = signal_bars(sig);
    // The driver is judged first: if it is down, the modem is "down" whatever the SIM text in its
    // file says. With a running driver, a SIM status starting with "Enabled" means ready and any
    // other text, even none, gives "warn".
    const char *state = !running ? "down" : (sim_ok ? "ready" : "warn");
    const char *state_text = !running ? "Driver not running" : (sim_ok ? "Ready" : "Not ready");
    std::string ns = std::to_string(n);
    out += "<div class=\"modem " + std::string(state) + "\" id=\"modem" + ns + "\">\n";
    out += "<div class=\"modem-name\">Modem " + ns + "</div>\n";
    out += std::string("<div class=\"modem-state\" id=\"modemState") + ns + "\">" + state_text + "</div>\n";
    out += "<div class=\"signal\" id=\"modemSignal" + ns + "\" title=\"Signal " + gen_html(sig.empty() ? "unknown" : sig) +
           "\">";
    // Four spans are written in every case and lit up to the bar count. Both -1 and 0 light none;
    // the number or "-" beside them tells the two apart.
    for (int b = 1; b <= 4; b++)
      out += std::string("<span class=\"b") + std::to_string(b) + (bars >= b ? " on" : "") + "\"></span>";
    out += " <span class=\"sigval\">" + gen_html(sig.empty() ? "-" : sig) + "</span></div>\n";
    out += "<div class=\"sim\" id=\"modemSim" + ns + "\">SIM: " + gen_html(sim.empty() ? "Unknown" : sim) + "</div>\n";
    out += "</div>\n";
  }
  out += "</div>\n";
}

}  // namespace

// lb_ldjob_stats is matched by its beginning, so a request with text glued to the name still finds
// it. The other names must be equal, and the null entry ends the table.
const gen_entry gen_status_table[] = {
    {"interface_info", show_interface_info, false},
    {"product_info", show_product_info, false},
    {"system_info", show_system_info, false},
    {"logs", show_logs, false},
    {"sms_stats", show_sms_stats, false},
    {"get_sms_stats", show_get_sms_stats, false},
    {"signal_display", show_signal_display, false},
    {"totSentMsg", show_tot_sent, false},
    {"lb_ldjob_stats", show_lb_ldjob_stats, true},
    {"stats_chart", show_stats_chart, false},
    {"home_status", show_home_status, false},
    {nullptr, nullptr, false},
};
