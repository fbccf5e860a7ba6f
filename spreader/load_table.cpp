// load_table: the entries of the four slaves and the master, the choice of
// the next slave, and what a reply or a failure changes.
#include <stdlib.h>
#include <string.h>

#include "spreader.h"

namespace {

int16_t to_int16(int64_t v) { return static_cast<int16_t>(v > 32767 ? 32767 : (v < -32768 ? -32768 : v)); }

// Whole minutes since the entry's last reply or failure. A slave not heard
// from since its (re)configuration counts from that moment: it is used by
// its configured load for the first minutes and probed once they have
// passed, like any slave gone quiet.
int64_t minutes_since(const lb_entry &e, int64_t now) {
  int64_t ref = e.last_set ? e.last_time : e.configured;
  int64_t d = now - ref;
  return d < 0 ? 0 : d / 60;
}

enum check_result { NONE_USABLE, SOME_USABLE, DUE };

// The check over the four slave entries in index order; *due is the first
// due slave.
check_result check_slaves(lb_table &t, int64_t now, int *due) {
  bool usable = false;
  for (int i = 0; i < LB_SLAVES; i++) {
    lb_entry &e = t.e[i];
    if (e.status != 1) continue;
    int64_t m = minutes_since(e, now);
    if (e.error != 0) {
      if (m >= e.age) {
        *due = i;
        return DUE;
      }
      continue;
    }
    e.age = to_int16(m);
    if (e.age > LB_STALE_MINUTES) {
      *due = i;
      return DUE;
    }
    if (e.load < LB_LOAD_UNUSABLE) usable = true;
  }
  return usable ? SOME_USABLE : NONE_USABLE;
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// A plain decimal number within max; false for anything else.
bool decimal(const std::string &w, uint64_t max, uint64_t *out) {
  if (w.empty() || w.size() > 10) return false;
  uint64_t v = 0;
  for (char c : w) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  if (v > max) return false;
  *out = v;
  return true;
}

}  // namespace

void lb_configure_slave(lb_table &t, const lb_conf_line &line, int64_t now) {
  if (line.kind != LB_LINE_SLAVE || line.number < 1 || line.number > LB_SLAVES) return;
  lb_entry &e = t.e[line.number - 1];
  e.name = line.name;
  e.address = line.address;
  e.user = line.user;
  e.password = line.password;
  e.port = line.port;
  e.last_time = 0;
  e.last_set = false;
  e.configured = now;
  e.retries = 0;
  e.age = 0;
  e.error = 0;
  e.jobs = 0;
  e.status = line.enabled ? 1 : 0;
  e.load = line.enabled ? 0 : LB_LOAD_UNUSABLE;
}

int lb_enabled_slaves(const lb_table &t) {
  int n = 0;
  for (int i = 0; i < LB_SLAVES; i++)
    if (t.e[i].status == 1) n++;
  return n;
}

int lb_get_next_slave(lb_table &t, int count, bool master_flag, int64_t now) {
  if (count < 1) return count;
  if (count > LB_ENTRIES) count = LB_ENTRIES;
  t.e[LB_MASTER].status = master_flag ? 1 : 0;
  int due = -1;
  check_result r = check_slaves(t, now, &due);
  if (r == DUE) {
    t.last_chosen = due;
    return due;
  }
  if (r == NONE_USABLE) return count;

  int min = -1;
  for (int i = 0; i < count; i++) {
    if (t.e[i].status != 1) continue;
    if (min < 0 || t.e[i].load < t.e[min].load) min = i;
  }
  if (min < 0) return count;
  int chosen = min;
  if (min != t.last_chosen && t.e[min].load != t.last_load) {
    t.last_chosen = min;
    t.last_load = t.e[min].load;
  } else {
    int start = t.last_chosen < 0 ? 0 : t.last_chosen;
    for (int k = 1; k < count; k++) {
      int i = (start + k) % count;
      if (t.e[i].status == 1 && t.e[i].load == t.e[min].load) {
        chosen = i;
        t.last_chosen = i;
        break;
      }
    }
  }
  if (master_flag && chosen == LB_MASTER) return count;
  return chosen;
}

bool Update_slave_load(lb_table &t, const std::string &reply, int s, int64_t now) {
  if (s < 0 || s >= LB_SLAVES) return false;
  if (reply.find("Err") != std::string::npos) return false;
  std::vector<std::string> w;
  size_t i = 0;
  while (i < reply.size()) {
    while (i < reply.size() && is_blank(reply[i])) i++;
    size_t start = i;
    while (i < reply.size() && !is_blank(reply[i])) i++;
    if (i > start) w.push_back(reply.substr(start, i - start));
  }
  uint64_t id = 0, load = 0;
  if (w.size() != 3 || !decimal(w[1], 4294967295u, &id) || !decimal(w[2], 32767, &load)) return false;
  lb_entry &e = t.e[s];
  e.load = static_cast<int16_t>(load);
  if (e.msgids.size() < LB_MSGIDS_MAX) e.msgids.push_back(static_cast<uint32_t>(id));
  e.last_time = now;
  e.last_set = true;
  e.age = 0;
  e.retries = 0;
  e.error = 0;
  return true;
}

void lb_slave_unreachable(lb_table &t, int s, int64_t now) {
  if (s < 0 || s >= LB_SLAVES) return;
  lb_entry &e = t.e[s];
  if (e.retries < 32767) e.retries++;
  int backoff = e.retries >= 6 ? LB_BACKOFF_CAP : (1 << (e.retries - 1));
  if (backoff > LB_BACKOFF_CAP) backoff = LB_BACKOFF_CAP;
  e.age = static_cast<int16_t>(backoff);
  e.last_time = now;
  e.last_set = true;
  e.error = -1;
  e.load = LB_LOAD_UNUSABLE;
}

void lb_slave_refused(lb_table &t, int s, int64_t now) {
  if (s < 0 || s >= LB_SLAVES) return;
  lb_entry &e = t.e[s];
  e.load = LB_LOAD_UNUSABLE;
  e.last_time = now;
  e.last_set = true;
}
