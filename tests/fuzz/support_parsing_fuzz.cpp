// Fuzzes the field cutter, the list splitter and the word splitter with
// arbitrary bytes, as they meet messages and records from outside: every
// field returned must lie inside the input and be terminated there, and the
// list items with their separators make up the whole input.
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <vector>

#include "cli_common_api.h"
#include "parsing.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::vector<char> text(data, data + size);
  text.push_back('\0');
  const char *end = text.data() + text.size();
  char *cursor = nullptr;
  for (char *f = parse_next_field(text.data(), "^|^", &cursor); f; f = parse_next_field(nullptr, "^|^", &cursor))
    if (f < text.data() || f + strlen(f) >= end) __builtin_trap();

  // The list splitter gives back every byte but the separators.
  std::string whole(reinterpret_cast<const char *>(data), size);
  size_t kept = 0, seps = 0;
  std::vector<std::string> items = gw_split_list(whole, "]|[");
  for (const std::string &item : items) kept += item.size();
  for (size_t at = whole.find("]|["); at != std::string::npos; at = whole.find("]|[", at + 3)) seps++;
  if (kept + 3 * seps != size || items.size() < seps) __builtin_trap();

  std::vector<char> copy(data, data + size);
  copy.push_back('\0');
  char *words[9];
  char buffer[256];
  int n = cli_split_into(copy.data(), buffer, sizeof buffer, words, 8, " ,]|[");
  if (n < 0 || n > 8 || words[n] != nullptr) __builtin_trap();
  for (int i = 0; i < n; i++)
    if (strlen(words[i]) > 255) __builtin_trap();
  char line[64];
  snprintf(line, sizeof line, "%.*s", static_cast<int>(size < 60 ? size : 60), reinterpret_cast<const char *>(data));
  trim_trailing_spaces(skip_spaces(line));
  return 0;
}
