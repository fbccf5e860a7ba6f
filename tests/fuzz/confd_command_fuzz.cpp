// Fuzz target of the configuration daemon's command handling: one input is
// one datagram served as the daemon serves it (words, match, handler, reply,
// recording), on a private copy of the factory configuration with the outside
// effects (tools, notices, signals, sleeps) replaced by nothing. Checks that a
// reply never exceeds its 1023 bytes, that refused bytes are refused, and that
// no settings line ever holds a control character.
#include <dirent.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <string>

#include "confd.h"
#include "fuzz_sandbox.h"

namespace {

const char ROOT[] = "/tmp/root";
int served = 0;

std::string source_top() {
  std::string f = __FILE__;
  return f.substr(0, f.rfind("/tests/"));
}

void reset_root() {
  std::string cmd = std::string("rm -rf ") + ROOT + " && mkdir -p " + ROOT + "/etc " + ROOT + "/var/run " + ROOT +
                    "/var/tmp " + ROOT + "/var/Inbox " + ROOT + "/var/Outbox " + ROOT + "/var/AddressBook && cp -r '" +
                    source_top() + "/etc/factory/config' " + ROOT + "/var/config && cp '" + source_top() +
                    "/etc/cmsemantics.conf' " + ROOT + "/etc/";
  if (system(cmd.c_str()) != 0) abort();
}

int no_run(const char *const *) { return 0; }
void no_udp(uint16_t, const void *, size_t) {}
void no_unix(const char *, const char *, const void *, size_t) {}
pid_t no_pid(const char *) { return -1; }
int no_signal(pid_t, int) { return 0; }
void no_sleep(long) {}
int no_host(const char *) { return 0; }

const confd_effects NONE = {no_run, no_run, no_udp, no_unix, no_pid, no_signal, no_sleep, no_host};

void check_settings_lines() {
  std::string dir = std::string(ROOT) + "/var/config";
  DIR *d = opendir(dir.c_str());
  if (!d) abort();
  while (struct dirent *e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::string text;
    FILE *f = fopen((dir + "/" + e->d_name).c_str(), "rb");
    if (!f) continue;
    int ch;
    while ((ch = getc(f)) != EOF)
      if ((ch < 0x20 && ch != '\n' && ch != '\t') || ch == 0x7f) {
        fprintf(stderr, "control character %02x in %s\n", ch, e->d_name);
        abort();
      }
    fclose(f);
  }
  closedir(d);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzz_enter_sandbox("confd_command_fuzz", {});
  reset_root();
  if (confd_init(ROOT, NONE) != 0 || cd.tree.bound != CONFD_HANDLER_COUNT) abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (++served % 2000 == 0) {
    reset_root();
    cd.api_port_flag = 1;
  }
  const char *text = reinterpret_cast<const char *>(data);
  std::string reply = confd_serve(text, size);
  if (reply.size() > CONFD_TEXT_MAX) abort();
  size_t end = 0;
  while (end < size && end < CONFD_TEXT_MAX && data[end] != 0 && data[end] != '\n') end++;
  for (size_t i = 0; i < end; i++)
    if ((data[i] < 0x20 && data[i] != '\r') || data[i] > 0x7e) {
      if (reply.compare(0, 6, "ERROR:") != 0) abort();
      break;
    }
  if (served % 64 == 0) check_settings_lines();
  return 0;
}
