// Big-endian encoding of fixed-layout files and datagrams. The board is
// big-endian; every record is written and read field by field through these
// helpers whatever the host, never as a struct or a native integer.
#pragma once

#include <stdint.h>
#include <string.h>

#include <string>

inline void be_put16(unsigned char *p, uint16_t v) {
  p[0] = static_cast<unsigned char>(v >> 8);
  p[1] = static_cast<unsigned char>(v);
}

inline void be_put32(unsigned char *p, uint32_t v) {
  p[0] = static_cast<unsigned char>(v >> 24);
  p[1] = static_cast<unsigned char>(v >> 16);
  p[2] = static_cast<unsigned char>(v >> 8);
  p[3] = static_cast<unsigned char>(v);
}

inline uint16_t be_get16(const unsigned char *p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

inline uint32_t be_get32(const unsigned char *p) {
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | p[3];
}

inline uint64_t be_get64(const unsigned char *p) {
  return (static_cast<uint64_t>(be_get32(p)) << 32) | be_get32(p + 4);
}

inline int32_t be_get_i32(const unsigned char *p) { return static_cast<int32_t>(be_get32(p)); }
inline void be_put_i32(unsigned char *p, int32_t v) { be_put32(p, static_cast<uint32_t>(v)); }

// Appends fields to a growing record, in file order.
struct be_writer {
  std::string bytes;

  void u8(uint8_t v) { bytes.push_back(static_cast<char>(v)); }
  void u16(uint16_t v) {
    unsigned char b[2];
    be_put16(b, v);
    bytes.append(reinterpret_cast<char *>(b), 2);
  }
  void u32(uint32_t v) {
    unsigned char b[4];
    be_put32(b, v);
    bytes.append(reinterpret_cast<char *>(b), 4);
  }
  void i32(int32_t v) { u32(static_cast<uint32_t>(v)); }
  // A fixed-size text field: the text cut to size - 1 bytes, zero-padded.
  void text(const char *s, size_t size) {
    size_t len = s ? strnlen(s, size ? size - 1 : 0) : 0;
    bytes.append(s ? s : "", len);
    bytes.append(size - len, '\0');
  }
};

// Reads fields from a record in file order; ok() turns false once a read ran
// past the end, and every later read yields zero.
struct be_reader {
  const unsigned char *p;
  size_t left;
  bool failed = false;

  be_reader(const void *data, size_t len) : p(static_cast<const unsigned char *>(data)), left(len) {}
  bool ok() const { return !failed; }

  const unsigned char *take(size_t n) {
    if (failed || n > left) {
      failed = true;
      return nullptr;
    }
    const unsigned char *at = p;
    p += n;
    left -= n;
    return at;
  }
  uint8_t u8() {
    const unsigned char *b = take(1);
    return b ? b[0] : 0;
  }
  uint16_t u16() {
    const unsigned char *b = take(2);
    return b ? be_get16(b) : 0;
  }
  uint32_t u32() {
    const unsigned char *b = take(4);
    return b ? be_get32(b) : 0;
  }
  int32_t i32() { return static_cast<int32_t>(u32()); }
  // A fixed-size text field, up to its first zero byte.
  std::string text(size_t size) {
    const unsigned char *b = take(size);
    if (!b) return std::string();
    return std::string(reinterpret_cast<const char *>(b), strnlen(reinterpret_cast<const char *>(b), size));
  }
};
