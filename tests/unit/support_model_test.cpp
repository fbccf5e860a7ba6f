// Model helpers: the modem count from the gateway model identifier, the
// router model record from the known-models table and the markers, and the
// boot loader's configured model.
#include <gtest/gtest.h>

#include "model.h"
#include "test_files.h"

namespace {

// The identifier is matched as a prefix that includes the -G: TG040-Gx still counts as 4 modems,
// but TG080 without it falls back to 1. A missing file also gives 1.
TEST(ModelNo, ModemCountByIdentifier) {
  scratch_dir dir;
  std::string path = dir.file("model-no");
  struct {
    const char *content;
    int count;
  } cases[] = {{"TG080-G\n", 8}, {"TG040-G\n", 4}, {"TG-010G\n", 1}, {"TG080\n", 1}, {"other", 1}, {"TG040-Gx\n", 4}};
  for (auto &c : cases) {
    write_text(path, c.content);
    EXPECT_EQ(c.count, modem_count_for_model_from(path.c_str())) << c.content;
  }
  EXPECT_EQ(1, modem_count_for_model_from(dir.file("missing").c_str()));
}

TEST(ModelNo, DetectCopiesFirstLineBounded) {
  scratch_dir dir;
  std::string path = dir.file("model-no");
  // Eight bytes hold exactly the seven characters of the default TG-010G and its terminator.
  char buf[8] = "";
  EXPECT_STREQ("TG-010G", detect_model_no_from(dir.file("missing").c_str(), buf, sizeof buf));
  write_text(path, "TG040-G\nsecond\n");
  char wide[64];
  // The line keeps its newline when the buffer has room, so callers that compare the result have
  // to allow for it.
  EXPECT_STREQ("TG040-G\n", detect_model_no_from(path.c_str(), wide, sizeof wide));
  // Five bytes leave room for four characters and the terminator.
  char narrow[5];
  EXPECT_STREQ("TG04", detect_model_no_from(path.c_str(), narrow, sizeof narrow));
  EXPECT_EQ(nullptr, detect_model_no_from(path.c_str(), nullptr, 5));
}

// A line found in the table takes its whole record from there, which is how 420-W1-CM-XX gets port
// kind 4. Other lines are put together from their markers: -W2 selects the 430 code and two WAN
// ports, and a-W1-CM-MM gives 2 for both cellular and wireless. With no marker, as in plain, the
// code is just -XX-XX and cellular is 0.
TEST(RouterModel, TableAndMarkers) {
  scratch_dir dir;
  std::string path = dir.file("model-no");
  struct {
    const char *line;
    const char *code, *name;
    int port_kind, wan, cellular, wireless;
  } cases[] = {
      {"AUTO\n", "AUTO", "AUTO", 0, 0, 0, 0},
      {"420-W1-CM-XX\n", "420-W1-CM-XX", "TG040-080", 4, 1, 2, 0},
      {"xx-W2-AM-WF\n", "430-W2-AM-WF", "NR430-AP", 2, 2, 1, 1},
      {"-W1\n", "420-W1-XX-XX", "NR420", 1, 1, 0, 0},
      {"plain\n", "-XX-XX", "NR420", 1, 1, 0, 0},
      {"a-W1-CM-MM", "420-W1-CM-MM", "NR420", 1, 1, 2, 2},
      {"AUTOX\n", "-XX-XX", "NR420", 1, 1, 0, 0},  // the table matches whole lines only
  };
  for (auto &c : cases) {
    write_text(path, c.line);
    router_model m;
    EXPECT_EQ(1, detect_router_model_from(path.c_str(), &m)) << c.line;
    EXPECT_STREQ(c.code, m.code) << c.line;
    EXPECT_STREQ(c.name, m.name) << c.line;
    EXPECT_EQ(c.port_kind, m.port_kind) << c.line;
    EXPECT_EQ(c.wan, m.wan_count) << c.line;
    EXPECT_EQ(c.cellular, m.cellular) << c.line;
    EXPECT_EQ(c.wireless, m.wireless) << c.line;
  }
}

// Cellular stays at 2 here, whereas a file that can be read but has no markers sets it to 0. The
// return value of 0 tells the two apart.
TEST(RouterModel, MissingFileKeepsDefaults) {
  scratch_dir dir;
  router_model m;
  EXPECT_EQ(0, detect_router_model_from(dir.file("missing").c_str(), &m));
  EXPECT_STREQ("", m.code);
  EXPECT_STREQ("NR420", m.name);
  EXPECT_EQ(1, m.port_kind);
  EXPECT_EQ(1, m.wan_count);
  EXPECT_EQ(2, m.cellular);
  EXPECT_EQ(0, m.wireless);
}

TEST(ConfigModel, BootLoaderValueOrAuto) {
  scratch_dir dir;
  std::string out = dir.file("config-model");
  struct {
    const char *command, *expected;
  } cases[] = {
      {"printf 'TG040-G\\n'", "TG040-G"},
      {"printf 'QKZNET-420\\n'", "AUTO"},
      {"printf 'AUTO\\n'", "AUTO"},
      {"/nonexistent/redboot_config 2>/dev/null", "AUTO"},
  };
  for (auto &c : cases) {
    // The buffer starts with junk to show that it is overwritten even when the command cannot be
    // run; that case still returns 1, with AUTO as the model.
    char buf[64] = "junk";
    EXPECT_EQ(1, read_config_model_with(c.command, out.c_str(), buf));
    EXPECT_STREQ(c.expected, buf) << c.command;
  }
}

}  // namespace
