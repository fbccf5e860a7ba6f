// Kept hand-overs: items for a peer that is away wait in order, in memory
// and in their spool file (whose bytes are checked), survive a restart, go
// once each when the peer is back, and are refused only past the bound.
#include "handover.h"

#include <gtest/gtest.h>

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

}  // namespace
