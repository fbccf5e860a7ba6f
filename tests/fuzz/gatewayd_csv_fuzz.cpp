// Fuzzes the row parser of the address-book import with arbitrary lines and
// column maps: fields stay within their sizes, and a line without quotes
// splits exactly at its commas.
#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

#include "address_book_csv.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 4) return 0;
  csv_column_map map;
  for (int i = 0; i < 4; i++) map.column[i] = data[i] % 8;  // 0 unmapped, else columns 1..7
  std::string line(reinterpret_cast<const char *>(data) + 4, size - 4);
  if (line.size() > CSV_LINE_MAX) line.resize(CSV_LINE_MAX);
  csv_row row;
  csv_parse_line(line.data(), line.size(), map, row);
  const size_t limit[4] = {CSV_NAME_MAX, CSV_NAME_MAX, CSV_NUMBER_MAX, CSV_DESCRIPTION_MAX};
  const std::string *fields[4] = {&row.first_name, &row.last_name, &row.number, &row.description};
  for (int i = 0; i < 4; i++) {
    if (fields[i]->size() > limit[i]) __builtin_trap();
    if (map.column[i] == 0 && !fields[i]->empty()) __builtin_trap();
  }
  if (line.find('"') == std::string::npos) {
    std::vector<std::string> columns;
    size_t pos = 0;
    for (;;) {
      size_t comma = line.find(',', pos);
      columns.push_back(line.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos));
      if (comma == std::string::npos) break;
      pos = comma + 1;
    }
    for (int i = 0; i < 4; i++) {
      int c = map.column[i];
      std::string expect = c >= 1 && static_cast<size_t>(c) <= columns.size() ? columns[c - 1].substr(0, limit[i]) : "";
      if (*fields[i] != expect) __builtin_trap();
    }
  }
  return 0;
}
