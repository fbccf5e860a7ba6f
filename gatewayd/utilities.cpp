// utilities: driver commands, the modem list, trigger text conversion and
// the key=value rewrite of the SMS server.
#include "utilities.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "fd.h"
#include "gatewayd.h"
#include "trace.h"

// ---------------------------------------------------------------------------
// Modem command ports and driver commands
// ---------------------------------------------------------------------------

uint16_t gw_modem_port(int modem_number) {
  // Modem 8 uses 40411: the port after 40409 is left out.
  static const uint16_t ports[8] = {40403, 40404, 40405, 40406, 40407, 40408, 40409, 40411};
  // The range check must come before the lookup, because the number less one is the table index.
  // No entry is 0, so callers can take 0 as "no port".
  if (modem_number < 1 || modem_number > 8) return 0;
  return ports[modem_number - 1];
}

const char *gw_send_driver_command(gw_server &s, int modem_number, const char *text) {
  uint16_t port = gw_modem_port(modem_number);
  if (port == 0) {
    GW_TRACE("no command port for modem %d", modem_number);
    return "ERROR";
  }
  s.fx.sleep_seconds(2);
  // The zero fill does the padding: the whole array is sent, so a 3-character command goes out
  // with 97 NULs after it. A null text is sent as an empty command.
  char datagram[GW_DRIVER_COMMAND_SIZE] = {0};
  snprintf(datagram, sizeof datagram, "%s", text ? text : "");
  if (s.fx.udp_send(port, datagram, sizeof datagram) < 0) return "ERROR";
  return "SUCCESS";
}

// ---------------------------------------------------------------------------
// Modem list
// ---------------------------------------------------------------------------

std::string gw_modem_list_text(int count) {
  // Zero and negative counts land here too, so the list is never empty.
  if (count <= 1) return "/dev/ttyS0\n";
  std::string text;
  // The letter is 'a' plus the index, so the loop must stop at z: a count of 30 gives 26 lines.
  for (int i = 0; i < count && i < 26; i++) {
    char line[32];
    snprintf(line, sizeof line, "/dev/ttyMU1%c\n", 'a' + i);
    text += line;
  }
  return text;
}

// ---------------------------------------------------------------------------
// Trigger texts
// ---------------------------------------------------------------------------

int gw_encoding_digit(const std::string &field) {
  // The size check makes field[4] exist; "enc=" alone gives 0. One digit is read, so "enc=12"
  // gives 1.
  if (field.compare(0, 4, "enc=") != 0 || field.size() < 5) return 0;
  char c = field[4];
  return c >= '0' && c <= '9' ? c - '0' : 0;
}

