// handover: what gatewayd hands to a peer that may be down or restarting (the
// outbox store, the inbox store, the driver's job port). An item that cannot
// go now is kept, behind those kept before it, in memory and in a spool file,
// and sent from the loop when the peer is back; it leaves the queue only once
// it has gone, so the peer gets every item once and in order. Which peer and
// which datagrams is the caller's business.
#pragma once

#include <stddef.h>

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
