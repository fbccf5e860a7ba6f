// job_route: writer and readers of the routing in request and job file names.
#include "job_route.h"

#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

// Writes a route as a file name suffix and reads it back. The two readers are lenient and fall
// back to job_route's defaults, while the path check accepts only the exact shape and extracts
// nothing.
const char JOB_ROUTE_JOB_DIR[] = "/tmp";

std::string job_route_suffix(const job_route &r, job_route_form form) {
  char suffix[48];
  if (form == JOB_ROUTE_WITH_MSGID)
    snprintf(suffix, sizeof suffix, "-%u-%d-%d", r.msgid, r.modem, r.priority);
  else
    snprintf(suffix, sizeof suffix, "-%d-%d", r.modem, r.priority);
  return suffix;
}

job_route job_route_of_request(const char *path) {
  job_route r;
  // strtok_r writes into its input, hence the copy.
  std::string copy(path ? path : "");
  char *save = nullptr;
  char *tok = strtok_r(&copy[0], "-", &save);  // the base name
  if (!tok) return r;
  // Later groups overwrite earlier ones: "a-1-2-3-9" ends with msgid 9, modem 2 and priority 3.
  for (;;) {
    if (!(tok = strtok_r(nullptr, "-", &save))) break;
    r.msgid = static_cast<uint32_t>(strtoul(tok, nullptr, 10));
    if (!(tok = strtok_r(nullptr, "-", &save))) break;
    r.modem = atoi(tok);
    if (!(tok = strtok_r(nullptr, "-", &save))) break;
    r.priority = atoi(tok);
  }
  return r;
}

job_route job_route_of_job(const char *path, job_route_form form) {
  job_route r;
  // This is the first dash of the whole path, so the directory part must not contain one.
  const char *dash = path ? strchr(path, '-') : nullptr;
  if (!dash) return r;
  r.msgid = static_cast<uint32_t>(strtoul(dash + 1, nullptr, 10));
  int a = 0, b = 0, c = 0;
  if (form == JOB_ROUTE_WITH_MSGID) {
    if (sscanf(dash, "-%d-%d-%d", &a, &b, &c) == 3) {
      r.modem = b;
      r.priority = c;
    }
  } else if (sscanf(dash, "-%d-%d", &a, &b) == 2) {
    r.modem = a;
    r.priority = b;
  }
  return r;
}

bool job_route_is_job_path(const char *path, job_route_form form, const char *dir) {
  if (!path) return false;
  if (!dir) dir = JOB_ROUTE_JOB_DIR;
  size_t dir_len = strlen(dir);
  // Requiring the slash rejects "/tmpx/..." for "/tmp"; dir is therefore given without a trailing
  // slash.
  if (strncmp(path, dir, dir_len) != 0 || path[dir_len] != '/') return false;
  const char *p = path + dir_len + 1;
  for (size_t i = 0; i < JOB_ROUTE_BASE_LEN; i++, p++)
    if (!isalnum(static_cast<unsigned char>(*p))) return false;
  int numbers = 0;
  while (*p == '-') {
    const char *digits = ++p;
    while (isdigit(static_cast<unsigned char>(*p))) p++;
    // Ten digits are enough for the largest 32-bit message id, 4294967295.
    if (p == digits || p - digits > 10) return false;
    numbers++;
  }
  return *p == '\0' && numbers == (form == JOB_ROUTE_WITH_MSGID ? 3 : 2);
}
