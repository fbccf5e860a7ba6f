// stores_fuzz_checks: what the stores' fuzz targets check in the replies and
// files that the stores' peers read: length-prefixed records that fill a
// file exactly, and a "display" reply naming such a listing.
#pragma once

#include <poll.h>
#include <stdint.h>
#include <stdio.h>
#include <unistd.h>

#include <string>

#include "byte_order.h"
#include "fd.h"

// true when a datagram waits on fd.
inline bool fuzz_readable(int fd) {
  if (fd < 0) return false;
  struct pollfd p = {fd, POLLIN, 0};
  return poll(&p, 1, 0) == 1;
}

// Records {32-bit big-endian length, bytes} that fill data exactly.
inline bool fuzz_whole_records(const std::string &data) {
  size_t at = 0;
  while (at + 4 <= data.size()) {
    int32_t n = be_get_i32(reinterpret_cast<const unsigned char *>(data.data() + at));
    at += 4;
    if (n < 0 || static_cast<size_t>(n) > data.size() - at) return false;
    at += static_cast<size_t>(n);
  }
  return at == data.size();
}

// A "display" reply: "count path" with its terminating zero, the path a
// listing file of whole records in listing_dir. The listing is deleted, as
// its reader would. Traps on anything else.
inline void fuzz_check_display_reply(const std::string &reply, const std::string &listing_dir) {
  if (reply.empty() || reply.back() != '\0') __builtin_trap();
  int count = -1;
  char path[256] = "";
  if (sscanf(reply.c_str(), "%d %255s", &count, path) != 2 || count < 0) __builtin_trap();
  std::string listing = path;
  if (listing.compare(0, listing_dir.size() + 1, listing_dir + "/") != 0) __builtin_trap();
  std::string data;
  if (gw_read_file(listing.c_str(), data) != 0 || !fuzz_whole_records(data)) __builtin_trap();
  unlink(listing.c_str());
}
