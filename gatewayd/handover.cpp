// handover: kept datagrams for peers that are away, with their spool file.
// The spool holds the items not yet gone: per item a 32-bit count of
// datagrams, then each as a 32-bit length and its bytes (big-endian); the
// front item's first datagrams that went already are left out.
#include "handover.h"

#include <stdio.h>
#include <unistd.h>

#include "byte_order.h"
#include "fd.h"
#include "handover_ledger.h"

namespace {

int write_spool(const handover_queue &q) {
  if (q.spool.empty()) return 0;
  if (q.items.empty()) {
    unlink(q.spool.c_str());
    return 0;
  }
  be_writer w;
  bool first = true;
  for (const std::vector<std::string> &item : q.items) {
    size_t skip = first ? q.front_sent : 0;
    first = false;
    w.u32(static_cast<uint32_t>(item.size() - skip));
    for (size_t i = skip; i < item.size(); ++i) {
      w.u32(static_cast<uint32_t>(item[i].size()));
      w.bytes += item[i];
    }
  }
  std::string temp = q.spool + ".tmp";
  if (gw_write_file(temp.c_str(), w.bytes.data(), w.bytes.size()) != 0 || rename(temp.c_str(), q.spool.c_str()) != 0) {
    unlink(temp.c_str());
    return -1;
  }
  return 0;
}

// Sends the rest of the front item. True when all of it has gone.
bool send_front(handover_queue &q, const handover_sender &send) {
  const std::vector<std::string> &item = q.items.front();
  while (q.front_sent < item.size()) {
    if (send(item[q.front_sent]) != 0) return false;
    q.front_sent++;
  }
  q.items.pop_front();
  q.front_sent = 0;
  return true;
}

}  // namespace

int handover_offer(handover_queue &q, const std::vector<std::string> &item, const handover_sender &send) {
  if (item.empty()) return HANDOVER_SENT;
  handover_flush(q, send);
  if (q.items.empty()) {
    size_t sent = 0;
    while (sent < item.size() && send(item[sent]) == 0) sent++;
    if (sent == item.size()) return HANDOVER_SENT;
    // Part of it went: the rest goes first when the peer is back.
    q.items.push_back(item);
    q.front_sent = sent;
    write_spool(q);  // without room for the spool it is kept in memory all the same
    return HANDOVER_KEPT;
  }
  if (q.items.size() >= q.max_items) return HANDOVER_REFUSED;
  q.items.push_back(item);
  write_spool(q);
  return HANDOVER_KEPT;
}

size_t handover_flush(handover_queue &q, const handover_sender &send) {
  size_t went = 0;
  size_t front_before = q.front_sent;
  while (!q.items.empty() && send_front(q, send)) went++;
  if (went || q.front_sent != front_before) write_spool(q);
  return went;
}

void handover_keep_first(handover_queue &q, const std::vector<std::string> &item) {
  if (item.empty()) return;
  if (q.front_sent != 0)
    q.items.insert(q.items.begin() + 1, item);
  else
    q.items.push_front(item);
  write_spool(q);
}

size_t handover_load(handover_queue &q) {
  if (q.spool.empty()) return 0;
  std::string bytes;
  if (gw_read_file(q.spool.c_str(), bytes, 64u << 20) != 0) return 0;
  be_reader r(bytes.data(), bytes.size());
  size_t taken = 0;
  while (r.left >= 4 && q.items.size() < q.max_items) {
    uint32_t count = r.u32();
    std::vector<std::string> item;
    for (uint32_t i = 0; i < count && r.ok(); ++i) {
      uint32_t len = r.u32();
      if (!r.ok() || len > r.left) {
        item.clear();
        break;
      }
      item.emplace_back(reinterpret_cast<const char *>(r.take(len)), len);
    }
    if (item.size() != count || count == 0) break;
    q.items.push_back(std::move(item));
    taken++;
  }
  return taken;
}

