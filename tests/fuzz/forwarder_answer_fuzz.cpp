// Fuzz target of the forwarder's reading of the customer's server's answer:
// the input is what the server writes on the connection. The header read
// stops at its limit, and the verdict is success only for status 200.
#include <stdint.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "forwarder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) < 0) abort();
  size_t n = size > 65536 ? 65536 : size;
  if (n && write(sv[1], data, n) != static_cast<ssize_t>(n)) abort();
  close(sv[1]);
  std::string header;
  bool got = fwd_read_http_header(sv[0], header, [] { return false; });
  close(sv[0]);
  if (header.size() > FWD_HEADER_MAX) abort();
  if (got) {
    fwd_verdict v = fwd_check_http_header(header);
    if (v.ok == !v.failure.empty()) abort();
    if (v.ok && header.find(" 200") == std::string::npos) abort();
  }
  fwd_verdict v = fwd_check_http_header(std::string(reinterpret_cast<const char *>(data), size));
  if (v.ok == !v.failure.empty()) abort();
  return 0;
}
