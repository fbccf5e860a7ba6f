// lb_exchange: the balancer's state, its configuration and files, the
// master's load, the notices to gatewayd and one pass of the main loop.
#include <errno.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include "fd.h"
#include "gw_clock.h"
#include "model.h"
#include "net.h"
#include "spreader.h"

// The whole state is replaced by a default one, so paths, ports and the descriptor have to be
// filled in after this call. The three hooks carry the rest of the code: now gives seconds, which
// the table turns into minutes, log takes each finished piece of text, and pause waits, with its
// result becoming that of lb_pass.
void lb_state_init(lb_state &st) {
  st = lb_state();
  st.now = [] { return gw_program_seconds(); };
  st.log = [](const std::string &line) { syslog(LOG_INFO, "%s", line.c_str()); };
  st.pause = [](long ms) {
    gw_sleep_ms(ms);
    return true;
  };
}

// Text longer than LB_LOG_PIECE is cut into several entries, each with the same head so that a
// piece can still be matched to its slave or file. The optional wait comes after each piece.
void lb_log(lb_state &st, const std::string &head, const std::string &text) {
  if (!st.log) return;
  if (text.size() <= LB_LOG_PIECE) {
    st.log("lblog: " + head + ": \n" + text);
    return;
  }
  for (size_t pos = 0; pos < text.size(); pos += LB_LOG_PIECE) {
    st.log("lblog: " + head + ": \n" + text.substr(pos, LB_LOG_PIECE));
    if (st.log_pause_ms > 0) gw_sleep_ms(st.log_pause_ms);
  }
}

namespace {

const char kConfHead[] = "Configuration";

void log_conf(lb_state &st, const std::string &file, const std::string &what) {
  lb_log(st, kConfHead, file + ": " + what);
}

}  // namespace

bool lb_load_conf(lb_state &st) {
  std::vector<std::string> lines;
  if (!lb_read_lines(st.paths.conf, lines)) {
    log_conf(st, st.paths.conf, "cannot be read; the balancer ends");
    return false;
  }
  // An empty file gives a default line, which the next test refuses like a wrong first line.
  lb_conf_line master = lines.empty() ? lb_conf_line() : lb_parse_conf_line(lines[0]);
  if (master.kind != LB_LINE_MASTER || !master.enabled) {
    log_conf(st, st.paths.conf, "the master role is not enabled; the balancer ends");
    return false;
  }
  int64_t now = st.now();
  for (size_t i = 1; i < lines.size(); i++) {
    if (lines[i].find_first_not_of(" \t\r") == std::string::npos) continue;
    lb_conf_line l = lb_parse_conf_line(lines[i]);
    if (l.kind != LB_LINE_SLAVE) {
      // The line itself is not logged: it may hold a password.
      log_conf(st, st.paths.conf,
               "line " + std::to_string(i + 1) + " skipped: " + (l.kind == LB_LINE_MASTER ? "a second master line" : l.why));
      continue;
    }
    // The entry is picked by the slave's number, so a later line for the same slave replaces the
    // earlier one.
    lb_configure_slave(st.table, l, now);
  }
  st.table.e[LB_MASTER].status = 1;
  st.table.e[LB_MASTER].name = "master";
  if (lb_enabled_slaves(st.table) == 0) {
    log_conf(st, st.paths.conf, "no slave is enabled; the balancer ends");
    return false;
  }
  return true;
}

// Applies one change to the running table: only the first line of the file is used. A line that
// cannot be parsed is logged and the balancer goes on, while a missing or blank one returns false.
bool lb_reload(lb_state &st) {
  std::vector<std::string> lines;
  if (!lb_read_lines(st.paths.mod_conf, lines) || lines.empty() ||
      lines[0].find_first_not_of(" \t\r") == std::string::npos) {
    log_conf(st, st.paths.mod_conf, "missing or empty; the balancer ends");
    return false;
  }
  lb_conf_line l = lb_parse_conf_line(lines[0]);
  if (l.kind == LB_LINE_SLAVE) {
    // This also resets the slave's job count, error and retries. Its participant flag and message
    // ids stay, so an outcome not yet reported to gatewayd is kept.
    lb_configure_slave(st.table, l, st.now());
    if (lb_enabled_slaves(st.table) == 0) {
      log_conf(st, st.paths.mod_conf, "no slave is enabled; the balancer ends");
      return false;
    }
  } else if (l.kind == LB_LINE_MASTER) {
    if (!l.enabled) {
      log_conf(st, st.paths.mod_conf, "the master role is disabled; the balancer ends");
      return false;
    }
    st.table.e[LB_MASTER].status = 1;
  } else {
    log_conf(st, st.paths.mod_conf, "line 1 skipped: " + l.why);
  }
  // Both files are written again at once, so that they show the reset counters before the next job
  // is sent.
  Write_Loadtable_to_file(st);
  lb_write_stats(st);
  return true;
}

