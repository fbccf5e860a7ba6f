// parsing: field cutting, the list splitter and prefix test, name=value
// lookup, white-space and newline helpers, the character translation with its
// trace lines, and the hex dump.
#include "parsing.h"

#include <ctype.h>
#include <string.h>
#include <sys/stat.h>

#include "fd.h"

namespace {
// Takes apart text in place or into new strings, and prints traces. The field functions write
// terminators into the caller's buffer and return pointers into it, so that buffer must be
// writable and outlive the fields; gw_split_list copies instead. parse_field is parse_next_field
// with this one shared cursor, so two scans that alternate through it would disturb each other,
// and it is not for use from several threads.
char *module_cursor;  // continues the scan of parse_field

// The cast matters: isspace is undefined for a negative char other than EOF, which bytes above
// 0x7F can be.
bool is_space(char c) { return isspace(static_cast<unsigned char>(c)) != 0; }
}  // namespace

int read_named_value(const char *path, const char *name, char *out, int length) {
  if (!path || !name || !out || length <= 0) return -1;
  gw_unique_file in(fopen(path, "re"));
  if (!in) return -2;
  char line[1024];
  while (fgets(line, sizeof line, in.get())) {
    // The newline goes first, so that a line holding just "name=" has an empty value below instead
    // of a newline as its value.
    cut_at_last_newline(line);
    char *word = line + strspn(line, " =");
    size_t word_len = strcspn(word, " =");
    if (word[word_len] == '\0') continue;  // no separator, so no value
    const char *rest = word + word_len + 1;
    // An empty value counts as not found and the search goes on to later lines. The lengths are
    // compared as well, so "ap" does not match a line for "apn".
    if (*rest == '\0' || word_len != strlen(name) || strncmp(word, name, word_len) != 0) continue;
    // strncpy adds no terminator when the value fills the buffer; the next line sets one in any
    // case.
    strncpy(out, rest, static_cast<size_t>(length));
    out[length - 1] = '\0';
    return 0;
  }
  return -3;
}

char *parse_next_field(char *text, const char *separator, char **cursor) {
  if (!cursor || !separator || !*separator) return nullptr;
  char *start = text ? text : *cursor;
  if (!start || *start == '\0') return nullptr;
  // With "12^|^34" the first call returns "12" and the second NULL, because no separator follows
  // "34"; the cursor still points at "34".
  char *end = strstr(start, separator);
  if (!end) return nullptr;
  *end = '\0';
  *cursor = end + strlen(separator);
  return start;
}

char *parse_field(char *text, const char *separator) { return parse_next_field(text, separator, &module_cursor); }

std::vector<std::string> gw_split_list(const std::string &text, const char *separator) {
  std::vector<std::string> items;
  size_t sep_len = separator ? strlen(separator) : 0;
  if (sep_len == 0) {
    if (!text.empty()) items.push_back(text);
    return items;
  }
  size_t pos = 0;
  // "a^|^" gives one item, since pos then equals the size and the loop ends, while "a^|^^|^b"
  // gives "a", "" and "b".
  while (pos < text.size()) {
    size_t at = text.find(separator, pos);
    if (at == std::string::npos) {
      items.push_back(text.substr(pos));
      break;
    }
    items.push_back(text.substr(pos, at - pos));
    pos = at + sep_len;
  }
  return items;
}

bool gw_starts_with(const char *text, const char *prefix) {
  if (!text || !prefix) return false;
  return strncmp(text, prefix, strlen(prefix)) == 0;
}

bool gw_starts_with(const std::string &text, const char *prefix) {
  if (!prefix) return false;
  // compare() stops at the end of a shorter text and reports it as unequal, so no length check is
  // needed.
  return text.compare(0, strlen(prefix), prefix) == 0;
}

char *lame_imitation_tr(char *text, char old_c, char new_c) {
  if (!text) return nullptr;
  static const char unit[] = "../common-corvex/parsing";
  fprintf(stderr, "debug: %s: entering %s(str:[%s], oldc:[%c], newc:[%c]\n", unit, "lame_imitation_tr", text,
          old_c, new_c);
  if (old_c != '\0' && old_c != new_c)
    for (char *p = text; *p; p++)
      if (*p == old_c) *p = new_c;
  fprintf(stderr, "debug: %s: exiting  %s(str:[%s], oldc:[%c], newc:[%c]\n", unit, "lame_imitation_tr", text,
          old_c, new_c);
  return text;
}

char *skip_spaces(char *text) {
  while (text && is_space(*text)) text++;
  return text;
}

char *trim_trailing_spaces(char *text) {
  if (!text) return text;
  size_t len = strlen(text);
  while (len > 0 && is_space(text[len - 1])) text[--len] = '\0';
  return text;
}

char *cut_at_last_newline(char *text) {
  if (!text) return text;
  char *nl = strrchr(text, '\n');
  if (nl) *nl = '\0';
  return text;
}

long file_size(const char *path) {
  struct stat st;
  if (!path || stat(path, &st) != 0) return 0;
  return static_cast<long>(st.st_size);
}

void hex_dump_to(FILE *out, const void *bytes, size_t count) {
  const unsigned char *p = static_cast<const unsigned char *>(bytes);
  for (size_t offset = 0; offset < count; offset += 16) {
    fprintf(out, "%06zx: ", offset);
    // A short last row is padded with three blanks for each missing byte, so its character column
    // lines up with the rows above: 20 bytes give a second row of 4 values and 12 pads.
    for (size_t i = 0; i < 16; i++) {
      if (offset + i < count)
        fprintf(out, "%02x ", p[offset + i]);
      else
        fputs("   ", out);
    }
    fputc(' ', out);
    for (size_t i = 0; i < 16 && offset + i < count; i++) fputc(isprint(p[offset + i]) ? p[offset + i] : '.', out);
    fputc('\n', out);
  }
}

void hex_dump(const void *bytes, size_t count) { hex_dump_to(stderr, bytes, count); }
