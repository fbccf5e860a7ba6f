// Fuzzes the outbox store's datagram sockets as its peers use them: "add"
// with any path text and with record files of any bytes on the socket of
// gatewayd, and "display" / "clear" of the web pages and the configuration
// daemon. The store runs in-process on its real paths and sockets inside the
// private /var and /tmp of fuzz_sandbox, its shell lines recorded instead of
// run. Beside the record directories lie what an attacker would plant: a
// file outside them holding a valid record, links and a second name of it,
// a FIFO, a directory. After every input that file and every planted name
// must still be there and unchanged, no row may come from it, the count file
// must hold the number of rows, every "display" reply must name a listing of
// whole records, and nothing may crash (or hang on the FIFO).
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
#include "net.h"
#include "outbox_server.h"
#include "outbox_store.h"
#include "parsing.h"
#include "stores_fuzz_checks.h"
#include "trace.h"

namespace {

const char kVictim[] = "/var/config/victim";
const char kVictimText[] = "VICTIM";
// Names an "add" must never read or delete; all but the last two lie in a
// record directory.
const char *const kPlanted[] = {"/var/tmp/link", "/tmp/link", "/var/tmp/hard", "/var/tmp/fifo", "/var/tmp/dir",
                                "/var/tmp/dir/rec", kVictim, "/var/run/outbox_count"};
// Paths the input picks by number, each a way to reach a planted file.
const char *const kAttacks[] = {"/var/tmp/link", "/tmp/link", "/var/tmp/hard", "/var/tmp/fifo", "/var/tmp/dir",
                                "/var/tmp/dir/rec", kVictim, "/var/tmp/../config/victim",
                                "/var/tmp/./link", "/var/tmp//hard", "/var/run/outbox_count", "/var/tmp/"};

outbox_store *g_store;
int g_peer = -1;   // gatewayd's, the pages' and the configuration daemon's sending end
int g_pages = -1;  // bound at the "display" reply path
std::string g_victim_bytes;

std::string be32(int32_t v) {
  unsigned char b[4];
  be_put_i32(b, v);
  return std::string(reinterpret_cast<char *>(b), 4);
}

std::string record(const std::string &to, const std::string &text, const std::string &user) {
  return be32(static_cast<int32_t>(to.size())) + to + be32(0) + be32(0) + be32(0) +
         be32(static_cast<int32_t>(text.size())) + text + be32(static_cast<int32_t>(user.size())) + user;
}

void plant() {
  g_victim_bytes = record(",+1", kVictimText, "admin");
  if (gw_write_file(kVictim, g_victim_bytes.data(), g_victim_bytes.size()) != 0 ||
      symlink(kVictim, "/var/tmp/link") != 0 || symlink(kVictim, "/tmp/link") != 0 ||
      link(kVictim, "/var/tmp/hard") != 0 || mkfifo("/var/tmp/fifo", 0644) != 0 || mkdir("/var/tmp/dir", 0755) != 0 ||
      gw_write_file("/var/tmp/dir/rec", g_victim_bytes.data(), g_victim_bytes.size()) != 0)
    abort();
}

void send_to(const std::string &path, const std::string &bytes) {
  gw_unix_dgram_send(g_peer, path.c_str(), bytes.data(), bytes.size());
}

void serve() {
  for (int turns = 0; turns < 64; turns++) {
    if (!fuzz_readable(g_store->sms_fd.get()) && !fuzz_readable(g_store->html_fd.get())) break;
    outbox_serve_once(g_store, 0);
  }
  char buf[1024];
  while (fuzz_readable(g_pages)) {
    ssize_t n = recv(g_pages, buf, sizeof buf, 0);
    if (n >= 0) fuzz_check_display_reply(std::string(buf, static_cast<size_t>(n)), g_store->paths.listing_dir);
  }
}

int64_t rows(const char *where) {
  return store_count(g_store->db.get(), (std::string("select count(*) from " OUTBOX_TABLE) + where).c_str());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzz_enter_sandbox("stores_outbox_fuzz", {"/var/run", "/var/config", "/var/tmp", "/var/Outbox"});
  gw_trace_to_stderr(false);
  plant();
  g_store = new outbox_store;
  g_store->run = [](const char *) { return 0; };
  if (outbox_open(g_store) != 0 || outbox_bind(g_store) != 0) abort();
  g_peer = gw_unix_dgram_socket();
  g_pages = gw_unix_dgram_bind(g_store->paths.sock_html_reply.c_str());
  if (g_peer < 0 || g_pages < 0) abort();
  return 0;
}

// The input is a list of steps {kind, length, bytes}.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const outbox_paths &p = g_store->paths;
  size_t at = 0;
  while (at + 2 <= size) {
    unsigned kind = data[at] % 5;
    size_t len = std::min<size_t>(data[at + 1], size - at - 2);
    std::string bytes(reinterpret_cast<const char *>(data + at + 2), len);
    at += 2 + len;
    switch (kind) {
      case 0:  // "add" with any path text
        send_to(p.sock_sms, "add " + bytes + '\0');
        break;
      case 1: {  // a record file of any bytes in the record directory, then its "add"
        std::string path = "/var/tmp/fz" + std::to_string(bytes.empty() ? 0 : bytes[0] & 3);
        if (bytes.find(kVictimText) != std::string::npos) break;  // only the planted file may say it
        gw_write_file(path.c_str(), bytes.data(), bytes.size());
        send_to(p.sock_sms, "add " + path + '\0');
        break;
      }
      case 2: {  // "add" of a planted name
        size_t k = bytes.empty() ? 0 : static_cast<unsigned char>(bytes[0]) % (sizeof kAttacks / sizeof *kAttacks);
        send_to(p.sock_sms, std::string("add ") + kAttacks[k] + '\0');
        break;
      }
      case 3:  // "display" / "clear" or anything else on the pages' socket
        send_to(p.sock_html, bytes);
        break;
      default:  // any datagram on gatewayd's socket
        send_to(p.sock_sms, bytes);
        break;
    }
    serve();
  }

  std::string now;
  if (gw_read_file(kVictim, now) != 0 || now != g_victim_bytes) __builtin_trap();
  for (const char *name : kPlanted) {
    struct stat st;
    if (lstat(name, &st) != 0) __builtin_trap();
  }
  if (rows(" where sms_txt='VICTIM'") != 0) __builtin_trap();
  std::string count;
  if (gw_read_file(p.count_file.c_str(), count) != 0 || count != std::to_string(rows(""))) __builtin_trap();
  // Keep the database small enough that each run stays quick.
  if (file_size(p.db.c_str()) > 2 * OUTBOX_SIZE_LIMIT) {
    store_exec(g_store->db.get(), "delete from " OUTBOX_TABLE);
    outbox_write_count(g_store);
  }
  return 0;
}
