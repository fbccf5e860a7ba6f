// smsg_report: writer and reader of the received-message report.
#include "smsg_report.h"

#include <stdlib.h>

const char SMSG_PREFIX[] = "SMSG";
const char SMSG_SEPARATOR[] = "^|^";

namespace {

const size_t sep_len = 3;

// A field read from the front must not hold the separator: each "^|^" in it
// loses its "|". The search restarts one byte on, so that "^|^|^" is caught
// whole.
std::string front_field(std::string field) {
  for (size_t at = field.find(SMSG_SEPARATOR); at != std::string::npos; at = field.find(SMSG_SEPARATOR, at + 1))
    field[at + 1] = ' ';
  return field;
}

}  // namespace

std::string smsg_write(const smsg_report &r) {
  std::string out = SMSG_PREFIX;
  if (r.modem_index != 0) out.push_back(static_cast<char>(r.modem_index));
  for (const std::string *f : {&r.sender, &r.date, &r.time}) {
    out += SMSG_SEPARATOR;
    out += front_field(*f);
  }
  out += SMSG_SEPARATOR;
  out += r.text;
  out += SMSG_SEPARATOR;
  char digit = !r.encoding.empty() && r.encoding[0] >= '0' && r.encoding[0] <= '9' ? r.encoding[0] : '0';
  out.push_back(digit);
  out += SMSG_SEPARATOR;
  return out;
}

std::string smsg_write_message(uint8_t modem_index, const std::string &sender, const std::string &date,
                               const std::string &time, const std::string &text, int encoding) {
  smsg_report r;
  r.modem_index = modem_index;
  r.sender = sender;
  r.date = date;
  r.time = time;
  r.text = text;
  r.encoding = std::string(1, static_cast<char>('0' + (encoding >= 0 && encoding <= 9 ? encoding : 0)));
  return smsg_write(r);
}

int smsg_read(const char *data, size_t len, smsg_report *out) {
  const std::string report(data ? data : "", data ? len : 0);
  smsg_report r;
  std::string head[4];
  size_t pos = 0;
  int found = 0;
  for (std::string &f : head) {
    size_t at = report.find(SMSG_SEPARATOR, pos);
    if (at == std::string::npos) break;
    f = report.substr(pos, at - pos);
    pos = at + sep_len;
    found++;
  }
  if (found >= 1 && head[0].size() > 4) r.modem_index = static_cast<uint8_t>(head[0][4]);
  r.sender = head[1];
  r.date = head[2];
  r.time = head[3];
  if (found == 4) {
    // From the other end: an optional final separator, the encoding, the
    // separator before it; what remains is the text.
    std::string rest = report.substr(pos);
    bool closed = rest.size() >= sep_len && rest.compare(rest.size() - sep_len, sep_len, SMSG_SEPARATOR) == 0;
    if (closed) rest.resize(rest.size() - sep_len);
    size_t last = rest.rfind(SMSG_SEPARATOR);
    if (last != std::string::npos) {
      r.text = rest.substr(0, last);
      r.encoding = rest.substr(last + sep_len);
      found = 6;
    } else if (closed) {
      r.text = rest;
      found = 5;
    }
  }
  *out = r;
  return found;
}

int smsg_encoding_number(const smsg_report &r) { return atoi(r.encoding.c_str()); }
