// trace: formatting and output of the debug trace lines.
#include "trace.h"

#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <syslog.h>

namespace {
// Builds one debug line in a fixed buffer and sends it to standard error, syslog or both, as two
// file-wide switches decide.
bool to_syslog = false;
bool to_stderr = true;

// "gatewayd/utilities.cpp" -> "utilities": the unit is the file's stem.
void unit_stem(const char *path, char *out, size_t size) {
  const char *base = strrchr(path, '/');
  base = base ? base + 1 : path;
  size_t len = strcspn(base, ".");
  snprintf(out, size, "%.*s", static_cast<int>(len), base);
}
}  // namespace

void gw_trace_to_syslog(bool on) { to_syslog = on; }
void gw_trace_to_stderr(bool on) { to_stderr = on; }

void gw_trace(const char *unit, int line, const char *func, const char *fmt, ...) {
  if (!to_syslog && !to_stderr) return;
  // Formatting and output may change errno, so the caller's value is put back at the end.
  int saved = errno;
  char stem[64];
  unit_stem(unit, stem, sizeof stem);
  char text[1024];
  int head = snprintf(text, sizeof text, "debug: %s: %d: %s: ", stem, line, func);
  va_list ap;
  va_start(ap, fmt);
  // The free text follows the head and is cut to what is left of the 1024 bytes; a head that fills
  // them drops it.
  if (head > 0 && static_cast<size_t>(head) < sizeof text) vsnprintf(text + head, sizeof text - head, fmt, ap);
  va_end(ap);
  if (to_stderr) fprintf(stderr, "%s\n", text);
  if (to_syslog) syslog(LOG_DEBUG, "%s", text);
  errno = saved;
}
