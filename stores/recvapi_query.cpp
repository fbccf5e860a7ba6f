// recvapi_query: filter, selection, marking and reply framing of the
// receive-interface queries.
#include "recvapi_query.h"

#include <stdlib.h>
#include <string.h>

#include <vector>

#include "byte_order.h"
#include "parsing.h"
#include "store_common.h"

namespace {

// The inbox table of inboxstore (inbox_store).
#define RECVAPI_TABLE "inbox"

const char kNil[] = "Nil";

// Room that the size check keeps free for an entry's fixed text.
const size_t kXmlAllowance = 205;
const size_t kPlainAllowance = 20;

// A "Nil" to-time: the end of the day, so that no message of the day's last
// minute is left out of an open-ended poll.
const char kEndOfDay[] = "23:59:59";

bool is_nil(const std::string &field) { return field == kNil; }

// The where clause of a query with its values in binding order.
struct filter_sql {
  std::string where;
  std::vector<std::string> values;
};

// Conditions are joined as text with ? in place of each value, and the values are kept in the
// order of their placeholders for bind_filter. status='0' limits every query to rows that
// fetch_rows has not yet marked '1'. With all filter fields "Nil" two more conditions remain, the
// to-date and the to-time.
filter_sql build_filter(const recvapi_query &q, time_t now) {
  filter_sql f;
  f.where = " where status='0'";
  auto add = [&f](const char *cond, const std::string &value) {
    f.where += cond;
    f.values.push_back(value);
  };
  if (!is_nil(q.number)) add(" and number=?", q.number);
  if (!is_nil(q.from_date)) add(" and iDate>=?", q.from_date);
  // The upper date is always bound; "Nil" becomes the local date of now. Zero-padded year, month
  // and day in that order let a plain text comparison follow the calendar.
  add(" and iDate<=?", is_nil(q.to_date) ? store_local_time(now, "%y/%m/%d") : q.to_date);
  if (!is_nil(q.from_time)) add(" and iTime>=?", q.from_time);
  add(" and iTime<=?", is_nil(q.to_time) ? std::string(kEndOfDay) : q.to_time);
  if (!is_nil(q.text)) add(" and sms_txt=?", q.text);
  return f;
}

void bind_filter(store_stmt &st, const filter_sql &f) {
  for (const std::string &v : f.values) st.text(v);
}

// Sends one reply: the {status, length} header, then the text (with its
// terminating zero when with_zero; the header's length never counts it).
int send_reply(const recvapi_context &ctx, int32_t status, const std::string &text, bool with_zero) {
  unsigned char head[8];
  be_put_i32(head, status);
  be_put_i32(head + 4, static_cast<int32_t>(text.size()));
  if (ctx.send(head, sizeof head) < 0) return -1;
  // c_str() has a zero byte right after the text, so one byte more than size() may be read.
  // "Count:12" is announced as 8 bytes and sent as 9.
  return ctx.send(text.c_str(), text.size() + (with_zero ? 1 : 0));
}

std::string sim_number(const std::string &config_dir, int modem) {
  // Modem numbers start at 1 and the files at 0: modem 1 reads mdm0_initstrings.
  std::string path = config_dir + "/mdm" + std::to_string(modem - 1) + "_initstrings";
  char value[100];
  if (read_named_value(path.c_str(), "sim_number", value, sizeof value) != 0) return std::string();
  return value;
}

void answer_count(const recvapi_context &ctx, const recvapi_query &q) {
  filter_sql f = build_filter(q, ctx.now);
  std::string sql = "select count(*) from " RECVAPI_TABLE + f.where;
  int64_t n = store_count(ctx.db, sql.c_str(), [&f](store_stmt &st) { bind_filter(st, f); });
  send_reply(ctx, RECVAPI_STATUS_LAST, "Count:" + std::to_string(n), true);
}

std::vector<recvapi_row> fetch_rows(const recvapi_context &ctx, const recvapi_query &q) {
  filter_sql f = build_filter(q, ctx.now);
  std::string where = f.where + " order by rowid";
  if (!is_nil(q.limit)) where += " limit ?";
  std::string sql = "select rowid, modem_index, number, iDate, iTime, sms_txt, enc_type from " RECVAPI_TABLE + where;

  std::vector<recvapi_row> rows;
  std::vector<int64_t> ids;
  {
    // The inner block finalizes the select before the updates begin, so no row is changed under an
    // open cursor.
    store_stmt st(ctx.db, sql.c_str());
    bind_filter(st, f);
    // The limit is the last placeholder, hence bound after the filter values. Text that is no
    // number gives 0 and so no rows; SQLite takes a negative limit as no limit.
    if (!is_nil(q.limit)) st.integer(atoll(q.limit.c_str()));
    while (st.next()) {
      ids.push_back(st.column_int(0));
      recvapi_row row;
      row.modem = static_cast<int>(st.column_int(1));
      row.sender = st.column_text(2);
      row.date = st.column_text(3);
      row.time = st.column_text(4);
      row.text = st.column_text(5);
      // column_int() would turn NULL into 0, which is an encoding of its own.
      row.encoding = st.is_null(6) ? -1 : static_cast<int>(st.column_int(6));
      rows.push_back(std::move(row));
    }
  }
  // Mark exactly the rows that were selected as fetched.
  store_exec(ctx.db, "begin");
  for (int64_t id : ids) store_stmt(ctx.db, "update " RECVAPI_TABLE " set status='1' where rowid=?").integer(id).run();
  store_exec(ctx.db, "commit");

  for (recvapi_row &row : rows) row.sim = sim_number(ctx.config_dir, row.modem);
  return rows;
}

// An entry that alone would not fit a reply keeps as much of its text as fits.
std::string fitting_entry(recvapi_format format, int index, recvapi_row row, size_t room) {
  std::string entry = recvapi_entry(format, index, row);
  while (entry.size() > room && !row.text.empty()) {
    size_t over = entry.size() - room;
    // A percent-encoded byte takes three characters, so a third of the excess, rounded up, is the
    // least cut that can be enough. 10 over cuts 4 bytes: 12 characters less if all were encoded,
    // 4 if none was, and then the loop cuts again. cut is at least 1, so the loop ends.
    size_t cut = format == RECVAPI_XML ? (over + 2) / 3 : over;
    row.text.resize(row.text.size() > cut ? row.text.size() - cut : 0);
    entry = recvapi_entry(format, index, row);
  }
  return entry;
}

void answer_fetch(const recvapi_context &ctx, recvapi_format format, const recvapi_query &q) {
  std::vector<recvapi_row> rows = fetch_rows(ctx, q);
  const size_t allowance = format == RECVAPI_XML ? kXmlAllowance : kPlainAllowance;
  std::string body;
  int count = 0;
  for (const recvapi_row &row : rows) {
    // Measured with count + 1, since the new entry may add a digit to the count in the header.
    size_t so_far = recvapi_header(format, 0, 1, count + 1).size() + body.size();
    size_t estimate = so_far + row.sender.size() + row.date.size() + row.time.size() + row.text.size() + allowance;
    std::string entry = recvapi_entry(format, count + 1, row);
    // The estimate adds the raw field sizes and the allowance; the second test uses the formatted
    // entry, which encoding can make longer. With 2900 bytes so far, an XML row of 1000 field
    // bytes gives 2900 + 1000 + 205 = 4105, over 4096, and closes the reply. count > 0 keeps an
    // oversized first entry from sending an empty reply.
    if (count > 0 && (estimate >= RECVAPI_MAX_REPLY || so_far + entry.size() > RECVAPI_MAX_REPLY)) {
      if (send_reply(ctx, RECVAPI_STATUS_PARTIAL, recvapi_header(format, 0, 1, count) + body, false) < 0) return;
      body.clear();
      count = 0;
      so_far = recvapi_header(format, 0, 1, 1).size();
      entry = recvapi_entry(format, 1, row);
    }
    if (so_far + entry.size() > RECVAPI_MAX_REPLY) entry = fitting_entry(format, count + 1, row, RECVAPI_MAX_REPLY - so_far);
    body += entry;
    count++;
  }
  // Sent even without rows: the requester then gets a last reply with count 0.
  send_reply(ctx, RECVAPI_STATUS_LAST, recvapi_header(format, 1, rows.empty() ? 0 : 1, count) + body, false);
}

}  // namespace

