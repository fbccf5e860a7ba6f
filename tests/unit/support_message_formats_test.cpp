// The message formats that cross from one program to another besides the
// files: the received-message report ("SMSG") written by the driver and read
// by gatewayd and the inbox store, and the routing in request and job names.
#include <gtest/gtest.h>

#include <string>

#include "job_route.h"
#include "smsg_report.h"

namespace {

// ---------------------------------------------------------------------------
// Job-file name route

TEST(JobRoute, RequestNamesAreReadInGroupsOfThree) {
  // The numbers after the base name are read as message id, modem and priority, and each further
  // group writes over the one before. So abc-5-0-1-7-0-3 ends as 7, 0, 3, while abc-5-0-1-9 has
  // only a new message id in its second group and keeps modem 0 and priority 1 from the first.
  // Numbers that are absent leave id 0, modem 0 and priority 2.
  struct {
    const char *path;
    // Unsigned, because an id such as 4000000000 does not fit a signed 32-bit number.
    uint32_t msgid;
    int modem, priority;
  } cases[] = {
      {"/tmp/abc-0-0-3", 0, 0, 3},   {"/tmp/abc-0-0-2", 0, 0, 2},       {"/tmp/abc", 0, 0, 2},
      {"/tmp/abc-12", 12, 0, 2},     {"/tmp/abc-12-1", 12, 1, 2},       {"/tmp/abc-4000000000-0-1", 4000000000u, 0, 1},
      {"/tmp/abc-5-0-1-7-0-3", 7, 0, 3}, {"/tmp/abc-5-0-1-9", 9, 0, 1},
  };
  for (auto &c : cases) {
    job_route r = job_route_of_request(c.path);
    EXPECT_EQ(c.msgid, r.msgid) << c.path;
    EXPECT_EQ(c.modem, r.modem) << c.path;
    EXPECT_EQ(c.priority, r.priority) << c.path;
  }
}

// The form tells the reader how many numbers to take, since the name alone cannot: 5-0-1 read
// without a message id gives modem 5 and priority 0, and the last number is ignored. In that form
// the first number is also given back as the message id, so 12-2 yields 12 for both. The directory
// plays no part here: /var/tmp/job-12-2 is read, though job_route_is_job_path refuses it.
TEST(JobRoute, JobNamesAsTheDriverReadsThem) {
  struct {
    const char *path;
    job_route_form form;
    uint32_t msgid;
    int modem, priority;
  } cases[] = {
      {"/tmp/Ab3xYz-0-3", JOB_ROUTE_WITHOUT_MSGID, 0, 0, 3},
      {"/tmp/Ab3xYz-1-1", JOB_ROUTE_WITHOUT_MSGID, 1, 1, 1},
      {"/tmp/Ab3xYz-77-0-3", JOB_ROUTE_WITH_MSGID, 77, 0, 3},
      {"/tmp/Ab3xYz-4000000000-0-1", JOB_ROUTE_WITH_MSGID, 4000000000u, 0, 1},
      {"/tmp/Ab3xYz-77-0", JOB_ROUTE_WITH_MSGID, 77, 0, 2},                      // two of three: priority 2
      {"/tmp/Ab3xYz-5-0-1", JOB_ROUTE_WITHOUT_MSGID, 5, 5, 0},                    // broadcast: the first two
      {"/tmp/Ab3xYz", JOB_ROUTE_WITHOUT_MSGID, 0, 0, 2},
      {"/var/tmp/job-12-2", JOB_ROUTE_WITHOUT_MSGID, 12, 12, 2},
  };
  for (auto &c : cases) {
    job_route r = job_route_of_job(c.path, c.form);
    EXPECT_EQ(c.msgid, r.msgid) << c.path;
    EXPECT_EQ(c.priority, r.priority) << c.path;
    EXPECT_EQ(c.modem, r.modem) << c.path;
  }
}

// The writer puts the modem before the priority in both forms, and the readers depend on that
// order. A suffix has to be read back with the form it was written in, because nothing in the text
// marks which form it is.
TEST(JobRoute, SuffixesAndTheirReadersAgree) {
  job_route r;
  r.msgid = 4000000000u;
  r.modem = 3;
  r.priority = 1;
  EXPECT_EQ("-4000000000-3-1", job_route_suffix(r, JOB_ROUTE_WITH_MSGID));
  EXPECT_EQ("-3-1", job_route_suffix(r, JOB_ROUTE_WITHOUT_MSGID));
  // A request name has no form argument: its reader expects the three-number suffix, so only
  // JOB_ROUTE_WITH_MSGID is tried with it.
  job_route back = job_route_of_request(("/tmp/q1w2e3" + job_route_suffix(r, JOB_ROUTE_WITH_MSGID)).c_str());
  EXPECT_EQ(4000000000u, back.msgid);
  EXPECT_EQ(3, back.modem);
  EXPECT_EQ(1, back.priority);
  r.msgid = 41;
  back = job_route_of_job(("/tmp/q1w2e3" + job_route_suffix(r, JOB_ROUTE_WITH_MSGID)).c_str(), JOB_ROUTE_WITH_MSGID);
  EXPECT_EQ(41u, back.msgid);
  EXPECT_EQ(1, back.priority);
  back = job_route_of_job(("/tmp/q1w2e3" + job_route_suffix(r, JOB_ROUTE_WITHOUT_MSGID)).c_str(),
                          JOB_ROUTE_WITHOUT_MSGID);
  EXPECT_EQ(3, back.modem);
  EXPECT_EQ(1, back.priority);
}

// Unlike the two readers, which fall back on defaults, this check takes only an exact shape: the
// directory, one slash, six letters or digits, then two or three plain numbers as the form
// demands, and nothing after them. In /tmp//Ab3xY-0-2 the second slash would make up the sixth
// character, but a slash does not count as part of the base name. Signs, a trailing blank or
// newline and an eleven-digit number are refused as well, while 4294967295, the largest 32-bit id,
// passes.
TEST(JobRoute, OnlyJobPathsAsGatewaydMakesThem) {
  const job_route_form with = JOB_ROUTE_WITH_MSGID, without = JOB_ROUTE_WITHOUT_MSGID;
  struct {
    const char *path;
    job_route_form form;
    bool job;
  } cases[] = {
      {"/tmp/Ab3xYz-0-2", without, true},
      {"/tmp/Ab3xYz-41-0-3", with, true},
      {"/tmp/000000-4294967295-255-3", with, true},
      {"/tmp/Ab3xYz-0-2", with, false},       // two numbers where three belong
      {"/tmp/Ab3xYz-41-0-3", without, false},
      {"/etc/victim", without, false},
      {"/etc/victim", with, false},
      {"/tmp/Ab3xYz", without, false},        // no route
      {"/tmp/Ab3xYz-2", without, false},      // one number
      {"/tmp/Ab3xYz-1-2-3-4", with, false},   // four
      {"/tmp/Ab3xY-0-2", without, false},     // base name too short
      {"/tmp/Ab3xYzz-0-2", without, false},   // too long
      {"/tmp/Ab.xYz-0-2", without, false},
      {"/tmp/../etc/x-0-2", without, false},
      {"/tmp/Ab3xYz-0-2/../../etc/victim", without, false},
      {"/tmp//Ab3xY-0-2", without, false},
      {"/tmpAb3xYz-0-2", without, false},
      {"/var/tmp/job-12-2", without, false},
      {"/tmp/Ab3xYz-0--2", without, false},
      {"/tmp/Ab3xYz-0-+2", without, false},
      {"/tmp/Ab3xYz-0-2 ", without, false},
      {"/tmp/Ab3xYz-0-2\n", without, false},
      {"/tmp/Ab3xYz-0-12345678901", without, false},
      {"tmp/Ab3xYz-0-2", without, false},
      {"", without, false},
  };
  for (auto &c : cases) EXPECT_EQ(c.job, job_route_is_job_path(c.path, c.form)) << c.path;
  // A third argument takes the place of /tmp rather than adding to it, so a path in /tmp is then
  // refused.
  EXPECT_TRUE(job_route_is_job_path("/s/d/Ab3xYz-0-2", without, "/s/d"));
  EXPECT_FALSE(job_route_is_job_path("/tmp/Ab3xYz-0-2", without, "/s/d"));
}

// ---------------------------------------------------------------------------
// Received-message report

std::string report(uint8_t index, const std::string &sender, const std::string &text, int enc) {
  // The date and time are fixed so that the cases differ only in index, sender, text and encoding.
  return smsg_write_message(index, sender, "11/01/09", "10:26:26", text, enc);
}

// The modem index is a raw byte straight after SMSG, and index 0 adds no byte at all. An encoding
// of 12 is written as 0. The text goes out unchanged even when it holds a separator, but the
// sender does not: every bar in x^|^y^|^|^z becomes a blank, so the overlapping separators are
// broken up too.
TEST(SmsgReport, WrittenByteForByte) {
  struct {
    std::string got, want;
  } cases[] = {
      {report(0, "+12025550123", "Hello", 0), "SMSG^|^+12025550123^|^11/01/09^|^10:26:26^|^Hello^|^0^|^"},
      {report(3, "1", "x", 1), std::string("SMSG\x03^|^1^|^11/01/09^|^10:26:26^|^x^|^1^|^")},
      {report(0, "+1", "00480069", 2), "SMSG^|^+1^|^11/01/09^|^10:26:26^|^00480069^|^2^|^"},
      {report(0, "+1", "", 12), "SMSG^|^+1^|^11/01/09^|^10:26:26^|^^|^0^|^"},
      {report(0, "+1", "a^|^b", 0), "SMSG^|^+1^|^11/01/09^|^10:26:26^|^a^|^b^|^0^|^"},
      // The sender is read from the front: its separators are broken up.
      {report(0, "x^|^y^|^|^z", "t", 0), "SMSG^|^x^ ^y^ ^ ^z^|^11/01/09^|^10:26:26^|^t^|^0^|^"},
  };
  for (auto &c : cases) EXPECT_EQ(c.want, c.got);
}

// Sender, date and time are cut from the front and the encoding from the back; whatever lies
// between is the text, which may therefore hold separators. In ab^|^|^0^|^ the last separator
// before the 0 leaves ab^| as text, where a search from the front would have stopped after ab. The
// count includes the SMSG field, so 6 is a complete report and 5 lacks the encoding. Text with no
// separator after it is not handed out, and the count stays at 4.
TEST(SmsgReport, ReadFromBothEnds) {
  struct {
    std::string data;
    int fields;
    uint8_t index;
    std::string sender, date, time, text, enc;
  } cases[] = {
      {"SMSG^|^+12025550123^|^11/01/09^|^10:26:26^|^Hello^|^0^|^", 6, 0, "+12025550123", "11/01/09", "10:26:26",
       "Hello", "0"},
      {std::string("SMSG\x07^|^+8^|^d^|^t^|^x^|^1^|^"), 6, 7, "+8", "d", "t", "x", "1"},
      {"SMSG^|^+1^|^d^|^t^|^abc^|^2^|^zzz^|^0^|^", 6, 0, "+1", "d", "t", "abc^|^2^|^zzz", "0"},
      {"SMSG^|^+1^|^d^|^t^|^^|^^|^1^|^", 6, 0, "+1", "d", "t", "^|^", "1"},
      {"SMSG^|^+1^|^d^|^t^|^ab^|^|^0^|^", 6, 0, "+1", "d", "t", "ab^|", "0"},
      {"SMSG^|^+1^|^d^|^t^|^|^^|^0^|^", 6, 0, "+1", "d", "t", "|^", "0"},
      {"SMSG^|^+1^|^d^|^t^|^^|^0^|^", 6, 0, "+1", "d", "t", "", "0"},
      {"SMSG^|^+1^|^d^|^t^|^text^|^0", 6, 0, "+1", "d", "t", "text", "0"},  // no final separator
      {std::string("SMSG^|^+1^|^d^|^t^|^a\0b^|^1^|^", 30), 6, 0, "+1", "d", "t", std::string("a\0b", 3), "1"},
      {"SMSG^|^+1^|^d^|^t^|^text^|^", 5, 0, "+1", "d", "t", "text", ""},
      {"SMSG^|^+1^|^d^|^t^|^text", 4, 0, "+1", "d", "t", "", ""},
      {"SMSG^|^+1^|^d^|^", 3, 0, "+1", "d", "", "", ""},
      {"SMSG", 0, 0, "", "", "", "", ""},
      {"", 0, 0, "", "", "", "", ""},
  };
  for (auto &c : cases) {
    // A new record for each case, so that fields the reader did not reach show up as empty and not
    // as values left from the case before.
    smsg_report r;
    // The length is passed along because a text may hold a zero byte, as in the a\0b case; taken
    // as a C string, that report would end in the middle of its text.
    EXPECT_EQ(c.fields, smsg_read(c.data.data(), c.data.size(), &r)) << c.data;
    EXPECT_EQ(c.index, r.modem_index) << c.data;
    EXPECT_EQ(c.sender, r.sender) << c.data;
    EXPECT_EQ(c.date, r.date) << c.data;
    EXPECT_EQ(c.time, r.time) << c.data;
    EXPECT_EQ(c.text, r.text) << c.data;
    EXPECT_EQ(c.enc, r.encoding) << c.data;
  }
}

TEST(SmsgReport, WhatTheWriterWritesTheReaderGivesBack) {
  // These texts contain or border on parts of the separator, so that joined to the real ones they
  // form extra matches. For example, x^| is written as x^|^|^ and |^y as ^|^|^y, and both must
  // still come back whole.
  const char *texts[] = {"", "plain", "abc^|^2^|^zzz", "^|^", "^", "|", "x^|", "|^y", "^|^^|^", "a\r\nb"};
  for (const char *t : texts) {
    for (int enc : {SMS_ENC_ASCII, SMS_ENC_EXTENDED, SMS_ENC_UNICODE}) {
      std::string data = smsg_write_message(5, "+4917012345", "24/05/01", "12:00:00", t, enc);
      smsg_report r;
      // A short count ends the test here, since the field checks below mean something only for a
      // complete report.
      ASSERT_EQ(6, smsg_read(data.data(), data.size(), &r)) << data;
      EXPECT_EQ(5, r.modem_index);
      EXPECT_EQ("+4917012345", r.sender);
      EXPECT_EQ("24/05/01", r.date);
      EXPECT_EQ("12:00:00", r.time);
      EXPECT_EQ(t, r.text) << data;
      EXPECT_EQ(enc, smsg_encoding_number(r)) << data;
    }
  }
}

}  // namespace
