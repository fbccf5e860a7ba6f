// pg_exchange: pagegen's requests to confd, gatewayd and the stores, and the
// readers of the record files they answer with.
#include "pg_exchange.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/file.h>
#include <unistd.h>

#include "byte_order.h"
#include "fd.h"
#include "net.h"
#include "pagegen.h"

// Carries one request to confd, gatewayd or a store, waits a limited time for one reply datagram,
// and cuts record files into strings. Each exchange opens its own socket, shares receive() with
// the others, ends the reply at its first NUL and leaves *reply untouched on failure. The response
// file and the stores' client paths are names that several processes use, so they are guarded by
// flock on separate lock files. A pg_response_lock has to live from the request until the file is
// read; the records read can then be split with pg_fields.
const char PG_RESPONSE_FILE[] = "/var/run/RESPONSE_FILE";

namespace {

const char *LOOPBACK = "127.0.0.1";
constexpr uint16_t CONFD_PORT = 32000;
constexpr uint16_t GATEWAYD_PORT = 20205;
constexpr size_t CONFD_DATAGRAM = 1024;
constexpr size_t GATEWAYD_REPLY_MAX = 1024;
constexpr size_t STORE_REPLY_MAX = 99;

// Waits for one datagram of at most cap bytes; false at the time-out.
bool receive(int fd, long timeout_ms, size_t cap, std::string *reply) {
  std::string buf(cap, '\0');
  ssize_t n = gw_recv_timeout(fd, &buf[0], cap, timeout_ms, nullptr, nullptr);
  // A result of 0 is still an answer, an empty one.
  if (n < 0) return false;
  buf.resize(static_cast<size_t>(n));
  *reply = buf;
  return true;
}

// An exclusive flock on path (created when missing); -1 when it cannot be had.
int lock_file(const char *path) {
  // O_NOFOLLOW refuses a symbolic link at this name. The lock file is never removed here: with a
  // new file under the same name, two processes could each hold a lock.
  int fd = gw_open(path, O_RDWR | O_CREAT | O_NOFOLLOW, 0600);
  if (fd < 0) return -1;
  while (flock(fd, LOCK_EX) < 0) {
    // A signal may interrupt the wait, which is no failure; other errors give up.
    if (errno != EINTR) {
      close(fd);
      return -1;
    }
  }
  return fd;
}

}  // namespace

bool pg_confd_exchange(const std::string &request, std::string *reply) {
  gw_unique_fd fd(gw_udp_socket());
  if (!fd) {
    pg_report("no socket for confd: %s", strerror(errno));
    return false;
  }
  char datagram[CONFD_DATAGRAM] = {0};
  // The full 1024 bytes are sent whatever the request's length. Copying at most 1023 keeps the
  // last byte zero, so the text is always terminated.
  memcpy(datagram, request.data(), std::min(request.size(), CONFD_DATAGRAM - 1));
  if (gw_udp_send(fd.get(), LOOPBACK, CONFD_PORT, datagram, sizeof datagram) < 0) {
    pg_report("confd request not sent: %s", strerror(errno));
    return false;
  }
  std::string got;
  if (!receive(fd.get(), PG_CONFD_TIMEOUT_MS, CONFD_DATAGRAM, &got)) {
    pg_report("no answer from confd to \"%.60s\"", request.c_str());
    return false;
  }
  size_t nul = got.find('\0');
  if (nul != std::string::npos) got.resize(nul);
  *reply = got;
  return true;
}

bool pg_gatewayd_query(const std::string &request, std::string *reply) {
  gw_unique_fd fd(gw_udp_bind(LOOPBACK, 0));
  if (!fd) {
    pg_report("no socket for gatewayd: %s", strerror(errno));
    return false;
  }
  std::string length = std::to_string(request.size());
  // Two datagrams leave the same socket, length first: "get-sms 5" is sent as "9" and then the
  // text. If the first fails, the second is not sent.
  if (gw_udp_send(fd.get(), LOOPBACK, GATEWAYD_PORT, length.data(), length.size()) < 0 ||
      gw_udp_send(fd.get(), LOOPBACK, GATEWAYD_PORT, request.data(), request.size()) < 0) {
    pg_report("gatewayd request not sent: %s", strerror(errno));
    return false;
  }
  std::string got;
  if (!receive(fd.get(), PG_GATEWAYD_TIMEOUT_MS, GATEWAYD_REPLY_MAX, &got)) {
    pg_report("no answer from gatewayd to \"%.60s\"", request.c_str());
    return false;
  }
  size_t nul = got.find('\0');
  if (nul != std::string::npos) got.resize(nul);
  *reply = got;
  return true;
}

pg_response_lock::pg_response_lock() : fd_(lock_file("/var/run/RESPONSE_FILE.lock")) {}

