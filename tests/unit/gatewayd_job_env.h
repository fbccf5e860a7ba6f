// A job_state with every path under a scratch directory and the driver, the
// balancer and the outbox store replaced by sockets the test reads, plus
// builders of request files as the front ends write them.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "fd.h"
#include "job_context.h"
#include "net.h"
#include "test_files.h"
#include "trace.h"

// Big-endian 32-bit value as 4 bytes, written out by hand.
inline std::string be32(uint32_t v) {
  std::string s(4, '\0');
  s[0] = static_cast<char>(v >> 24);
  s[1] = static_cast<char>(v >> 16);
  s[2] = static_cast<char>(v >> 8);
  s[3] = static_cast<char>(v);
  return s;
}

// text NUL-padded to size bytes.
inline std::string padded(const std::string &text, size_t size) {
  std::string s = text;
  s.resize(size, '\0');
  return s;
}

// The text form as the form-post program writes it.
inline std::string text_form(const std::string &owner, int enc, const std::string &text, const std::string &numbers,
                             const std::string &names, const std::string &groups) {
  return owner + ")|(" + std::to_string(enc) + ")|(" + std::to_string(text.size()) + ")|(" + text + ")|(" +
         "NUMBER:" + std::to_string(numbers.size()) + ":" + numbers + ")|(" + "NAME:" +
         std::to_string(names.size()) + ":" + names + ")|(" + "GROUP:" + std::to_string(groups.size()) + ":" +
         groups + ")|(";
}

// A small address book behind the lookups: entries (name, number) in listing
// order and groups in group order. Names match without regard to case, as
// keys do while the book is keyed by name.
struct fake_book {
  std::vector<std::pair<std::string, std::string>> entries;
  std::vector<std::pair<std::string, std::vector<std::string>>> groups;

  job_book_lookups lookups() {
    job_book_lookups l;
    l.all_entries = [this](const job_number_sink &add) {
      for (auto &e : entries) add(e.second);
    };
    l.all_group_members = [this](const job_number_sink &add) {
      for (auto &g : groups)
        for (auto &n : g.second) add(n);
    };
    l.group_members = [this](const std::string &name, const job_number_sink &add) {
      for (auto &g : groups)
        if (strcasecmp(g.first.c_str(), name.c_str()) == 0) {
          for (auto &n : g.second) add(n);
          return true;
        }
      return false;
    };
    l.name_numbers = [this](const std::string &name, const job_number_sink &add) {
      bool found = false;
      for (auto &e : entries)
        if (strcasecmp(e.first.c_str(), name.c_str()) == 0) {
          add(e.second);
          found = true;
        }
      return found;
    };
    return l;
  }
};

class job_env {
 public:
  std::string dir;
  job_state st;
  int driver_rx = -1, balancer_rx = -1, outbox_rx = -1;
  fake_book book;

  job_env() {
    gw_trace_to_stderr(false);
    char templ[] = "/tmp/gwjobsXXXXXX";  // no "-": names carry their routing after one
    dir = mkdtemp(templ);
    for (const char *sub : {"/tmp", "/vartmp", "/run", "/config"}) mkdir((dir + sub).c_str(), 0755);
    job_paths &p = st.paths;
    p.db = dir + "/PendingJobs.db";
    p.jobfull = dir + "/jobfull";
    p.stats = dir + "/run/job_stats_file";
    p.query_trace = dir + "/run/query";
    p.file_to_modemd = dir + "/run/file_to_modemd";
    p.temp_dir = dir + "/tmp";
    p.outbox_dir = dir + "/vartmp";
    p.broadcast_dir = dir + "/vartmp";
    p.pending_broadcast = dir + "/run/pending_jobs";
    p.api_stat = dir + "/config/api_stat.st";
    p.api_slavemsgid = dir + "/config/api_slavemsgid_stat.st";
    p.slavemsgidinfo = dir + "/run/slavemsgidinfo_file";
    p.api_conf = dir + "/config/api.conf";
    p.held_spool = dir + "/held_jobs";
    p.served_spool = dir + "/served_jobs";
    p.driver_spool = dir + "/run/driver_spool";
    p.outbox_spool = dir + "/run/outbox_spool";
    p.driver_unfinished = dir + "/run/unfinished_jobs";
    p.handout_ledger = dir + "/run/handout";
    p.request_dirs[0] = dir + "/tmp";
    p.request_dirs[1] = dir + "/vartmp";
    driver_rx = bound_udp(st.endpoints.driver_port);
    balancer_rx = bound_udp(st.endpoints.balancer_port);
    st.endpoints.outbox_socket = dir + "/run/SQL_SMS";
    outbox_rx = gw_unix_dgram_bind(st.endpoints.outbox_socket.c_str());
    st.now = [] { return static_cast<time_t>(1700000000); };  // 2023-11-14 22:13:20 UTC
    st.book = book.lookups();
    st.log = [this](const std::string &line) { log.push_back(line); };
    setenv("TZ", "UTC", 1);
    tzset();
  }
  // Lines the queue wrote for the system log.
  std::vector<std::string> log;
  bool logged(const std::string &part) const {
    for (const std::string &l : log)
      if (l.find(part) != std::string::npos) return true;
    return false;
  }

  ~job_env() {
    job_state_close(st);
    for (int fd : {driver_rx, balancer_rx, outbox_rx})
      if (fd >= 0) close(fd);
    std::string cmd = "rm -rf '" + dir + "'";
    if (system(cmd.c_str()) != 0) {
    }
  }
  job_env(const job_env &) = delete;
  job_env &operator=(const job_env &) = delete;

  // A request file in the front ends' temporary directory.
  std::string request(const std::string &name, const std::string &content) {
    std::string path = dir + "/tmp/" + name;
    write_text(path, content);
    return path;
  }

  // The next datagram already waiting on fd (loopback delivery is complete
  // when the send returns); false when none waits.
  static bool take(int fd, std::string &out) {
    char buf[8192];
    ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0) return false;
    out.assign(buf, static_cast<size_t>(n));
    return true;
  }
  static bool nothing_waiting(int fd) {
    std::string ignored;
    return !take(fd, ignored);
  }

  // The path in a 100-byte job notice (NUL-padded).
  static std::string notice_path(const std::string &notice) { return std::string(notice.c_str()); }

  // Rows of the job table as "header|modem|priority|dt|data".
  std::vector<std::string> rows() {
    std::vector<std::string> out;
    sqlite3 *db = nullptr;
    if (sqlite3_open(st.paths.db.c_str(), &db) != SQLITE_OK) return out;
    sqlite3_stmt *s = nullptr;
    sqlite3_prepare_v2(db, "select job_header, modem_index, priority, dt_time, job_data from job_table order by rowid",
                       -1, &s, nullptr);
    while (s && sqlite3_step(s) == SQLITE_ROW) {
      std::string row;
      for (int i = 0; i < 5; ++i) {
        const unsigned char *t = sqlite3_column_text(s, i);
        row += (i ? "|" : "") + std::string(t ? reinterpret_cast<const char *>(t) : "");
      }
      out.push_back(row);
    }
    sqlite3_finalize(s);
    sqlite3_close(db);
    return out;
  }

 private:
  static int bound_udp(uint16_t &port) {
    int fd = gw_udp_bind("127.0.0.1", 0);
    sockaddr_in sa;
    socklen_t len = sizeof sa;
    getsockname(fd, reinterpret_cast<sockaddr *>(&sa), &len);
    port = ntohs(sa.sin_port);
    return fd;
  }
};
