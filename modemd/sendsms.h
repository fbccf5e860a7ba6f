// sendsms: sending one SMS with the text-mode "AT+CMGS" dialogue, the three
// encodings with their character-set switching, splitting into numbered
// parts, the replay of an interrupted message and the time-setting loop-back.
#pragma once

#include <string>

#include "modemd.h"

struct encoding_info {
  int max_single;  // longest text sent as one message (bytes as provided)
  int part_size;   // text bytes per part when split
  const char *coding_cmd;
  const char *charset_cmd;
};

// The table row of an encoding; anything but 0 and 1 is Unicode.
const encoding_info &encoding_of(int encoding);

struct split_plan {
  bool split;
  int part_size;
  int parts;  // 1 when not split
};

// How a text of length bytes goes out in the encoding.
split_plan plan_split(int encoding, int length);

// "(kofn)", or the same spelled in UCS-2 hexadecimal for Unicode.
std::string part_header(int encoding, int k, int n);

// The character that replaces "+" in message texts, from the key of
// "/var/config/mung.conf" (a decimal, "0x" hexadecimal or "0" octal value,
// its low byte); '+' when the key is missing.
char mung_plus_replacement(const char *key);

// Keeps a leading "+" and the digits of number, in place.
void clean_number(char *number);

// Sends text to number (both changed in place). 1 sent, 0 failed, -1 the SIM
// is not ready.
int sendsms(char *number, char *text);

// The one place the character-set switch state changes; a change is traced.
void charset_switch_to(charset_switch state);

// Sends the coding and character-set commands of the encoding.
void switch_charset(int encoding);

// Sends those of the configured character set and makes it current again.
void restore_charset(void);

// Sends what remains of the interrupted message and clears the record.
void resume_interrupted_message(void);

// Sends "TIMESETTINGS_LOOP_BACK_MSG" to the SIM's own number.
void send_time_loopback(void);
