// outbox_record: the store's view of an outbox record file (its format is
// outbox_record_format's), d_time and handler names.
#include "outbox_record.h"

#include "fd.h"
#include "outbox_record_format.h"

int outbox_parse_record(const std::string &bytes, outbox_record *out) {
  outbox_record_fields fields;
  if (outbox_record_parse(bytes, &fields) != 0) return -1;
  outbox_record rec;
  // The first byte is dropped only when there is one: substr(1) on an empty string would throw.
  rec.recipients = fields.recipients.empty() ? fields.recipients : fields.recipients.substr(1);
  rec.handler = fields.handler;
  rec.encoding = fields.encoding;
  // The value ends as signed 32 bits, so 0xFFFFFFFF is stored as -1.
  rec.msgid = static_cast<int32_t>(fields.msgid);
  rec.text = fields.text;
  rec.user = fields.owner;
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
  // %G is the year that owns the ISO week: 30 December 2024 gives 2025/12/30. A four-digit year
  // makes 19 characters.
  size_t n = strftime(buf, sizeof buf, "%G/%m/%d:%H:%M:%S", &local);
  return std::string(buf, n);
}

std::string outbox_handler_name(int32_t code) {
  // Code 3 gives "Slave3"; 0, 6 or a negative code falls through to "Local".
  if (code >= 1 && code <= 4) return "Slave" + std::to_string(code);
  if (code == 5) return "Multiple Slaves";
  return "Local";
}
