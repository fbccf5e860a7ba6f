// fold_case: the case folding of the server's case-insensitive orders (the
// book's name keys, the recipient set): each byte lowered with tolower, taken
// once into a table so that comparisons do not call into the C library for
// every byte.
#pragma once

#include <ctype.h>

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
