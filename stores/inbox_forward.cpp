// inbox_forward: post file, notices and the forwarder's requests.
#include "inbox_forward.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "cli_common_api.h"
#include "net.h"
#include "parsing.h"
#include "trace.h"

namespace {

// "req_sms_data <n>" with n >= 0: 0 and *n; -1 for any other text.
int parse_request(const char *data, size_t len, long *n) {
  static const char prefix[] = "req_sms_data ";
  // The copy stops at the first zero byte or at len, so the datagram may come with or without a
  // terminating zero, and strtol below gets a terminated string.
  std::string text(data, strnlen(data, len));
  if (!gw_starts_with(text, prefix)) return -1;
  const char *digits = text.c_str() + strlen(prefix);
  char *end = nullptr;
  errno = 0;
  long v = strtol(digits, &end, 10);
  // errno was cleared above, so a value set here comes from strtol, as when the number overflows a
  // long.
  if (end == digits || errno || v < 0) return -1;
  *n = v;
  return 0;
}

}  // namespace

int inbox_start_forwarding(inbox_store *store) {
  char status[256];
  bool on = cli_read_key_value(store->paths.http_conf.c_str(), "status", status, sizeof status) == 1 &&
            strcmp(status, "disable") != 0;
  if (!on) return 0;
  // Set before the bind, so forwarding stays true even when -1 is returned; inbox_send_notice then
  // works with a socket of its own.
  store->forwarding = true;
  store->first_message = true;
  store->fwd_request_fd.reset(gw_unix_dgram_bind(store->paths.sock_fwd_request.c_str()));
  return store->fwd_request_fd ? 0 : -1;
}

std::string inbox_sim_number(const inbox_paths &paths, int driver_index) {
  std::string path = paths.config_dir + "/mdm" + std::to_string(driver_index) + "_initstrings";
  char sim[100];
  if (cli_read_key_value(path.c_str(), "sim_number", sim, sizeof sim) != 1) return std::string();
  return strcmp(sim, " ") == 0 ? "NA" : sim;
}

std::string inbox_post_record(int modem, const std::string &sim, const std::string &sender,
                              const std::string &date, const std::string &time, const std::string &text) {
  const std::string sep = STORE_FIELD_SEP;
  return std::to_string(modem) + ":" + sim + sep + sender + sep + date + sep + time + sep + text + sep;
}

int inbox_append_post(const inbox_store *store, const std::string &records) {
  gw_unique_fd fd(gw_open(store->paths.post_file.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644));
  if (!fd) return -1;
  return gw_write_all(fd.get(), records.data(), records.size());
}

namespace {

// One post record with its terminating zero, length-prefixed.
void add_post_record(std::string &records, const std::string &text) {
  // The length of a std::string leaves out its terminating zero, so size + 1 takes it into the
  // record explicitly.
  store_append_record(records, std::string(text.c_str(), text.size() + 1));
}

}  // namespace

int inbox_send_notice(inbox_store *store) {
  std::string notice = "post-sms-modem 2 " + store->paths.post_file + "]|[";
  // Holds a temporary socket when the request socket is not bound, and closes it on every return;
  // a bound request socket is only borrowed.
  gw_unique_fd own;
  int fd = store->fwd_request_fd.get();
  if (fd < 0) {
    own.reset(gw_unix_dgram_socket());
    fd = own.get();
  }
  if (gw_unix_dgram_send(fd, store->paths.sock_fwd.c_str(), notice.data(), notice.size()) < 0) {
    GW_TRACE("notice to the forwarder failed: %s", strerror(errno));
    return -1;
  }
  return 0;
}

bool inbox_offer_to_forwarder(inbox_store *store, const inbox_report &report) {
  std::string records;
  // The report counts modems from 0 and the record from 1, while the SIM lookup takes the index as
  // it is: index 2 is written as modem 3 and reads mdm2_initstrings.
  add_post_record(records, inbox_post_record(report.modem_index + 1, inbox_sim_number(store->paths, report.modem_index),
                                             report.sender, report.date, report.time, report.text));
  if (inbox_append_post(store, records) < 0 || inbox_send_notice(store) < 0) {
    unlink(store->paths.post_file.c_str());
    return false;
  }
  // Later messages wait in the table until inbox_forwarder_request arms the store again.
  store->armed = false;
  return true;
}

void inbox_forwarder_request(inbox_store *store, const char *data, size_t len) {
  long n = 0;
  if (parse_request(data, len, &n) < 0) return;
  // The old file goes first, so that the append below starts a new one and records of an earlier
  // notice are not offered again.
  unlink(store->paths.post_file.c_str());

  std::string records;
  int written = 0;
  {
    // The inner block ends the select before the update below changes the same rows.
    store_stmt rows(store->db.get(),
                    "select modem_index, number, iDate, iTime, sms_txt from " INBOX_TABLE
                    " where status='2' order by rowid");
    while (rows.next()) {
      int modem = static_cast<int>(rows.column_int(0));
      // The table holds the modem number counted from 1, unlike the report in
      // inbox_offer_to_forwarder, so 1 is taken off for the SIM lookup only.
      add_post_record(records, inbox_post_record(modem, inbox_sim_number(store->paths, modem - 1), rows.column_text(1),
                                                 rows.column_text(2), rows.column_text(3), rows.column_text(4)));
      written++;
    }
  }
  if (written > 0) {
    if (inbox_append_post(store, records) == 0 && inbox_send_notice(store) == 0) {
      // The rows are marked only after both the file and the notice have succeeded. After a
      // failure they keep status '2', and the next request selects them again.
      store_exec(store->db.get(), "update " INBOX_TABLE " set status='1' where status='2'");
      return;
    }
    unlink(store->paths.post_file.c_str());
  }
  // Reached when no row was waiting or the hand-over failed. A count above 0 leaves armed as it
  // was.
  if (n == 0) store->armed = true;
}

void inbox_switch_forwarding(inbox_store *store, bool on) {
  if (on == store->forwarding) return;
  if (on) {
    // The socket is bound before any state changes, so a failed bind leaves forwarding off and the
    // web server unsignalled, and a later switch to on tries again.
    store->fwd_request_fd.reset(gw_unix_dgram_bind(store->paths.sock_fwd_request.c_str()));
    if (!store->fwd_request_fd) {
      GW_TRACE("cannot bind %s: %s", store->paths.sock_fwd_request.c_str(), strerror(errno));
      return;
    }
    store->forwarding = true;
    store->first_message = true;
  } else {
    store->fwd_request_fd.reset();
    store->forwarding = false;
    // Cleared so that switching on again does not offer a message before the forwarder has asked
    // for one.
    store->armed = false;
  }
  store->run("killall -USR2 boa");
}
