// outbox_record_format: writer and reader of the outbox record file.
#include "outbox_record_format.h"

#include <string.h>

#include "byte_order.h"

namespace {

// Turns an outbox record into bytes and back, with put_text and get_text handling the
// length-prefixed texts on each side. Builder and parser must go through the fields in the same
// order, as nothing in the bytes names them.
void put_text(be_writer &w, const std::string &text) {
  w.i32(static_cast<int32_t>(text.size()));
  w.bytes += text;
}

// A length-prefixed text; false when the length is negative or too long.
bool get_text(be_reader &r, std::string *out) {
  int32_t len = r.i32();
  if (!r.ok() || len < 0) return false;
  const unsigned char *p = r.take(static_cast<size_t>(len));
  if (!r.ok()) return false;
  const char *s = reinterpret_cast<const char *>(p);
  // The reader has already moved past all len bytes, so a text cut at a zero byte does not shift
  // the next field: "ab\0cd" with length 5 gives "ab".
  out->assign(s, strnlen(s, static_cast<size_t>(len)));
  return true;
}

}  // namespace

std::string outbox_record_build(const outbox_record_fields &rec) {
  be_writer w;
  put_text(w, rec.recipients);
  w.i32(rec.handler);
  w.i32(rec.encoding);
  w.u32(rec.msgid);
  put_text(w, rec.text);
  put_text(w, rec.owner);
  return w.bytes;
}

int outbox_record_parse(const std::string &bytes, outbox_record_fields *out) {
  be_reader r(bytes.data(), bytes.size());
  // Filled locally and moved out only at the end, so a failure leaves the caller's record
  // untouched.
  outbox_record_fields rec;
  if (!get_text(r, &rec.recipients)) return -1;
  rec.handler = r.i32();
  rec.encoding = r.i32();
  rec.msgid = r.u32();
  if (!r.ok() || !get_text(r, &rec.text) || !get_text(r, &rec.owner)) return -1;
  *out = std::move(rec);
  return 0;
}
