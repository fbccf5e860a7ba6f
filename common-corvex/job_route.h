// job_route: the routing that request and driver job file names carry after
// their base name. Request files (written by the front ends) and the driver
// jobs of API requests and broadcasts end in "-" message id "-" modem index
// "-" priority; the driver jobs of web requests in "-" modem index "-"
// priority. gatewayd writes the driver job files as a fresh temporary name in
// JOB_ROUTE_JOB_DIR followed by the route; the driver takes only those.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>

struct job_route {
  uint32_t msgid = 0;
  int modem = 0;
  int priority = 2;
};

enum job_route_form {
  JOB_ROUTE_WITH_MSGID,     // "-%u-%d-%d"
  JOB_ROUTE_WITHOUT_MSGID,  // "-%d-%d"
};

// Where gatewayd makes its driver job files, and the length of the random
// part of their base name.
extern const char JOB_ROUTE_JOB_DIR[];  // "/tmp"
const size_t JOB_ROUTE_BASE_LEN = 6;

// The route as a name suffix in the form given.
std::string job_route_suffix(const job_route &r, job_route_form form);

// The route of a request file name: the name is cut at each "-" (empty
// pieces skipped); the first piece is the base name; the pieces after it are
// read in groups of three as message id (unsigned decimal), modem index and
// priority, a missing piece leaving the value before it (0, 0 and 2 at the
// start).
job_route job_route_of_request(const char *path);

// The route of a driver job path as the driver reads it: from the first "-",
// three numbers with a message id, two without; the priority is the last of
// them when all were read, else 2. The message id is the number right after
// the first "-" (0 without one), whatever the form.
job_route job_route_of_job(const char *path, job_route_form form);

// True when path names a driver job file as gatewayd makes them: directly in
// dir, a base name of JOB_ROUTE_BASE_LEN letters and digits, then the route
// in the form given, each number plain decimal digits (so nothing else
// follows, no "/" and no "."). dir NULL means JOB_ROUTE_JOB_DIR.
bool job_route_is_job_path(const char *path, job_route_form form, const char *dir = nullptr);