// The stream's spool: u32 0xffffffff, the run's pid, the place of the first
// item as two u32 (high, low), the length of extra and its bytes; then the
// items as above, whole.
namespace {

const uint32_t kStreamMark = 0xffffffffu;

void put_items(be_writer &w, const std::deque<std::vector<std::string>> &items) {
  for (const std::vector<std::string> &item : items) {
    w.u32(static_cast<uint32_t>(item.size()));
    for (const std::string &d : item) {
      w.u32(static_cast<uint32_t>(d.size()));
      w.bytes += d;
    }
  }
}

// Items from r until its end or a torn one.
size_t take_items(be_reader &r, std::deque<std::vector<std::string>> &items, size_t max) {
  size_t taken = 0;
  while (r.left >= 4 && items.size() < max) {
    uint32_t count = r.u32();
    std::vector<std::string> item;
    for (uint32_t i = 0; i < count && r.ok(); ++i) {
      uint32_t len = r.u32();
      if (!r.ok() || len > r.left) {
        item.clear();
        break;
      }
      item.emplace_back(reinterpret_cast<const char *>(r.take(len)), len);
    }
    if (item.size() != count || count == 0) break;
    items.push_back(std::move(item));
    taken++;
  }
  return taken;
}

bool send_item_rest(handover_stream &q, const handover_sender &send) {
  const std::vector<std::string> &item = q.items[q.sent];
  while (q.front_sent < item.size()) {
    if (send(item[q.front_sent]) != 0) return false;
    q.front_sent++;
  }
  q.sent++;
  q.front_sent = 0;
  return true;
}

void send_waiting(handover_stream &q, const handover_sender &send) {
  while (q.sent < q.items.size() && send_item_rest(q, send)) {
  }
}

}  // namespace

int handover_stream_save(const handover_stream &q) {
  if (q.spool.empty()) return 0;
  be_writer w;
  w.u32(kStreamMark);
  w.u32(q.pid);
  w.u32(static_cast<uint32_t>(q.first >> 32));
  w.u32(static_cast<uint32_t>(q.first));
  w.u32(static_cast<uint32_t>(q.extra.size()));
  w.bytes += q.extra;
  put_items(w, q.items);
  std::string temp = q.spool + ".tmp";
  if (gw_write_file(temp.c_str(), w.bytes.data(), w.bytes.size()) != 0 || rename(temp.c_str(), q.spool.c_str()) != 0) {
    unlink(temp.c_str());
    return -1;
  }
  return 0;
}

int handover_stream_offer(handover_stream &q, const std::vector<std::string> &item, const handover_peer &peer) {
  if (item.empty()) return HANDOVER_SENT;
  handover_stream_flush(q, peer);
  if (q.items.size() >= q.max_items) return HANDOVER_REFUSED;
  bool waiting = q.sent < q.items.size();
  q.items.push_back(item);
  // Kept before it goes: a run killed right after the send still has it.
  handover_stream_save(q);  // without room for the spool it is kept in memory all the same
  if (!waiting) send_waiting(q, peer.send);
  return q.sent == q.items.size() ? HANDOVER_SENT : HANDOVER_KEPT;
}

size_t handover_stream_flush(handover_stream &q, const handover_peer &peer) {
  size_t released = 0;
  if (q.sent > 0 || q.front_sent > 0) {
    // The unread count first: whatever left the socket before it was read is
    // counted in the record read after it (the peer counts before it reads).
    int unread = peer.unread ? peer.unread() : -1;
    bool counting = !peer.counts || peer.counts();
    gw_taken t;
    if (!counting) {
      t.pid = q.pid;
      t.count = unread == 0 ? q.first + q.sent : 0;
    }
    // A record caught in the middle of a write says nothing this turn.
    bool known = !counting || (peer.taken && peer.taken(&t));
    if (known && t.pid == q.pid && t.count > q.first) {
      uint64_t n = t.count - q.first;
      if (n > q.sent) n = q.sent;
      for (uint64_t i = 0; i < n; ++i) q.items.pop_front();
      q.first += n;
      q.sent -= static_cast<size_t>(n);
      released = static_cast<size_t>(n);
    }
    if (known && unread == 0 && q.sent > 0) {
      // Gone from the peer's socket, yet not taken: lost with a peer that
      // ended. They go again, from the first not taken.
      q.sent = 0;
      q.front_sent = 0;
    }
  }
  send_waiting(q, peer.send);
  if (released) handover_stream_save(q);
  return released;
}

size_t handover_stream_load(handover_stream &q) {
  if (q.spool.empty()) return 0;
  std::string bytes;
  if (gw_read_file(q.spool.c_str(), bytes, 64u << 20) != 0) return 0;
  be_reader r(bytes.data(), bytes.size());
  if (bytes.size() >= 4 && be_get32(reinterpret_cast<const unsigned char *>(bytes.data())) == kStreamMark) {
    r.u32();
    q.loaded_pid = r.u32();
    uint64_t hi = r.u32();
    q.loaded_first = (hi << 32) | r.u32();
    uint32_t len = r.u32();
    if (!r.ok() || len > r.left) return 0;
    q.extra.assign(reinterpret_cast<const char *>(r.take(len)), len);
  }
  size_t n = take_items(r, q.items, q.max_items);
  q.first = 0;
  q.sent = 0;
  q.front_sent = 0;
  return n;
}
