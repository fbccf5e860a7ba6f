// Fuzzes the field cutter and the word splitter with arbitrary bytes, as they
// meet messages and records from outside: every field returned must lie
// inside the input and be terminated there.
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
  for (char *f = parse_field(text.data(), "^|^"); f; f = parse_field(nullptr, "^|^"))
    if (f < text.data() || f + strlen(f) >= end) __builtin_trap();

  std::vector<char> copy(data, data + size);
  copy.push_back('\0');
  char *words[9];
  int n = cli_split(copy.data(), words, 8, " ,]|[");
  if (n < 0 || n > 8 || words[n] != nullptr) __builtin_trap();
  for (int i = 0; i < n; i++)
    if (strlen(words[i]) > 255) __builtin_trap();
  char line[64];
  snprintf(line, sizeof line, "%.*s", static_cast<int>(size < 60 ? size : 60), reinterpret_cast<const char *>(data));
  trim_trailing_spaces(skip_spaces(line));
  return 0;
}
