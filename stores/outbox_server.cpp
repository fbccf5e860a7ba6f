// outbox_server: socket set-up, request dispatch and the loop of outboxstore.
#include "outbox_server.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "gw_clock.h"
#include "net.h"
#include "trace.h"

namespace {

// The text ends at the first zero byte or after OUTBOX_MAX_REQUEST bytes, so data needs no
// terminator within len.
std::string request_text(const char *data, size_t len) {
  return std::string(data, strnlen(data, std::min<size_t>(len, OUTBOX_MAX_REQUEST)));
}

// The first blank-separated word of text from pos, and where it ends.
std::string word_at(const std::string &text, size_t pos, size_t *end) {
  // Without a further blank the word runs to the end of the text and *end is its size. pos must
  // not exceed that size, since substr would throw; the callers pass the length of a prefix they
  // have just matched.
  size_t stop = text.find(' ', pos);
  if (stop == std::string::npos) stop = text.size();
  *end = stop;
  return text.substr(pos, stop - pos);
}

void serve_socket(outbox_store *store, int fd, void (*handler)(outbox_store *, const char *, size_t)) {
  // The extra byte holds the terminator when a datagram fills all 300 bytes.
  char buf[OUTBOX_MAX_REQUEST + 1];
  ssize_t n = gw_recv_timeout(fd, buf, OUTBOX_MAX_REQUEST, 0, nullptr, nullptr);
  // A failed receive only drops this request; the turn goes on to the other socket and the flush.
  if (n < 0) return;
  buf[n] = '\0';
  handler(store, buf, static_cast<size_t>(n));
}

}  // namespace

int outbox_bind(outbox_store *store) {
  store->sms_fd.reset(gw_unix_dgram_bind(store->paths.sock_sms.c_str()));
  store->html_fd.reset(gw_unix_dgram_bind(store->paths.sock_html.c_str()));
  if (store->sms_fd && store->html_fd) return 0;
  fprintf(stderr, "outboxstore: cannot bind the request sockets\n");
  store->sms_fd.reset();
  store->html_fd.reset();
  return -1;
}

void outbox_sms_request(outbox_store *store, const char *data, size_t len) {
  std::string text = request_text(data, len);
  // A text shorter than the prefix simply compares unequal, so it needs no length check.
  if (text.compare(0, 4, "add ") == 0) outbox_add_file(store, text.substr(4));
}

void outbox_html_request(outbox_store *store, const char *data, size_t len) {
  std::string text = request_text(data, len);
  size_t end = 0;
  if (text.compare(0, 8, "display ") == 0) {
    std::string user = word_at(text, 8, &end);
    // For "display bob 20" the word ends at index 11 and atoi skips the blank before 20. A missing
    // offset reads as 0.
    int offset = atoi(text.c_str() + end);
    std::string listing;
    int64_t count = outbox_display(store, user, offset, &listing);
    store_send_listing_reply(store->html_fd.get(), store->paths.sock_html_reply, count, listing,
                             store->paths.listing_dir);
  } else if (text.compare(0, 6, "clear ") == 0) {
    outbox_clear(store, word_at(text, 6, &end));
  }
}

int outbox_serve_once(outbox_store *store, long timeout_ms) {
  fd_set fds;
  FD_ZERO(&fds);
  // While the queue of waiting records is full, new requests stay in the
  // socket (and gatewayd keeps what does not fit there).
  bool take_adds = !store->pending.queue.full();
  if (take_adds) FD_SET(store->sms_fd.get(), &fds);
  FD_SET(store->html_fd.get(), &fds);
  long retry = store_flush_wait(&store->pending);
  // The shorter wait wins: a retry due in 500 ms replaces an unlimited wait but not one of 200 ms.
  // A negative retry leaves the timeout alone.
  if (retry >= 0 && (timeout_ms < 0 || retry < timeout_ms)) timeout_ms = retry;
  int ready = gw_select(std::max(store->sms_fd.get(), store->html_fd.get()) + 1, &fds, nullptr, nullptr, timeout_ms);
  if (ready < 0) {
    // A signal is no failure: returning 0 lets outbox_serve start another turn.
    if (errno == EINTR) return 0;
    GW_TRACE("select: %s", strerror(errno));
    return -1;
  }
  // After a timeout no socket counts as readable, yet the turn continues, because the timeout may
  // be the moment a waiting record is due.
  if (ready == 0) FD_ZERO(&fds);
  if (take_adds && FD_ISSET(store->sms_fd.get(), &fds)) serve_socket(store, store->sms_fd.get(), outbox_sms_request);
  if (FD_ISSET(store->html_fd.get(), &fds)) serve_socket(store, store->html_fd.get(), outbox_html_request);
  // Flushing on each completed turn retries waiting records even when no request arrives.
  outbox_flush(store);
  return 0;
}

int outbox_serve(outbox_store *store) {
  while (outbox_serve_once(store, -1) == 0) {
  }
  store->sms_fd.reset();
  store->html_fd.reset();
  return 0;
}
