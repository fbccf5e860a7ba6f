// shell_lines: constant shell lines, the file-only ones done in process.
// Starting a shell costs milliseconds in a large process; the response file
// is emptied before every "get-sms", so this runs on every page request.
#include "shell_lines.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include "command.h"

namespace {

// A path the shell would take literally: absolute, nothing to expand or quote.
bool plain_path(const char *p) {
  if (*p != '/') return false;
  for (; *p; p++) {
    char c = *p;
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' || c == '.' ||
              c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

int gw_run_line(const char *line) {
  if (strncmp(line, "> ", 2) == 0 && plain_path(line + 2)) {
    // What the shell's redirection does: create (mode 0666 less the umask)
    // or empty the file, following links as the shell does.
    int fd = open(line + 2, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return 1;
    close(fd);
    return 0;
  }
  if (strncmp(line, "rm -f ", 6) == 0 && plain_path(line + 6)) {
    if (unlink(line + 6) == 0 || errno == ENOENT) return 0;
    return 1;
  }
  return gw_run_shell(line);
}
