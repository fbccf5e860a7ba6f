// Helpers of the store tests: stores set up in a scratch directory with their
// shell lines recorded, direct SQLite access to the resulting files, and
// decoders for the big-endian files and datagrams the stores write. The
// decoders are written here from the file layouts, not taken from the stores.
#pragma once

#include <sqlite3.h>
#include <stdint.h>
#include <string.h>
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>

#include <string>
#include <vector>

#include "inbox_store.h"
#include "net.h"
#include "parsing.h"
#include "outbox_store.h"
#include "test_files.h"

using table_rows = std::vector<std::vector<std::string>>;

// Names in a directory, sorted, without "." and "..".
inline std::vector<std::string> dir_entries(const std::string &path) {
  std::vector<std::string> names;
  if (DIR *d = opendir(path.c_str())) {
    while (dirent *e = readdir(d))
      if (strcmp(e->d_name, ".") && strcmp(e->d_name, "..")) names.push_back(e->d_name);
    closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Every row of sql on the database file at path, NULL shown as "<null>".
inline table_rows db_rows(const std::string &path, const std::string &sql) {
  table_rows out;
  sqlite3 *db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    return out;
  }
  sqlite3_stmt *st = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK) {
    while (sqlite3_step(st) == SQLITE_ROW) {
      std::vector<std::string> row;
      for (int c = 0; c < sqlite3_column_count(st); c++) {
        const unsigned char *t = sqlite3_column_text(st, c);
        row.push_back(t ? reinterpret_cast<const char *>(t) : "<null>");
      }
      out.push_back(row);
    }
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  return out;
}

// Runs statements on the database file at path (creating it). True on success.
inline bool db_exec(const std::string &path, const std::string &sql) {
  sqlite3 *db = nullptr;
  bool ok = sqlite3_open(path.c_str(), &db) == SQLITE_OK &&
            sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
  sqlite3_close(db);
  return ok;
}

inline std::string be32(int32_t v) {
  uint32_t u = static_cast<uint32_t>(v);
  char b[4] = {static_cast<char>(u >> 24), static_cast<char>(u >> 16), static_cast<char>(u >> 8),
               static_cast<char>(u)};
  return std::string(b, 4);
}

inline int32_t get_be32(const std::string &s, size_t at) {
  const unsigned char *p = reinterpret_cast<const unsigned char *>(s.data()) + at;
  return static_cast<int32_t>((uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3]);
}

// The records of a file of {big-endian length, bytes}; a short tail is
// reported as the record "<truncated>".
inline std::vector<std::string> length_records(const std::string &bytes) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at + 4 <= bytes.size()) {
    int32_t len = get_be32(bytes, at);
    at += 4;
    if (len < 0 || at + static_cast<size_t>(len) > bytes.size()) {
      out.push_back("<truncated>");
      break;
    }
    out.push_back(bytes.substr(at, static_cast<size_t>(len)));
    at += static_cast<size_t>(len);
  }
  if (at != bytes.size() && (out.empty() || out.back() != "<truncated>")) out.push_back("<truncated>");
  return out;
}

// The eight big-endian counts of the inbox count file.
inline std::vector<int32_t> count_entries(const std::string &path) {
  std::string bytes = read_text(path);
  std::vector<int32_t> out;
  for (size_t at = 0; at + 4 <= bytes.size(); at += 4) out.push_back(get_be32(bytes, at));
  return out;
}

// A datagram socket bound in the scratch directory, standing in for a peer.
struct peer_socket {
  gw_unique_fd fd;
  std::string path;
  explicit peer_socket(const std::string &p) : fd(gw_unix_dgram_bind(p.c_str())), path(p) {}
  // The next datagram, or "<none>" after a short wait.
  std::string recv(long ms = 2000) {
    char buf[8192];
    ssize_t n = gw_recv_timeout(fd.get(), buf, sizeof buf, ms, nullptr, nullptr);
    return n < 0 ? std::string("<none>") : std::string(buf, static_cast<size_t>(n));
  }
  bool send_to(const std::string &to, const std::string &data) {
    return gw_unix_dgram_send(fd.get(), to.c_str(), data.data(), data.size()) == static_cast<ssize_t>(data.size());
  }
};

