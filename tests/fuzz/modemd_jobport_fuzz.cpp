// Fuzzes the driver's job port: one datagram as the main loop hands it on
// (terminated text, at most 2048 bytes), through the command table and the
// job intake, and the job it may queue started once. The driver queues only
// notices that name a job file of gatewayd's form in its job directory, so
// whatever it opens or deletes lies there; the signal-strength command stays
// printable.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "commands.h"
#include "fuzz_sandbox.h"
#include "jobs.h"
#include "modemd.h"
#include "trace.h"

namespace {

void drop_line(const char *) {}

// Files in and beside the job directory, none of a job's name, that no
// datagram may remove.
const char *const victims[] = {"/tmp/victim", "/tmp/victims-0-2", "/tmp/Ab3xYz-0", "/var/victim", "/var/run/victim"};

// The path a queued notice names lies directly in the job directory.
void check_queued(const char *notice) {
  const char *path = job_notice_path(notice, nullptr, nullptr);
  std::string dir = md.paths.job_dir + "/";
  if (strncmp(path, dir.c_str(), dir.size()) != 0) __builtin_trap();
  const char *name = path + dir.size();
  if (strchr(name, '/') || strstr(name, "..") || strlen(name) < 8) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static bool once = [] {
    fuzz_enter_sandbox("modemd_jobport_fuzz", {"/var/run"});
    gw_trace_to_stderr(false);
    md.log_sink = drop_line;
    md.first_job_requested = 1;
    md.paths.job_dir = "/tmp";
    md.paths.unfinished_jobs = "/var/run/unfinished_jobs";
    md.paths.progress_file = "/var/run/ftell_pos_of_jobs_file";
    md.paths.report_socket = "/nonexistent/UNIXSOCKET";
    md.paths.mung_conf = "/nonexistent/mung.conf";
    for (const char *v : victims) {
      FILE *f = fopen(v, "w");
      if (!f) __builtin_trap();
      fclose(f);
    }
    return true;
  }();
  (void)once;
  if (size > 2048) size = 2048;
  std::string text(reinterpret_cast<const char *>(data), size);
  text = text.c_str();
  // The reset command drives a modem that is not there.
  if (strstr(text.c_str(), "cmd") && strstr(text.c_str(), "reset_modem")) return 0;

  put_in_send_queue(text.c_str());
  for (const char *c = md.sig_cmd; *c; c++)
    if (*c < 0x20 || *c > 0x7E) __builtin_trap();
  if (strnlen(md.sig_cmd, sizeof md.sig_cmd) >= sizeof md.sig_cmd) __builtin_trap();
  for (job_entry *e = md.queue_head; e; e = e->next) check_queued(e->name);

  // Start the queued job once: its file is missing, so the driver drops the
  // job and deletes its name, which lies in the job directory.
  md.sim_ready = 1;
  if (md.queue_head) send_new_sms();
  queue_clear();
  md.job = running_job{};
  unlink(md.paths.unfinished_jobs.c_str());
  for (const char *v : victims)
    if (access(v, F_OK) != 0) __builtin_trap();
  return 0;
}
