// The balancer's load table: configuration lines, the choice of the next
// slave, reply and failure bookkeeping, the files it writes.
#include <gtest/gtest.h>

#include "spreader.h"
#include "test_files.h"

namespace {

// The table functions take the time as an argument, so each case can step past an age or back-off
// limit by exact seconds without waiting.
const int64_t T0 = 100000;  // program seconds at the start of a case

// Goes through the real parser, so a table built from it holds only what a configuration line can
// carry. The number is 1-based, while the table entry it fills is at n - 1.
lb_conf_line slave_line(int n, bool enabled, const std::string &address = "10.0.0.1", int port = 2040) {
  lb_conf_line l = lb_parse_conf_line("slave" + std::to_string(n) + (enabled ? " enable" : " disable") +
                                      " user pass " + address + " " + std::to_string(port));
  EXPECT_EQ(l.kind, LB_LINE_SLAVE);
  return l;
}

// A table with the given slaves enabled (1-based numbers) and loads.
lb_table table_with(const std::vector<std::pair<int, int>> &slaves_loads, int64_t now = T0) {
  // All slaves are first configured as disabled, so the ones not listed have a known state. The
  // master's entry is left alone, and a case that needs a master load sets it itself.
  lb_table t;
  for (int i = 1; i <= LB_SLAVES; i++) lb_configure_slave(t, slave_line(i, false), now);
  for (auto &sl : slaves_loads) {
    lb_configure_slave(t, slave_line(sl.first, true, "10.0.0." + std::to_string(sl.first)), now);
    // A reply gives the load and makes the slave fresh.
    EXPECT_TRUE(Update_slave_load(t, "OK 1 " + std::to_string(sl.second), sl.first - 1, now));
    // The reply above recorded message id 1. It is dropped here so that cases that check the ids
    // start from an empty list.
    t.e[sl.first - 1].msgids.clear();
  }
  return t;
}

// Each bad row is matched against a part of its reason, which also fixes the order of the checks.
// The last slave row is 38 + 262 = 300 characters and has seven words, yet it must be reported as
// too long and not for its word count.
TEST(SpreaderConf, LinesAsTheyAreTakenOrSkipped) {
  struct row {
    std::string line;
    lb_line_kind kind;
    const char *why;  // part of the reason for a skipped line
  } rows[] = {
      {"master enable", LB_LINE_MASTER, ""},
      {"master enabled\n", LB_LINE_MASTER, ""},
      {"master disable", LB_LINE_MASTER, ""},
      {"slave1 enable abcd wxyz 10.0.0.2 2040", LB_LINE_SLAVE, ""},
      {"slave4\tdisable abcd wxyz 198.18.0.5 1\r\n", LB_LINE_SLAVE, ""},
      {"slave1 enable abcd wxyz 10.0.0.2", LB_LINE_BAD, "six words"},
      {"slave1 enable abcd wxyz 10.0.0.2 2040 extra", LB_LINE_BAD, "six words"},
      {"slave5 enable abcd wxyz 10.0.0.2 2040", LB_LINE_BAD, "slave1 to slave4"},
      {"slave0 enable abcd wxyz 10.0.0.2 2040", LB_LINE_BAD, "slave1 to slave4"},
      {"slave1 enable abcd wxyz 10.0.0 2040", LB_LINE_BAD, "IPv4"},
      {"slave1 enable abcd wxyz 10.0.0.256 2040", LB_LINE_BAD, "IPv4"},
      {"slave1 enable abcd wxyz slave.example 2040", LB_LINE_BAD, "IPv4"},
      {"slave1 enable abcd wxyz ::1 2040", LB_LINE_BAD, "IPv4"},
      {"slave1 enable abcd wxyz 10.0.0.2 0", LB_LINE_BAD, "port"},
      {"slave1 enable abcd wxyz 10.0.0.2 70000", LB_LINE_BAD, "port"},
      {"slave1 enable abcd wxyz 10.0.0.2 20x0", LB_LINE_BAD, "port"},
      {"slave1 enable " + std::string(64, 'u') + " wxyz 10.0.0.2 2040", LB_LINE_BAD, "user name"},
      {"slave1 enable abcd " + std::string(64, 'p') + " 10.0.0.2 2040", LB_LINE_BAD, "password"},
      {"slave1 enable abcd wxyz 10.0.0.2 2040 " + std::string(300 - 38, 'x'), LB_LINE_BAD, "longer than 255"},
      {"master", LB_LINE_BAD, "two words"},
  };
  for (const row &r : rows) {
    lb_conf_line l = lb_parse_conf_line(r.line);
    EXPECT_EQ(l.kind, r.kind) << r.line;
    if (r.kind == LB_LINE_BAD) {
      // The line and the actual reason are printed on failure, because a row can be refused for a
      // different reason than the one it was written for.
      EXPECT_NE(l.why.find(r.why), std::string::npos) << r.line << " -> " << l.why;
    }
  }
  // 65535 is the highest port taken. The rows above cover the refused values on both sides, 0 and
  // 70000.
  lb_conf_line l = lb_parse_conf_line("slave3 enable abcd wxyz 10.0.0.3 65535");
  EXPECT_EQ(l.number, 3);
  EXPECT_TRUE(l.enabled);
  EXPECT_EQ(l.user, "abcd");
  EXPECT_EQ(l.password, "wxyz");
  EXPECT_EQ(l.address, "10.0.0.3");
  EXPECT_EQ(l.port, 65535);
  EXPECT_TRUE(lb_parse_conf_line("master enable").enabled);
  EXPECT_FALSE(lb_parse_conf_line("master disable").enabled);
}

// A bad line costs only itself: loading goes on and still succeeds. Slave 2 shows this best, as
// its overlong third line is skipped and its good seventh line is then applied.
TEST(SpreaderConf, FileWithBadLinesKeepsTheGoodOnesAndLogsEachSkip) {
  scratch_dir dir;
  lb_state st;
  lb_state_init(st);
  st.paths.conf = dir.file("lb_conf");
  std::vector<std::string> logged;
  st.log = [&](const std::string &l) { logged.push_back(l); };
  st.now = [] { return T0; };
  write_text(st.paths.conf,
             "master enable\n"
             "slave1 enable abcd wxyz 10.0.0.1\n"                          // 5 words
             "slave2 enable abcd wxyz 10.0.0.2 2040 " + std::string(262, 'x') + "\n"  // 300 characters
             "slave3 enable abcd wxyz 10.0.0.300 2040\n"
             "slave4 enable abcd wxyz 10.0.0.4 0\n"
             "slave4 enable abcd wxyz 10.0.0.4 70000\n"
             "slave2 enable abcd secret 10.0.0.2 2040\n");
  ASSERT_TRUE(lb_load_conf(st));
  EXPECT_EQ(st.table.e[0].status, 0);
  EXPECT_EQ(st.table.e[1].status, 1);
  EXPECT_EQ(st.table.e[1].address, "10.0.0.2");
  // A newly enabled slave starts with load 0 although it has not replied yet, so it can be chosen
  // at once.
  EXPECT_EQ(st.table.e[1].load, 0);
  EXPECT_EQ(st.table.e[2].status, 0);
  EXPECT_EQ(st.table.e[3].status, 0);
  EXPECT_EQ(st.table.e[LB_MASTER].status, 1);
  std::vector<std::string> skipped;
  for (const std::string &l : logged) {
    // The password of the accepted line is "secret", and it must not reach the log. This loop
    // checks the lines logged for accepted input as well as the skips.
    EXPECT_EQ(l.find("secret"), std::string::npos) << l;
    EXPECT_EQ(l.compare(0, 7, "lblog: "), 0) << l;
    if (l.find("skipped") != std::string::npos) skipped.push_back(l);
  }
  ASSERT_EQ(skipped.size(), 5u);
  EXPECT_NE(skipped[0].find("line 2 skipped"), std::string::npos) << skipped[0];
  EXPECT_NE(skipped[1].find("line 3 skipped: longer than 255"), std::string::npos) << skipped[1];
  EXPECT_NE(skipped[2].find("line 4 skipped"), std::string::npos) << skipped[2];
  EXPECT_NE(skipped[3].find("line 5 skipped: port"), std::string::npos) << skipped[3];
  EXPECT_NE(skipped[4].find("line 6 skipped: port"), std::string::npos) << skipped[4];
}

// The load fails unless the master line comes first and is enabled, and at least one slave is
// enabled by a line that was accepted. A slave line skipped for its port does not count.
TEST(SpreaderConf, BalancerDoesNotRunWithoutAnEnabledMasterAndSlave) {
  scratch_dir dir;
  const char *files[] = {
      nullptr,                                              // missing
      "master disable\nslave1 enable a b 10.0.0.1 80\n",    // master off
      "slave1 enable a b 10.0.0.1 80\nmaster enable\n",     // master not first
      "master enable\nslave1 disable a b 10.0.0.1 80\n",    // no slave on
      "master enable\nslave1 enable a b 10.0.0.1 0\n",      // the only slave line skipped
  };
  for (const char *text : files) {
    lb_state st;
    lb_state_init(st);
    st.log = [](const std::string &) {};
    st.paths.conf = dir.file("lb_conf");
    // The cases share one directory, so the file of the case before is removed first. A null text
    // then really means that there is no file.
    unlink(st.paths.conf.c_str());
    if (text) write_text(st.paths.conf, text);
    EXPECT_FALSE(lb_load_conf(st)) << (text ? text : "(missing)");
  }
}

// A missing file and an unknown model differ: without a file the count is 1, while a file whose
// text is not recognized gives 0.
TEST(SpreaderModel, ModemCountOfTheModelFile) {
  scratch_dir dir;
  std::string path = dir.file("model-no");
  EXPECT_EQ(lb_modem_count(path), 1);  // missing
  struct {
    const char *text;
    int count;
  } rows[] = {{"TG080-G\n", 8}, {"TG040-G-X\n", 4}, {"TG-010G\n", 0}, {"NR430\n", 0}};
  for (auto &r : rows) {
    write_text(path, r.text);
    EXPECT_EQ(lb_modem_count(path), r.count) << r.text;
  }
}

TEST(SpreaderModel, MasterLoadAndAvailableModems) {
  scratch_dir dir;
  std::string db = dir.file("PendingJobs.db");
  EXPECT_EQ(lb_master_load(db), 0);
  // The load is the file size divided by 3328, rounded down. One byte short of three units, 9983
  // bytes, gives 2, and 9984 bytes give 3. A file that does not exist counts as 0.
  write_text(db, std::string(3328 * 3 - 1, 'x'));
  EXPECT_EQ(lb_master_load(db), 2);
  write_text(db, std::string(3328 * 3, 'x'));
  EXPECT_EQ(lb_master_load(db), 3);

  lb_state st;
  // Availability is held as the characters '1' and '0', not as the numbers 1 and 0. The closing
  // zero byte is not counted as a modem.
  unsigned char avail[4] = {'1', '0', '1', 0};
  st.modem_count = 4;
  st.modem_avail = avail;
  st.modem_avail_size = 4;
  // On the first pass the bytes are not consulted and the full modem count is returned. Afterwards
  // only the '1' bytes count, which gives 2 for this array.
  st.first_pass = true;
  EXPECT_EQ(lb_available_modems(st), 4);
  st.first_pass = false;
  EXPECT_EQ(lb_available_modems(st), 2);
  // gatewayd's segment of one byte on a four-modem model.
  st.modem_avail_size = 1;
  // The size of the segment limits the reading, not the modem count: only the first byte is looked
  // at, so the '1' in the third one no longer adds to the result.
  EXPECT_EQ(lb_available_modems(st), 1);
  avail[0] = '0';
  EXPECT_EQ(lb_available_modems(st), 0);
}

// The choices of consecutive selections over the whole table with the master.
TEST(SpreaderSelection, EdgeCases) {
  // The lowest load wins, and entries that tie for it take turns, with the master as one of them.
  // With slave 2 and the master both at 4, the choices are slave 2, the master, slave 2. A single
  // lowest entry is chosen again and again, since a selection does not change the loads.
  struct row {
    const char *what;
    std::vector<std::pair<int, int>> slaves;  // number, load
    int master_load;
    std::vector<int> choices;  // 0-based; 5 = the master (no balancing now)
  } rows[] = {
      {"loads 3 and 5, master 4: slave 1, then slave 1 again", {{1, 3}, {2, 5}}, 4, {0, 0, 0}},
      {"equal loads rotate", {{1, 2}, {2, 2}}, 7, {0, 1, 0, 1}},
      {"three equal loads rotate over all", {{1, 2}, {3, 2}, {4, 2}}, 9, {0, 2, 3, 0}},
      {"master lowest: no balancing", {{1, 5}, {2, 6}}, 4, {5, 5}},
      {"master equal to the lowest slave: the slave, then the master", {{2, 4}}, 4, {1, 5, 1}},
      {"one slave lower", {{1, 8}, {2, 1}, {3, 8}}, 9, {1, 1}},
  };
  for (const row &r : rows) {
    lb_table t = table_with(r.slaves);
    // Setting the load is enough for the master to compete. The true passed to the selection
    // brings it in, as table_with never enables it.
    t.e[LB_MASTER].load = static_cast<int16_t>(r.master_load);
    std::vector<int> got;
    // Ten seconds after the replies no slave is stale, so only the loads and the remembered last
    // choice decide. The same table is used for the whole row, because the rotation lives in it.
    for (size_t i = 0; i < r.choices.size(); i++) got.push_back(lb_get_next_slave(t, LB_ENTRIES, true, T0 + 10));
    EXPECT_EQ(got, r.choices) << r.what;
  }
}

TEST(SpreaderSelection, RotationFromTheRememberedChoice) {
  lb_table t = table_with({{1, 2}, {2, 2}});
  t.e[LB_MASTER].load = 50;
  // The remembered pair is set by hand to "slave 1 at load 2". Slave 2 has the same load, so the
  // turn passes to it, whereas a fresh table would begin with slave 1.
  t.last_chosen = 0;
  t.last_load = 2;
  EXPECT_EQ(lb_get_next_slave(t, LB_ENTRIES, true, T0), 1);
  EXPECT_EQ(t.last_chosen, 1);
  EXPECT_EQ(t.last_load, 2);
}

// "Nobody" is reported as the number of entries searched, one past the last valid index: LB_SLAVES
// without the master and LB_ENTRIES with it. A caller must compare the result with that bound
// before it uses it as an index.
TEST(SpreaderSelection, WithoutTheMasterNoUsableSlaveIsFour) {
  lb_table t = table_with({{1, 2}});
  lb_slave_unreachable(t, 0, T0);
  EXPECT_EQ(lb_get_next_slave(t, LB_SLAVES, false, T0), LB_SLAVES);
  EXPECT_EQ(t.e[LB_MASTER].status, 0);
  EXPECT_EQ(lb_get_next_slave(t, LB_ENTRIES, true, T0), LB_ENTRIES);
}

// The age of a failed slave is its waiting time in minutes. It doubles with each failure in a row,
// and the sixth would give 32 but is held at 30. The retry count goes on rising after that.
TEST(SpreaderSelection, BackOffDoublesToThirtyMinutes) {
  lb_table t = table_with({{2, 0}});
  std::vector<int> ages;
  int64_t now = T0;
  for (int i = 0; i < 8; i++) {
    lb_slave_unreachable(t, 1, now);
    ages.push_back(t.e[1].age);
    EXPECT_EQ(t.e[1].error, -1);
    // The load is replaced by a marker value, so the last load the slave reported is lost until it
    // replies again.
    EXPECT_EQ(t.e[1].load, LB_LOAD_UNUSABLE);
    EXPECT_EQ(t.e[1].retries, i + 1);
  }
  EXPECT_EQ(ages, (std::vector<int>{1, 2, 4, 8, 16, 30, 30, 30}));
}

TEST(SpreaderSelection, FailedSlaveIsDueOnlyAfterItsBackOff) {
  lb_table t = table_with({{1, 0}});
  // Three failures give waits of 1, 2 and then 4 minutes. The slave is refused at 239 seconds
  // after the last failure and is due at exactly 240.
  for (int i = 0; i < 3; i++) lb_slave_unreachable(t, 0, T0);
  EXPECT_EQ(t.e[0].age, 4);
  EXPECT_EQ(lb_get_next_slave(t, LB_SLAVES, false, T0 + 4 * 60 - 1), LB_SLAVES);
  EXPECT_EQ(lb_get_next_slave(t, LB_SLAVES, false, T0 + 4 * 60), 0);
  // Being chosen does not clear the failure count; only a good reply does. These three are
  // therefore failures four to six, with waits of 8, 16 and 30 minutes, and do not start again at
  // 1.
  for (int i = 0; i < 3; i++) lb_slave_unreachable(t, 0, T0);
  EXPECT_EQ(t.e[0].age, 30);
  EXPECT_EQ(lb_get_next_slave(t, LB_SLAVES, false, T0 + 30 * 60 - 1), LB_SLAVES);
  EXPECT_EQ(lb_get_next_slave(t, LB_SLAVES, false, T0 + 30 * 60), 0);
  // A good reply returns it to normal.
  EXPECT_TRUE(Update_slave_load(t, "OK 9 3", 0, T0 + 30 * 60));
  EXPECT_EQ(t.e[0].error, 0);
  EXPECT_EQ(t.e[0].retries, 0);
  EXPECT_EQ(t.e[0].age, 0);
  EXPECT_EQ(t.e[0].load, 3);
}

TEST(SpreaderSelection, StaleSlaveIsChosenBeforeAnyLoadComparison) {
  lb_table t = table_with({{1, 1}, {3, 9}});
  // Slave 3 replied 5 minutes ago, slave 1 just now.
  Update_slave_load(t, "OK 2 9", 2, T0);
  Update_slave_load(t, "OK 3 1", 0, T0 + 5 * 60);
  t.e[LB_MASTER].load = 0;  // the master would win a load comparison
  // Slave 3 has the highest load, 9, and is still chosen. Staleness is decided before loads are
  // compared, since an old load says little and a new request brings a new one.
  EXPECT_EQ(lb_get_next_slave(t, LB_ENTRIES, true, T0 + 5 * 60), 2);
  // For a slave without an error the age is the number of whole minutes since it was last heard
  // from. At 299 seconds, below, that is still 4.
  EXPECT_EQ(t.e[2].age, 5);
  // Four minutes is not yet stale: the master wins.
  lb_table u = table_with({{1, 1}});
  u.e[LB_MASTER].load = 0;
  EXPECT_EQ(lb_get_next_slave(u, LB_ENTRIES, true, T0 + 4 * 60 + 59), LB_ENTRIES);
}

TEST(SpreaderSelection, SlaveNeverHeardFromIsUsedByItsLoadThenProbed) {
  lb_table t;
  // No reply is given to these slaves, so their age runs from the time they were configured.
  lb_configure_slave(t, slave_line(1, true), T0);
  lb_configure_slave(t, slave_line(2, true), T0);
  t.e[LB_MASTER].load = 3;
  EXPECT_EQ(lb_get_next_slave(t, LB_ENTRIES, true, T0), 0);
  EXPECT_EQ(lb_get_next_slave(t, LB_ENTRIES, true, T0 + 4 * 60), 1);
  // Both slaves and the master now have load 0. Slave 2 was chosen last, so the turn in the tie
  // passes to the master.
  t.e[LB_MASTER].load = 0;
  EXPECT_EQ(lb_get_next_slave(t, LB_ENTRIES, true, T0 + 4 * 60), LB_ENTRIES);
  EXPECT_EQ(lb_get_next_slave(t, LB_ENTRIES, true, T0 + 5 * 60), 0);  // due for a probe
}

// A refusal is not a failure: the slave can be reached, so no error is set and no back-off starts.
// Only its load is made unusable, which keeps it out of the comparison until the five minutes are
// over.
TEST(SpreaderSelection, RefusingSlaveWaitsUntilItIsStale) {
  lb_table t = table_with({{1, 2}, {2, 2}});
  lb_slave_refused(t, 0, T0);
  EXPECT_EQ(t.e[0].load, LB_LOAD_UNUSABLE);
  EXPECT_EQ(t.e[0].error, 0);
  EXPECT_EQ(t.e[0].retries, 0);
  // Two selections in a row give slave 2. Had slave 1 kept its equal load of 2, the second one
  // would have rotated to it.
  EXPECT_EQ(lb_get_next_slave(t, LB_SLAVES, false, T0 + 60), 1);
  EXPECT_EQ(lb_get_next_slave(t, LB_SLAVES, false, T0 + 60), 1);
  // Slave 2 is refreshed at the same moment, so slave 1 is the only stale one left.
  Update_slave_load(t, "OK 5 2", 1, T0 + 5 * 60);
  EXPECT_EQ(lb_get_next_slave(t, LB_SLAVES, false, T0 + 5 * 60), 0);  // probed
}

TEST(SpreaderReply, WhatAReplyChanges) {
  struct row {
    // A std::string, because one row has a zero byte inside the reply. That row gives its length
    // explicitly, as a plain C string would end at the zero and the rest would never be seen.
    std::string reply;
    bool taken;
    int load;        // afterwards (the load before is 7)
    // Wider than the recorded id, so that it can hold both -1 and 4294967295, the largest id
    // taken. 4294967296 no longer fits in 32 bits and makes the whole reply invalid.
    int64_t msgid;   // recorded, -1 none
  } rows[] = {
      {"OK 811 3", true, 3, 811},
      {"OK 811 3\r\n", true, 3, 811},
      {"OK 4294967295 0", true, 0, 4294967295LL},
      {"Err: 601", false, 7, -1},
      {"OK 811 Err", false, 7, -1},
      {"OK 811", false, 7, -1},
      {"OK 811 3 4", false, 7, -1},
      {"", false, 7, -1},
      {"OK abc 3", false, 7, -1},
      {"OK 12x 3", false, 7, -1},
      {"OK 4294967296 3", false, 7, -1},
      {"OK 811 -1", false, 7, -1},
      {"OK 811 99999", false, 7, -1},
      {"OK 811 32768", false, 7, -1},
      {"OK 811 32767", true, 32767, 811},
      {std::string("OK 8\0" "1 3", 8), false, 7, -1},
      {"OK 811 3 " + std::string(360, 'x'), false, 7, -1},
  };
  for (const row &r : rows) {
    lb_table t = table_with({{1, 7}});
    lb_slave_unreachable(t, 0, T0);  // in error before the reply
    // The failure above has overwritten the load with the unusable marker. A plain 7 is put back
    // so that an untouched load can be told from one that a bad reply changed.
    t.e[0].load = 7;
    EXPECT_EQ(Update_slave_load(t, r.reply, 0, T0 + 30), r.taken) << r.reply;
    EXPECT_EQ(t.e[0].load, r.load) << r.reply;
    // A reply is taken as a whole or not at all. "OK 811 Err" starts with a good id, but neither
    // the id nor the load is stored and the slave stays in error.
    if (r.msgid < 0) {
      EXPECT_TRUE(t.e[0].msgids.empty()) << r.reply;
      EXPECT_EQ(t.e[0].error, -1) << r.reply;
    } else {
      ASSERT_EQ(t.e[0].msgids.size(), 1u) << r.reply;
      EXPECT_EQ(t.e[0].msgids[0], static_cast<uint32_t>(r.msgid));
      EXPECT_EQ(t.e[0].error, 0);
      EXPECT_EQ(t.e[0].last_time, T0 + 30);
    }
  }
}

TEST(SpreaderReply, AtMostFiveHundredIdsPerSlaveAndJob) {
  lb_table t = table_with({{1, 0}});
  // The ids after the 500th are dropped and the older ones are kept, so the last one stored is 500
  // and not 600.
  for (int i = 1; i <= 600; i++) Update_slave_load(t, "OK " + std::to_string(i) + " 0", 0, T0);
  ASSERT_EQ(t.e[0].msgids.size(), 500u);
  EXPECT_EQ(t.e[0].msgids.back(), 500u);
}

TEST(SpreaderChangeFile, ReloadOfOneLine) {
  scratch_dir dir;
  lb_state st;
  lb_state_init(st);
  st.log = [](const std::string &) {};
  st.now = [] { return T0; };
  st.paths.conf = dir.file("lb_conf");
  st.paths.mod_conf = dir.file("lb_mod_conf");
  st.paths.dump = dir.file("load_table_file");
  st.paths.stats = dir.file("ld_n_job_stats");
  write_text(st.paths.conf, "master enable\nslave1 enable a b 10.0.0.1 80\nslave3 enable a b 10.0.0.3 80\n");
  ASSERT_TRUE(lb_load_conf(st));
  // These values stand for a slave that has been in use. Disabling it must reset both, or its old
  // job count would remain in the statistics.
  st.table.e[2].jobs = 5;
  st.table.e[2].load = 4;

  write_text(st.paths.mod_conf, "slave3 disable a b 10.0.0.3 80\n");
  ASSERT_TRUE(lb_reload(st));
  EXPECT_EQ(st.table.e[2].status, 0);
  EXPECT_EQ(st.table.e[2].load, LB_LOAD_UNUSABLE);
  EXPECT_EQ(st.table.e[2].jobs, 0);
  // The reload also writes the statistics file. Slaves with no line in the configuration show as
  // Disabled, just like the one switched off here.
  EXPECT_EQ(read_text(st.paths.stats), "Slave1 0 0\nSlave2 Disabled 0\nSlave3 Disabled 0\nSlave4 Disabled 0\n");

  // The change file can enable a slave that the main configuration did not mention, with its own
  // address and port.
  write_text(st.paths.mod_conf, "slave2 enable c d 10.0.0.9 81\n");
  ASSERT_TRUE(lb_reload(st));
  EXPECT_EQ(st.table.e[1].address, "10.0.0.9");
  EXPECT_EQ(st.table.e[1].port, 81);
  EXPECT_EQ(st.table.e[1].load, 0);

  write_text(st.paths.mod_conf, "slave2 enable c d 10.0.0.9 0\n");  // skipped, nothing changes
  // A line that cannot be accepted is not a reason to stop: the reload returns true and the entry
  // keeps port 81. An empty file is treated differently and ends the balancer.
  ASSERT_TRUE(lb_reload(st));
  EXPECT_EQ(st.table.e[1].port, 81);

  write_text(st.paths.mod_conf, "master enable\n");
  EXPECT_TRUE(lb_reload(st));
  // Slave 2 was enabled above and is still on, so the balancer goes on without slave 1.
  write_text(st.paths.mod_conf, "slave1 disable a b 10.0.0.1 80\n");
  EXPECT_TRUE(lb_reload(st));
  // The last enabled slave disabled: the balancer ends.
  write_text(st.paths.mod_conf, "slave2 disable c d 10.0.0.9 81\n");
  EXPECT_FALSE(lb_reload(st));
}

TEST(SpreaderChangeFile, MasterDisabledMissingOrEmptyEndsTheBalancer) {
  scratch_dir dir;
  const char *texts[] = {"master disable\n", "", "\n", nullptr};
  for (const char *text : texts) {
    lb_state st;
    lb_state_init(st);
    st.log = [](const std::string &) {};
    st.paths.mod_conf = dir.file("lb_mod_conf");
    st.paths.dump = dir.file("dump");
    st.paths.stats = dir.file("stats");
    // One slave is enabled, so the false result does not come from a lack of slaves.
    lb_configure_slave(st.table, slave_line(1, true), T0);
    unlink(st.paths.mod_conf.c_str());
    if (text) write_text(st.paths.mod_conf, text);
    EXPECT_FALSE(lb_reload(st)) << (text ? text : "(missing)");
  }
}

TEST(SpreaderFiles, StatisticsDumpAndMessageIdTexts) {
  lb_table t = table_with({{1, 3}, {2, 0}, {4, 0}});
  t.e[0].jobs = 12;
  // The failed slave shows as NA in the statistics, which keeps it apart from a disabled one, and
  // its job count is still given. The dump prints the raw marker for the same slave, a load of
  // 1000.
  lb_slave_unreachable(t, 1, T0);
  t.e[1].jobs = 2;
  t.e[0].user = "abcd";
  t.e[0].password = "never-written";
  EXPECT_EQ(lb_stats_text(t), "Slave1 3 12\nSlave2 NA 2\nSlave3 Disabled 0\nSlave4 0 0\n");
  std::string dump = lb_dump_text(t);
  EXPECT_EQ(dump.find("never-written"), std::string::npos);
  const std::string first =
      "*********Slave 1**************\nStatus: 1\nIP Address: 10.0.0.1\nPort: 2040\nUsername: abcd\n"
      "Load: 3\nAge: 0\nRetries: 0\nJob Statstics: 12\nError Status:0\n"
      "*****************************************\n";
  // The text is compared exactly, spelling and spacing included, so any change to the wording of
  // the dump breaks this case.
  EXPECT_EQ(dump.substr(0, first.size()), first);
  // 31 is the length of the heading with its line end. The second block must follow the first
  // directly, with no blank line between them.
  EXPECT_EQ(dump.compare(first.size(), 31, "*********Slave 2**************\n"), 0) << dump;
  EXPECT_NE(dump.find("*********Slave 4**************\nStatus: 1\nIP Address: 10.0.0.4\nPort: 2040\nUsername: user\n"),
            std::string::npos);
  EXPECT_NE(dump.find("Load: 1000\nAge: 1\nRetries: 1\nJob Statstics: 2\nError Status:-1\n"), std::string::npos);

  t.e[0].msgids = {11, 12};
  t.e[3].msgids = {41};
  // Here the number after the address is the 0-based index, so slave 4 is written as 3. Slaves
  // without ids get no line.
  EXPECT_EQ(lb_msgid_text(t), "10.0.0.1:0;11;12\n10.0.0.4:3;41\n");
}

TEST(SpreaderOutcome, WordsOfTheParticipants) {
  scratch_dir dir;
  lb_state st;
  st.paths.msgid_file = dir.file("slavemsgidinfo_file");
  st.table = table_with({{1, 0}, {2, 0}, {3, 0}});
  st.table.e[1].address = "10.0.0.2";

  // With no participants the answer is an error and the id file is not created.
  EXPECT_EQ(lb_take_outcome(st), "-1 ERROR");
  EXPECT_FALSE(file_exists(st.paths.msgid_file));

  st.table.e[1].participant = true;
  st.table.e[1].msgids = {811};
  // One participant with a single id is answered in the text itself, without a file. The number
  // after the address is 1-based here, unlike in the id file.
  EXPECT_EQ(lb_take_outcome(st), "0 10.0.0.2:2:811");
  EXPECT_FALSE(file_exists(st.paths.msgid_file));
  // Taking the outcome uses it up: the participant mark and the ids are cleared, so the next job
  // does not inherit them.
  EXPECT_FALSE(st.table.e[1].participant);
  EXPECT_TRUE(st.table.e[1].msgids.empty());

  st.table.e[2].participant = true;
  st.table.e[2].msgids = {5, 6};
  EXPECT_EQ(lb_take_outcome(st), "1 3");
  EXPECT_EQ(read_text(st.paths.msgid_file), "10.0.0.3:2;5;6\n");

  st.table.e[2].participant = true;  // answered without an id
  EXPECT_EQ(lb_take_outcome(st), "1 3");
  // The ids of the job before must be gone from the file, or 5 and 6 would be read as belonging to
  // this one.
  EXPECT_EQ(read_text(st.paths.msgid_file), "");

  st.table.e[0].participant = true;
  st.table.e[0].msgids = {7};
  st.table.e[2].participant = true;
  st.table.e[2].msgids = {9};
  // With two participants the text names no slave. The lines of the id file tell who took part.
  EXPECT_EQ(lb_take_outcome(st), "2");
  EXPECT_EQ(read_text(st.paths.msgid_file), "10.0.0.1:0;7\n10.0.0.3:2;9\n");
}

TEST(SpreaderAnswer, GatewaydAnswers) {
  // The directory that a job path has to lie in. Paths elsewhere are refused, and so are those
  // that start in it but contain "..".
  const std::string d = "/tmp";
  struct row {
    std::string answer;
    int kind;  // lb_answer::kind
    const char *path;
    const char *msgid;
    // A last field of 1 or 3 is taken as it is, while 0 and 9 both give 2.
    int priority;
  } rows[] = {
      {std::string("NOJOBS\0", 7), lb_answer::NOJOBS, "", "0", 2},
      {std::string("/tmp/aB3xYz-57-0-3api\0", 22), lb_answer::JOB, "/tmp/aB3xYz-57-0-3", "57", 3},
      {"/tmp/aB3xYz-57-0-1api", lb_answer::JOB, "/tmp/aB3xYz-57-0-1", "57", 1},
      {"/tmp/aB3xYz-57-0-9api", lb_answer::JOB, "/tmp/aB3xYz-57-0-9", "57", 2},
      {std::string("/tmp/apiXYZ-0-3") + std::string(85, '\0'), lb_answer::JOB, "/tmp/apiXYZ-0-3", "0", 3},
      {"/tmp/q1w2e3-0-0-3", lb_answer::JOB, "/tmp/q1w2e3-0-0-3", "0", 3},
      {"/tmp/q1w2e3-0-1", lb_answer::JOB, "/tmp/q1w2e3-0-1", "0", 1},
      {"/tmp/q1w2e3-0-0", lb_answer::JOB, "/tmp/q1w2e3-0-0", "0", 2},
      {"/etc/passwd", lb_answer::BAD, "", "0", 2},
      {"/tmp/../etc/x-0-2", lb_answer::BAD, "", "0", 2},
      {"/tmp/q1w2e3-0-2/../../x", lb_answer::BAD, "", "0", 2},
      {"/etc/passwdapi", lb_answer::BAD, "", "0", 2},
      {"", lb_answer::BAD, "", "0", 2},
  };
  for (const row &r : rows) {
    // The length is passed along because answers may end in zero bytes, one or many. These, and an
    // "api" at the very end, are not part of the path, but the "api" inside "/tmp/apiXYZ-0-3" is
    // kept.
    lb_answer a = lb_parse_answer(r.answer.data(), r.answer.size(), d);
    EXPECT_EQ(a.kind, r.kind) << r.answer;
    if (r.kind != lb_answer::JOB) continue;
    EXPECT_EQ(a.path, r.path);
    EXPECT_EQ(a.msgid, r.msgid) << r.answer;
    EXPECT_EQ(a.priority, r.priority) << r.answer;
  }
}

TEST(SpreaderRequest, HeadTextFormAndLogForm) {
  EXPECT_EQ(lb_request_head("abcd", "wxyz", 0, 2), "/sendmsg?user=abcd&passwd=wxyz&cat=4&enc=0&priority=2&to=");
  // The values are percent-encoded, since a bare & in the user name would start a new parameter
  // and a bare % would be read as an escape.
  EXPECT_EQ(lb_request_head("a&b", "50%", 2, 3), "/sendmsg?user=a%26b&passwd=50%25&cat=4&enc=2&priority=3&to=");
  // Form 2 splits the text into groups of four digits joined by semicolons. Forms 4 and 1 pass it
  // through unchanged.
  EXPECT_EQ(lb_text_form(2, "004800650079"), "0048;0065;0079");
  EXPECT_EQ(lb_text_form(4, "0048"), "0048");
  EXPECT_EQ(lb_text_form(1, "0048abc"), "0048abc");
  EXPECT_EQ(lb_request_value("line one\r\nline two 100%"), "line one%0D%0Aline two 100%25");
  EXPECT_EQ(lb_quote_number("+12025550123"), "\"+12025550123\"");
  // Quotes and commas inside a number are encoded, so that they cannot be mistaken for the quotes
  // around it or for a separator in the list.
  EXPECT_EQ(lb_quote_number("1\",2&x"), "\"1%22%2C2%26x\"");
  // The log form keeps the passwd parameter but empties its value, and it drops the line end.
  EXPECT_EQ(lb_request_for_log("/sendmsg?user=abcd&passwd=wxyz&cat=4&enc=0&priority=2&to=\"1\"&text=hi\r\n"),
            "/sendmsg?user=abcd&passwd=&cat=4&enc=0&priority=2&to=\"1\"&text=hi");
}

TEST(SpreaderRequest, ChunksStayWithinTheBudget) {
  std::string head = lb_request_head("abcd", "wxyz", 0, 2);
  std::string text(100, 't');
  std::vector<std::string> numbers;
  for (int i = 0; i < 700; i++) numbers.push_back("+1202555" + std::to_string(100000 + i));  // 14 characters
  ASSERT_EQ(numbers[0].size(), 14u);
  std::string to;
  size_t first = 0;
  std::vector<size_t> sizes;
  while (first < numbers.size()) {
    size_t n = lb_chunk(numbers, first, head.size(), text.size(), to);
    // An assertion that stops the case, because a chunk of 0 would never advance first and the
    // loop would not end.
    ASSERT_GT(n, 0u);
    std::string request = head + to + "&text=" + text + "\r\n";
    EXPECT_LE(request.size(), 5120u);
    EXPECT_EQ(to.front(), '"');
    EXPECT_EQ(to.back(), '"');
    sizes.push_back(n);
    first += n;
  }
  // 289 + 289 + 122 = 700, so no number is lost or sent twice between chunks.
  EXPECT_EQ(sizes, (std::vector<size_t>{289, 289, 122}));

  // The longest numbers and a text that leaves little room.
  std::vector<std::string> long_numbers(200, std::string(50, '9'));
  for (size_t text_len : {0u, 3000u, 4900u, 5000u, 5100u}) {
    size_t n = lb_chunk(long_numbers, 0, head.size(), text_len, to);
    if (n > 0) {
      // The 6 is the length of "&text=" and the 2 is the line end. The head has 57 characters, so
      // a text of 5000 makes 5065 and leaves 55, enough for one quoted number of 52.
      EXPECT_LE(head.size() + to.size() + 6 + text_len + 2, 5120u) << text_len;
    }
    // With a text of 5100 the request passes the limit before a number is added. The result is
    // then 0, which a caller must handle as "cannot be sent".
    EXPECT_EQ(n == 0, text_len == 5100) << text_len;
  }
}

}  // namespace
