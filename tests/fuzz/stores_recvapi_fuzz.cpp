// Fuzzes the receive-interface query parser and the whole answer against an
// in-memory inbox: any datagram must be answered (or ignored) without a
// fault, every reply must be an 8-byte {status, length} header followed by a
// text of that length (plus at most a terminating zero) of at most 4096
// bytes, with status 2 on all but the last reply of a query and 3 on the last.
#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

#include "byte_order.h"
#include "recvapi_query.h"
#include "store_common.h"

namespace {

sqlite3 *inbox() {
  static sqlite3 *db = [] {
    sqlite3 *d = nullptr;
    sqlite3_open(":memory:", &d);
    store_exec(d,
               "create table inbox (modem_index INTEGER, number varchar(60),iDate datetime, iTime datetime, sms_txt "
               "varchar(281), status varchar(4),enc_type INTEGER)");
    for (int k = 0; k < 30; k++) {
      std::string text = k % 3 ? std::string(20 + 9 * k, "a %&<>\n"[k % 7]) : "It`s fine";
      store_stmt(d, "insert into inbox values (?,?,?,?,?,'0',?)")
          .integer(1 + k % 8)
          .text("+49" + std::to_string(k))
          .text("11/0" + std::to_string(1 + k % 9) + "/1" + std::to_string(k % 10))
          .text("1" + std::to_string(k % 10) + ":00:00")
          .text(text)
          .integer(k % 4)
          .run();
    }
    return d;
  }();
  return db;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  sqlite3 *db = inbox();
  store_exec(db, "update inbox set status='0'");

  recvapi_format format = RECVAPI_PLAIN;
  recvapi_query q;
  recvapi_kind kind = recvapi_parse(reinterpret_cast<const char *>(data), size, &format, &q);
  if (kind != RECVAPI_UNKNOWN)
    for (const std::string *f : {&q.limit, &q.number, &q.from_date, &q.to_date, &q.from_time, &q.to_time, &q.text})
      if (f->find(STORE_FIELD_SEP) != std::string::npos) __builtin_trap();

  std::vector<std::string> grams;
  recvapi_context ctx;
  ctx.db = db;
  ctx.config_dir = "/nonexistent";
  ctx.now = 1294568786;
  ctx.send = [&grams](const void *p, size_t len) {
    grams.emplace_back(static_cast<const char *>(p), len);
    return 0;
  };
  recvapi_state state;
  recvapi_handle(&state, ctx, reinterpret_cast<const char *>(data), size);

  if (kind == RECVAPI_UNKNOWN && !grams.empty()) __builtin_trap();
  if (kind != RECVAPI_UNKNOWN && grams.empty()) __builtin_trap();
  if (grams.size() % 2) __builtin_trap();
  for (size_t i = 0; i < grams.size(); i += 2) {
    if (grams[i].size() != 8) __builtin_trap();
    const unsigned char *h = reinterpret_cast<const unsigned char *>(grams[i].data());
    int32_t status = be_get_i32(h), len = be_get_i32(h + 4);
    bool last = i + 2 == grams.size();
    if (status != (last ? RECVAPI_STATUS_LAST : RECVAPI_STATUS_PARTIAL)) __builtin_trap();
    const std::string &text = grams[i + 1];
    if (len < 0 || text.size() > RECVAPI_MAX_REPLY + 1) __builtin_trap();
    if (static_cast<size_t>(len) != text.size() && static_cast<size_t>(len) + 1 != text.size()) __builtin_trap();
  }
  return 0;
}