void Write_Loadtable_to_file(lb_state &st) {
  std::string text = lb_dump_text(st.table);
  gw_replace_file(st.paths.dump.c_str(), text.data(), text.size(), 0644);
}

void lb_write_stats(lb_state &st) {
  std::string text = lb_stats_text(st.table);
  gw_replace_file(st.paths.stats.c_str(), text.data(), text.size(), 0644);
}

// A missing model file counts as one modem, an unknown model as none. With none, the master's load
// is never below the available count, so lb_pass never keeps work on the master.
int lb_modem_count(const std::string &model_path) {
  if (access(model_path.c_str(), F_OK) != 0) return 1;
  char buf[128];
  detect_model_no_from(model_path.c_str(), buf, sizeof buf);
  if (strncmp(buf, "TG080-G", 7) == 0) return 8;
  if (strncmp(buf, "TG040-G", 7) == 0) return 4;
  return 0;
}

// The size of the job database stands for the queue length. The division rounds down, so a file
// smaller than LB_DB_BYTES_PER_LOAD gives 0, as does a missing one. The cap of 32767 fits the
// int16_t load in the table.
int lb_master_load(const std::string &job_db) {
  struct stat sb;
  if (stat(job_db.c_str(), &sb) != 0 || sb.st_size < 0) return 0;
  long long load = static_cast<long long>(sb.st_size) / LB_DB_BYTES_PER_LOAD;
  return load > 32767 ? 32767 : static_cast<int>(load);
}

// On the first pass, or without a status array, each modem counts as available. Otherwise the loop
// stops at the smaller of the modem count and the array size.
int lb_available_modems(const lb_state &st) {
  if (st.first_pass || !st.modem_avail) return st.modem_count;
  // A byte other than "1" (a segment not yet reset) counts as not ready.
  int n = 0;
  for (int i = 0; i < st.modem_count && static_cast<size_t>(i) < st.modem_avail_size; i++)
    if (st.modem_avail[i] == '1') n++;
  return n;
}

// Sums up the job just forwarded for the next notice and then clears what it read, so it must be
// called once per job. No participant gives "-1 ERROR", one participant with one id gives the id
// itself, and the other cases point to the message-id file.
std::string lb_take_outcome(lb_state &st) {
  std::vector<int> who;
  for (int i = 0; i < LB_SLAVES; i++)
    if (st.table.e[i].participant) who.push_back(i);
  std::string out;
  if (who.empty()) {
    out = "-1 ERROR";
  } else if (who.size() == 1 && st.table.e[who[0]].msgids.size() == 1) {
    const lb_entry &e = st.table.e[who[0]];
    out = "0 " + e.address + ":" + std::to_string(who[0] + 1) + ":" + std::to_string(e.msgids[0]);
  } else {
    // The file has to be written before the loop below empties the ids, and before the notice that
    // sends gatewayd to it goes out.
    std::string text = lb_msgid_text(st.table);
    gw_replace_file(st.paths.msgid_file.c_str(), text.data(), text.size(), 0644);
    out = who.size() == 1 ? "1 " + std::to_string(who[0] + 1) : "2";
  }
  // Flags or ids left over would be counted into the outcome of the next job.
  for (int i = 0; i < LB_SLAVES; i++) {
    st.table.e[i].participant = false;
    st.table.e[i].msgids.clear();
  }
  return out;
}

