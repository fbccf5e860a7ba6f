// lb_files: the statistics file, the load table dump and the slave
// message-id file, as texts (the writing is in lb_exchange.cpp).
#include <stdio.h>

#include "spreader.h"

// One line per slave, with the state tested in order: a disabled slave shows "Disabled" even if it
// also has an error, and one in error shows "NA" instead of its load. A healthy slave 2 with load
// 3 and 14 jobs gives "Slave2 3 14".
std::string lb_stats_text(const lb_table &t) {
  std::string out;
  char line[128];
  for (int i = 0; i < LB_SLAVES; i++) {
    const lb_entry &e = t.e[i];
    long jobs = e.jobs;
    if (e.status != 1)
      snprintf(line, sizeof line, "Slave%d %s %ld\n", i + 1, "Disabled", jobs);
    else if (e.error != 0)
      snprintf(line, sizeof line, "Slave%d %s %ld\n", i + 1, "NA", jobs);
    else
      snprintf(line, sizeof line, "Slave%d %d %ld\n", i + 1, static_cast<int>(e.load), jobs);
    out += line;
  }
  return out;
}

// The user name is appended directly because its length would otherwise count against the 256
// bytes of buf. The password is left out, as the dump is written with mode 0644.
std::string lb_dump_text(const lb_table &t) {
  std::string out;
  char buf[256];
  for (int i = 0; i < LB_SLAVES; i++) {
    const lb_entry &e = t.e[i];
    snprintf(buf, sizeof buf, "*********Slave %d**************\n", i + 1);
    out += buf;
    snprintf(buf, sizeof buf, "Status: %d\nIP Address: %s\nPort: %d\n", static_cast<int>(e.status),
             e.address.c_str(), static_cast<int>(e.port));
    out += buf;
    out += "Username: " + e.user + "\n";
    snprintf(buf, sizeof buf, "Load: %d\nAge: %d\nRetries: %d\nJob Statstics: %ld\n", static_cast<int>(e.load),
             static_cast<int>(e.age), static_cast<int>(e.retries), static_cast<long>(e.jobs));
    out += buf;
    snprintf(buf, sizeof buf, "Error Status:%d\n", static_cast<int>(e.error));
    out += buf;
    out += "*****************************************\n";
  }
  return out;
}

// A slave without ids gets no line. The ids follow in the order the replies came, each after a
// semicolon.
std::string lb_msgid_text(const lb_table &t) {
  std::string out;
  for (int i = 0; i < LB_SLAVES; i++) {
    const lb_entry &e = t.e[i];
    if (e.msgids.empty()) continue;
    out += e.address + ":" + std::to_string(i);
    for (uint32_t id : e.msgids) out += ";" + std::to_string(id);
    out += "\n";
  }
  return out;
}
