// fold_case: the case folding of the server's case-insensitive orders (the
// book's name keys, the recipient set): each byte lowered with tolower, taken
// once into a table so that comparisons do not call into the C library for
// every byte.
#pragma once

#include <ctype.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>

struct gw_fold_table {
  unsigned char to[256];
  gw_fold_table() {
    for (int c = 0; c < 256; c++) to[c] = static_cast<unsigned char>(tolower(c));
  }
};

// The table of tolower for every byte.
inline const unsigned char *gw_fold() {
  static const gw_fold_table table;
  return table.to;
}

// The length of the run of equal bytes that a and b (n bytes each) begin
// with, rounded down to whole 8-byte words: equal bytes are equal folded too,
// so a comparison may start after them.
inline size_t gw_equal_prefix(const char *a, const char *b, size_t n) {
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t x, y;
    memcpy(&x, a + i, 8);
    memcpy(&y, b + i, 8);
    if (x != y) break;
  }
  return i;
}
