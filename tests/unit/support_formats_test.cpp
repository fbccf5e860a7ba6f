// The file formats that cross from one program to another: the driver job
// file, the outbox record, the request file's text and prepared forms and the
// 44-byte broken-down time. Each writer is checked against bytes written out
// by hand, each reader against hand-made files, including short and damaged
// ones, and each reader takes back what its writer wrote.
#include <gtest/gtest.h>
#include <string.h>

#include <string>

#include "job_file_format.h"
#include "outbox_record_format.h"
#include "request_file_format.h"
#include "time_record_format.h"

namespace {

// Big-endian 32-bit value as 4 bytes, written out by hand.
std::string be32(uint32_t v) {
  // Shifting the value gives the same bytes on a host of either byte order. For example 4000000000
  // is 0xEE6B2800 and becomes EE 6B 28 00.
  std::string s(4, '\0');
  s[0] = static_cast<char>(v >> 24);
  s[1] = static_cast<char>(v >> 16);
  s[2] = static_cast<char>(v >> 8);
  s[3] = static_cast<char>(v);
  return s;
}

std::string padded(const std::string &text, size_t size) {
  // resize fills with zero bytes but also cuts, so text longer than size would be shortened
  // without notice.
  std::string s = text;
  s.resize(size, '\0');
  return s;
}

// ---------------------------------------------------------------------------
// Driver job file
// ---------------------------------------------------------------------------

TEST(JobFileFormat, HeadTextAndFiftyByteRecords) {
  // The old content must be gone afterwards: building the head replaces the string, while adding a
  // number appends to it. The head therefore has to come first.
  std::string out = "stale";
  job_file_build_head(out, 2, 8, "Hello");
  job_file_add_number(out, "+4912345");
  job_file_add_number(out, std::string(60, '7'));  // cut to 49 bytes
  // The explicit lengths are needed because these literals start with a zero byte, where a plain
  // conversion would stop. The total is 12 bytes of head, 5 of text and 2 records of 50, so 117.
  std::string expected = std::string("\0\0\0\x02", 4) + std::string("\0\0\0\x08", 4) + std::string("\0\0\0\x05", 4) +
                         "Hello" + padded("+4912345", 50) + padded(std::string(49, '7'), 50);
  EXPECT_EQ(expected, out);
}

TEST(JobFileFormat, HeadReader) {
  struct {
    std::string bytes;
    int result;
    uint32_t count;
    int32_t encoding;
    uint32_t length;
  } cases[] = {
      {std::string("\0\0\0\x03\xff\xff\xff\xfe\0\0\x01\x00", 12), 0, 3, -2, 256},
      {std::string("\0\0\0\x03\0\0\0\x08\0\0\0\x05Hello", 17), 0, 3, 8, 5},  // only the head is read
      {std::string("\0\0\0\x03\0\0\0\x08\0\0", 10), -1, 3, 8, 0},           // short: the rest reads as 0
      {std::string("\0\0", 2), -1, 0, 0, 0},
      {"", -1, 0, 0, 0},
  };
  for (auto &c : cases) {
    job_file_head h;
    // Filled with 99 so that a field the reader leaves alone would show. Even on -1 the fields are
    // set: with 10 bytes, count and encoding are complete, and the 2 bytes left are too few for
    // the length, which becomes 0.
    h.count = h.text_length = 99;
    h.encoding = 99;
    EXPECT_EQ(c.result, job_file_parse_head(c.bytes.data(), c.bytes.size(), &h)) << c.bytes.size();
    EXPECT_EQ(c.count, h.count) << c.bytes.size();
    EXPECT_EQ(c.encoding, h.encoding) << c.bytes.size();
    EXPECT_EQ(c.length, h.text_length) << c.bytes.size();
  }
}

TEST(JobFileFormat, NumberRecordReader) {
  std::string short_record = padded("555", 50);
  // The extra byte is for the terminator, which a record without a zero byte does not bring along.
  // No length is passed to the reader, so the caller must hand it a whole record.
  char out[JOB_FILE_NUMBER_SIZE + 1];
  memset(out, 'x', sizeof out);
  job_file_parse_number(reinterpret_cast<const unsigned char *>(short_record.data()), out);
  EXPECT_STREQ("555", out);

  std::string full_record(50, '9');  // no zero byte at all
  job_file_parse_number(reinterpret_cast<const unsigned char *>(full_record.data()), out);
  EXPECT_EQ(full_record, std::string(out));
}

// ---------------------------------------------------------------------------
// Outbox record
// ---------------------------------------------------------------------------

outbox_record_fields sample_record() {
  outbox_record_fields r;
  r.recipients = ",555,Team";
  r.handler = 1;
  r.encoding = 8;
  // Above the largest signed 32-bit value, so a reader or writer that treated the id as signed
  // would be noticed.
  r.msgid = 4000000000u;
  r.text = "it's";
  r.owner = "admin";
  return r;
}

// Strings carry their length in front and have no terminator: ",555,Team" is 9 bytes. The three
// numbers between recipients and text are handler, encoding and message id, in that order.
const std::string kSampleRecord = be32(9) + ",555,Team" + be32(1) + be32(8) + be32(4000000000u) + be32(4) + "it's" +
                                  be32(5) + "admin";

TEST(OutboxRecordFormat, WriterLayout) { EXPECT_EQ(kSampleRecord, outbox_record_build(sample_record())); }

TEST(OutboxRecordFormat, ReaderTakesBackWhatWasWritten) {
  outbox_record_fields back;
  // Parsing starts from the hand-written bytes, not from the writer's output, so a mistake shared
  // by both sides cannot cancel out.
  ASSERT_EQ(0, outbox_record_parse(kSampleRecord, &back));
  outbox_record_fields want = sample_record();
  EXPECT_EQ(want.recipients, back.recipients);
  EXPECT_EQ(want.handler, back.handler);
  EXPECT_EQ(want.encoding, back.encoding);
  EXPECT_EQ(want.msgid, back.msgid);
  EXPECT_EQ(want.text, back.text);
  EXPECT_EQ(want.owner, back.owner);
}

TEST(OutboxRecordFormat, DamagedRecordsAreRefused) {
  struct {
    std::string bytes;
    int result;
    const char *text;
  } cases[] = {
      {be32(0) + be32(0) + be32(0) + be32(7) + be32(2) + std::string("a\0", 2) + be32(0), 0, "a"},  // text ends at NUL
      {be32(0xffffffff) + "x", -1, ""},                                        // negative length
      {be32(4) + ",1", -1, ""},                                                // runs past the end
      {be32(0) + be32(0) + be32(0), -1, ""},                                   // message id missing
      {be32(0) + be32(0) + be32(0) + be32(7) + be32(3) + "abc", -1, ""},       // owner missing
  };
  for (auto &c : cases) {
    outbox_record_fields out;
    // A marker for the failing cases: a refused record must leave the caller's text as it was. In
    // the accepted case the two stored bytes "a" and zero come back as just "a".
    out.text = "unchanged";
    EXPECT_EQ(c.result, outbox_record_parse(c.bytes, &out)) << c.bytes.size();
    EXPECT_EQ(c.result == 0 ? c.text : "unchanged", out.text) << c.bytes.size();
  }
}

// ---------------------------------------------------------------------------
// Request file
// ---------------------------------------------------------------------------

request_fields request(const std::string &owner, int32_t enc, const std::string &text, const char *numbers,
                       const char *names, const char *groups) {
  request_fields r;
  r.owner = owner;
  r.encoding = enc;
  r.text = text;
  const char *lists[REQUEST_LISTS] = {numbers, names, groups};
  for (int i = 0; i < REQUEST_LISTS; ++i) {
    // A null pointer means the list is absent, while "" means it is present and empty. The two are
    // written differently, so the flag is kept apart from the bytes.
    r.lists[i].present = lists[i] != nullptr;
    if (lists[i]) r.lists[i].bytes = lists[i];
  }
  return r;
}

TEST(RequestFileFormat, TextFormWriter) {
  struct {
    request_fields req;
    std::string text;
  } cases[] = {
      {request("admin", 0, "Hi", "555^|^", "", ""),
       "admin)|(0)|(2)|(Hi)|(NUMBER:6:555^|^)|(NAME:0:)|(GROUP:0:)|("},
      {request("bob", 8, "a)|(b", nullptr, "0^|^Bob^|^", nullptr), "bob)|(8)|(5)|(a)|(b)|(NAME:10:0^|^Bob^|^)|("},
      {request("", -1, "", nullptr, nullptr, "__GALL__"), ")|(-1)|(0)|()|(GROUP:8:__GALL__)|("},
  };
  // Lengths count bytes: "555^|^" is 6 and "0^|^Bob^|^" is 10. The text "a)|(b" contains the
  // separator itself, and its length 5 is what tells a reader where it ends. An absent list leaves
  // no field, an empty one leaves "NAME:0:".
  for (auto &c : cases) EXPECT_EQ(c.text, request_text_build(c.req));
}

void expect_same(const request_fields &want, const request_fields &got, const std::string &label) {
  EXPECT_EQ(want.owner, got.owner) << label;
  EXPECT_EQ(want.encoding, got.encoding) << label;
  EXPECT_EQ(want.text, got.text) << label;
  // Presence is compared as well as content, since an absent and an empty list both hold no bytes.
  // The label tells which case and form failed.
  for (int i = 0; i < REQUEST_LISTS; ++i) {
    EXPECT_EQ(want.lists[i].present, got.lists[i].present) << label << " list " << i;
    EXPECT_EQ(want.lists[i].bytes, got.lists[i].bytes) << label << " list " << i;
  }
}

TEST(RequestFileFormat, EachReaderTakesBackItsWriter) {
  // Chosen for the edges: a newline and a separator inside the text, an owner that fills the
  // 50-byte field with no room for a zero byte, a text starting with a zero byte, and a request
  // without lists.
  request_fields cases[] = {
      request("admin", 0, "Hi\nthere", "555^|^", "0^|^Bob^|^", "G1^|^"),
      request("u", 1, "a)|(b", "1^|^", nullptr, nullptr),
      request(std::string(50, 'o'), 8, std::string("\0\x01", 2), nullptr, nullptr, "__ALL__"),
      request("x", 2, "", nullptr, nullptr, nullptr),
  };
  for (const request_fields &req : cases) {
    request_fields from_text, from_prepared;
    ASSERT_EQ(0, request_text_parse(request_text_build(req), from_text));
    expect_same(req, from_text, "text " + req.owner);
    ASSERT_EQ(0, request_prepared_parse(request_prepared_build(req), from_prepared));
    expect_same(req, from_prepared, "prepared " + req.owner);
  }
}

TEST(RequestFileFormat, PreparedFormLayoutAndDamage) {
  std::string bytes = request_prepared_build(request("al", 8, "Hi", nullptr, "0^|^B^|^", nullptr));
  // The owner takes a fixed 50 bytes, and numbers are binary here instead of decimal text. A list
  // is its tag, a 4-byte length and its bytes; "0^|^B^|^" makes 8.
  EXPECT_EQ(padded("al", 50) + be32(8) + be32(2) + "Hi" + "NAME:" + be32(8) + "0^|^B^|^", bytes);

  struct {
    std::string bytes;
    int result;
  } cases[] = {
      {padded("al", 50) + be32(8), -1},                        // no text length
      {padded("al", 50) + be32(8) + be32(0xffffffff), -1},     // negative text length
      {padded("al", 50) + be32(8) + be32(3) + "Hi", -1},       // text runs past the end
      {padded("al", 50) + be32(8) + be32(2) + "Hi", 0},        // no lists at all
      {padded("al", 50) + be32(8) + be32(2) + "HiGROUP:" + be32(9) + "G^|^", 0},  // list cut short
  };
  for (auto &c : cases) {
    request_fields out;
    out.text = "unchanged";
    // Text and lists are treated differently: a text running past the end refuses the file, but a
    // list that announces 9 bytes and has 4 is accepted with what is there.
    EXPECT_EQ(c.result, request_prepared_parse(c.bytes, out)) << c.bytes.size();
    EXPECT_EQ(c.result == 0 ? "Hi" : "unchanged", out.text) << c.bytes.size();
  }
  request_fields cut;
  // Picks the cut list by its position in the table, so a case inserted before it or a changed
  // order needs a new index here.
  ASSERT_EQ(0, request_prepared_parse(cases[4].bytes, cut));
  EXPECT_TRUE(cut.lists[REQUEST_LIST_GROUP].present);
  EXPECT_EQ("G^|^", cut.lists[REQUEST_LIST_GROUP].bytes);
}

TEST(RequestFileFormat, FieldSplitterKeepsTheLastPiece) {
  struct {
    const char *text;
    size_t from;
    std::vector<std::string> fields;
  } cases[] = {
      {"a)|(b)|(", 0, {"a", "b", ""}},
      {"a)|(b", 0, {"a", "b"}},
      {"", 0, {""}},
      {"a)|(b)|(c", 4, {"b", "c"}},
  };
  // A separator at the very end yields a last empty piece, and empty input yields one empty piece,
  // so the result has at least one entry in these cases. Starting at 4 skips "a" and its 3-byte
  // separator, landing on "b".
  for (auto &c : cases) EXPECT_EQ(c.fields, request_split_fields(c.text, c.from)) << c.text;
}

broadcast_fields sample_broadcast() {
  broadcast_fields b;
  b.msgid = 77;
  b.modem = 1;
  b.encoding = 8;
  b.sender = "+4912345";
  // Holds the field separator on purpose, so the text form can be read back correctly just by
  // using the stored length.
  b.text = "a)|(b";
  b.recipients = "G1]|[G2]|[";
  return b;
}

void expect_same(const broadcast_fields &want, const broadcast_fields &got, const std::string &label) {
  EXPECT_EQ(want.msgid, got.msgid) << label;
  EXPECT_EQ(want.modem, got.modem) << label;
  EXPECT_EQ(want.encoding, got.encoding) << label;
  EXPECT_EQ(want.sender, got.sender) << label;
  EXPECT_EQ(want.text, got.text) << label;
  EXPECT_EQ(want.recipients, got.recipients) << label;
}

TEST(BroadcastFormat, BothFormsWrittenAndReadBack) {
  broadcast_fields b = sample_broadcast();
  std::string text = broadcast_text_build(b);
  EXPECT_EQ("77)|(1)|(8)|(5)|(+4912345)|(a)|(b)|(G1]|[G2]|[", text);
  std::string file = broadcast_file_build(b);
  // The modem is a single byte, unlike the 4-byte numbers around it. The recipients have no length
  // and run to the end of the file: 4 + 1 + 4 + 4 + 50 + 5 + 10 = 78 bytes.
  EXPECT_EQ(be32(77) + "\x01" + be32(8) + be32(5) + padded("+4912345", 50) + "a)|(bG1]|[G2]|[", file);

  broadcast_fields from_text, from_file;
  ASSERT_EQ(0, broadcast_text_parse(text, from_text));
  expect_same(b, from_text, "text");
  ASSERT_EQ(0, broadcast_file_parse(file, from_file));
  expect_same(b, from_file, "file");
}

TEST(BroadcastFormat, DamagedFormsAreRefused) {
  struct {
    std::string text;
    int result;
  } texts[] = {
      {"1)|(0)|(0)|(2)|(0)|(hi)|(G]|[", 0},
      {"1)|(0)|(0)|(2)|(0", -1},          // sender not closed
      {"1)|(0)|(0)|(-1)|(0)|(hi", -1},    // negative text length
      {"1)|(0)|(0)|(12)|(0)|(hi)|(G]|[", 0},  // longer than what is left: cut to its field
  };
  for (auto &c : texts) {
    broadcast_fields out;
    out.text = "unchanged";
    // In the last case 12 bytes are announced but 9 are left, "hi" and what follows it. The reader
    // then falls back to the next separator and returns "hi". A negative length gets no such
    // fallback.
    EXPECT_EQ(c.result, broadcast_text_parse(c.text, out)) << c.text;
    EXPECT_EQ(c.result == 0 ? "hi" : "unchanged", out.text) << c.text;
  }
  struct {
    std::string bytes;
    int result;
  } files[] = {
      {be32(1) + std::string(1, '\0') + be32(0) + be32(2) + padded("0", 50) + "hi", 0},
      {be32(1) + std::string(1, '\0') + be32(0) + be32(2) + padded("0", 49), -1},  // sender short
      {be32(1) + std::string(1, '\0') + be32(0) + be32(0xffffffff) + padded("0", 50) + "hi", -1},
  };
  // The zero modem byte in the table is built with std::string(1, '\0'), as a "\0" literal would
  // append nothing and shift the later fields. The second file stops at 49 of the 50 sender bytes.
  for (auto &c : files) {
    broadcast_fields out;
    out.text = "unchanged";
    EXPECT_EQ(c.result, broadcast_file_parse(c.bytes, out)) << c.bytes.size();
    EXPECT_EQ(c.result == 0 ? "hi" : "unchanged", out.text) << c.bytes.size();
  }
}

// ---------------------------------------------------------------------------
// Broken-down time
// ---------------------------------------------------------------------------

TEST(TimeRecordFormat, ElevenFieldsAndZeroZone) {
  struct tm tm;
  // Clears the members not set below too, such as the zone name pointer that the platform's struct
  // tm has beside tm_gmtoff.
  memset(&tm, 0, sizeof tm);
  tm.tm_sec = 20;
  tm.tm_min = 13;
  tm.tm_hour = 22;
  tm.tm_mday = 14;
  tm.tm_mon = 10;
  // Years count from 1900 and months from 0, so with month 10 this is 14 November 2023, a Tuesday
  // and day 317 counted from 0.
  tm.tm_year = 123;
  tm.tm_wday = 2;
  tm.tm_yday = 317;
  tm.tm_isdst = 0;
  tm.tm_gmtoff = -3600;
  be_writer w;
  time_record_build(w, tm);
  // The offset -3600 is stored in two's complement, 0xfffff1f0. The eleventh value stands in the
  // zone's place and is 0, which brings the record to 11 * 4 = 44 bytes.
  std::string expected = be32(20) + be32(13) + be32(22) + be32(14) + be32(10) + be32(123) + be32(2) + be32(317) +
                         be32(0) + be32(0xfffff1f0) + be32(0);
  ASSERT_EQ(static_cast<size_t>(TIME_RECORD_SIZE), w.bytes.size());
  EXPECT_EQ(expected, w.bytes);

  be_reader r(w.bytes.data(), w.bytes.size());
  struct tm back;
  ASSERT_EQ(0, time_record_parse(r, &back));
  // The reader must consume the zone value as well, or whatever follows a time record would be
  // read 4 bytes too early.
  EXPECT_EQ(0u, r.left);
  EXPECT_EQ(20, back.tm_sec);
  EXPECT_EQ(13, back.tm_min);
  EXPECT_EQ(22, back.tm_hour);
  EXPECT_EQ(14, back.tm_mday);
  EXPECT_EQ(10, back.tm_mon);
  EXPECT_EQ(123, back.tm_year);
  EXPECT_EQ(2, back.tm_wday);
  EXPECT_EQ(317, back.tm_yday);
  EXPECT_EQ(0, back.tm_isdst);
  EXPECT_EQ(-3600, back.tm_gmtoff);

  // One byte short. The parse has to fail without storing the fields it could still read, which
  // the marker year 77 shows.
  be_reader short_reader(w.bytes.data(), TIME_RECORD_SIZE - 1);
  struct tm untouched;
  memset(&untouched, 0, sizeof untouched);
  untouched.tm_year = 77;
  EXPECT_EQ(-1, time_record_parse(short_reader, &untouched));
  EXPECT_EQ(77, untouched.tm_year);
}

}  // namespace
