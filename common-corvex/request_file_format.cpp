// request_file_format: writers and readers of the request file's text and
// prepared forms and of the broadcast request's text and binary forms.
#include "request_file_format.h"

#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "byte_order.h"
#include "parsing.h"

// Converts send requests and broadcast requests between a text form, with fields parted by ")|(",
// and a binary form with 32-bit lengths. Each parser fills a local record and moves it to out on
// success, so refused input leaves out unchanged. A message may itself contain the separator, so
// the text parsers trust the declared length first and search for a separator only when that
// length does not fit. These labels mark the recipient lists in both request forms, and their
// order is the index order of lists.
const char *const request_list_labels[REQUEST_LISTS] = {"NUMBER:", "NAME:", "GROUP:"};

namespace {

const char kSep[] = ")|(";
const size_t kSepLen = 3;

long to_long(const std::string &s) { return strtol(s.c_str(), nullptr, 10); }

// Saturates instead of wrapping where long is wider than 32 bits: 3000000000 becomes 2147483647.
int32_t clamp32(long v) {
  if (v > INT32_MAX) return INT32_MAX;
  if (v < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(v);
}

}  // namespace

std::vector<std::string> request_split_fields(const std::string &s, size_t from) {
  std::vector<std::string> out;
  size_t pos = from;
  // The "<=" keeps an empty last field: "a)|(" gives "a" and "". A start beyond the end gives no
  // fields.
  while (pos <= s.size()) {
    size_t e = s.find(kSep, pos);
    if (e == std::string::npos) {
      out.push_back(s.substr(pos));
      break;
    }
    out.push_back(s.substr(pos, e - pos));
    pos = e + kSepLen;
  }
  return out;
}

std::string request_text_build(const request_fields &req) {
  std::string out = req.owner + kSep + std::to_string(req.encoding) + kSep + std::to_string(req.text.size()) + kSep +
                    req.text + kSep;
  for (int i = 0; i < REQUEST_LISTS; ++i) {
    // An absent list writes nothing, while a present but empty one writes its label and "0:", so
    // the parser can tell them apart.
    if (!req.lists[i].present) continue;
    out += request_list_labels[i] + std::to_string(req.lists[i].bytes.size()) + ":" + req.lists[i].bytes + kSep;
  }
  return out;
}

int request_text_parse(const std::string &content, request_fields &out) {
  // Owner, encoding and text length.
  std::string head[3];
  size_t pos = 0;
  for (std::string &f : head) {
    // Missing head fields stay empty and their numbers read as 0, so even empty content parses, as
    // an empty request.
    if (pos >= content.size()) break;
    size_t e = content.find(kSep, pos);
    if (e == std::string::npos) {
      f = content.substr(pos);
      pos = content.size();
    } else {
      f = content.substr(pos, e - pos);
      pos = e + kSepLen;
    }
  }
  long declared = to_long(head[2]);
  if (declared < 0) return -1;

  request_fields req;
  req.owner = head[0].substr(0, strnlen(head[0].c_str(), REQUEST_OWNER_SIZE));
  req.encoding = clamp32(to_long(head[1]));

  // The text: the declared bytes when a separator (or the end) follows them,
  // otherwise its field cut to the declared length.
  size_t start = std::min(pos, content.size());
  size_t rest;
  size_t avail = content.size() - start;
  size_t len = static_cast<size_t>(declared);
  // For "a)|(b" with declared length 5, a separator or the end follows the fifth byte, so the text
  // is taken whole although it contains a separator. The test against avail comes first because
  // compare() throws when its start lies beyond the end.
  if (len <= avail && (len == avail || content.compare(start + len, kSepLen, kSep) == 0)) {
    req.text = content.substr(start, len);
    rest = std::min(content.size(), start + len + kSepLen);
  } else {
    size_t e = content.find(kSep, start);
    std::string field = content.substr(start, e == std::string::npos ? std::string::npos : e - start);
    // For "hello" with declared length 3, no separator follows "hel", so the field is found by its
    // separator and cut to "hel". A declared length greater than the field keeps the whole field.
    req.text = field.substr(0, len);
    rest = e == std::string::npos ? content.size() : e + kSepLen;
  }

  // The lists: the first remaining field that begins with each label.
  std::vector<std::string> fields = request_split_fields(content, rest);
  for (int i = 0; i < REQUEST_LISTS; ++i) {
    const char *label = request_list_labels[i];
    for (const std::string &f : fields) {
      if (!gw_starts_with(f, label)) continue;
      size_t after = strlen(label);
      // The number between label and colon is skipped unchecked; the end of the field bounds the
      // list. "NUMBER:4:,123" gives ",123", and a field without the second colon gives a present,
      // empty list.
      size_t colon = f.find(':', after);
      req.lists[i].present = true;
      req.lists[i].bytes = colon == std::string::npos ? std::string() : f.substr(colon + 1);
      break;
    }
  }
  out = std::move(req);
  return 0;
}

std::string request_prepared_build(const request_fields &req) {
  be_writer w;
  std::string owner = req.owner.substr(0, std::min(req.owner.size(), static_cast<size_t>(REQUEST_OWNER_SIZE)));
  // The owner takes exactly REQUEST_OWNER_SIZE bytes, filled up with zeros, because the parser
  // reads the encoding right after that width. An owner of full width has no terminator.
  w.bytes.append(owner.c_str(), strnlen(owner.c_str(), REQUEST_OWNER_SIZE));
  w.bytes.append(REQUEST_OWNER_SIZE - strnlen(owner.c_str(), REQUEST_OWNER_SIZE), '\0');
  w.i32(req.encoding);
  w.i32(static_cast<int32_t>(req.text.size()));
  w.bytes += req.text;
  for (int i = 0; i < REQUEST_LISTS; ++i) {
    if (!req.lists[i].present) continue;
    w.bytes += request_list_labels[i];
    w.i32(static_cast<int32_t>(req.lists[i].bytes.size()));
    w.bytes += req.lists[i].bytes;
  }
  return w.bytes;
}

int request_prepared_parse(const std::string &bytes, request_fields &out) {
  be_reader r(bytes.data(), bytes.size());
  request_fields req;
  req.owner = r.text(REQUEST_OWNER_SIZE);
  req.encoding = r.i32();
  int32_t len = r.i32();
  // A text length beyond the remaining bytes refuses the whole request; the lists below are cut to
  // what is left instead.
  if (!r.ok() || len < 0 || static_cast<size_t>(len) > r.left) return -1;
  req.text.assign(reinterpret_cast<const char *>(r.take(static_cast<size_t>(len))), static_cast<size_t>(len));
  for (int i = 0; i < REQUEST_LISTS && r.left > 0; ++i) {
    size_t label_len = strlen(request_list_labels[i]);
    // A label that does not match leaves the reader in place for the next one. Lists are therefore
    // recognised in table order, which is the order the builder writes, whereas the text form
    // accepts them in any order.
    if (r.left < label_len || memcmp(r.p, request_list_labels[i], label_len) != 0) continue;
    r.take(label_len);
    int32_t n = r.i32();
    // A label without its complete count ends the scan, but the lists read before it are kept and
    // the call still succeeds.
    if (!r.ok()) break;
    req.lists[i].present = true;
    if (n > 0) {
      size_t take = std::min(static_cast<size_t>(n), r.left);
      req.lists[i].bytes.assign(reinterpret_cast<const char *>(r.take(take)), take);
    }
  }
  out = std::move(req);
  return 0;
}

std::string broadcast_text_build(const broadcast_fields &b) {
  // The recipients come last and carry no length: the parser takes everything after the text's
  // separator, so they may contain separators themselves.
  return std::to_string(b.msgid) + kSep + std::to_string(b.modem) + kSep + std::to_string(b.encoding) + kSep +
         std::to_string(b.text.size()) + kSep + b.sender + kSep + b.text + kSep + b.recipients;
}

int broadcast_text_parse(const std::string &content, broadcast_fields &out) {
  // message id, modem index, encoding, text length, sender
  std::string f[5];
  size_t pos = 0;
  for (std::string &field : f) {
    size_t e = content.find(kSep, pos);
    // Unlike in request_text_parse, each of the five head fields must be closed by a separator.
    if (e == std::string::npos) return -1;
    field = content.substr(pos, e - pos);
    pos = e + kSepLen;
  }
  long declared = to_long(f[3]);
  if (declared < 0) return -1;
  broadcast_fields b;
  size_t len = static_cast<size_t>(declared);
  size_t avail = content.size() - pos;
  if (len <= avail && (len == avail || content.compare(pos + len, kSepLen, kSep) == 0)) {
    b.text = content.substr(pos, len);
    // When the text runs to the very end there is no separator to step over, and substr would
    // throw for a start beyond the size.
    b.recipients = pos + len + kSepLen <= content.size() ? content.substr(pos + len + kSepLen) : std::string();
  } else {
    size_t e = content.find(kSep, pos);
    b.text = content.substr(pos, e == std::string::npos ? std::string::npos : e - pos).substr(0, len);
    b.recipients = e == std::string::npos ? std::string() : content.substr(e + kSepLen);
  }
  // strtoul covers the full unsigned range, such as 4000000000, even where long has 32 bits.
  b.msgid = static_cast<uint32_t>(strtoul(f[0].c_str(), nullptr, 10));
  b.modem = atoi(f[1].c_str());
  b.encoding = clamp32(to_long(f[2]));
  b.sender = f[4];
  out = std::move(b);
  return 0;
}

std::string broadcast_file_build(const broadcast_fields &b) {
  be_writer w;
  w.u32(b.msgid);
  w.u8(static_cast<uint8_t>(b.modem));
  w.i32(b.encoding);
  w.i32(static_cast<int32_t>(b.text.size()));
  // This width must equal the one broadcast_file_parse reads, or the text would start at the wrong
  // byte.
  w.text(b.sender.c_str(), 50);
  w.bytes += b.text;
  w.bytes += b.recipients;
  return w.bytes;
}

int broadcast_file_parse(const std::string &bytes, broadcast_fields &out) {
  be_reader r(bytes.data(), bytes.size());
  broadcast_fields b;
  b.msgid = r.u32();
  b.modem = r.u8();
  b.encoding = r.i32();
  int32_t len = r.i32();
  b.sender = r.text(50);
  if (!r.ok() || len < 0) return -1;
  // A length beyond the end is cut to what is left, and the recipients then come out empty.
  size_t n = std::min(static_cast<size_t>(len), r.left);
  b.text.assign(reinterpret_cast<const char *>(r.take(n)), n);
  b.recipients.assign(reinterpret_cast<const char *>(r.p), r.left);
  out = std::move(b);
  return 0;
}
