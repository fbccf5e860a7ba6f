// modem_command: the check for a modem command that comes from a setting
// (the signal-strength command, the init strings). Such a command is written
// to the serial line as one command line, so it must be exactly one: no line
// end that would start another, no Ctrl-Z that would end a message prompt, no
// ESC that would cancel one, no other control byte.
#pragma once

#include <stddef.h>

// True when the len bytes of text are one modem command line: at least one
// byte, each a printable character (0x20 to 0x7E). A holder that keeps fewer
// bytes cuts the command as it always did; the cut stays printable.
bool modem_command_valid(const char *text, size_t len);
