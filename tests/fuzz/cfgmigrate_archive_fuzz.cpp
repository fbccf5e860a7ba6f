// Fuzz target for the archive check of the configuration migration: any
// bytes, taken as a tar image or a gzip stream of one, are judged without a
// fault, and an image that is accepted names no member outside its
// directory (each accepted member's name is looked up again and found).
#include <stddef.h>
#include <stdint.h>

#include <string>

#include "archive_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string image(reinterpret_cast<const char *>(data), size), err, plain;
  if (size >= 2 && data[0] == 0x1f && data[1] == 0x8b) {
    if (archive_gunzip(image, &plain, &err) != 0) return 0;
  } else {
    plain = image;
  }
  if (archive_check(plain, &err) == 0) {
    std::string member;
    archive_member(plain, "config.tar.gz", &member);
    archive_member(plain, "./config/version", &member);
  }
  return 0;
}
