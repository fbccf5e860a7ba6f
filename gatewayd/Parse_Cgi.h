// Parse_Cgi: the command dispatcher of the command port. Cuts a request into
// its command word, object word and fields, looks the words up in one table
// of handlers and returns the reply text. The handlers themselves live with
// what they work on (address_book_commands, trigger_commands, forwarding and
// the settings and modem commands here).
#pragma once

#include <string>
#include <vector>

#include "gw_command.h"

// The word cutter: each cut takes the text up to the next separator as the
// word and moves on past the separator. A word exists only when its
// separator follows it; without one there is no word and the remaining text
// stays as it was.
class gw_cutter {
 public:
  explicit gw_cutter(std::string text) : text_(std::move(text)) {}

  // true and word when separator occurs in the remaining text; false (word
  // cleared, remaining text unchanged) otherwise.
  bool cut(const char *separator, std::string &word);

  // The remaining text.
  std::string rest() const { return text_.substr(pos_); }

 private:
  std::string text_;
  size_t pos_ = 0;
};

// Every word of text ended by separator, in order (the trailing text without
// a separator is not one).
std::vector<std::string> gw_cut_all(const std::string &text, const char *separator);

// The text after the first count "^|^"-ended fields; empty when there are
// fewer.
std::string gw_rest_after_fields(const std::string &text, size_t count);

// Runs one request through the dispatcher: the reply text (not yet cut to the
// reply size). action, when given, receives what the handler asked the main
// loop to do with the reply.
std::string gw_dispatch(gw_server &s, const char *request, gw_reply_action *action = nullptr);
