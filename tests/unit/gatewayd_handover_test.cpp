// Kept hand-overs: items for a peer that is away wait in order, in memory
// and in their spool file (whose bytes are checked), survive a restart, go
// once each when the peer is back, and are refused only past the bound.
#include "handover.h"

#include <gtest/gtest.h>

#include "handover_ledger.h"
#include "test_files.h"

namespace {

std::string be32(uint32_t v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[i] = static_cast<char>(v >> (24 - 8 * i));
  return s;
}

// A peer that takes datagrams while it is up, and lets `budget` more go
// before it fails (for a pair cut in the middle).
struct fake_peer {
  bool up = false;
  int budget = -1;  // -1: no limit
  std::vector<std::string> got;
  handover_sender sender() {
    return [this](const std::string &d) {
      if (!up || budget == 0) return -1;
      if (budget > 0) budget--;
      got.push_back(d);
      return 0;
    };
  }
};

TEST(Handover, KeptInOrderSpooledAndSentOnceWhenThePeerIsBack) {
  scratch_dir dir;
  handover_queue q;
  q.spool = dir.file("spool");
  fake_peer peer;
  peer.up = true;
  EXPECT_EQ(HANDOVER_SENT, handover_offer(q, {"a"}, peer.sender()));
  EXPECT_FALSE(file_exists(q.spool));
  peer.up = false;
  EXPECT_EQ(HANDOVER_KEPT, handover_offer(q, {"head1", "body1"}, peer.sender()));
  EXPECT_EQ(HANDOVER_KEPT, handover_offer(q, {"c"}, peer.sender()));
  EXPECT_EQ(be32(2) + be32(5) + "head1" + be32(5) + "body1" + be32(1) + be32(1) + "c", read_text(q.spool));
  EXPECT_EQ(0u, handover_flush(q, peer.sender()));

  // A restart: a fresh queue takes the spool back.
  handover_queue later;
  later.spool = q.spool;
  EXPECT_EQ(2u, handover_load(later));
  peer.up = true;
  EXPECT_EQ(2u, handover_flush(later, peer.sender()));
  EXPECT_EQ((std::vector<std::string>{"a", "head1", "body1", "c"}), peer.got);
  EXPECT_FALSE(file_exists(later.spool));
  EXPECT_EQ(0u, handover_flush(later, peer.sender()));
  EXPECT_EQ(4u, peer.got.size());
}

TEST(Handover, PairCutInTheMiddleSendsOnlyItsRest) {
  scratch_dir dir;
  handover_queue q;
  q.spool = dir.file("spool");
  fake_peer peer;
  peer.up = true;
  peer.budget = 1;  // the head goes, the body does not
  EXPECT_EQ(HANDOVER_KEPT, handover_offer(q, {"head", "body"}, peer.sender()));
  EXPECT_EQ(be32(1) + be32(4) + "body", read_text(q.spool));
  EXPECT_EQ(HANDOVER_KEPT, handover_offer(q, {"next"}, peer.sender()));
  peer.budget = -1;
  EXPECT_EQ(2u, handover_flush(q, peer.sender()));
  EXPECT_EQ((std::vector<std::string>{"head", "body", "next"}), peer.got);
}

TEST(Handover, RefusedPastTheBoundAndKeptFirstWhenLost) {
  handover_queue q;  // memory only
  q.max_items = 3;
  fake_peer peer;
  for (const char *item : {"1", "2", "3"}) EXPECT_EQ(HANDOVER_KEPT, handover_offer(q, {item}, peer.sender()));
  EXPECT_EQ(HANDOVER_REFUSED, handover_offer(q, {"4"}, peer.sender()));
  handover_keep_first(q, {"0"});  // one that went but was lost goes again, first
  peer.up = true;
  EXPECT_EQ(4u, handover_flush(q, peer.sender()));
  EXPECT_EQ((std::vector<std::string>{"0", "1", "2", "3"}), peer.got);
}

// The inbox store's stream: items stay kept until the store's taken record
// counts them, whatever went into its socket; what left the socket untaken
// (the store died with it unread) goes again; the spool's head names the run
// and the place of its first item, which a restarted run takes back.
TEST(HandoverStream, KeptUntilTakenAndSentAgainWhenLostWithTheSocket) {
  scratch_dir dir;
  std::string taken_path = dir.file("taken");
  handover_stream q;
  q.spool = dir.file("spool");
  q.pid = 50;
  q.extra = "X";
  fake_peer peer;
  peer.up = true;
  int unread = 0;
  handover_peer p;
  p.send = peer.sender();
  p.taken = [&](gw_taken *t) { return gw_taken_read(taken_path.c_str(), t); };
  p.unread = [&] { return unread; };

  EXPECT_EQ(HANDOVER_SENT, handover_stream_offer(q, {"h1", "b1"}, p));
  unread = 9;  // the store has not read them yet
  EXPECT_EQ(HANDOVER_SENT, handover_stream_offer(q, {"x"}, p));
  std::string head = std::string("\xff\xff\xff\xff\x00\x00\x00\x32\0\0\0\0\0\0\0\0\0\0\0\x01X", 21);
  EXPECT_EQ(head + be32(2) + be32(2) + "h1" + be32(2) + "b1" + be32(1) + be32(1) + "x", read_text(q.spool));
  EXPECT_EQ(0u, handover_stream_flush(q, p));
  EXPECT_EQ(2u, q.items.size());

  // The record of another run lets nothing go; this run's count does.
  ASSERT_EQ(0, gw_taken_write(taken_path.c_str(), {49, 5}));
  EXPECT_EQ(0u, handover_stream_flush(q, p));
  ASSERT_EQ(0, gw_taken_write(taken_path.c_str(), {50, 1}));
  EXPECT_EQ(1u, handover_stream_flush(q, p));
  head[15] = 1;  // the first kept item is the run's second
  EXPECT_EQ(head + be32(1) + be32(1) + "x", read_text(q.spool));
  EXPECT_EQ((std::vector<std::string>{"h1", "b1", "x"}), peer.got);

  // The socket is empty but "x" was not counted: the store ended with it
  // unread. It goes again, once.
  unread = 0;
  EXPECT_EQ(0u, handover_stream_flush(q, p));
  unread = 3;
  EXPECT_EQ(0u, handover_stream_flush(q, p));
  EXPECT_EQ((std::vector<std::string>{"h1", "b1", "x", "x"}), peer.got);

  // A restart before the store took it: the new run takes it back.
  handover_stream later;
  later.spool = q.spool;
  later.pid = 60;
  EXPECT_EQ(1u, handover_stream_load(later));
  EXPECT_EQ(50u, later.loaded_pid);
  EXPECT_EQ(1u, later.loaded_first);
  EXPECT_EQ("X", later.extra);
  EXPECT_EQ(std::vector<std::string>{"x"}, later.items.front());

  ASSERT_EQ(0, gw_taken_write(taken_path.c_str(), {50, 2}));
  EXPECT_EQ(1u, handover_stream_flush(q, p));
  EXPECT_TRUE(q.items.empty());
  head[15] = 2;
  EXPECT_EQ(head, read_text(q.spool));
}

TEST(HandoverStream, WaitsWhileThePeerIsAwayAndRefusesPastTheBound) {
  handover_stream q;  // memory only
  q.max_items = 2;
  q.pid = 5;
  fake_peer peer;
  handover_peer p;
  p.send = peer.sender();
  bool torn = false;
  p.taken = [&](gw_taken *t) {  // the store has taken nothing of this run
    *t = {4, 9};
    return !torn;
  };
  p.unread = [] { return 0; };
  EXPECT_EQ(HANDOVER_KEPT, handover_stream_offer(q, {"1"}, p));
  EXPECT_EQ(HANDOVER_KEPT, handover_stream_offer(q, {"2"}, p));
  EXPECT_EQ(HANDOVER_REFUSED, handover_stream_offer(q, {"3"}, p));
  peer.up = true;
  peer.budget = 1;
  handover_stream_flush(q, p);
  EXPECT_EQ(1u, q.sent);
  peer.budget = -1;
  torn = true;  // a record caught in the middle of a write says nothing
  handover_stream_flush(q, p);
  EXPECT_EQ((std::vector<std::string>{"1", "2"}), peer.got);
  torn = false;
  handover_stream_flush(q, p);  // "1" and "2" left the socket untaken: both go again, in order
  EXPECT_EQ((std::vector<std::string>{"1", "2", "1", "2"}), peer.got);

  // A peer that keeps no taken record has what left its socket.
  p.counts = [] { return false; };
  EXPECT_EQ(2u, handover_stream_flush(q, p));
  EXPECT_TRUE(q.items.empty());
  EXPECT_EQ(HANDOVER_SENT, handover_stream_offer(q, {"4"}, p));
  EXPECT_EQ(1u, handover_stream_flush(q, p));
  EXPECT_EQ((std::vector<std::string>{"1", "2", "1", "2", "4"}), peer.got);
}

}  // namespace
