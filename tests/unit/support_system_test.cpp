// Shared system helpers: big-endian records, the scaled clock, datagram
// sockets, command running and quoting, and the trace line.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>

#include "byte_order.h"
#include "command.h"
#include "fd.h"
#include "gw_clock.h"
#include "net.h"
#include "test_files.h"
#include "trace.h"

namespace {

TEST(ByteOrder, FieldsAreBigEndian) {
  be_writer w;
  w.u32(0x01020304);
  w.u16(0xA0B0);
  w.i32(-2);
  w.u8(7);
  // A text field has a fixed width of four bytes: "abcdef" is cut to three characters so that a
  // closing NUL still fits.
  w.text("abcdef", 4);
  // The literal is split after \x07 because a hex escape takes in every hex digit that follows,
  // and 'a', 'b' and 'c' are hex digits. The explicit length, 4 + 2 + 4 + 1 + 4 = 15, keeps the
  // NUL at the end.
  const std::string expected("\x01\x02\x03\x04\xA0\xB0\xFF\xFF\xFF\xFE\x07" "abc\0", 15);
  EXPECT_EQ(expected, w.bytes);

  be_reader r(w.bytes.data(), w.bytes.size());
  EXPECT_EQ(0x01020304u, r.u32());
  EXPECT_EQ(0xA0B0, r.u16());
  EXPECT_EQ(-2, r.i32());
  EXPECT_EQ(7, r.u8());
  EXPECT_EQ("abc", r.text(4));
  EXPECT_TRUE(r.ok());
  // Reading too far yields 0, which could also be a real value, so a caller has to ask ok() to
  // tell the two apart.
  EXPECT_EQ(0u, r.u32());  // past the end
  EXPECT_FALSE(r.ok());
}

// The scale is read once per process, so each case runs in a child.
TEST(Clock, ScaleFromEnvironment) {
  // Zero, negative and non-numeric scales fall back to 1. The last case works out at 0.1 ms and
  // must come out as 1, so that a short wait does not turn into none.
  struct {
    const char *value;
    long one_second;
  } cases[] = {{nullptr, 1000}, {"0.02", 20}, {"2", 2000}, {"0", 1000}, {"-1", 1000}, {"abc", 1000}, {"0.0001", 1}};
  for (auto &c : cases) {
    pid_t pid = fork();
    if (pid == 0) {
      if (c.value)
        setenv("GW_TIME_SCALE", c.value, 1);
      else
        unsetenv("GW_TIME_SCALE");
      // The child reports through its exit status alone; _exit skips the exit handlers and stdio
      // buffers it inherited from the test process.
      _exit(gw_scaled_ms(1000) == c.one_second && gw_scaled_ms(0) == 0 ? 0 : 1);
    }
    int status;
    waitpid(pid, &status, 0);
    EXPECT_EQ(0, WEXITSTATUS(status)) << (c.value ? c.value : "unset");
  }
}

TEST(Net, UdpRoundTripAndTimeout) {
  // Port 0 lets the kernel pick a free port, which getsockname then reads back, so parallel runs
  // do not collide.
  gw_unique_fd server(gw_udp_bind("127.0.0.1", 0));
  ASSERT_TRUE(server);
  sockaddr_in addr;
  socklen_t len = sizeof addr;
  getsockname(server.get(), reinterpret_cast<sockaddr *>(&addr), &len);
  uint16_t port = ntohs(addr.sin_port);

  gw_unique_fd client(gw_udp_bind("127.0.0.1", 0));
  ASSERT_EQ(5, gw_udp_send(client.get(), "127.0.0.1", port, "hello", 5));
  char buf[16];
  sockaddr_storage from;
  socklen_t from_len = sizeof from;
  // from_len goes in as the size of the buffer and comes back as the length of the sender's
  // address, which the reply below needs.
  ASSERT_EQ(5, gw_recv_timeout(server.get(), buf, sizeof buf, 1000, &from, &from_len));
  EXPECT_EQ("hello", std::string(buf, 5));
  ASSERT_EQ(2, gw_send_reply(server.get(), &from, from_len, "OK", 2));
  ASSERT_EQ(2, gw_recv_timeout(client.get(), buf, sizeof buf, 1000, nullptr, nullptr));
  EXPECT_EQ("OK", std::string(buf, 2));

  // The server's one datagram has been taken, so this receive has nothing to find. Clearing errno
  // first ensures ETIMEDOUT comes from this call.
  errno = 0;
  EXPECT_EQ(-1, gw_recv_timeout(server.get(), buf, sizeof buf, 10, nullptr, nullptr));
  EXPECT_EQ(ETIMEDOUT, errno);
  EXPECT_EQ(-1, gw_udp_bind("not an address", 0));
}

TEST(Net, UnixDatagramRebindsStaleName) {
  scratch_dir dir;
  std::string name = dir.file("SOCK");
  // bind(2) fails with EADDRINUSE when anything already stands at the path, so the helper has to
  // clear the old name for the next line to succeed.
  write_text(name, "stale");
  gw_unique_fd server(gw_unix_dgram_bind(name.c_str()));
  ASSERT_TRUE(server);
  // The client is bound to a name of its own because an unbound Unix datagram socket has no
  // address the server could reply to.
  gw_unique_fd client(gw_unix_dgram_bind(dir.file("CLIENTTEMP").c_str()));
  ASSERT_EQ(4, gw_unix_dgram_send(client.get(), name.c_str(), "P_JB", 4));
  char buf[8];
  sockaddr_storage from;
  socklen_t from_len = sizeof from;
  ASSERT_EQ(4, gw_recv_timeout(server.get(), buf, sizeof buf, 1000, &from, &from_len));
  ASSERT_EQ(3, gw_send_reply(server.get(), &from, from_len, "ack", 3));
  ASSERT_EQ(3, gw_recv_timeout(client.get(), buf, sizeof buf, 1000, nullptr, nullptr));
  // 200 characters do not fit in sun_path (108 bytes on Linux); the call must fail rather than
  // bind a shortened name.
  EXPECT_EQ(-1, gw_unix_dgram_bind((std::string(200, 'x')).c_str()));
}

TEST(Command, ShellArgvAndQuoting) {
  EXPECT_EQ(0, gw_run_shell("true"));
  EXPECT_EQ(3, gw_run_shell("exit 3"));
  // $$ is the shell's own process id, so the shell itself dies of the signal. That is reported the
  // way shells do it: 128 + 15 = 143.
  EXPECT_EQ(128 + SIGTERM, gw_run_shell("kill -TERM $$"));

  scratch_dir dir;
  std::string marker = dir.file("marker");
  // An argument vector is never interpreted by a shell.
  std::string hostile = "x; touch " + marker;
  const char *argv[] = {"echo", hostile.c_str(), nullptr};
  EXPECT_EQ(0, gw_run_argv(argv));
  EXPECT_FALSE(file_exists(marker));
  const char *missing[] = {"/nonexistent/program", nullptr};
  // 127 is also what a shell returns for a command it cannot find.
  EXPECT_EQ(127, gw_run_argv(missing));

  // A quoted value reaches the program as one word, byte for byte.
  const char *values[] = {"plain", "it's", "a b", "$(touch x)", "`x`;|&\\\"", ""};
  for (const char *v : values) {
    std::string out = dir.file("out");
    // printf %s adds no newline, so the file holds just the word that arrived, and > truncates it,
    // so one name serves each round.
    std::string line = "printf %s " + gw_shell_quote(v) + " > " + gw_shell_quote(out.c_str());
    EXPECT_EQ(0, gw_run_shell(line.c_str())) << v;
    EXPECT_EQ(v, read_text(out)) << v;
  }
}

TEST(Trace, LineFormat) {
  testing::internal::CaptureStderr();
  // The trace keeps the bare file name: "../gatewayd/utilities.cpp" loses its directory and its
  // extension.
  gw_trace("../gatewayd/utilities.cpp", 42, "load_book", "loaded %d entries", 3);
  EXPECT_EQ("debug: utilities: 42: load_book: loaded 3 entries\n", testing::internal::GetCapturedStderr());
}

TEST(Files, ReadWriteWhole) {
  scratch_dir dir;
  std::string path = dir.file("f");
  // The NUL in the middle shows that lengths, not terminators, decide how much is written and
  // read.
  std::string data("a\0b", 3);
  ASSERT_EQ(0, gw_write_file(path.c_str(), data.data(), data.size()));
  std::string back = "unchanged";
  ASSERT_EQ(0, gw_read_file(path.c_str(), back));
  EXPECT_EQ(data, back);
  back = "unchanged";
  EXPECT_EQ(-1, gw_read_file(dir.file("missing").c_str(), back));
  EXPECT_EQ("unchanged", back);
}

// Files in directories that others write: what stands at the name decides,
// and a link must never lead the read or the write to its target.
TEST(Files, RegularFileHelpersRefuseLinksAndSpecialFiles) {
  scratch_dir dir;
  std::string target = dir.file("target");
  write_text(target, "kept");
  ASSERT_EQ(0, symlink(target.c_str(), dir.file("link").c_str()));
  // An open with O_CREAT that followed this link would create "nowhere"; its absence is checked
  // after the loop.
  ASSERT_EQ(0, symlink(dir.file("nowhere").c_str(), dir.file("dangling").c_str()));
  ASSERT_EQ(0, mkfifo(dir.file("fifo").c_str(), 0644));
  mkdir(dir.file("dir").c_str(), 0755);
  // For writing, open(2) itself gives EISDIR for a directory and, when non-blocking, ENXIO for a
  // FIFO without a reader. Both can be opened for reading, hence the different read_error.
  struct {
    const char *name;
    int read_error, write_error;
  } cases[] = {{"link", ELOOP, ELOOP},
               {"dangling", ELOOP, ELOOP},
               {"fifo", EINVAL, ENXIO},  // not waited on: no writer opens it without a reader
               {"dir", EINVAL, EISDIR}};
  for (auto &c : cases) {
    std::string path = dir.file(c.name), back = "unchanged";
    errno = 0;
    EXPECT_EQ(-1, gw_read_regular_file(path.c_str(), back)) << c.name;
    EXPECT_EQ(c.read_error, errno) << c.name;
    EXPECT_EQ("unchanged", back) << c.name;
    errno = 0;
    EXPECT_EQ(-1, gw_write_regular_file(path.c_str(), "new", 3)) << c.name;
    EXPECT_EQ(c.write_error, errno) << c.name;
  }
  EXPECT_EQ("kept", read_text(target));
  EXPECT_FALSE(file_exists(dir.file("nowhere")));

  // Plain files are read and written as by gw_read_file and gw_write_file.
  std::string plain = dir.file("plain"), back;
  ASSERT_EQ(0, gw_write_regular_file(plain.c_str(), "a\0b", 3));
  ASSERT_EQ(0, gw_read_regular_file(plain.c_str(), back));
  EXPECT_EQ(std::string("a\0b", 3), back);

  // A replacement puts a file of its own in place of a link.
  ASSERT_EQ(0, gw_replace_file(dir.file("link").c_str(), "mine", 4, 0600));
  struct stat st;
  // lstat looks at the name itself; stat would follow a link that was still there and report its
  // regular target.
  ASSERT_EQ(0, lstat(dir.file("link").c_str(), &st));
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(0600u, st.st_mode & 07777);
  EXPECT_EQ("mine", read_text(dir.file("link")));
  EXPECT_EQ("kept", read_text(target));
  EXPECT_EQ(-1, gw_replace_file(dir.file("missing/x").c_str(), "y", 1, 0644));
}

TEST(Files, PositionedReadAndWrite) {
  scratch_dir dir;
  std::string path = dir.file("f");
  write_text(path, "0123456789");
  gw_unique_fd fd(gw_open(path.c_str(), O_RDWR, 0));
  ASSERT_TRUE(fd);
  // Three bytes at offset 4 overwrite "456", giving "0123abc789"; the five bytes from offset 2 are
  // then "23abc".
  EXPECT_EQ(3, gw_pwrite(fd.get(), "abc", 3, 4));
  char buf[8] = {0};
  EXPECT_EQ(5, gw_pread(fd.get(), buf, 5, 2));
  EXPECT_EQ("23abc", std::string(buf, 5));
  // Eight bytes are asked for at offset 8 of a ten-byte file, so two come back, and that is no
  // error.
  EXPECT_EQ(2, gw_pread(fd.get(), buf, 8, 8));  // short at the end
  EXPECT_EQ("0123abc789", read_text(path));
}

}  // namespace
