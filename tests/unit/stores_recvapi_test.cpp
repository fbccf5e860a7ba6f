// Receive-interface queries: "querycount" and "recvmsg" with their filters,
// the marking of fetched rows, the XML and plain replies byte by byte, the
// percent-encoding, the cutting into replies of at most 4096 bytes and the
// remembered format. Expected texts are built here from the reply layouts.
#include <gtest/gtest.h>

#include "inbox_server.h"
#include "inbox_store.h"
#include "recvapi_format.h"
#include "recvapi_query.h"
#include "stores_test_util.h"

namespace {

// One reply as its two datagrams give it: the status from the header and the text that follows. A
// header whose text never came is reported with status -1.
struct reply {
  int32_t status;
  std::string text;
};

// One inbox row in the order of the test's needs, not of the table; insert puts the fields into
// column order. A status of "0" marks a new message, while "1" and "2" keep it out of the queries.
struct msg {
  std::string number, date, time, text;
  const char *status;
  const char *enc;  // nullptr: NULL
  int modem;
};

class RecvapiTest : public ::testing::Test {
 protected:
  // The inserts use store.db, so the inbox must be open first. A failed ASSERT in SetUp makes
  // googletest skip the test body.
  void SetUp() override {
    scratch_inbox(&store, dir, &lines);
    ASSERT_EQ(0, inbox_open(&store));
  }
  // The fields are pasted into the statement as they are, so test data must not contain a single
  // quote. A missing enc is written as the bare word NULL.
  void insert(const msg &m) {
    std::string sql = "insert into inbox values (" + std::to_string(m.modem) + ",'" + m.number + "','" + m.date +
                      "','" + m.time + "','" + m.text + "','" + m.status + "'," + (m.enc ? m.enc : "NULL") + ")";
    ASSERT_EQ(0, store_exec(store.db.get(), sql.c_str())) << sql;
  }
  // Runs one query; the datagrams sent come back paired as {header, text}.
  std::vector<reply> query(const std::string &q, int fail_after = -1) {
    std::vector<std::string> grams;
    recvapi_context ctx;
    // The context is built anew for each query, while store.recvapi is passed along and keeps the
    // format between calls.
    ctx.db = store.db.get();
    ctx.config_dir = store.paths.config_dir;
    // Queries without an end date stop at today, so this is the real clock. The rows dated 2011
    // lie in the past, and the one with year 99 serves as the future.
    ctx.now = time(nullptr);
    ctx.send = [&grams, fail_after](const void *data, size_t len) {
      // With fail_after = n the first n datagrams are kept and later ones fail. The default of -1
      // never fails.
      if (fail_after >= 0 && static_cast<int>(grams.size()) >= fail_after) return -1;
      grams.emplace_back(static_cast<const char *>(data), len);
      return 0;
    };
    // The size passed on includes the closing zero byte, as it does when a query comes through the
    // socket.
    std::string d = q + '\0';
    recvapi_handle(&store.recvapi, ctx, d.data(), d.size());
    std::vector<reply> out;
    // Each reply is two datagrams: eight bytes with the status at offset 0 and the text length at
    // offset 4, then the text.
    for (size_t i = 0; i + 1 < grams.size(); i += 2) {
      EXPECT_EQ(8u, grams[i].size());
      int32_t len = get_be32(grams[i], 4);
      std::string text = grams[i + 1];
      // The header's length is the text's, a terminating zero not counted.
      EXPECT_TRUE(static_cast<size_t>(len) == text.size() ||
                  (static_cast<size_t>(len) + 1 == text.size() && text.back() == '\0'));
      out.push_back({get_be32(grams[i], 0), text});
    }
    if (grams.size() % 2) out.push_back({-1, grams.back()});
    return out;
  }
  table_rows statuses() { return db_rows(store.paths.db, "select number, status from inbox order by rowid"); }

