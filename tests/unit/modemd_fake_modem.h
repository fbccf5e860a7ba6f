// A scripted modem on a pseudo-terminal for the driver's unit tests: the
// driver opens the slave side as its serial device; a thread on the master
// side records every command line (and every SMS text up to Ctrl-Z) and
// answers through a script. Also the shared set-up of the driver state.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "gw_clock.h"
#include "jobs.h"
#include "modemd.h"
#include "test_files.h"
#include "utilities.h"

// Every test binary of the driver runs its dialogues 20 times faster. The
// driver reads a response after a fixed wait (1 s, here 50 ms) and takes what
// has come as the whole of it; at 20 ms the scripted modem's thread, delayed
// by a busy machine, sometimes answered after the read, and a test saw a
// retry that the driver rightly made.
static const int modemd_time_scale_set = (setenv("GW_TIME_SCALE", "0.05", 1), 0);

// What the modem does with one command line (or SMS text, ending in 0x1A).
struct modem_reply {
  std::string now;      // written at once
  std::string later;    // written after later_ms of program time
  long later_ms = 0;
};

class fake_modem {
 public:
  using script = std::function<modem_reply(const std::string &line)>;

  // The usual modem: "OK" for commands, the prompt for "AT+CMGS=", a
  // reference and "OK" for a text, "+WIND: 4" a moment after "ATE0".
  static modem_reply standard(const std::string &line) {
    if (line.compare(0, 8, "AT+CMGS=") == 0) return {"\r\n> ", "", 0};
    if (!line.empty() && line.back() == '\x1a') return {"\r\n+CMGS: 7\r\n\r\nOK\r\n", "", 0};
    if (line == "ATE0") return {"\r\nOK\r\n", "\r\n+WIND: 4\r\n", 5000};
    return {"\r\nOK\r\n", "", 0};
  }

  explicit fake_modem(script s = standard) : script_(std::move(s)) {
    master_ = posix_openpt(O_RDWR | O_NOCTTY);
    grantpt(master_);
    unlockpt(master_);
    slave_path_ = ptsname(master_);
    // Keep the slave open so that the line survives the driver's opens and
    // closes; raw, so that nothing is translated before the driver sets it.
    keep_slave_ = open(slave_path_.c_str(), O_RDWR | O_NOCTTY);
    struct termios tio;
    tcgetattr(keep_slave_, &tio);
    cfmakeraw(&tio);
    tcsetattr(keep_slave_, TCSANOW, &tio);
    thread_ = std::thread([this] { run(); });
    {
      std::lock_guard<std::mutex> lock(registry_mutex());
      registry().push_back(this);
    }
    gw_set_wait_observer(settle_all);
  }

  ~fake_modem() {
    {
      std::lock_guard<std::mutex> lock(registry_mutex());
      std::vector<fake_modem *> &r = registry();
      for (auto it = r.begin(); it != r.end();)
        it = *it == this ? r.erase(it) : it + 1;
    }
    stop_ = true;
    thread_.join();
    close(keep_slave_);
    close(master_);
  }

  const std::string &slave_path() const { return slave_path_; }

  // Every line and text the driver wrote so far (lines without "\r\n").
  std::vector<std::string> lines() {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }
  // Every byte the driver wrote so far.
  std::string bytes() {
    std::lock_guard<std::mutex> lock(mutex_);
    return bytes_;
  }
  void send(const std::string &data) {
    std::lock_guard<std::mutex> lock(mutex_);
    write_out(data);
  }
  void set_script(script s) {
    std::lock_guard<std::mutex> lock(mutex_);
    script_ = std::move(s);
  }

 private:
  // The modems alive in this test binary, which settle after every wait.
  static std::mutex &registry_mutex() {
    static std::mutex m;
    return m;
  }
  static std::vector<fake_modem *> &registry() {
    static std::vector<fake_modem *> modems;
    return modems;
  }
  static void settle_all() {
    std::lock_guard<std::mutex> lock(registry_mutex());
    for (fake_modem *m : registry()) m->settle();
  }

  void write_out(const std::string &data) {
    if (!data.empty() && write(master_, data.data(), data.size()) < 0) {
    }
  }

