// The records two processes keep a hand-over exact with: the taken record's
// bytes (and a record caught half written is not believed), where a
// restarted sender goes on (followed back over runs that never reached the
// receiver), and gatewayd's correction of the driver's spool.
#include "handover_ledger.h"

#include <gtest/gtest.h>

#include "report_spool.h"
#include "test_files.h"

namespace {

TEST(TakenRecord, SixteenBytesInPlaceAndAHalfWrittenOneIsNotBelieved) {
  scratch_dir dir;
  std::string path = dir.file("taken");
  gw_taken t;
  EXPECT_FALSE(gw_taken_read(path.c_str(), &t));
  ASSERT_EQ(0, gw_taken_write(path.c_str(), {0x01020304u, 0x0000000500000006ull}));
  std::string bytes = read_text(path);
  ASSERT_EQ(16u, bytes.size());
  EXPECT_EQ(std::string("\x01\x02\x03\x04\x00\x00\x00\x05\x00\x00\x00\x06", 12), bytes.substr(0, 12));
  ASSERT_TRUE(gw_taken_read(path.c_str(), &t));
  EXPECT_EQ(0x01020304u, t.pid);
  EXPECT_EQ(0x0000000500000006ull, t.count);
  ASSERT_EQ(0, gw_taken_write(path.c_str(), {7, 9}));
  ASSERT_TRUE(gw_taken_read(path.c_str(), &t));
  EXPECT_EQ(7u, t.pid);
  EXPECT_EQ(9u, t.count);
  // The new count beside the old check word, as a reader may catch a write.
  std::string torn = read_text(path);
  torn[11] = 10;
  write_text(path, torn);
  EXPECT_FALSE(gw_taken_read(path.c_str(), &t));
  write_text(path, bytes.substr(0, 15));
  EXPECT_FALSE(gw_taken_read(path.c_str(), &t));
}

TEST(ResumeRecord, RepeatsOfARestartedSender) {
  scratch_dir dir;
  std::string path = dir.file("resume");
  // Run 20 went on from 10's place 4; 30 from 20's place 0 (20 was killed
  // before it sent anything); 40 started with nothing kept.
  ASSERT_EQ(0, gw_resume_note(path.c_str(), {20, 10, 4}));
  ASSERT_EQ(0, gw_resume_note(path.c_str(), {30, 20, 0}));
  ASSERT_EQ(0, gw_resume_note(path.c_str(), {40, 0, 0}));
  EXPECT_EQ("20 10 4\n30 20 0\n40 0 0\n", read_text(path));
  struct {
    gw_taken before;
    uint32_t pid;
    uint64_t repeats;
  } cases[] = {
      {{10, 7}, 20, 3},  // 10's places 4, 5, 6 were taken: 20's first three repeat them
      {{10, 4}, 20, 0},  // taken up to the place 20 goes on from
      {{10, 2}, 20, 0},
      {{10, 7}, 30, 3},  // through 20, which never reached the receiver
      {{20, 2}, 30, 2},  // 20 reached it: two of its items were taken
      {{10, 7}, 40, 0},  // nothing kept
      {{99, 7}, 20, 0},  // the receiver knows another run
      {{10, 7}, 50, 0},  // no record
  };
  for (const auto &c : cases) EXPECT_EQ(c.repeats, gw_resume_repeats(path.c_str(), c.before, c.pid)) << c.pid;
  // A record for the same run replaces its earlier one; eight are kept.
  for (uint32_t pid = 100; pid < 110; pid++) ASSERT_EQ(0, gw_resume_note(path.c_str(), {pid, pid - 1, 1}));
  ASSERT_EQ(0, gw_resume_note(path.c_str(), {108, 7, 2}));
  EXPECT_EQ("102 101 1\n103 102 1\n104 103 1\n105 104 1\n106 105 1\n107 106 1\n109 108 1\n108 7 2\n", read_text(path));
}

TEST(DriverSpool, ReportsGatewaydHadTakenAreDroppedBeforeTheNextDriver) {
  scratch_dir dir;
  std::string path = dir.file("modemd_reports0");
  report_spool s;
  s.pid = 77;
  s.released = 5;  // the run had let go of five kept reports before these
  s.records = {"SMSG^|^a", "SMSGapi 1 0", "SMSG^|^c"};
  std::string bytes = report_spool_bytes(s);
  EXPECT_EQ(std::string("\xff\xff\xff\xff\x00\x00\x00\x4d\x00\x00\x00\x00\x00\x00\x00\x05\x00\x00\x00\x08SMSG^|^a", 28),
            bytes.substr(0, 28));
  struct {
    uint32_t pid;
    uint64_t taken;
    long dropped;
    std::vector<std::string> left;
  } cases[] = {
      {77, 7, 2, {"SMSG^|^c"}},
      {77, 5, 0, {"SMSG^|^a", "SMSGapi 1 0", "SMSG^|^c"}},
      {77, 9, 3, {}},
      {78, 7, 0, {"SMSG^|^a", "SMSGapi 1 0", "SMSG^|^c"}},  // another run's count
  };
  for (const auto &c : cases) {
    write_text(path, bytes);
    EXPECT_EQ(c.dropped, report_spool_drop_taken(path.c_str(), c.pid, c.taken));
    report_spool after = report_spool_parse(read_text(path));
    EXPECT_EQ(c.left, after.records);
    EXPECT_EQ(77u, after.pid);
    EXPECT_EQ(5u + static_cast<uint64_t>(c.dropped), after.released);
    // Done twice (gatewayd killed right after), it drops nothing more.
    EXPECT_EQ(0, report_spool_drop_taken(path.c_str(), c.pid, c.taken));
  }
  // A spool of records without a head, and a torn last record.
  write_text(path, report_spool_record("one") + report_spool_record("two").substr(0, 5));
  EXPECT_EQ(std::vector<std::string>{"one"}, report_spool_parse(read_text(path)).records);
}

// A report of a message read from the SIM names its place in the same
// record (top bit of the length word, then the index); when gatewayd drops
// such a record it stays as a note (bit 30) that is not a report.
TEST(DriverSpool, ReportsOfSimMessagesKeepTheirPlaceAsNotesWhenDropped) {
  scratch_dir dir;
  std::string path = dir.file("modemd_reports0");
  EXPECT_EQ(std::string("\x80\x00\x00\x03\x00\x00\x00\x07" "abc", 11), report_spool_record("abc", 7));
  EXPECT_EQ(std::string("\x40\x00\x00\x03\x00\x00\x00\x07" "abc", 11), report_spool_note({7, "abc"}));
  report_spool s;
  s.pid = 77;
  s.notes = {{2, "SMSG^|^old"}};
  s.records = {"SMSG^|^a", "SMSGapi 1 0", "SMSG^|^c"};
  s.record_sim = {5, -1, 9};
  std::string bytes = report_spool_bytes(s);
  report_spool back = report_spool_parse(bytes);
  EXPECT_EQ(s.records, back.records);
  EXPECT_EQ(s.record_sim, back.record_sim);
  EXPECT_EQ(s.notes, back.notes);
  struct {
    uint64_t taken;
    long dropped;
    std::vector<std::string> left;
    std::vector<int> left_sim;
    std::vector<report_spool_sim> notes;
  } cases[] = {
      {1, 1, {"SMSGapi 1 0", "SMSG^|^c"}, {-1, 9}, {{2, "SMSG^|^old"}, {5, "SMSG^|^a"}}},
      {2, 2, {"SMSG^|^c"}, {9}, {{2, "SMSG^|^old"}, {5, "SMSG^|^a"}}},
      {3, 3, {}, {}, {{2, "SMSG^|^old"}, {5, "SMSG^|^a"}, {9, "SMSG^|^c"}}},
      {0, 0, s.records, s.record_sim, s.notes},
  };
  for (const auto &c : cases) {
    write_text(path, bytes);
    EXPECT_EQ(c.dropped, report_spool_drop_taken(path.c_str(), 77, c.taken)) << c.taken;
    report_spool after = report_spool_parse(read_text(path));
    EXPECT_EQ(c.left, after.records) << c.taken;
    EXPECT_EQ(c.left_sim, after.record_sim) << c.taken;
    EXPECT_EQ(c.notes, after.notes) << c.taken;
    EXPECT_EQ(static_cast<uint64_t>(c.dropped), after.released) << c.taken;
  }
  // A torn SIM record (its index cut) is left out.
  write_text(path, report_spool_record("one") + report_spool_record("two", 4).substr(0, 6));
  EXPECT_EQ(std::vector<std::string>{"one"}, report_spool_parse(read_text(path)).records);
}

}  // namespace