namespace {

int digit_value(char c, int base) {
  int v;
  if (c >= '0' && c <= '9')
    v = c - '0';
  else if (c >= 'a' && c <= 'f')
    v = c - 'a' + 10;
  else if (c >= 'A' && c <= 'F')
    v = c - 'A' + 10;
  else
    return -1;
  // A digit too large for the base is refused like any other character: 'a' counts as 10 in base
  // 16 but ends a decimal number.
  return v < base ? v : -1;
}

// The leading digits of text[from, to) in base; saturates instead of wrapping.
uint32_t leading_number(const std::string &text, size_t from, size_t to, int base, size_t *used) {
  uint64_t value = 0;
  size_t i = from;
  for (; i < to; i++) {
    int d = digit_value(text[i], base);
    if (d < 0) break;
    value = value * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
    // Clamping after every digit keeps value within 32 bits, so the next multiplication by 10 or
    // 16 cannot overflow the 64-bit variable, however long the number is.
    if (value > 0xffffffffu) value = 0xffffffffu;
  }
  // The digit count lets char_refs_to_hex tell "no digits" from the number 0, as both return 0.
  if (used) *used = i - from;
  return static_cast<uint32_t>(value);
}

// Four digits are only the minimum width: 65 gives "0041", 128512 gives "1f600".
void append_hex(std::string &out, uint32_t code) {
  char digits[16];
  snprintf(digits, sizeof digits, "%04x", static_cast<unsigned>(code));
  out += digits;
}

// Modes 2 and 3: every non-empty ";"-separated item is one character code.
std::string code_list_to_hex(const std::string &text, int base) {
  std::string out;
  size_t start = 0;
  // start may equal the size after a trailing ";" or for an empty text; that last item is empty
  // and adds nothing. In base 16 "41;;42" gives "00410042". An item without a leading digit counts
  // as code 0.
  while (start <= text.size()) {
    size_t end = text.find(';', start);
    if (end == std::string::npos) end = text.size();
    if (end > start) append_hex(out, leading_number(text, start, end, base, nullptr));
    start = end + 1;
  }
  return out;
}

// Mode 4 and up: "&#" digits ";" is one character, every other byte itself.
std::string char_refs_to_hex(const std::string &text) {
  std::string out;
  for (size_t i = 0; i < text.size();) {
    if (text.compare(i, 2, "&#") == 0) {
      size_t used = 0;
      uint32_t code = leading_number(text, i + 2, text.size(), 10, &used);
      size_t semicolon = i + 2 + used;
      // Only digits followed directly by ";" make a reference: "&#65;" becomes "0041" and i moves
      // past the ";". Otherwise the "&" is written as itself and the scan goes on at the next
      // byte, so "&#;" gives "00260023003b".
      if (used > 0 && semicolon < text.size() && text[semicolon] == ';') {
        append_hex(out, code);
        i = semicolon + 1;
        continue;
      }
    }
    // Without the cast a byte from 80 up would be sign-extended where char is signed: e9 must give
    // "00e9", not "ffffffe9".
    append_hex(out, static_cast<unsigned char>(text[i]));
    i++;
  }
  return out;
}

}  // namespace

std::string gw_trigger_text_to_hex(int encoding, const std::string &text) {
  switch (encoding) {
    case 0:
    case 1:
      return text;
    case 2:
      return code_list_to_hex(text, 16);
    case 3:
      return code_list_to_hex(text, 10);
    default:
      return encoding < 0 ? text : char_refs_to_hex(text);
  }
}

// ---------------------------------------------------------------------------
// key=value rewrite
// ---------------------------------------------------------------------------

int gw_rewrite_key_value(const char *path, const char *key, const char *value) {
  if (!path || !key || !value) return 0;
  std::string old_text;
  gw_read_file(path, old_text);  // a missing file starts empty
  std::string prefix = std::string(key) + "=";
  std::string line_new = prefix + value + "\n";
  std::string text;
  bool replaced = false;
  size_t pos = 0;
  while (pos < old_text.size()) {
    size_t nl = old_text.find('\n', pos);
    size_t end = nl == std::string::npos ? old_text.size() : nl + 1;
    std::string line = old_text.substr(pos, end - pos);
    // The prefix includes the "=", so the key "port" leaves a line "portal=1" alone. The match
    // must begin in the first column.
    if (line.compare(0, prefix.size(), prefix) == 0) {
      text += line_new;
      replaced = true;
    } else {
      text += line;
      // An unterminated last line is closed here, else an appended line_new would run on in the
      // same line.
      if (nl == std::string::npos) text += "\n";
    }
    pos = end;
  }
  if (!replaced) text += line_new;

  // This must be a writable array: mkstemp puts the chosen name into it, and rename and unlink use
  // that name.
  char temp[] = "/tmp/gatewayd-write-XXXXXX";
  int fd = mkstemp(temp);
  if (fd < 0) return 0;
  gw_unique_fd owner(fd);
  if (gw_write_all(fd, text.data(), text.size()) < 0) {
    unlink(temp);
    return 0;
  }
  owner.reset();
  if (rename(temp, path) == 0) {
    // mkstemp makes the file accessible to its owner only, and rename keeps that mode, so reading
    // by others is opened here.
    chmod(path, 0644);
    return 1;
  }
  // /tmp and the settings may be different file systems: copy instead.
  int ok = errno == EXDEV && gw_write_file(path, text.data(), text.size()) == 0;
  // This point is reached only after a failed rename, so the temporary file still exists and has
  // to go whether or not the copy worked.
  unlink(temp);
  return ok ? 1 : 0;
}
