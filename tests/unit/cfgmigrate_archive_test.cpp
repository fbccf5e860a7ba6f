// The archive check of the configuration migration: tar images built here
// byte by byte (ustar headers), judged member by member.
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>

#include <string>

#include "archive_check.h"
#include "cfgmigrate.h"

namespace {

// One ustar member: a 512-byte header (name, mode, size, type, link) and
// the content padded to whole blocks.
std::string member(const std::string &name, const std::string &content, char type = '0',
                   const std::string &link = "") {
  // One header block, filled by offset: name at 0, mode at 100, size at 124, type at 156, link at
  // 157. Zeroing it first leaves each unset field as NULs, so the checksum comes out the same on
  // every run.
  char h[512];
  memset(h, 0, sizeof h);
  snprintf(h, 100, "%s", name.c_str());
  snprintf(h + 100, 8, "%07o", 0644);
  snprintf(h + 108, 8, "%07o", 0);
  snprintf(h + 116, 8, "%07o", 0);
  // Eleven octal digits and a NUL fill the 12-byte field. The 15 bytes of "Version : 2.10\n" are
  // written as 00000000017.
  snprintf(h + 124, 12, "%011zo", content.size());
  snprintf(h + 136, 12, "%011o", 0);
  h[156] = type;
  snprintf(h + 157, 100, "%s", link.c_str());
  // An octal escape takes at most three digits, so this literal is "ustar", a NUL and the version
  // "00": exactly the eight bytes copied.
  memcpy(h + 257, "ustar\00000", 8);
  // The checksum counts its own field as eight blanks, so this must come after every other field
  // is set and before the sum is taken.
  memset(h + 148, ' ', 8);
  unsigned sum = 0;
  for (unsigned char c : std::string(h, 512)) sum += c;
  snprintf(h + 148, 8, "%06o", sum);
  std::string out(h, 512);
  out += content;
  // The outer modulo keeps empty content from gaining a whole block: 15 bytes get 497 zeros, 0 or
  // 512 bytes get none.
  out.append((512 - content.size() % 512) % 512, '\0');
  return out;
}

// Two zero blocks mark the end of a tar archive.
std::string tar(const std::string &members) { return members + std::string(1024, '\0'); }

TEST(ArchiveCheck, SafeMembersPass) {
  std::string err;
  std::string t = tar(member("config/", "", '5') + member("config/version", "Version : 2.10\n") +
                      member("config/here", "", '2', "version") + member("config/sub/../x", "y") +
                      member("config/h", "", '1', "config/version"));
  EXPECT_EQ(archive_check(t, &err), 0) << err;
  std::string content;
  EXPECT_EQ(archive_member(t, "./config/version", &content), 1);
  EXPECT_EQ(content, "Version : 2.10\n");
  EXPECT_EQ(archive_member(t, "config/none", &content), 0);
}

// An empty reason marks an image that must pass. The link to "." passes alone and is refused only
// once another member goes through it: by its text "l/.." stays in config, but followed through l
// it reaches the parent directory.
TEST(ArchiveCheck, MembersLeadingOutsideAreRefused) {
  const struct {
    std::string members;
    const char *why;
  } cases[] = {
      {member("../evil", "x"), "its name leads outside"},
      {member("config/../../evil", "x"), "its name leads outside"},
      {member("/etc/evil", "x"), "its name leads outside"},
      {member("config/l", "", '2', "/etc"), "its link leads outside"},
      {member("config/l", "", '2', "../../etc"), "its link leads outside"},
      {member("config/l", "", '2', "."), ""},
      {member("config/l", "", '2', ".") + member("config/l/x", "y"), "it lies below a symbolic link"},
      {member("config/l", "", '2', ".") + member("config/m", "", '2', "l/.."), "its link leads through a link"},
      {member("config/h", "", '1', "/etc/passwd"), "its link leads outside"},
      {member("config/h", "", '1', "../x"), "its link leads outside"},
      {member("config/p", "", '6'), "neither a file, a directory nor a link"},
      {member("config/c", "", '3'), "neither a file, a directory nor a link"},
  };
  for (const auto &c : cases) {
    std::string err;
    int rc = archive_check(tar(c.members), &err);
    if (!*c.why) {
      EXPECT_EQ(rc, 0) << err;
    } else {
      EXPECT_EQ(rc, -1);
      // Checking the reason as well keeps a row from passing because the image was refused on some
      // other ground.
      EXPECT_NE(err.find(c.why), std::string::npos) << err;
    }
  }
}

TEST(ArchiveCheck, DamagedImagesAreRefused) {
  std::string good = tar(member("config/version", std::string(700, 'v')));
  std::string bad_sum = good;
  // Flipping the lowest bit of the 's' in "version" changes the byte sum by one, while the stored
  // checksum stays as it was.
  bad_sum[10] ^= 1;
  std::string err;
  EXPECT_EQ(archive_check(bad_sum, &err), -1);
  // 800 bytes hold the header and only 288 of the 700 content bytes it announces.
  EXPECT_EQ(archive_check(good.substr(0, 800), &err), -1);
  EXPECT_EQ(archive_check("short", &err), -1);
  std::string out;
  // The length is given because the fourth byte is zero and would end a plain C string. The gzip
  // signature is right, the data behind it is not.
  EXPECT_EQ(archive_gunzip(std::string("\x1f\x8b\x08\x00garbage", 12), &out, &err), -1);
}

// A rewritten line comes back without its newline, an untouched one keeps it, and a dropped one
// gives the empty string. Lines that already carry the modem number must not get a second one.
TEST(CfgMigrate, OldRunningConfigurationLines) {
  const struct {
    const char *in, *out;
  } cases[] = {
      {"set telnet-dialout port 2005\n", "set telnet-dialout port 1 2005"},
      {"set telnet-dialout port 1 2005\n", "set telnet-dialout port 1 2005\n"},
      {"set modem init-strings a b c d e\n", "set modem init-strings 1 a b c d e"},
      {"set modem sim_number +49\n", "set modem sim_number 1 +49"},
      {"set api-config api-port 81\n", "set api-config api-port port 81"},
      {"set api-config tcp-port status enable\n", "set api-config tcp-port status enable\n"},
      {"set lb master enable\n", ""},
      {"set slave 2 10.0.0.1\n", ""},
      {"set hostname gw\n", "set hostname gw\n"},
  };
  for (const auto &c : cases) EXPECT_EQ(cfg_convert_old_line(c.in), c.out) << c.in;
}

}  // namespace