  scratch_dir dir;
  std::vector<std::string> lines;
  inbox_store store;
};

const std::string kAllNilCount = "querycount^|^Nil^|^Nil^|^Nil^|^Nil^|^Nil^|^Nil^|^";

// The limit comes before the six filters, which querycount has without a limit. With an empty
// prefix the reply uses the format remembered from earlier queries.
std::string fetch(const std::string &limit, const std::string &prefix = "") {
  return prefix + "recvmsg^|^" + limit + "^|^Nil^|^Nil^|^Nil^|^Nil^|^Nil^|^Nil^|^";
}

// The zero byte belongs to the datagram but not to the length in the header: "Count:1" is
// announced as 7 bytes and sent as 8. The recvmsg replies have no such byte.
std::string count_reply(int n) { return "Count:" + std::to_string(n) + '\0'; }

// The count is padded to two digits, so 2 is written "02". The header therefore keeps its length
// from 0 to 99 messages, which check_cut relies on when it tries out counts.
std::string xml_header(int end, int unread, int count) {
  char b[200];
  snprintf(b, sizeof b,
           "<Response_End>%d</Response_End>\r\n<Unread_Available>%d</Unread_Available>\r\n<Msg_Count>%02d</Msg_Count>\r\n",
           end, unread, count);
  return b;
}

// The caller passes the text already percent-encoded; the other fields go in unchanged. The modem
// field is the number, a colon and the SIM number, and ends at the colon when no SIM number is
// configured.
std::string xml_entry(int index, const std::string &modem_field, const std::string &sender, const std::string &date,
                      const std::string &time, const std::string &enc, const std::string &encoded_text) {
  return "<MessageNotification>\r\n<Message_Index>" + std::to_string(index) + "</Message_Index>\r\n<ModemNumber>" +
         modem_field + "</ModemNumber>\r\n<SenderNumber>" + sender + "</SenderNumber>\r\n<Date>" + date +
         "</Date>\r\n<Time>" + time + "</Time>\r\n<EncodingFlag>" + enc + "</EncodingFlag>\r\n<Message>" +
         encoded_text + "</Message>\r\n</MessageNotification>\r\n";
}

std::string plain_header(int end, int unread, int count) {
  char b[100];
  snprintf(b, sizeof b, "From: Tessera Hub/1.41\r\n%d\r\n%d\r\n%02d\r\n", end, unread, count);
  return b;
}

// Has the same fields as the XML entry except the modem, one to a line, and the text is not
// percent-encoded.
std::string plain_entry(int index, const std::string &sender, const std::string &date, const std::string &time,
                        const std::string &enc, const std::string &text) {
  return "Msg_index_" + std::to_string(index) + "\r\n" + sender + "\r\n" + date + "\r\n" + time + "\r\n" + enc +
         "\r\n" + text + "\r\n";
}

// Four rows are new, one of them dated far ahead. The two of "+3" differ only in status and must
// never be counted.
const std::vector<msg> kFilterRows = {
    {"+1", "11/01/05", "08:00:00", "hi", "0", "0", 1},    {"+2", "11/01/10", "12:30:00", "hello", "0", "0", 1},
    {"+1", "11/02/01", "23:59:30", "hi", "0", "0", 1},    {"+3", "10/12/31", "00:00:00", "x", "1", "0", 1},
    {"+3", "10/12/31", "00:00:00", "x", "2", "0", 1},     {"+4", "99/12/31", "10:00:00", "future", "0", "0", 1},
};

TEST_F(RecvapiTest, QueryCountFilters) {
  for (const msg &m : kFilterRows) insert(m);
  // Limits are inclusive: 11/01/10 counts as first and as last day, and 12:30:00 still meets an
  // end time of 12:30:00. Times are compared apart from dates, so a start of 12:00:00 finds two
  // rows from different months. An explicit end date replaces today, which brings in the fourth
  // row. The quotes in the last case must be treated as part of the number.
  struct {
    const char *fields;  // number, from-date, to-date, from-time, to-time, text
    int count;
  } cases[] = {
      {"Nil^|^Nil^|^Nil^|^Nil^|^Nil^|^Nil^|^", 3},  // every new message up to today
      {"+1^|^Nil^|^Nil^|^Nil^|^Nil^|^Nil^|^", 2},
      {"Nil^|^11/01/10^|^Nil^|^Nil^|^Nil^|^Nil^|^", 2},
      {"Nil^|^Nil^|^11/01/10^|^Nil^|^Nil^|^Nil^|^", 2},
      {"Nil^|^Nil^|^99/12/31^|^Nil^|^Nil^|^Nil^|^", 4},
      {"Nil^|^Nil^|^Nil^|^12:00:00^|^Nil^|^Nil^|^", 2},
      {"Nil^|^Nil^|^Nil^|^Nil^|^12:30:00^|^Nil^|^", 2},
      {"Nil^|^Nil^|^Nil^|^Nil^|^Nil^|^hi^|^", 2},
      {"+1^|^11/01/06^|^Nil^|^Nil^|^Nil^|^Nil^|^", 1},
      {"+3^|^Nil^|^Nil^|^Nil^|^Nil^|^Nil^|^", 0},  // fetched or forwarded rows never count
      {"+1' or '1'='1^|^Nil^|^Nil^|^Nil^|^Nil^|^Nil^|^", 0},
  };
  // The same rows serve all cases, so the later counts hold only because counting does not mark
  // what it finds.
  for (auto &c : cases) {
    std::vector<reply> r = query(std::string("querycount^|^") + c.fields);
    ASSERT_EQ(1u, r.size()) << c.fields;
    EXPECT_EQ(RECVAPI_STATUS_LAST, r[0].status);
    EXPECT_EQ(count_reply(c.count), r[0].text) << c.fields;
  }
  EXPECT_EQ(6u, statuses().size());
}

TEST_F(RecvapiTest, RecvmsgWithLimitTwoFetchesAndMarksTwoAtATime) {
  // The file is numbered from 0 and the reply from 1, so mdm0 supplies the SIM number shown for
  // modem 1.
  write_text(dir.file("config/mdm0_initstrings"), "sim_number=+4930\n");
  for (int k = 1; k <= 5; k++) insert({"+" + std::to_string(k), "11/01/0" + std::to_string(k), "10:00:00", "m", "0", "0", 1});
  std::vector<reply> r = query(fetch("2", "http^|^"));
  ASSERT_EQ(1u, r.size());
  EXPECT_EQ(RECVAPI_STATUS_LAST, r[0].status);
  // Response_End says that no further reply follows for this query, not that the inbox is empty.
  // Unread_Available is a flag and not a number: three new rows are left here and it shows 1.
  EXPECT_EQ(xml_header(1, 1, 2) + xml_entry(1, "1:+4930", "+1", "11/01/01", "10:00:00", "ASCII", "m") +
                xml_entry(2, "1:+4930", "+2", "11/01/02", "10:00:00", "ASCII", "m"),
            r[0].text);
  EXPECT_EQ((table_rows{{"+1", "1"}, {"+2", "1"}, {"+3", "0"}, {"+4", "0"}, {"+5", "0"}}), statuses());

  // No prefix is given, so the XML format of the first query still applies. The index starts at 1
  // again, although these are the third and fourth message.
  r = query(fetch("2"));
  ASSERT_EQ(1u, r.size());
  EXPECT_EQ(xml_header(1, 1, 2) + xml_entry(1, "1:+4930", "+3", "11/01/03", "10:00:00", "ASCII", "m") +
                xml_entry(2, "1:+4930", "+4", "11/01/04", "10:00:00", "ASCII", "m"),
            r[0].text);
  EXPECT_EQ(count_reply(1), query(kAllNilCount)[0].text);
}

TEST_F(RecvapiTest, NoMatchAnswersEndOneUnreadZeroCountZero) {
  insert({"+1", "11/01/01", "10:00:00", "m", "0", "0", 1});
  std::vector<reply> r = query("http^|^recvmsg^|^Nil^|^+999^|^Nil^|^Nil^|^Nil^|^Nil^|^Nil^|^");
  ASSERT_EQ(1u, r.size());
  EXPECT_EQ(RECVAPI_STATUS_LAST, r[0].status);
  EXPECT_EQ(xml_header(1, 0, 0), r[0].text);
  // Spelled out in full, so that xml_header itself is checked against fixed bytes and a mistake in
  // the helper cannot hide in the other tests.
  EXPECT_EQ("<Response_End>1</Response_End>\r\n<Unread_Available>0</Unread_Available>\r\n<Msg_Count>00</Msg_Count>\r\n",
            r[0].text);
  r = query("tcp^|^recvmsg^|^Nil^|^+999^|^Nil^|^Nil^|^Nil^|^Nil^|^Nil^|^");
  EXPECT_EQ("From: Tessera Hub/1.41\r\n1\r\n0\r\n00\r\n", r.at(0).text);
}

TEST_F(RecvapiTest, PlainReplyAndEncodingNames) {
  // The four rows cover the encodings 0, 1, 2 and NULL, and NULL is reported as ASCII like 0. The
  // percent sign, the ampersand and the bytes above 127 come back unchanged in a plain reply.
  insert({"+1", "11/01/05", "08:00:00", "50% off & more", "0", "0", 1});
  insert({"+2", "11/01/06", "09:00:00", "\x82t\x82", "0", "1", 2});
  insert({"+3", "11/01/07", "10:00:00", "00480069", "0", "2", 1});
  insert({"+4", "11/01/08", "11:00:00", "none", "0", nullptr, 1});
  std::vector<reply> r = query(fetch("Nil"));  // no prefix yet: plain
  ASSERT_EQ(1u, r.size());
  EXPECT_EQ(plain_header(1, 1, 4) + plain_entry(1, "+1", "11/01/05", "08:00:00", "ASCII", "50% off & more") +
                plain_entry(2, "+2", "11/01/06", "09:00:00", "Extended ASCII", "\x82t\x82") +
                plain_entry(3, "+3", "11/01/07", "10:00:00", "Unicode", "00480069") +
                plain_entry(4, "+4", "11/01/08", "11:00:00", "ASCII", "none"),
            r[0].text);
}

TEST_F(RecvapiTest, PercentEncoding) {
  // A blank becomes %20 and not a plus sign. Control characters are encoded too, while letters,
  // digits, a few marks such as - _ . ! and bytes above 127 stay as they are, so UTF-8 text passes
  // through.
  struct {
    std::string in, out;
  } cases[] = {
      {"50% off & more", "50%25%20off%20%26%20more"},
      {"\"$&+,/:;=?@ <>#%{}|[]\\^~`", "%22%24%26%2B%2C%2F%3A%3B%3D%3F%40%20%3C%3E%23%25%7B%7D%7C%5B%5D%5C%5E%7E%60"},
      {"a\nb\tc\rd\ve\ff", "a%0Ab%09c%0Dd%0Be%0Cf"},
      {"Hello-World_1.2!*'()", "Hello-World_1.2!*'()"},
      {"\xc3\xa9t\xc3\xa9", "\xc3\xa9t\xc3\xa9"},
  };
  for (auto &c : cases) EXPECT_EQ(c.out, recvapi_percent_encode(c.in)) << c.in;

  insert({"+1", "11/01/05", "08:00:00", "50% off & more", "0", "0", 1});
  std::vector<reply> r = query(fetch("Nil", "http^|^"));
  // Only the message is encoded. The plus sign of the sender and the slashes of the date stay as
  // they are.
  EXPECT_EQ(xml_header(1, 1, 1) + xml_entry(1, "1:", "+1", "11/01/05", "08:00:00", "ASCII", "50%25%20off%20%26%20more"),
            r.at(0).text);
}

// Checks a sequence of replies of n messages: each at most 4096 bytes, every
// one but the last partial, entries numbered from 1 in each, the headers'
// counts right, and a partial reply cut only when the next entry would not
// have fitted by the size rule.
void check_cut(const std::vector<reply> &r, size_t n, bool xml, const std::vector<size_t> &raw_lengths,
               const std::function<std::string(int index, size_t msg)> &entry) {
  ASSERT_GT(r.size(), 1u);
  size_t msg_no = 0;
  for (size_t i = 0; i < r.size(); i++) {
    bool last = i + 1 == r.size();
    EXPECT_EQ(last ? RECVAPI_STATUS_LAST : RECVAPI_STATUS_PARTIAL, r[i].status);
    EXPECT_LE(r[i].text.size(), 4096u);
    std::string expected_body;
    int index = 0;
    size_t body_len = r[i].text.size();
    // Rebuilds the reply by adding entries while header, body and the next entry fit into the
    // length received. On a break msg_no is not advanced, so the next reply starts with the very
    // message that did not fit.
    for (; msg_no < n; msg_no++) {
      std::string e = entry(index + 1, msg_no);
      std::string hdr = xml ? xml_header(last ? 1 : 0, 1, index + 1) : plain_header(last ? 1 : 0, 1, index + 1);
      if (hdr.size() + expected_body.size() + e.size() > body_len) break;
      expected_body += e;
      index++;
    }
    std::string hdr = xml ? xml_header(last ? 1 : 0, 1, index) : plain_header(last ? 1 : 0, 1, index);
    EXPECT_EQ(hdr + expected_body, r[i].text) << "reply " << i;
    if (!last && msg_no < n) {
      size_t raw = raw_lengths[msg_no];
      // The size rule adds a fixed amount to the unencoded field lengths. The first of the forty
      // messages has 7 + 8 + 8 + 246 = 269 bytes, with 205 that makes 474, so a cut before it
      // would be right from 3622 bytes on.
      size_t estimate = r[i].text.size() + raw + (xml ? 205 : 20);
      // Percent-encoding can make an entry longer than the estimate, so a cut is also right when
      // the finished entry would pass 4096 bytes.
      std::string next = entry(index + 1, msg_no);
      EXPECT_TRUE(estimate >= 4096 || r[i].text.size() + next.size() > 4096) << "reply " << i << " cut too early";
    }
  }
  // Together the replies must have used up the messages, with none lost or repeated at a cut.
  EXPECT_EQ(n, msg_no);
}

TEST_F(RecvapiTest, FortyLongMessagesComeInSeveralReplies) {
  std::vector<std::string> texts;
  std::vector<size_t> raw;
  for (int k = 0; k < 40; k++) {
    // The letter changes from message to message, so a swapped or repeated entry is noticed. The
    // two blanks grow to %20 each, which makes the encoded text four bytes longer than the raw
    // one.
    std::string t = "msg " + std::to_string(k) + " " + std::string(240, static_cast<char>('a' + k % 26));
    texts.push_back(t);
    insert({"+49" + std::to_string(1000 + k), "11/03/04", "12:00:00", t, "0", "0", 1});
    // sender, date, time and text lengths: what the size rule adds up
    raw.push_back(("+49" + std::to_string(1000 + k)).size() + 8 + 8 + t.size());
  }
  std::vector<reply> r = query(fetch("Nil", "http^|^"));
  check_cut(r, 40, true, raw, [&](int index, size_t m) {
    return xml_entry(index, "1:", "+49" + std::to_string(1000 + m), "11/03/04", "12:00:00", "ASCII",
                     recvapi_percent_encode(texts[m]));
  });
  // The messages are marked as fetched in the partial replies as well as in the last one.
  EXPECT_EQ(count_reply(0), query(kAllNilCount)[0].text);
}

TEST_F(RecvapiTest, PlainRepliesAreCutTheSameWay) {
  std::vector<std::string> texts;
  std::vector<size_t> raw;
  for (int k = 0; k < 40; k++) {
    // Letters only, and a plain reply encodes nothing, so an entry differs from its raw fields
    // just by the index line, the encoding name and the line ends.
    std::string t(270, static_cast<char>('A' + k % 26));
    texts.push_back(t);
    insert({"+" + std::to_string(k), "11/03/04", "12:00:00", t, "0", "1", 1});
    raw.push_back(("+" + std::to_string(k)).size() + 8 + 8 + t.size());
  }
  std::vector<reply> r = query(fetch("Nil", "tcp^|^"));
  check_cut(r, 40, false, raw, [&](int index, size_t m) {
    return plain_entry(index, "+" + std::to_string(m), "11/03/04", "12:00:00", "Extended ASCII", texts[m]);
  });
}

TEST_F(RecvapiTest, FormatIsRememberedBetweenQueries) {
  insert({"+1", "11/01/05", "08:00:00", "hi", "0", "0", 1});
  // The first case shows that plain is the format before a prefix has been seen. An empty prefix
  // then keeps whatever "http" or "tcp" last chose.
  struct {
    const char *prefix;
    bool xml;
  } cases[] = {{"", false}, {"http^|^", true}, {"", true}, {"tcp^|^", false}, {"", false}};
  for (auto &c : cases) {
    // A limit of 0 fetches nothing, so the row stays new and each reply is a bare header that
    // shows only the format.
    std::vector<reply> r = query(c.prefix + std::string("recvmsg^|^0^|^Nil^|^Nil^|^Nil^|^Nil^|^Nil^|^Nil^|^"));
    ASSERT_EQ(1u, r.size());
    EXPECT_EQ(c.xml ? xml_header(1, 0, 0) : plain_header(1, 0, 0), r[0].text) << c.prefix;
  }
}

TEST_F(RecvapiTest, UnknownQueriesGetNoReply) {
  insert({"+1", "11/01/05", "08:00:00", "hi", "0", "0", 1});
  // A command needs its separator: "querycount" alone is ignored, while "querycount^|^" is
  // answered in the next test. Names are case-sensitive, and a format prefix without a command
  // gets no reply either.
  for (const char *q : {"", "querycount", "recvmsg", "http^|^", "delete^|^Nil^|^", "QUERYCOUNT^|^Nil^|^"})
    EXPECT_TRUE(query(q).empty()) << q;
  EXPECT_EQ("0", statuses()[0][1]);
}

TEST_F(RecvapiTest, MissingFieldsCountAsNil) {
  insert({"+1", "11/01/05", "08:00:00", "hi", "0", "0", 1});
  EXPECT_EQ(count_reply(1), query("querycount^|^").at(0).text);
  EXPECT_EQ(count_reply(1), query("querycount^|^+1^|^").at(0).text);
  // The last field counts even without a closing separator. Had it been dropped, the answer would
  // be 1 as in the two cases above.
  EXPECT_EQ(count_reply(0), query("querycount^|^+2").at(0).text);
}

TEST_F(RecvapiTest, RowsStayMarkedWhenTheReplyCannotBeSent) {
  for (int k = 1; k <= 3; k++) insert({"+" + std::to_string(k), "11/01/05", "08:00:00", "hi", "0", "0", 1});
  // Even the header cannot be sent, yet the two rows taken for the reply stay marked, so repeating
  // the query would not bring them back. The third lies beyond the limit and stays new.
  EXPECT_TRUE(query(fetch("2"), 0).empty());
  EXPECT_EQ((table_rows{{"+1", "1"}, {"+2", "1"}, {"+3", "0"}}), statuses());
}

TEST_F(RecvapiTest, QueriesThroughTheSocket) {
  ASSERT_EQ(0, inbox_bind(&store));
  // The replies go to this fixed path, so the peer must be bound to it before the first query is
  // served.
  peer_socket web(store.paths.sock_recvapi_reply);
  inbox_report rep;
  ASSERT_EQ(0, inbox_parse_report(report(0, "+12025550123", "11/01/09", "10:26:26", "Hello"), &rep));
  inbox_add_message(&store, rep);

  ASSERT_TRUE(web.send_to(store.paths.sock_recvapi, kAllNilCount + '\0'));
  ASSERT_EQ(0, inbox_serve_once(&store, 1000));
  // The header is written out as bytes here, to pin down the status value and the byte order that
  // the other tests only read back through helpers.
  EXPECT_EQ(be32(3) + be32(7), web.recv());
  EXPECT_EQ(count_reply(1), web.recv());

  ASSERT_TRUE(web.send_to(store.paths.sock_recvapi, fetch("Nil", "http^|^") + '\0'));
  ASSERT_EQ(0, inbox_serve_once(&store, 1000));
  std::string text = xml_header(1, 1, 1) + xml_entry(1, "1:", "+12025550123", "11/01/09", "10:26:26", "ASCII", "Hello");
  EXPECT_EQ(be32(3) + be32(text.size()), web.recv());
  EXPECT_EQ(text, web.recv());
  // A single last reply is exactly two datagrams, so nothing more may arrive.
  EXPECT_EQ("<none>", web.recv(50));
}

}  // namespace