pg_response_lock::~pg_response_lock() {
  if (fd_ >= 0) close(fd_);  // closing releases the lock
}

pg_store_result pg_store_query(const char *client_path, const char *store_path, const std::string &request,
                               std::string *reply) {
  std::string lock_path = std::string(client_path) + ".lock";
  int lock = lock_file(lock_path.c_str());
  // Declared before the socket, so it is destroyed after it: the name is unlinked and the socket
  // closed before the next process gets the lock. With a lock of -1 the query goes on unlocked.
  struct unlock {
    int fd;
    ~unlock() {
      if (fd >= 0) close(fd);
    }
  } held{lock};
  gw_unique_fd fd(gw_unix_dgram_bind(client_path));
  if (!fd) {
    pg_report("cannot bind %s: %s", client_path, strerror(errno));
    return PG_STORE_FAILED;
  }
  std::string text = request;
  text.push_back('\0');
  pg_store_result result = PG_STORE_FAILED;
  if (gw_unix_dgram_send(fd.get(), store_path, text.data(), text.size()) < 0) {
    pg_report("no store at %s: %s", store_path, strerror(errno));
  } else {
    std::string got;
    // One byte more than the limit leaves room for the NUL after 99 characters; the later cut
    // matters just for 100 bytes without a NUL.
    if (receive(fd.get(), PG_STORE_TIMEOUT_MS, STORE_REPLY_MAX + 1, &got)) {
      size_t nul = got.find('\0');
      if (nul != std::string::npos) got.resize(nul);
      if (got.size() > STORE_REPLY_MAX) got.resize(STORE_REPLY_MAX);
      *reply = got;
      result = PG_STORE_ANSWERED;
    } else {
      pg_report("no answer from %s", store_path);
      result = PG_STORE_BUSY;
    }
  }
  // Reached after a failed send or a time-out as well, so the bound name does not stay behind.
  unlink(client_path);
  return result;
}

// Example: "5^|^ab6^|^cde" gives "^|^ab" and "^|^cde"; the length counts the leading separator but
// not its own digits.
void pg_parse_records(const std::string &bytes, std::vector<std::string> *records, size_t max_record) {
  size_t pos = 0;
  while (pos < bytes.size()) {
    size_t digits = pos;
    unsigned long long len = 0;
    while (digits < bytes.size() && bytes[digits] >= '0' && bytes[digits] <= '9') {
      // The value stops growing once it reaches 2^40, so a long run of digits cannot overflow, yet
      // all the digits are still consumed.
      if (len < (1ull << 40)) len = len * 10 + static_cast<unsigned>(bytes[digits] - '0');
      digits++;
    }
    if (digits == pos || len == 0) return;
    if (len > bytes.size() - digits) len = bytes.size() - digits;  // a cut last record
    if (bytes.compare(digits, 3, "^|^") != 0) return;
    records->push_back(bytes.substr(digits, std::min<size_t>(len, max_record)));
    // Moves by the full length, not the stored one, so a record cut to max_record does not upset
    // the next.
    pos = digits + len;
  }
}

bool pg_read_records(const char *path, std::vector<std::string> *records, size_t max_record) {
  std::string bytes;
  if (gw_read_file(path, bytes, 8u << 20) < 0) return false;
  pg_parse_records(bytes, records, max_record);
  return true;
}

bool pg_read_listing(const char *path, std::vector<std::string> *records) {
  std::string bytes;
  if (gw_read_file(path, bytes, 8u << 20) < 0) return false;
  size_t pos = 0;
  while (bytes.size() - pos >= 4) {
    int32_t len = be_get_i32(reinterpret_cast<const unsigned char *>(bytes.data() + pos));
    pos += 4;
    // Tested before the conversion to size_t, where a negative length would become huge.
    if (len <= 0) break;
    // A last record cut short by the end of the file is kept with the bytes present, even if there
    // are none.
    size_t n = std::min(static_cast<size_t>(len), bytes.size() - pos);
    records->push_back(bytes.substr(pos, n));
    pos += n;
  }
  return true;
}

// Example: "^|^a^|^b" gives "a" and "b" with skip_lead, and an empty field before them without it.
// A separator at the very end adds no empty field.
std::vector<std::string> pg_fields(const std::string &record, bool skip_lead) {
  std::vector<std::string> fields;
  size_t pos = 0;
  if (skip_lead && record.compare(0, 3, "^|^") == 0) pos = 3;
  while (pos < record.size()) {
    size_t sep = record.find("^|^", pos);
    if (sep == std::string::npos) {
      fields.push_back(record.substr(pos));
      break;
    }
    fields.push_back(record.substr(pos, sep - pos));
    pos = sep + 3;
  }
  return fields;
}
