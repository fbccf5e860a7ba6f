// The mailer's composing steps: Base64 line breaking, placeholders, the
// exact message bytes with and without attachments.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include "mailer.h"

namespace {

TEST(MailerBase64, StandardAlphabetWithPadding) {
  struct {
    const char *in, *out;
  } cases[] = {{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="},
               {"\xff\xfe\xfd", "//79"}};
  // The last case needs the two symbols that follow the letters and digits: ff fe fd splits into
  // the 6-bit values 63, 63, 59 and 61, which encode as "//79".
  for (auto &c : cases) EXPECT_EQ(mailer_base64(c.in), c.out) << c.in;
}

TEST(MailerBase64, LinesOf71Characters) {
  std::string body(54, 'a');  // 72 characters of Base64
  std::string lines = mailer_base64_lines(body);
  // One line end after character 71 leaves a single character on the second line, and no line end
  // follows it, hence 72 + 2.
  ASSERT_EQ(lines.size(), 72u + 2u);
  EXPECT_EQ(lines.substr(71, 2), "\r\n");
  EXPECT_EQ(lines.substr(0, 71) + lines.substr(73), mailer_base64(body));
  // 51 bytes encode to 68 characters, which fit on one line, so no break may appear.
  EXPECT_EQ(mailer_base64_lines(std::string(51, 'a')).find('\r'), std::string::npos);
}

TEST(MailerFill, PlaceholdersInOrderSubjectFirst) {
  mail_job job;
  job.subject = "Alert %s";
  job.body = "value %s\nmore %s and %d %s\n";
  // One list of values serves both texts: the subject uses up the first and the body goes on with
  // "y". The CR and the LF each turn into a blank, so a value cannot start a header line of its
  // own.
  mailer_fill(&job, {"x\r\nBcc: evil", "y"}, 0);
  EXPECT_EQ(job.subject, "Alert x  Bcc: evil");
  // The time line, then the body; placeholders past the values are empty.
  size_t nl = job.body.find('\n');
  // Without a newline, nl + 1 would wrap to 0 and the next check would compare the whole body.
  ASSERT_NE(nl, std::string::npos);
  EXPECT_EQ(job.body.substr(nl + 1), "value y\nmore  and %d \n");
}

TEST(MailerCompose, PlainMessageBytes) {
  mail_job job;
  job.sender = "gw@example.org";
  job.to = {"a@example.org", "b@example.org"};
  job.body = "hello\n";
  std::string m;
  ASSERT_EQ(mailer_compose(job, 5, &m, stderr), 0);
  EXPECT_EQ(m,
            "From: gw@example.org\r\nTo: a@example.org,b@example.org\r\nSubject: (No Subject)\r\n"
            "Content-Type: text/plain; charset=us-ascii\r\nContent-Transfer-Encoding: base64\r\n\r\n"
            "aGVsbG8K\r\n");
}

TEST(MailerCompose, AttachmentsEndWithTheClosingBoundary) {
  char path[] = "/tmp/mailer-att-XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  // The length is given explicitly because the data starts with a zero byte, which would end a C
  // string.
  ASSERT_EQ(write(fd, "\x00\x01\x02", 3), 3);
  close(fd);
  mail_job job;
  job.sender = "gw@example.org";
  job.to = {"a@example.org"};
  job.subject = "S";
  job.has_subject = true;
  job.body = "b\n";
  job.attachments = {path};
  std::string m;
  // The 77 comes back in the boundary "AA77BB"; the plain message above shows no trace of its 5.
  ASSERT_EQ(mailer_compose(job, 77, &m, stderr), 0);
  // Dropping the 5 characters of "/tmp/" leaves the bare file name, which both part headers must
  // carry.
  std::string name = std::string(path).substr(5);
  EXPECT_EQ(m,
            "From: gw@example.org\r\nTo: a@example.org\r\nSubject: S\r\nMIME-Version: 1.0\r\n"
            "Content-Type: multipart/mixed;\r\n boundary=\"AA77BB\"\r\n\r\n\r\n"
            "--AA77BB\r\nContent-Type: text/plain; charset=\"us-ascii\"\r\nContent-Transfer-Encoding: base64\r\n\r\n"
            "Ygo=\r\n"
            "\r\n--AA77BB\r\nContent-Type: application/octet-stream; name=\"" + name + "\"\r\n"
            "Content-Transfer-Encoding: base64\r\nContent-Disposition: attachment; filename=\"" + name + "\"\r\n\r\n"
            "AAEC\r\n\r\n--AA77BB--\r\n");
  unlink(path);
}

TEST(MailerAddress, AngleBrackets) {
  EXPECT_EQ(mailer_address_of("Admin <a@b.c>"), "a@b.c");
  EXPECT_EQ(mailer_address_of("a@b.c"), "a@b.c");
}

}  // namespace
