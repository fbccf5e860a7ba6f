// The command tree (building from command-semantics lines, matching without
// backtracking) and the running configuration's recording rules.
#include <gtest/gtest.h>
#include <stdio.h>

#include <string>
#include <vector>

#include "confd_running.h"
#include "confd_tree.h"
#include "test_files.h"

namespace {

int match(const cmd_tree &t, const std::string &command) {
  std::vector<std::string> words;
  size_t i = 0;
  while (i <= command.size()) {
    size_t j = command.find(' ', i);
    if (j == std::string::npos) j = command.size();
    words.push_back(command.substr(i, j - i));
    i = j + 1;
  }
  std::vector<const char *> w;
  for (const std::string &s : words) w.push_back(s.c_str());
  const cmd_node *n = cmd_tree_match(&t, w.data(), static_cast<int>(w.size()));
  return n ? n->handler : -1;
}

cmd_tree build(const std::string &text) {
  cmd_tree t;
  FILE *in = fmemopen(const_cast<char *>(text.data()), text.size(), "r");
  cmd_tree_build(&t, in, 81);
  fclose(in);
  return t;
}

struct match_case {
  const char *semantics;
  const char *command;
  int handler;  // -1: no handler
};

const match_case MATCHES[] = {
    // The deepest node with a handler along the first matches.
    {"set a <v>, H0\nset a b <v>, H1\n", "set a b c", 1},
    {"set a <v>, H0\nset a b <v>, H1\n", "set a x", 0},
    {"set a <v>, H0\nset a b <v>, H1\n", "set a", 0},
    {"set a <v>, H0\nset a b <v>, H1\n", "get a", -1},
    // Comments do not count as entries.
    {"# a comment\nset a <v>, H0\n# another\nset b <v>, H1\n", "set b", 1},
    // A bracketed keyword matches every word beginning with it.
    {"set [dialout-port] <v>, H0\n", "set dialout-port3 2001", 0},
    {"set [dialout-port] <v>, H0\n", "set dialout-por 2001", -1},
    {"set dialout-port <v>, H0\n", "set dialout-port3 2001", -1},
    // Keywords keep 19 characters; in brackets a longer one still matches.
    {"set [implicit_save_period] <v>, H0\n", "set implicit_save_period 12", 0},
    {"set implicit_save_period <v>, H0\n", "set implicit_save_period 12", -1},
    // Alternatives share one child list made by the first line using them.
    {"(set/get/del) x y <v>, H0\n(set/get) z <v>, H1\n", "del x y 1", 0},
    {"(set/get/del) x y <v>, H0\n(set/get) z <v>, H1\n", "del z", 1},
    {"(set/get/del) x y <v>, H0\nget w <v>, H1\n", "set w", 1},
    // Alternatives whose first has children already are not linked.
    {"set q <v>, H0\n(set/get) r <v>, H1\n", "get r", -1},
    {"set q <v>, H0\n(set/get) r <v>, H1\n", "set r", 1},
    // No backtracking: the first sibling that matches is taken.
    {"set [ab] c <v>, H0\nset abc <v>, H1\n", "set abc", -1},
    {"set [ab] c <v>, H0\nset abc <v>, H1\n", "set abc c", 0},
    // The path ends at the first word beginning with '<'.
    {"set a <v> b c, H0\n", "set a b c", 0},
    // A line without a comma ends the file; the tree so far is kept.
    {"set a <v>, H0\nset b <v>\nset c <v>, H2\n", "set a", 0},
    {"set a <v>, H0\nset b <v>\nset c <v>, H2\n", "set c", -1},
    // A bracket left open discards the whole tree.
    {"set a <v>, H0\nset [b <v>, H1\n", "set a", -1},
    {"set a <v>, H0\n(set/get b <v>, H1\n", "set a", -1},
};

TEST(ConfdTree, MatchingFollowsFirstMatchesOnly) {
  for (const match_case &m : MATCHES) {
    cmd_tree t = build(m.semantics);
    EXPECT_EQ(m.handler, match(t, m.command)) << m.semantics << " / " << m.command;
    cmd_tree_free(&t);
  }
}

TEST(ConfdTree, RecordKeyLengthIsTakenModulo256) {
  cmd_tree t = build("set a <v>, H0, 258\nset b <v>, H1,   7\nset c <v>, H2\n");
  const char *w[] = {"set", "a"};
  EXPECT_EQ(2, cmd_tree_match(&t, w, 2)->record_key);
  w[1] = "b";
  EXPECT_EQ(7, cmd_tree_match(&t, w, 2)->record_key);
  w[1] = "c";
  EXPECT_EQ(0, cmd_tree_match(&t, w, 2)->record_key);
  cmd_tree_free(&t);
}

TEST(ConfdTree, TheShippedFileBindsEveryEntryOnce) {
  std::string path = std::string(__FILE__).substr(0, std::string(__FILE__).rfind("/tests/")) + "/etc/cmsemantics.conf";
  // With the named networks and static routes after the 81 entries before them.
  cmd_tree t;
  ASSERT_EQ(0, cmd_tree_load(&t, path.c_str(), 83));
  EXPECT_EQ(83, t.bound);
  std::vector<int> seen(83, 0);
  for (size_t i = 0; i < t.count; i++)
    if (t.all[i]->handler >= 0) seen[t.all[i]->handler]++;
  for (int i = 0; i < 83; i++) EXPECT_EQ(1, seen[i]) << "entry " << i << " is bound to no node of its own";
  cmd_tree_free(&t);
}

// ---------------------------------------------------------------- recording

struct record_case {
  const char *before;
  std::vector<std::string> words;
  int key;
  const char *after;
};

const record_case RECORDS[] = {
    {"", {"set", "sntp", "status", "enable"}, 3, "set sntp status enable\n"},
    {"set sntp status enable\n", {"set", "sntp", "status", "disable"}, 3, "set sntp status disable\n"},
    {"x\nset sntp status enable\ny\n", {"set", "sntp", "status", "d"}, 3, "x\nset sntp status d\ny\n"},
    {"set a b\n", {"get", "a", "c"}, 2, "set a b\n"},
    // del drops every line beginning with the key, longer keywords too.
    {"set x y z\nset x yy 1\nset x w\n", {"del", "x", "y", "z"}, 3, "set x w\n"},
    {"set wins server 1.2.3.4\nset wins server 1.2.3.5\n", {"del", "wins", "server", "1.2.3.4"}, 4,
     "set wins server 1.2.3.5\n"},
    // edit replaces the old values by the new ones, as a "set" line.
    {"set allowed-network 10.0.0.0 255.0.0.0\n",
     {"edit", "allowed-network", "10.0.0.0", "255.0.0.0", "11.0.0.0", "255.0.0.0"}, 4,
     "set allowed-network 11.0.0.0 255.0.0.0\n"},
};

TEST(ConfdRunning, RecordingReplacesOrDropsTheLinesOfTheKey) {
  for (const record_case &r : RECORDS) {
    scratch_dir dir;
    running_config rc{dir.file("buildrun"), dir.file("buildrun_tmp")};
    write_text(rc.path, r.before);
    running_record(&rc, r.words, r.key);
    EXPECT_EQ(r.after, read_text(rc.path)) << r.words[0] << " " << r.words[1];
  }
}

TEST(ConfdRunning, AnotherVerbKeepsTheModeOfTheLastRecording) {
  scratch_dir dir;
  running_config rc{dir.file("buildrun"), dir.file("buildrun_tmp")};
  write_text(rc.path, "set a b 1\nset c d 1\n");
  running_record(&rc, {"del", "a", "b"}, 3);
  running_record(&rc, {"add", "c", "d"}, 3);  // still deleting
  EXPECT_EQ("", read_text(rc.path));
}

TEST(ConfdRunning, AMissingFileIsNotCreated) {
  scratch_dir dir;
  running_config rc{dir.file("buildrun"), dir.file("buildrun_tmp")};
  EXPECT_EQ(-1, running_record(&rc, {"set", "a", "b"}, 2));
  struct stat st;
  EXPECT_NE(0, stat(rc.path.c_str(), &st));
  EXPECT_NE(0, stat(rc.tmp_path.c_str(), &st));
}

}  // namespace
