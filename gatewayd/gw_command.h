// gw_command: what the command dispatcher (Parse_Cgi) hands to a command
// handler, and the process-wide reply buffer the handlers write their
// outcome into. Handlers of every family (address book, trigger stores, jobs,
// settings) share this one signature so that one table holds them all.
#pragma once

#include <string>
#include <vector>

struct gw_server;

// The text the reply buffer holds at the start of every request; a handler
// that finds a required word or field missing replies with it unchanged.
extern const char GW_INVALID_STRING[];  // "Invalid String to Parse"

// The response file that "get-sms" listings are written to; the dispatcher
// truncates it before every "get-sms" command.
extern const char GW_RESPONSE_FILE[];  // "/var/run/RESPONSE_FILE"

// Size of the process-wide reply buffer (the message an operation writes).
constexpr int GW_MESSAGE_SIZE = 256;
// Replies sent on the command port are cut to this many bytes.
constexpr int GW_REPLY_MAX = 599;

// What the main loop does with the reply once the handler returns.
enum gw_reply_action {
  GW_REPLY_SEND,      // send reply (an empty reply is a zero-length datagram)
  GW_REPLY_NONE,      // send nothing
  GW_REPLY_END_LOOP,  // fatal: leave the main loop (the server then exits)
};

// One command, cut up to its object word (and sub-word where the command has
// one). fields are the "^|^"-terminated fields of rest in order: a field
// exists only when its separator follows it, so trailing text without "^|^"
// is not a field. rest is the same text uncut, for the commands whose words
// are ended by blanks or that take a raw tail.
struct gw_command {
  gw_server &server;
  std::vector<std::string> fields;
  std::string rest;
  std::string reply;  // what the handler answers; cut to GW_REPLY_MAX when sent
  gw_reply_action action = GW_REPLY_SEND;

  explicit gw_command(gw_server &s) : server(s) {}
};

typedef void (*gw_command_handler)(gw_command &cmd);

// Copies text into the reply buffer, cut to GW_MESSAGE_SIZE - 1 bytes.
void gw_set_message(gw_server &s, const char *text);
inline void gw_set_message(gw_server &s, const std::string &text) { gw_set_message(s, text.c_str()); }

// The reply buffer's current text.
const char *gw_message(const gw_server &s);
