// Fuzzes what reaches the SMS server from outside: the length datagram of
// the command port, whole requests through the routing and the dispatcher,
// and driver datagrams. The server runs in-process with its shell lines,
// waits and datagrams replaced by no-ops, inside a private mount and network
// namespace whose /var and /tmp are fresh tmpfs, so that the files the commands write
// never touch the host. The reply buffer must stay terminated within its
// size, and nothing may crash.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <string>

#include "Parse_Cgi.h"
#include "command_port.h"
#include "gatewayd.h"
#include "fuzz_sandbox.h"
#include "trace.h"

namespace {

int no_shell(const char *) { return 0; }
void no_sleep(unsigned) {}
int no_udp(uint16_t, const void *, size_t) { return 0; }
long no_unix(int, const char *, const void *, size_t len) { return static_cast<long>(len); }

// A trigger store of the record texts given (each framed by its length).
void write_store(const char *path, std::initializer_list<const char *> texts) {
  std::string bytes;
  for (const char *t : texts) bytes += std::to_string(strlen(t)) + t;
  FILE *f = fopen(path, "wb");
  if (!f) return;
  fwrite(bytes.data(), 1, bytes.size(), f);
  fclose(f);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzz_enter_sandbox("gatewayd_dispatch_fuzz", {"/var/run", "/var/config", "/var/tmp", "/var/AddressBook", "/var/Jobs"});
  gw_trace_to_stderr(false);
  g_server.fx = {no_shell, no_sleep, no_udp, no_unix, nullptr, nullptr};
  // Trigger stores that let received messages reach every action: the
  // action triggers ask for no authentication, a broadcast trigger sends to
  // a group, one phone is on the list.
  write_store("/var/config/trigger_ctrl", {"^|^enc=0^|^ADDENTRY^|^ADDENTRY^|^NO^|^",
                                           "^|^enc=0^|^ADDGROUP^|^ADDGROUP^|^NO^|^",
                                           "^|^enc=0^|^ADDPRECONFSMS^|^ADDPRECONFSMS^|^NO^|^",
                                           "^|^enc=0^|^DELENTRY^|^DELENTRY^|^NO^|^",
                                           "^|^enc=2^|^00440045004c^|^DELGROUP^|^YES^|^"});
  write_store("/var/config/trigger_broadcast",
              {"^|^enc=0^|^3^|^PARTY^|^Party at 8^|^Club]|[^|^NO^|^[null]]|[^|^",
               "^|^enc=0^|^1^|^VIP^|^Few^|^Club]|[^|^YES^|^Ann]|[+4911]|[^|^"});
  write_store("/var/config/authenticate_list", {"^|^Ann^|^+4911^|^"});
  write_store("/var/config/preconf_sms", {});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  const char *bytes = reinterpret_cast<const char *>(data) + 1;
  size_t len = size - 1;
  gw_server &s = g_server;
  switch (data[0] % 3) {
    case 0: {
      size_t length = gw_request_length(bytes, len < GW_LENGTH_DATAGRAM ? len : GW_LENGTH_DATAGRAM);
      if (length > 999999) __builtin_trap();
      std::string text(bytes, len);  // the request as received: up to its first NUL
      std::string reply;
      gw_route_request(s, text.c_str(), reply);
      break;
    }
    case 1: {
      std::string text(bytes, len);
      gw_dispatch(s, text.c_str());
      break;
    }
    default:
      gw_driver_datagram(s, bytes, len);
      break;
  }
  if (strnlen(s.message, sizeof s.message) >= sizeof s.message) __builtin_trap();
  return 0;
}
