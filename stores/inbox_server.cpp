// inbox_server: socket set-up, request dispatch and the loop of inboxstore.
#include "inbox_server.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "byte_order.h"
#include "fd.h"
#include "gw_clock.h"
#include "handover_ledger.h"
#include "inbox_forward.h"
#include "net.h"
#include "trace.h"

namespace {

// The report follows its header at once; this only bounds a lost one.
const long kReportWaitMs = 5000;

// Receives one datagram of at most max bytes as text. Bytes, or -1.
ssize_t recv_text(int fd, std::vector<char> &buf, size_t max) {
  buf.assign(max + 1, '\0');
  ssize_t n = gw_recv_timeout(fd, buf.data(), max, 0, nullptr, nullptr);
  if (n >= 0) buf[static_cast<size_t>(n)] = '\0';
  return n;
}

void recvapi_request(inbox_store *store) {
  std::vector<char> buf;
  ssize_t n = recv_text(store->recvapi_fd.get(), buf, RECVAPI_MAX_QUERY);
  if (n < 0) return;
  recvapi_context ctx;
  ctx.db = store->db.get();
  ctx.config_dir = store->paths.config_dir;
  ctx.now = time(nullptr);
  ctx.send = [store](const void *data, size_t len) {
    return gw_unix_dgram_send(store->recvapi_fd.get(), store->paths.sock_recvapi_reply.c_str(), data, len) < 0 ? -1
                                                                                                             : 0;
  };
  recvapi_handle(&store->recvapi, ctx, buf.data(), static_cast<size_t>(n));
}

void forwarder_request(inbox_store *store) {
  std::vector<char> buf;
  ssize_t n = recv_text(store->fwd_request_fd.get(), buf, INBOX_MAX_REQUEST);
  if (n >= 0) inbox_forwarder_request(store, buf.data(), static_cast<size_t>(n));
}

void html_request(inbox_store *store) {
  std::vector<char> buf;
  ssize_t n = recv_text(store->html_fd.get(), buf, INBOX_MAX_REQUEST);
  if (n >= 0) inbox_html_request(store, buf.data(), static_cast<size_t>(n));
}

}  // namespace

int inbox_bind(inbox_store *store) {
  // Requests are counted per run of gatewayd, which each datagram names.
  store->sms_fd.reset(gw_unix_dgram_bind_with_pid(store->paths.sock_sms.c_str()));
  store->html_fd.reset(gw_unix_dgram_bind(store->paths.sock_html.c_str()));
  store->recvapi_fd.reset(gw_unix_dgram_bind(store->paths.sock_recvapi.c_str()));
  if (store->sms_fd && store->html_fd && store->recvapi_fd) return 0;
  fprintf(stderr, "inboxstore: cannot bind the request sockets\n");
  store->sms_fd.reset();
  store->html_fd.reset();
  store->recvapi_fd.reset();
  return -1;
}

