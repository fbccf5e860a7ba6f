// Fuzz target for the archive check of the configuration migration: any
// bytes, taken as a tar image, are judged without a fault, and the members
// of an accepted image can be looked up. (Decompression is the board's gzip,
// outside this target.)
#include <stddef.h>
#include <stdint.h>

#include <string>

#include "archive_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string plain(reinterpret_cast<const char *>(data), size), err;
  if (archive_check(plain, &err) == 0) {
    std::string member;
    archive_member(plain, "config.tar.gz", &member);
    archive_member(plain, "./config/version", &member);
  }
  return 0;
}