  // The thread: answers as soon as the driver has written something, and
  // writes the later replies when they are due.
  void run() {
    while (!stop_) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        flush_later();
      }
      struct pollfd p = {master_, POLLIN, 0};
      if (poll(&p, 1, 2) <= 0 || !(p.revents & POLLIN)) continue;
      std::lock_guard<std::mutex> lock(mutex_);
      take_input();
    }
  }

  // Everything the driver has written so far answered, and every later reply
  // that is due written: called in the driver's thread whenever a sleep of
  // its has passed or a wait has timed out, so that a busy machine that runs
  // the thread late never makes the driver miss an answer (it reads a
  // response after a fixed wait and takes what has come as the whole of it).
  // A look at the master side (poll) brings the line's input in first.
  void settle() {
    std::lock_guard<std::mutex> lock(mutex_);
    take_input();
    flush_later();
  }

  // Reads and answers what is waiting on the master side; with mutex_ held.
  void take_input() {
    for (;;) {
      struct pollfd p = {master_, POLLIN, 0};
      if (poll(&p, 1, 0) <= 0 || !(p.revents & POLLIN)) return;
      char buf[1024];
      ssize_t n = read(master_, buf, sizeof buf);
      if (n <= 0) return;
      bytes_.append(buf, static_cast<size_t>(n));
      pending_.append(buf, static_cast<size_t>(n));
      answer_lines();
    }
  }

  void answer_lines() {
    for (;;) {
      std::string line;
      if (in_text_) {
        size_t end = pending_.find('\x1a');
        if (end == std::string::npos) break;
        line = pending_.substr(0, end + 1);
        pending_.erase(0, end + 1);
        in_text_ = false;
      } else {
        size_t end = pending_.find("\r\n");
        if (end == std::string::npos) break;
        line = pending_.substr(0, end);
        pending_.erase(0, end + 2);
      }
      lines_.push_back(line);
      modem_reply r = script_(line);
      if (r.now.find('>') != std::string::npos && line.compare(0, 8, "AT+CMGS=") == 0) in_text_ = true;
      write_out(r.now);
      if (!r.later.empty())
        later_.push_back({std::chrono::steady_clock::now() + std::chrono::milliseconds(gw_scaled_ms(r.later_ms)),
                          r.later});
    }
  }

  // With mutex_ held.
  void flush_later() {
    auto now = std::chrono::steady_clock::now();
    for (auto it = later_.begin(); it != later_.end();) {
      if (it->first <= now) {
        write_out(it->second);
        it = later_.erase(it);
      } else {
        ++it;
      }
    }
  }

  int master_ = -1;
  int keep_slave_ = -1;
  std::string slave_path_;
  script script_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<std::string> lines_;
  std::string bytes_;
  std::string pending_;
  bool in_text_ = false;
  std::vector<std::pair<std::chrono::steady_clock::time_point, std::string>> later_;
};

// Log lines the driver wrote (instead of the system log).
inline std::vector<std::string> &captured_log() {
  static std::vector<std::string> lines;
  return lines;
}
inline void capture_log_line(const char *line) { captured_log().push_back(line); }

inline std::vector<std::string> log_with_prefix(const std::string &prefix) {
  std::vector<std::string> out;
  for (const std::string &l : captured_log())
    if (l.compare(0, prefix.size(), prefix) == 0) out.push_back(l);
  return out;
}

// Fresh driver state with every path inside dir, the log captured and an
// availability byte of its own.
inline void reset_driver_state(const scratch_dir &dir, unsigned char *avail) {
  queue_clear();
  md = modemd_state{};
  modemd_paths &p = md.paths;
  p.report_socket = dir.file("UNIXSOCKET");
  p.pid_file = dir.file("modemd_pid_file");
  p.stats_file = dir.file("sms_stats_modem%d");
  p.initstrings = dir.file("mdm%d_initstrings");
  p.reregister_flag = dir.file("reregister_now.%d");
  p.international_dialing = dir.file("international_dialing");
  p.mung_conf = dir.file("mung.conf");
  p.ledman = dir.file("ledman");
  p.modem_control = dir.file("modem-control");
  p.unfinished_jobs = dir.file("unfinished_jobs");
  p.progress_file = dir.file("ftell_pos_of_jobs_file");
  p.report_spool = dir.file("modemd_reports%d");
  p.job_dir = dir.path();
  md.log_sink = capture_log_line;
  captured_log().clear();
  *avail = '0';
  md.modem_avail = avail;
}

// Opens the fake modem's line as the driver's serial descriptor.
inline int open_driver_line(const fake_modem &modem) {
  snprintf(md.device_path, sizeof md.device_path, "%s", modem.slave_path().c_str());
  md.serial_fd = getserialfd();
  return md.serial_fd;
}

// The commands the driver sent, without SMS texts.
inline std::vector<std::string> only_commands(const std::vector<std::string> &lines) {
  std::vector<std::string> out;
  for (const std::string &l : lines)
    if (l.compare(0, 2, "AT") == 0) out.push_back(l);
  return out;
}
