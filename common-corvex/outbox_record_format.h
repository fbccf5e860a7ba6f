// outbox_record_format: the outbox record file that gatewayd writes for every
// job (and hands to outboxstore with "add") and that outboxstore reads to
// store the sent message. Integers are 32-bit big-endian; each text is its
// length and its bytes. What the store makes of the fields is its business.
#pragma once

#include <stdint.h>

#include <string>

struct outbox_record_fields {
  // The recipients as written: every item (number, name, group, "__ALL__",
  // "__GALL__") preceded by ",".
  std::string recipients;
  int32_t handler = 0;  // hand-off: 0 local, 1..4 that slave, 5 several slaves
  int32_t encoding = 0;
  uint32_t msgid = 0;
  std::string text;
  std::string owner;
};

// The record: recipients length and text, handler, encoding, message id,
// text length and text, owner length and owner.
std::string outbox_record_build(const outbox_record_fields &rec);

// Reads a record. Each text ends at its first zero byte. 0, or -1 when a
// length is negative or runs past the end (out unchanged).
int outbox_record_parse(const std::string &bytes, outbox_record_fields *out);
