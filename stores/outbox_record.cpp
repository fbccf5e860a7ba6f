// outbox_record: parsing the outbox record file, d_time and handler names.
#include "outbox_record.h"

#include <string.h>

#include "byte_order.h"
#include "fd.h"

namespace {

// A length-prefixed text; false when the length is negative or too long.
bool read_text(be_reader &r, std::string *out) {
  int32_t len = r.i32();
  if (!r.ok() || len < 0) return false;
  const unsigned char *p = r.take(static_cast<size_t>(len));
  if (!r.ok()) return false;
  const char *s = reinterpret_cast<const char *>(p);
  out->assign(s, strnlen(s, static_cast<size_t>(len)));
  return true;
}

}  // namespace

int outbox_parse_record(const std::string &bytes, outbox_record *out) {
  be_reader r(bytes.data(), bytes.size());
  outbox_record rec;
  std::string recipients;
  if (!read_text(r, &recipients)) return -1;
  rec.recipients = recipients.empty() ? recipients : recipients.substr(1);
  rec.handler = r.i32();
  rec.encoding = r.i32();
  rec.msgid = r.i32();
  if (!r.ok() || !read_text(r, &rec.text) || !read_text(r, &rec.user)) return -1;
  *out = rec;
  return 0;
}

int outbox_read_record(const char *path, outbox_record *out) {
  std::string bytes;
  if (gw_read_file(path, bytes) < 0) return -1;
  return outbox_parse_record(bytes, out);
}

std::string outbox_d_time(const struct tm &local) {
  char buf[64];
  size_t n = strftime(buf, sizeof buf, "%G/%m/%d:%H:%M:%S", &local);
  return std::string(buf, n);
}

std::string outbox_handler_name(int32_t code) {
  if (code >= 1 && code <= 4) return "Slave" + std::to_string(code);
  if (code == 5) return "Multiple Slaves";
  return "Local";
}
