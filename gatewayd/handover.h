// handover: what gatewayd hands to a peer that may be down or restarting (the
// outbox store, the inbox store, the driver's job port). An item that cannot
// go now is kept, behind those kept before it, in memory and in a spool file,
// and sent from the loop when the peer is back; it leaves the queue only once
// it has gone, so the peer gets every item once and in order. Which peer and
// which datagrams is the caller's business.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <deque>
#include <functional>
#include <string>
#include <vector>

// Sends one datagram. 0 when it has gone; -1 when the peer cannot take it now
// (not there, not listening, its queue full).
using handover_sender = std::function<int(const std::string &datagram)>;

// One queue per peer.
struct handover_queue {
  std::string spool;       // spool file of the kept items; "" keeps them in memory only
  size_t max_items = 1000; // kept items beyond this are refused
  // Kept items, oldest first; each is one or more datagrams that go in order.
  std::deque<std::vector<std::string>> items;
  size_t front_sent = 0;   // datagrams of the front item that have gone already
};

enum handover_result {
  HANDOVER_SENT = 0,     // gone now
  HANDOVER_KEPT = 1,     // kept, to go when the peer takes it (in memory only while the spool
                         // cannot be written)
  HANDOVER_REFUSED = -1, // the queue is full: not kept
};

// Sends the item at once when nothing waits before it (and the peer takes
// it), else keeps it. A handover_result.
int handover_offer(handover_queue &q, const std::vector<std::string> &item, const handover_sender &send);

// Sends kept items in order until the peer refuses one. The number of items
// that went.
size_t handover_flush(handover_queue &q, const handover_sender &send);

// Keeps an item ahead of the kept ones (one that went but was lost by the
// peer and must go again first); behind a front item that is half sent.
// Past the bound it is kept all the same: it was accepted long before.
void handover_keep_first(handover_queue &q, const std::vector<std::string> &item);

// Takes back the items an earlier run left in the spool (at start-up). The
// number taken.
size_t handover_load(handover_queue &q);

// A queue whose items stay kept until the peer has taken them, as its taken
// record says (handover_ledger), not merely until they are in its socket: a
// peer killed with items unread loses none. The items are this run's stream;
// the spool holds every item not yet taken, whole, behind a head that names
// the run, the place of the first item in its stream, and bytes of the
// owner's (extra).
struct handover_stream {
  std::string spool;        // "" keeps them in memory only
  size_t max_items = 1000;  // kept items beyond this are refused
  std::deque<std::vector<std::string>> items;  // not yet taken, oldest first
  uint32_t pid = 0;         // this run
  uint64_t first = 0;       // place of items.front() in this run's stream
  size_t sent = 0;          // items from the front that went whole
  size_t front_sent = 0;    // datagrams of items[sent] that went already
  std::string extra;        // the owner's bytes, kept in the spool's head
  // What handover_stream_load found: the earlier run and the place of its
  // first kept item in that run's stream.
  uint32_t loaded_pid = 0;
  uint64_t loaded_first = 0;
};

struct gw_taken;

// How the stream reaches its peer.
struct handover_peer {
  handover_sender send;
  // The peer's taken record; false when there is none to read.
  std::function<bool(gw_taken *)> taken;
  // Bytes sent that have not left the peer's socket yet; -1 unknown.
  std::function<int()> unread;
  // Whether the peer keeps a taken record at all (unset: it does). One that
  // does not has an item once it is out of its socket.
  std::function<bool()> counts;
};

// Keeps the item (spooled) and sends what it can. A handover_result:
// HANDOVER_SENT when it went at once (it is still kept until taken).
int handover_stream_offer(handover_stream &q, const std::vector<std::string> &item, const handover_peer &peer);

// Lets go of the items the peer has taken; sends again the ones that left
// its socket without being taken (it died); sends what waits. The number
// of items let go.
size_t handover_stream_flush(handover_stream &q, const handover_peer &peer);

// Writes the spool from memory (after extra changed). 0, or -1.
int handover_stream_save(const handover_stream &q);

// Start-up: takes back what an earlier run left (items, extra, loaded_pid,
// loaded_first); the new run's stream begins with them at place 0 (pid must
// be set). The number of items taken back.
size_t handover_stream_load(handover_stream &q);