// An inbox store whose every path lies in dir and whose shell lines are
// recorded in *lines.
inline void scratch_inbox(inbox_store *store, const scratch_dir &dir, std::vector<std::string> *lines) {
  mkdir(dir.file("Inbox").c_str(), 0755);
  mkdir(dir.file("tmp").c_str(), 0755);
  mkdir(dir.file("config").c_str(), 0755);
  inbox_paths &p = store->paths;
  p.db = dir.file("Inbox/Inbox.db");
  p.temp_db = dir.file("Inbox/Inbox_temp.db");
  p.legacy = dir.file("Inbox/smsinbox.dat");
  p.count_file = dir.file("inbox_count");
  p.spool = dir.file("inbox_pending");
  p.taken = dir.file("inbox_taken");
  p.sender_resume = dir.file("gatewayd_inbox_resume");
  p.post_file = dir.file("inbox_sms_post_1");
  p.http_conf = dir.file("config/http_server_conf");
  p.config_dir = dir.file("config");
  p.listing_dir = dir.file("tmp");
  p.sock_sms = dir.file("INBOXSQL_SMS");
  p.sock_html = dir.file("INBOXSQL_HTML_CM");
  p.sock_html_reply = dir.file("INBOXSQL_HTML_CM_TEMP");
  p.sock_recvapi = dir.file("SQL_RECVAPI");
  p.sock_recvapi_reply = dir.file("SQL_RECVAPI_TEMP");
  p.sock_fwd_request = dir.file("TEMP_UNIXSOCKETHTTP");
  p.sock_fwd = dir.file("UNIXSOCKETHTTP");
  store->run = [lines](const char *line) {
    lines->push_back(line);
    return 0;
  };
}

inline void scratch_outbox(outbox_store *store, const scratch_dir &dir, std::vector<std::string> *lines) {
  mkdir(dir.file("Outbox").c_str(), 0755);
  mkdir(dir.file("tmp").c_str(), 0755);
  mkdir(dir.file("config").c_str(), 0755);
  outbox_paths &p = store->paths;
  p.db = dir.file("Outbox/Outbox.db");
  p.temp_db = dir.file("Outbox/Outbox_temp.db");
  p.outbox_dir = dir.file("Outbox");
  p.user_sms = dir.file("config/user-sms");
  p.count_file = dir.file("outbox_count");
  p.spool = dir.file("outbox_pending");
  p.listing_dir = dir.file("tmp");
  p.record_dirs = {dir.path()};
  p.sock_sms = dir.file("SQL_SMS");
  p.sock_html = dir.file("SQL_HTML_CM");
  p.sock_html_reply = dir.file("SQL_HTML_CM_TEMP");
  store->run = [lines](const char *line) {
    lines->push_back(line);
    return 0;
  };
}

// The received-message report of modemd for driver index idx (no byte after
// "SMSG" for index 0).
inline std::string report(int idx, const std::string &sender, const std::string &date, const std::string &time,
                          const std::string &text, int enc = 0) {
  std::string r = "SMSG";
  if (idx) r += static_cast<char>(idx);
  return r + "^|^" + sender + "^|^" + date + "^|^" + time + "^|^" + text + "^|^" + std::to_string(enc) + "^|^";
}

const std::vector<std::string> kInboxFlashLines = {"cd /var; tar -zcvf Inbox.tar.gz Inbox/",
                                                   "flash -w -c -f /var/Inbox.tar.gz -d /dev/mtd5",
                                                   "cd /var; rm -f Inbox.tar.gz"};
const std::vector<std::string> kOutboxFlashLines = {"cd /var; tar -zcvf Outbox.tar.gz Outbox/",
                                                    "flash -w -c -f /var/Outbox.tar.gz -d /dev/mtd6",
                                                    "cd /var; rm -f Outbox.tar.gz"};