namespace {

void notify(lb_state &st, const std::string &text) {
  if (gw_udp_send(st.fd, st.ports.ip.c_str(), st.ports.gatewayd, text.data(), text.size()) < 0)
    lb_log(st, "ERROR(gatewayd)", std::string("Failed to Send: ") + strerror(errno));
}

// gatewayd answers from a socket of its own (not its notice port), so the
// answer is known by coming over loopback; what it names is checked on its
// own (a job file of gatewayd's, lb_parse_answer).
bool from_gatewayd(const lb_state &, const sockaddr_storage &from, socklen_t len) {
  // Family and length are checked before the cast, so the IPv4 fields are read only from an
  // address that holds them.
  if (from.ss_family != AF_INET || len < static_cast<socklen_t>(sizeof(sockaddr_in))) return false;
  const sockaddr_in *in = reinterpret_cast<const sockaddr_in *>(&from);
  return ntohl(in->sin_addr.s_addr) == INADDR_LOOPBACK;
}

// One answer of gatewayd within wait_ms (0: only one already there).
// Datagrams from elsewhere are dropped. Bytes, or -1 when none came.
ssize_t take_answer(lb_state &st, char *buf, long wait_ms) {
  // The deadline is set once, so datagrams from other senders cannot stretch the wait.
  int64_t deadline = gw_program_ms() + wait_ms;
  for (;;) {
    long left = static_cast<long>(deadline - gw_program_ms());
    if (left < 0) left = 0;
    sockaddr_storage from;
    socklen_t from_len = sizeof from;
    // buf must have room for LB_ANSWER_MAX + 1 bytes. At most LB_ANSWER_MAX are received, so a
    // zero byte follows the answer.
    memset(buf, 0, LB_ANSWER_MAX + 1);
    ssize_t n = gw_recv_timeout(st.fd, buf, LB_ANSWER_MAX, left, &from, &from_len);
    if (n < 0) {
      if (errno == EINTR && left > 0) continue;
      return -1;
    }
    if (from_gatewayd(st, from, from_len)) return n;
    lb_log(st, "ERROR(gatewayd)", "a datagram from another sender dropped");
  }
}

// Serves gatewayd's answer to the job request made for slave s.
bool serve_answer(lb_state &st, int s, const char *buf, size_t len) {
  // The outcome is marked pending before the answer is parsed. A bad answer thus leaves id "0" and
  // no participant, and the next notice reports "-1 ERROR". Only NOJOBS takes the mark back, as
  // there is nothing to report.
  st.pending = true;
  st.msgid = "0";
  st.priority = 2;
  lb_answer a = lb_parse_answer(buf, len, st.paths.jobs_dir);
  if (a.kind == lb_answer::NOJOBS) {
    st.pending = false;
    return st.pause(st.job_wait_ms);
  }
  if (a.kind == lb_answer::BAD) {
    // Reported with no participant, so that gatewayd settles its side.
    lb_log(st, "ERROR(gatewayd)", "an answer that names no job file");
    return st.pause(st.job_wait_ms);
  }
  st.msgid = a.msgid;
  st.priority = a.priority;
  // A late answer comes with s = -1, as the slave chosen for its request may no longer be the
  // right one.
  if (s < 0 || s >= LB_SLAVES) s = lb_get_next_slave(st.table, LB_SLAVES, false, st.now());
  if (s >= LB_SLAVES) {
    unlink(a.path.c_str());  // reported -1 ERROR
  } else {
    // The result is not needed here: lb_take_outcome reads the participants and ids which the
    // sending left in the table.
    lb_send_api(st, s, a.path);
  }
  Write_Loadtable_to_file(st);
  return st.pause(st.job_wait_ms);
}

}  // namespace

// One pass either leaves new work to the master or asks gatewayd for one job and forwards it. The
// outcome of a job is not sent at once but travels with a notice of a later pass. False is
// returned only when a pause returned false.
bool lb_pass(lb_state &st) {
  char buf[LB_ANSWER_MAX + 1];
  if (st.answer_owed) {
    // The answer to the last request came late: it is served now, with the
    // slave chosen now, before anything else is asked.
    ssize_t n = take_answer(st, buf, 0);
    // Cleared even when nothing had arrived, so a late answer is looked for once and the pass then
    // goes on normally.
    st.answer_owed = false;
    if (n >= 0) return serve_answer(st, -1, buf, static_cast<size_t>(n));
  }
  int load = lb_master_load(st.paths.job_db);
  int avail = lb_available_modems(st);
  bool first = st.first_pass;
  st.first_pass = false;
  // With no modem ready the master is given the unusable load, so that the slaves are preferred
  // whatever the queue holds.
  if (!first && avail <= 0) load = LB_LOAD_UNUSABLE;
  // A load of 3 with 4 modems ready means the master can take more itself. The pending outcome
  // then goes out as a "reply", which asks for no new job.
  if (load < avail) {
    if (st.pending) {
      std::string outcome = lb_take_outcome(st);
      notify(st, "LB_OK reply " + st.msgid + " " + outcome);
      st.pending = false;
      st.msgid = "0";
    }
    if (first) {
      if (!st.pause(st.up_wait_ms)) return false;
      notify(st, "LB_UP");
      return true;
    }
    return st.pause(st.idle_wait_ms);
  }
  st.table.e[LB_MASTER].load = static_cast<int16_t>(load > 32767 ? 32767 : load);
  // The master competes as the last entry. A result of LB_SLAVES or more means that it won or that
  // no slave is usable. A pending outcome then stays for a later pass.
  int s = lb_get_next_slave(st.table, LB_ENTRIES, true, st.now());
  if (s >= LB_SLAVES) return st.pause(st.idle_wait_ms);

  std::string notice = "LB_OK";
  if (st.pending) {
    std::string outcome = lb_take_outcome(st);
    notice += " request " + st.msgid + " " + outcome;
    st.pending = false;
    st.msgid = "0";
  }
  notify(st, notice);
  ssize_t n = take_answer(st, buf, st.answer_wait_ms);
  if (n < 0) {
    lb_log(st, "ERROR(gatewayd)", "Failed to Receive");
    // The request went out, so its answer may still arrive. The next pass must take it first, or
    // it would be read as the answer to a newer request.
    st.answer_owed = true;
    return st.pause(st.job_wait_ms);
  }
  return serve_answer(st, s, buf, static_cast<size_t>(n));
}
