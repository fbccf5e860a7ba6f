// smsg_report: the received-message report, written by the modem driver for
// every message it reads and read by gatewayd (its driver-message path) and by
// the inbox store (which gatewayd hands the report on to unchanged):
//   "SMSG", the modem index as one raw byte when it is not 0, then "^|^",
//   sender, "^|^", date, "^|^", time, "^|^", text, "^|^", encoding as one
//   decimal digit, "^|^" (a datagram without terminating zero).
// The text is the one free field: the reader takes the fixed fields from both
// ends, so a separator inside the text stays text. The writer keeps the
// separator out of the sender, date and time, which are read from the front.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>

#include "sms_encoding.h"

extern const char SMSG_PREFIX[];     // "SMSG"
extern const char SMSG_SEPARATOR[];  // "^|^"

struct smsg_report {
  uint8_t modem_index = 0;
  std::string sender;    // phone number or alphanumeric sender
  std::string date;      // "yy/MM/dd" as the modem gives it
  std::string time;      // "hh:mm:ss", without the zone offset
  std::string text;
  std::string encoding;  // the encoding field as written: one digit
};

// The report text for r. A modem index of 0 writes no index byte. The
// encoding is written as r.encoding's first character when that is a digit,
// else "0". A separator inside the sender, date or time is broken up (its "|"
// becomes a blank), since those fields are read from the front.
std::string smsg_write(const smsg_report &r);

// The report for a message in encoding (0..9, anything else 0).
std::string smsg_write_message(uint8_t modem_index, const std::string &sender, const std::string &date,
                               const std::string &time, const std::string &text, int encoding);

// Reads a report of len bytes (a zero byte is an ordinary byte here). The
// first four fields (prefix with the index byte, sender, date, time) are each
// ended by the first separator after them; the encoding is the last field
// (the one after the last separator, a final separator not counted), and the
// text is everything between. Returns how many of the six fields were found,
// in order; 6 is a whole report. Fields not found are left empty in *out.
int smsg_read(const char *data, size_t len, smsg_report *out);

// The encoding number of a report read by smsg_read: the leading decimal of
// its encoding field (0 when it has none).
int smsg_encoding_number(const smsg_report &r);
