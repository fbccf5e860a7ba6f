// modem_command: the one check for modem commands taken from settings.
#include "modem_command.h"

bool modem_command_valid(const char *text, size_t len) {
  if (!text || len == 0) return false;
  for (size_t i = 0; i < len; i++) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c > 0x7E) return false;
  }
  return true;
}