recvapi_kind recvapi_parse(const char *data, size_t len, recvapi_format *format, recvapi_query *out) {
  if (!data) return RECVAPI_UNKNOWN;
  size_t n = len < RECVAPI_MAX_QUERY ? len : RECVAPI_MAX_QUERY;
  // The datagram need not end in a zero byte: strnlen stays within n and cuts at the first zero if
  // there is one.
  std::string text(data, strnlen(data, n));
  if (gw_starts_with(text, "tcp" STORE_FIELD_SEP)) {
    *format = RECVAPI_PLAIN;
    text.erase(0, strlen("tcp" STORE_FIELD_SEP));
  } else if (gw_starts_with(text, "http" STORE_FIELD_SEP)) {
    *format = RECVAPI_XML;
    text.erase(0, strlen("http" STORE_FIELD_SEP));
  }

  recvapi_query q;
  std::vector<std::string *> slots;
  if (gw_starts_with(text, "querycount" STORE_FIELD_SEP)) {
    q.kind = RECVAPI_COUNT;
    text.erase(0, strlen("querycount" STORE_FIELD_SEP));
  } else if (gw_starts_with(text, "recvmsg" STORE_FIELD_SEP)) {
    q.kind = RECVAPI_FETCH;
    text.erase(0, strlen("recvmsg" STORE_FIELD_SEP));
    slots.push_back(&q.limit);
  } else {
    return RECVAPI_UNKNOWN;
  }
  for (std::string *s : {&q.number, &q.from_date, &q.to_date, &q.from_time, &q.to_time, &q.text}) slots.push_back(s);
  std::vector<std::string> fields = gw_split_list(text, STORE_FIELD_SEP);
  // Fields are matched by position: "http^|^recvmsg^|^5^|^Nil" sets the limit to "5" and the
  // number to "Nil"; the slots after that keep their default "Nil", and surplus fields are
  // ignored.
  for (size_t i = 0; i < slots.size() && i < fields.size(); i++) *slots[i] = fields[i];
  *out = q;
  return q.kind;
}

void recvapi_handle(recvapi_state *state, const recvapi_context &ctx, const char *data, size_t len) {
  recvapi_query q;
  switch (recvapi_parse(data, len, &state->format, &q)) {
    case RECVAPI_COUNT:
      answer_count(ctx, q);
      break;
    case RECVAPI_FETCH:
      answer_fetch(ctx, state->format, q);
      break;
    case RECVAPI_UNKNOWN:
      break;
  }
}
