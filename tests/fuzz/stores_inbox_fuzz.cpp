// Fuzzes the inbox store's datagram sockets as its peers use them: the
// message socket of gatewayd (a {type, value} header, for a received message
// followed by its report; the forwarding switch), "display" and "clear" of
// the web pages and the configuration daemon, and the forwarder's
// "req_sms_data". The store runs in-process on its real paths and sockets
// inside the private /var and /tmp of fuzz_sandbox, its shell lines
// recorded instead of run. Every "display" reply must be "count path" with
// its terminating zero, naming a listing file in the listing directory whose
// records are whole; every forwarder notice must name the post file, whose
// records must be whole; the count file keeps its eight entries; nothing may
// crash.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "byte_order.h"
#include "fd.h"
#include "fuzz_sandbox.h"
#include "inbox_forward.h"
#include "inbox_server.h"
#include "inbox_store.h"
#include "net.h"
#include "parsing.h"
#include "stores_fuzz_checks.h"
#include "trace.h"

namespace {

inbox_store *g_store;
int g_peer = -1;        // gatewayd's, the pages' and the forwarder's sending end
int g_pages = -1;       // bound at the "display" reply path
int g_forwarder = -1;   // bound at the forwarder's notice path

void check_notice(const std::string &notice) {
  if (notice != "post-sms-modem 2 " + g_store->paths.post_file + "]|[") __builtin_trap();
  std::string data;
  if (gw_read_file(g_store->paths.post_file.c_str(), data) == 0 && !fuzz_whole_records(data)) __builtin_trap();
}

// Serves every datagram that is waiting and checks what came back.
void serve() {
  for (int turns = 0; turns < 64; turns++) {
    bool waiting = fuzz_readable(g_store->sms_fd.get()) || fuzz_readable(g_store->html_fd.get()) ||
                   fuzz_readable(g_store->fwd_request_fd.get());
    if (!waiting) break;
    inbox_serve_once(g_store, 0);
  }
  char buf[8192];
  while (fuzz_readable(g_pages)) {
    ssize_t n = recv(g_pages, buf, sizeof buf, 0);
    if (n >= 0) fuzz_check_display_reply(std::string(buf, static_cast<size_t>(n)), g_store->paths.listing_dir);
  }
  while (fuzz_readable(g_forwarder)) {
    ssize_t n = recv(g_forwarder, buf, sizeof buf, 0);
    if (n >= 0) check_notice(std::string(buf, static_cast<size_t>(n)));
  }
}

void send_to(const std::string &path, const std::string &bytes) {
  gw_unix_dgram_send(g_peer, path.c_str(), bytes.data(), bytes.size());
}

std::string header(int32_t type, int32_t value) {
  unsigned char h[8];
  be_put_i32(h, type);
  be_put_i32(h + 4, value);
  return std::string(reinterpret_cast<char *>(h), sizeof h);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzz_enter_sandbox("stores_inbox_fuzz", {"/var/run", "/var/config", "/var/tmp", "/var/Inbox"});
  // A header whose report never comes waits for it in program time: make
  // that wait short.
  setenv("GW_TIME_SCALE", "0.001", 1);
  gw_trace_to_stderr(false);
  g_store = new inbox_store;
  g_store->run = [](const char *) { return 0; };
  if (inbox_open(g_store) != 0 || inbox_bind(g_store) != 0) abort();
  g_peer = gw_unix_dgram_socket();
  g_pages = gw_unix_dgram_bind(g_store->paths.sock_html_reply.c_str());
  g_forwarder = gw_unix_dgram_bind(g_store->paths.sock_fwd.c_str());
  if (g_peer < 0 || g_pages < 0 || g_forwarder < 0) abort();
  return 0;
}

// The input is a list of steps {kind, length, bytes}.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const inbox_paths &p = g_store->paths;
  size_t at = 0;
  while (at + 2 <= size) {
    unsigned kind = data[at] % 5;
    size_t len = std::min<size_t>(data[at + 1], size - at - 2);
    std::string bytes(reinterpret_cast<const char *>(data + at + 2), len);
    at += 2 + len;
    switch (kind) {
      case 0:  // any datagram on the message socket
        send_to(p.sock_sms, bytes);
        break;
      case 1:  // a received message: its header, then its report
        send_to(p.sock_sms, header(INBOX_REQ_MESSAGE, static_cast<int32_t>(bytes.size() + 1)));
        send_to(p.sock_sms, bytes + '\0');
        break;
      case 2:  // the forwarding switch
        send_to(p.sock_sms, header(INBOX_REQ_FORWARDING, bytes.empty() ? 0 : bytes[0] & 1));
        break;
      case 3:  // "display" / "clear" or anything else from the pages
        send_to(p.sock_html, bytes);
        break;
      default:  // the forwarder's request
        send_to(p.sock_fwd_request, bytes);
        break;
    }
    serve();
  }
  struct stat st;
  if (stat(p.count_file.c_str(), &st) != 0 || st.st_size != INBOX_MODEMS * 4) __builtin_trap();
  // Keep the database small enough that each run stays quick.
  if (file_size(p.db.c_str()) > 2 * INBOX_SIZE_LIMIT) store_exec(g_store->db.get(), "delete from " INBOX_TABLE);
  return 0;
}
