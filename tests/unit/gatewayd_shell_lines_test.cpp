// The server's runner of constant shell lines: the lines that only empty or
// remove a file leave the file as the shell would; every other line still
// goes to the shell.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "shell_lines.h"
#include "test_files.h"

namespace {

struct case_file {
  const char *before;  // content before the line; NULL: no file
  const char *line;    // the line, "%s" standing for the file's path
  int status;
  const char *after;  // content after it; NULL: no file
};

TEST(ShellLines, FileLinesHaveTheShellsEffect) {
  const case_file cases[] = {
      {"old answer", "> %s", 0, ""},           // emptied
      {nullptr, "> %s", 0, ""},                // created empty
      {"x", "rm -f %s", 0, nullptr},           // removed
      {nullptr, "rm -f %s", 0, nullptr},       // missing: still success
      {nullptr, "echo made > %s", 0, "made\n"},  // not a file-only line: the shell runs it
      {"keep", "> %s.none/deeper", 1, "keep"},   // a directory that is missing
  };
  for (const case_file &c : cases) {
    scratch_dir dir;
    std::string path = dir.file("RESPONSE_FILE");
    if (c.before) write_text(path, c.before);
    char line[512];
    snprintf(line, sizeof line, c.line, path.c_str());
    EXPECT_EQ(c.status, gw_run_line(line) != 0) << line;
    if (c.after)
      EXPECT_EQ(c.after, read_text(path)) << line;
    else
      EXPECT_FALSE(file_exists(path)) << line;
  }
}

TEST(ShellLines, CreatedFileTakesTheUmask) {
  scratch_dir dir;
  std::string path = dir.file("made");
  mode_t old = umask(022);
  ASSERT_EQ(0, gw_run_line(("> " + path).c_str()));
  umask(old);
  struct stat st;
  ASSERT_EQ(0, stat(path.c_str(), &st));
  EXPECT_EQ(0644u, st.st_mode & 0777);
}

}  // namespace
