// handover: the queue and spool of the driver's datagrams to gatewayd.
#include "handover.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>
#include <linux/sockios.h>

#include "byte_order.h"
#include "fd.h"
#include "modemd.h"
#include "receive.h"
#include "report_spool.h"
#include "trace.h"
#include "utilities.h"

namespace {

handover_state &hs() { return md.handover; }

const size_t kSpoolMax = 4u << 20;

std::string spool_path() { return modemd_path(md.paths.report_spool); }

// Rewrites the spool from the kept entries of the queue, behind a head that
// says how many kept reports this run has let go of before them.
void rewrite_spool() {
  std::string bytes;
  for (const handover_sim_note &n : hs().sim_notes) bytes += report_spool_note({n.index, n.report});
  for (const handover_entry &e : hs().queue)
    if (e.kept) bytes += report_spool_record(e.text, e.sim_index);
  std::string path = spool_path();
  if (bytes.empty()) {
    hs().spool_behind = !(truncate(path.c_str(), 0) == 0 || errno == ENOENT);
    return;
  }
  bytes = report_spool_head(static_cast<uint32_t>(getpid()), hs().released) + bytes;
  std::string temp = path + ".new";
  if (gw_write_file(temp.c_str(), bytes.data(), bytes.size()) == 0 && rename(temp.c_str(), path.c_str()) == 0) {
    hs().spool_behind = false;
  } else {
    unlink(temp.c_str());
    hs().spool_behind = true;
  }
}

void append_spool(const std::string &text, int sim_index) {
  if (hs().spool_behind) {
    rewrite_spool();
    return;
  }
  gw_unique_fd fd(gw_open(spool_path().c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600));
  std::string rec = report_spool_record(text, sim_index);
  struct stat st;
  // An empty spool gets its head with the first record, in one write.
  if (fd && fstat(fd.get(), &st) == 0 && st.st_size == 0)
    rec = report_spool_head(static_cast<uint32_t>(getpid()), hs().released) + rec;
  if (!fd || gw_write_all(fd.get(), rec.data(), rec.size()) < 0) hs().spool_behind = true;
}

// Bytes this driver sent that gatewayd has not read yet (-1: unknown).
int unread_bytes() {
  int n = 0;
  return ioctl(md.report_fd, SIOCOUTQ, &n) == 0 ? n : -1;
}

// Whether a socket is bound at gatewayd's name: a process that ends takes
// its socket's name away before it drops what is unread there, so an unread
// count of zero means "read" only while the name still answers.
bool gatewayd_listens() {
  sockaddr_un sa;
  memset(&sa, 0, sizeof sa);
  sa.sun_family = AF_UNIX;
  const std::string &path = md.paths.report_socket;
  if (path.size() >= sizeof sa.sun_path) return false;
  memcpy(sa.sun_path, path.c_str(), path.size() + 1);
  gw_unique_fd probe(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  return probe && connect(probe.get(), reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0;
}

// Forgets the sent entries once gatewayd has read them all. When the
// gatewayd that started the driver is gone, what it may not have read is
// sent again to whoever serves the socket now.
void confirm() {
  handover_state &h = hs();
  if (h.queue.empty() || !h.queue.front().sent) return;
  int unread = unread_bytes();
  if (getppid() != h.parent) {
    GW_TRACE("gatewayd %d is gone: the reports it may not have read are sent again", static_cast<int>(h.parent));
    h.parent = getppid();
    for (handover_entry &e : h.queue) e.sent = false;
    return;
  }
  if (unread != 0 || !gatewayd_listens()) return;
  bool spooled = false;
  while (!h.queue.empty() && h.queue.front().sent) {
    handover_entry &e = h.queue.front();
    if (e.kept) {
      spooled = true;
      h.released++;
      // gatewayd has it; until the message is deleted on the SIM the spool
      // remembers it so that the next driver does not report it again.
      if (e.sim_index >= 0) h.sim_notes.push_back({e.sim_index, std::move(e.text)});
    }
    h.queue.pop_front();
  }
  if (spooled || h.spool_behind) rewrite_spool();
}

// One datagram to gatewayd without waiting. 0, or -1 with errno.
int send_now(const std::string &text) {
  sockaddr_un sa;
  memset(&sa, 0, sizeof sa);
  sa.sun_family = AF_UNIX;
  const std::string &path = md.paths.report_socket;
  if (path.size() >= sizeof sa.sun_path) {
    errno = ENAMETOOLONG;
    return -1;
  }
  memcpy(sa.sun_path, path.c_str(), path.size() + 1);
  ssize_t n;
  do {
    n = sendto(md.report_fd, text.data(), text.size(), MSG_DONTWAIT | MSG_NOSIGNAL, reinterpret_cast<sockaddr *>(&sa),
               sizeof sa);
  } while (n < 0 && errno == EINTR);
  return n < 0 ? -1 : 0;
}

// Sends the waiting entries in order, up to the first that gatewayd does not
// take; then gives gatewayd a moment to read them, so that a driver killed
// right after does not send them twice.
void send_waiting() {
  handover_state &h = hs();
  size_t sent = 0;
  bool stopped = false;
  for (handover_entry &e : h.queue) {
    if (e.sent) continue;
    if (send_now(e.text) < 0) {
      stopped = true;
      break;
    }
    e.sent = true;
    sent++;
  }
  if (stopped && !h.unreachable) GW_TRACE("gatewayd takes no reports now (%s): %zu kept", strerror(errno), h.queue.size());
  if (!stopped && h.unreachable) GW_TRACE("gatewayd takes reports again");
  h.unreachable = stopped;
  for (int i = 0; sent && i < 5 && unread_bytes() > 0; i++) {
    struct timespec ms = {0, 1000000};
    nanosleep(&ms, nullptr);
  }
  confirm();
}

}  // namespace

void handover_start(void) {
  handover_state &h = hs();
  h.parent = getppid();
  std::string bytes;
  if (gw_read_file(spool_path().c_str(), bytes, kSpoolMax) != 0) return;
  // gatewayd has dropped from the spool what it had taken of the earlier run
  // before it started this one (leaving notes of what may still be on the SIM).
  report_spool s = report_spool_parse(bytes);
  for (report_spool_sim &n : s.notes) h.sim_notes.push_back({n.index, std::move(n.report)});
  for (size_t i = 0; i < s.records.size(); i++) {
    handover_entry e;
    e.text = std::move(s.records[i]);
    e.kept = true;
    if (i < s.record_sim.size()) e.sim_index = s.record_sim[i];
    h.queue.push_back(std::move(e));
  }
  if (!h.sim_notes.empty()) GW_TRACE("%zu messages of an earlier run may still be on the SIM", h.sim_notes.size());
  if (!h.queue.empty()) GW_TRACE("%zu reports of an earlier run to send", h.queue.size());
  rewrite_spool();
  send_waiting();
}

void handover_send(const char *text, size_t len, bool kept, int sim_index) {
  handover_state &h = hs();
  if (!h.parent) h.parent = getppid();
  handover_entry e;
  e.text.assign(text, len);
  e.kept = kept;
  e.sim_index = kept ? sim_index : -1;
  if (kept) append_spool(e.text, e.sim_index);
  h.queue.push_back(std::move(e));
  if (h.queue.size() >= h.max) h.hold_wanted = true;
  send_waiting();
}

void handover_turn(void) {
  handover_state &h = hs();
  confirm();
  send_waiting();
  if (h.spool_behind) rewrite_spool();
  if (md.busy) return;
  if (h.hold_wanted && !h.sim_holds && h.queue.size() < h.max / 2) h.hold_wanted = false;
  if (h.hold_wanted && !h.sim_holds) {
    GW_TRACE("%zu reports wait for gatewayd: new messages stay on the SIM", h.queue.size());
    h.sim_holds = true;
    issue_command_to_modem("AT+CNMI=2,1,0,0,0");
  } else if (h.sim_holds && h.queue.size() < h.max / 2) {
    h.sim_holds = false;
    h.hold_wanted = false;
    GW_TRACE("reports handed over: the messages kept on the SIM are read");
    process_rec_unread();
  }
}

bool handover_holding(void) { return hs().sim_holds; }

bool handover_sim_reported(int index, const std::string &report) {
  for (const handover_sim_note &n : hs().sim_notes)
    if (n.index == index && n.report == report) return true;
  for (const handover_entry &e : hs().queue)
    if (e.sim_index == index && e.text == report) return true;
  return false;
}

void handover_sim_deleted(int index) {
  handover_state &h = hs();
  for (handover_entry &e : h.queue)
    if (e.sim_index == index) e.sim_index = -1;
  size_t before = h.sim_notes.size();
  for (auto it = h.sim_notes.begin(); it != h.sim_notes.end();)
    it = it->index == index ? h.sim_notes.erase(it) : it + 1;
  if (h.sim_notes.size() != before) rewrite_spool();
}

void handover_sim_swept(void) {
  handover_state &h = hs();
  if (h.sim_notes.empty()) return;
  h.sim_notes.clear();
  rewrite_spool();
}