namespace {

// Waits up to timeout_ms (program time) for a datagram and looks at it
// without taking it off the socket. Bytes, or -1 (errno ETIMEDOUT).
ssize_t peek_datagram(int fd, void *buf, size_t len, long timeout_ms, pid_t *sender) {
  int64_t deadline = gw_program_ms() + timeout_ms;
  for (;;) {
    ssize_t n = gw_recv_with_pid(fd, buf, len, MSG_PEEK | MSG_DONTWAIT, sender);
    if (n >= 0 || errno != EAGAIN) return n;
    long left = static_cast<long>(deadline - gw_program_ms());
    if (left <= 0) {
      errno = ETIMEDOUT;
      return -1;
    }
    if (gw_wait_readable(fd, left) < 0 && errno != EINTR) return -1;
  }
}

// Takes the datagram looked at off the socket.
void take_datagram(int fd) {
  char byte;
  ssize_t n;
  do {
    n = recv(fd, &byte, sizeof byte, MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
}

// The report of a request, at the head of the socket: stored (unless it
// repeats one that the run before its sender had handed over already),
// counted, and then taken off.
void take_report(inbox_store *store, int fd, const char *data, size_t n, pid_t sender) {
  if (!inbox_intake_repeat(store, sender)) {
    inbox_report report;
    if (inbox_parse_report(std::string(data, strnlen(data, n)), &report) == 0) inbox_add_message(store, report);
  }
  inbox_intake_taken(store);
  take_datagram(fd);
}

}  // namespace

// A request of gatewayd leaves the socket only once it has acted and is
// counted (inbox_intake_taken): a store killed before keeps it unread there,
// where gatewayd sees that it was never taken.
void inbox_serve_message(inbox_store *store) {
  int fd = store->sms_fd.get();
  unsigned char head[16];
  pid_t sender = 0;
  ssize_t n = peek_datagram(fd, head, sizeof head, 0, &sender);
  if (n < 0) return;
  if (n != 8) {
    // A report without its header: the header went before it, to this store
    // (which stopped waiting for the report) or to a store that ended before
    // the report could follow. gatewayd sends such a rest alone and counts the
    // request as taken with it, so it is stored and counted here as a whole
    // request; were it dropped, the count would credit the next request with
    // this one's place, and gatewayd would let this one go unstored and send
    // the next one again. A new run of gatewayd sends its requests whole, so
    // a rest from a process other than the one being counted is not part of
    // any request: dropped.
    uint32_t pid = static_cast<uint32_t>(sender);
    if (pid != 0 && store->taken.pid != 0 && pid != store->taken.pid) {
      take_datagram(fd);
      return;
    }
    std::vector<char> buf(INBOX_MAX_REPORT + 1, '\0');
    n = peek_datagram(fd, buf.data(), INBOX_MAX_REPORT, 0, &sender);
    if (n < 0) return;
    take_report(store, fd, buf.data(), static_cast<size_t>(n), sender);
    return;
  }
  int32_t type = be_get_i32(head);
  int32_t value = be_get_i32(head + 4);
  if (type == INBOX_REQ_FORWARDING) {
    if (!inbox_intake_repeat(store, sender)) inbox_switch_forwarding(store, value != 0);
    inbox_intake_taken(store);
    take_datagram(fd);
    return;
  }
  take_datagram(fd);
  if (type != INBOX_REQ_MESSAGE) return;
  size_t max = static_cast<size_t>(std::clamp<int32_t>(value, 1, INBOX_MAX_REPORT));
  std::vector<char> buf(std::max<size_t>(max, 8) + 1, '\0');
  pid_t head_sender = sender;
  n = peek_datagram(fd, buf.data(), std::max<size_t>(max, 8), kReportWaitMs, &sender);
  if (n < 0) {
    GW_TRACE("no report after its header: %s", strerror(errno));
    return;
  }
  // A header of the next request (its sender ended between the two
  // datagrams, or sends the request again whole) is left for the next turn:
  // this request is not taken, and is sent again.
  if (n == 8 || (head_sender && sender && head_sender != sender)) {
    GW_TRACE("a request without its report: left untaken");
    return;
  }
  if (static_cast<size_t>(n) > max) n = static_cast<ssize_t>(max);
  take_report(store, fd, buf.data(), static_cast<size_t>(n), sender);
}

void inbox_html_request(inbox_store *store, const char *data, size_t len) {
  std::string text(data, strnlen(data, std::min<size_t>(len, INBOX_MAX_REQUEST)));
  if (text.compare(0, 8, "display ") == 0) {
    int modem = 0, first_row = 0;
    sscanf(text.c_str() + 8, "%d %d", &modem, &first_row);
    std::string listing;
    int64_t count = inbox_display(store, modem, first_row, &listing);
    store_send_listing_reply(store->html_fd.get(), store->paths.sock_html_reply, count, listing,
                             store->paths.listing_dir);
  } else if (text.compare(0, 6, "clear ") == 0) {
    inbox_clear(store, atoi(text.c_str() + 6));
  }
}

int inbox_serve_once(inbox_store *store, long timeout_ms) {
  fd_set fds;
  FD_ZERO(&fds);
  int top = -1;
  // While the queue of waiting messages is full, new ones stay in the
  // socket (and its sender keeps what does not fit there).
  int sms = store->pending.queue.full() ? -1 : store->sms_fd.get();
  for (int fd : {sms, store->html_fd.get(), store->recvapi_fd.get(), store->fwd_request_fd.get()}) {
    if (fd < 0) continue;
    FD_SET(fd, &fds);
    top = std::max(top, fd);
  }
  long retry = store_flush_wait(&store->pending);
  if (retry >= 0 && (timeout_ms < 0 || retry < timeout_ms)) timeout_ms = retry;
  int ready = gw_select(top + 1, &fds, nullptr, nullptr, timeout_ms);
  if (ready < 0) {
    if (errno == EINTR) return 0;
    GW_TRACE("select: %s", strerror(errno));
    return -1;
  }
  if (ready == 0) FD_ZERO(&fds);
  // The message socket first, then the others in turn. A handler may close
  // the forwarder's socket, so each is checked as it comes.
  if (sms >= 0 && FD_ISSET(sms, &fds)) inbox_serve_message(store);
  if (store->html_fd && FD_ISSET(store->html_fd.get(), &fds)) html_request(store);
  if (store->recvapi_fd && FD_ISSET(store->recvapi_fd.get(), &fds)) recvapi_request(store);
  if (store->fwd_request_fd && FD_ISSET(store->fwd_request_fd.get(), &fds)) forwarder_request(store);
  inbox_flush(store);
  return 0;
}

int inbox_serve(inbox_store *store) {
  while (inbox_serve_once(store, -1) == 0) {
  }
  store->sms_fd.reset();
  store->html_fd.reset();
  store->recvapi_fd.reset();
  store->fwd_request_fd.reset();
  return 0;
}
