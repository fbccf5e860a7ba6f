// trigger_store: record framing, lists and the whole-store rewrite of the
// trigger stores.
#include "trigger_store.h"

#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include "fd.h"

const char TRIGGER_SEP[] = "^|^";
const char TRIGGER_ITEM_SEP[] = "]|[";
const char TRIGGER_EMPTY_LIST[] = "[null]]|[";

namespace {

const size_t SEP_LEN = 3;

bool ends_with(const std::string &text, const char *tail, size_t tail_len) {
  return text.size() >= tail_len && text.compare(text.size() - tail_len, tail_len, tail) == 0;
}

}  // namespace

// ---------------------------------------------------------------------------
// Records
// ---------------------------------------------------------------------------

std::vector<std::string> trigger_record::fields() const {
  std::vector<std::string> out;
  if (text.compare(0, SEP_LEN, TRIGGER_SEP) != 0) return out;
  size_t pos = SEP_LEN;
  for (;;) {
    size_t at = text.find(TRIGGER_SEP, pos);
    if (at == std::string::npos) break;
    out.push_back(text.substr(pos, at - pos));
    pos = at + SEP_LEN;
  }
  return out;
}

std::string trigger_record_text(const std::vector<std::string> &fields) {
  std::string text = TRIGGER_SEP;
  for (const std::string &f : fields) {
    text += f;
    text += TRIGGER_SEP;
  }
  return text;
}

std::vector<trigger_record> trigger_records_parse(const std::string &bytes) {
  std::vector<trigger_record> records;
  size_t pos = 0;
  while (pos < bytes.size()) {
    size_t digits_end = pos;
    size_t length = 0;
    while (digits_end < bytes.size() && isdigit(static_cast<unsigned char>(bytes[digits_end]))) {
      length = length * 10 + static_cast<size_t>(bytes[digits_end] - '0');
      if (length > bytes.size()) break;  // longer than the file: it lies
      digits_end++;
    }
    if (digits_end == pos || length == 0) break;
    if (digits_end < bytes.size() && isdigit(static_cast<unsigned char>(bytes[digits_end]))) break;
    if (length > bytes.size() - digits_end) break;  // truncated
    trigger_record r;
    r.text = bytes.substr(digits_end, length);
    // Every record text begins and ends with a separator; one that does not
    // was cut short or runs into its neighbour.
    if (r.text.compare(0, SEP_LEN, TRIGGER_SEP) != 0 || !ends_with(r.text, TRIGGER_SEP, SEP_LEN)) break;
    records.push_back(std::move(r));
    pos = digits_end + length;
  }
  return records;
}

std::string trigger_records_build(const std::vector<trigger_record> &records) {
  std::string bytes;
  for (const trigger_record &r : records) {
    bytes += std::to_string(r.text.size());
    bytes += r.text;
  }
  return bytes;
}

int trigger_store_read(const std::string &path, std::vector<trigger_record> &records) {
  std::string bytes;
  if (gw_read_file(path.c_str(), bytes, TRIGGER_MAX_FILE) != 0) return -1;
  records = trigger_records_parse(bytes);
  return 0;
}

int trigger_store_write(const trigger_paths &paths, const std::string &path,
                        const std::vector<trigger_record> &records) {
  std::string bytes = trigger_records_build(records);
  const char *work = paths.work.c_str();
  // A fresh work file: whatever stood under its name (a file of an earlier
  // rewrite that failed, a link) is not written through.
  unlink(work);
  gw_unique_fd fd(gw_open_regular(work, O_WRONLY | O_CREAT | O_EXCL, 0644));
  if (!fd) return -1;
  bool ok = gw_write_all(fd.get(), bytes.data(), bytes.size()) == 0;
  if (close(fd.release()) != 0) ok = false;
  if (ok && rename(work, path.c_str()) == 0) return 0;
  int saved = errno;
  unlink(work);
  // The work file and the store may lie on different file systems: the new
  // store is then written beside the old one and moved over it there.
  if (ok && saved == EXDEV && gw_replace_file(path.c_str(), bytes.data(), bytes.size(), 0644) == 0) return 0;
  return -1;
}

// ---------------------------------------------------------------------------
// Fields and lists
// ---------------------------------------------------------------------------

bool trigger_storable(const std::string &text, const char *separator) {
  return (text + separator).find(separator) == text.size();
}

std::vector<std::string> trigger_list_items(const std::string &field) {
  std::vector<std::string> items;
  if (field == TRIGGER_EMPTY_LIST) return items;
  size_t pos = 0;
  for (;;) {
    size_t at = field.find(TRIGGER_ITEM_SEP, pos);
    if (at == std::string::npos) break;
    items.push_back(field.substr(pos, at - pos));
    pos = at + SEP_LEN;
  }
  return items;
}

std::string trigger_list_text(const std::vector<std::string> &items) {
  if (items.empty()) return TRIGGER_EMPTY_LIST;
  std::string text;
  for (const std::string &item : items) {
    text += item;
    text += TRIGGER_ITEM_SEP;
  }
  return text;
}

bool trigger_equal_nocase(const std::string &a, const std::string &b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++)
    if (tolower(static_cast<unsigned char>(a[i])) != tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}
