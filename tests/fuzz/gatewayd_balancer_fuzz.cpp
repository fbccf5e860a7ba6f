// Fuzzes what reaches the SMS server on the balancer's notice port UDP 20207,
// mixed with the queue work around it: a notice as the main loop receives it
// (at most 64 bytes, terminated), a send request queued while the driver is
// busy, the driver's "P_JB" and the passing of the balancer's hold time. The
// server runs in-process with its shell lines and waits replaced by no-ops,
// inside a private mount and network namespace whose /var and /tmp are fresh
// tmpfs, so that the job database, the API status file and the job files
// never touch the host. The queue's counters must stay consistent, a hold
// must never be left without the busy flag it explains, and nothing may crash.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <string>

#include "fd.h"
#include "gatewayd.h"
#include "gw_clock.h"
#include "job_context.h"
#include "job_file.h"
#include "send_request.h"
#include "fuzz_sandbox.h"
#include "trace.h"

namespace {

int no_shell(const char *) { return 0; }
void no_sleep(unsigned) {}
int no_udp(uint16_t, const void *, size_t) { return 0; }
long no_unix(int, const char *, const void *, size_t len) { return static_cast<long>(len); }

// The time the hold checks see: real program time plus what the input has
// let pass.
int64_t g_skipped_ms = 0;
unsigned g_request_number = 0;

void queue_request(gw_server &s, const char *bytes, size_t len) {
  int priority = len ? 1 + static_cast<unsigned char>(bytes[0]) % 3 : 2;
  std::string text(bytes + (len ? 1 : 0), len ? len - 1 : 0);
  text.resize(strnlen(text.c_str(), text.size()));
  char path[64];
  snprintf(path, sizeof path, "/tmp/lbfuzz%u-0-0-%d", g_request_number++, priority);
  std::string content =
      "admin)|(0)|(" + std::to_string(text.size()) + ")|(" + text + ")|(NUMBER:6:555^|^)|(NAME:0:)|(GROUP:0:)|(";
  if (gw_write_file(path, content.data(), content.size()) != 0) return;
  g_server.jobs.driver_busy = 1;  // queued, as while the driver works
  std::string request = std::string("send-sms ") + path;
  send_sms_command(s.jobs, request.c_str());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzz_enter_sandbox("gatewayd_balancer_fuzz", {"/var/run", "/var/config", "/var/tmp", "/var/Jobs"});
  gw_trace_to_stderr(false);
  g_server.fx = {no_shell, no_sleep, no_udp, no_unix, nullptr, nullptr};
  if (init_sqlite(g_server.jobs) < 0) abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  const char *bytes = reinterpret_cast<const char *>(data) + 1;
  size_t len = size - 1;
  gw_server &s = g_server;
  switch (data[0] % 4) {
    case 0: {
      char notice[65] = {0};  // as received: at most 64 bytes, always terminated
      memcpy(notice, bytes, len < 64 ? len : 64);
      job_balancer_notice(s.jobs, notice);
      break;
    }
    case 1:
      queue_request(s, bytes, len < 200 ? len : 200);
      break;
    case 2:
      job_driver_ready(s.jobs);
      break;
    default:
      g_skipped_ms += len ? static_cast<unsigned char>(bytes[0]) * 1000 : JOB_BALANCER_HOLD_MS;
      job_balancer_hold_check(s.jobs, gw_program_ms() + g_skipped_ms);
      break;
  }
  const job_state &st = s.jobs;
  if (st.total < 0 || st.count[1] < 0 || st.count[2] < 0 || st.count[3] < 0) __builtin_trap();
  if (st.to_balancer < 0 || st.to_driver < 0) __builtin_trap();
  if (st.driver_busy != 0 && st.driver_busy != 1) __builtin_trap();
  if (st.balancer_hold && st.driver_busy != 1) __builtin_trap();
  return 0;
}
