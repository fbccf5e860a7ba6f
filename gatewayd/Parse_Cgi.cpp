// Parse_Cgi: the word cutter, the command table and the dispatcher, plus the
// handlers of the settings and modem commands (international dialing, the
// signal-strength command, modem reset, job cancel).
#include "Parse_Cgi.h"

#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "address_book_commands.h"
#include "forwarding.h"
#include "gatewayd.h"
#include "job_file.h"
#include "modem_command.h"
#include "trace.h"
#include "trigger_commands.h"
#include "utilities.h"

// Answers a request by cutting words off its front, narrowing one table by up to three of them and
// running the handler of the entry found. The handler gets the text left over both whole and cut
// into fields, and leaves its reply and action in the command object. Two replies tell failures
// apart: a word without its separator, or an argument that cannot be read, gives the server's
// message, set to this text before anything is cut, while a word the table does not hold gives
// "ERROR".
const char GW_INVALID_STRING[] = "Invalid String to Parse";
const char GW_RESPONSE_FILE[] = "/var/run/RESPONSE_FILE";

// A null text empties the message, and one longer than the buffer is cut to fit with its zero
// byte.
void gw_set_message(gw_server &s, const char *text) {
  snprintf(s.message, sizeof s.message, "%s", text ? text : "");
}

const char *gw_message(const gw_server &s) { return s.message; }

// ---------------------------------------------------------------------------
// Word cutter
// ---------------------------------------------------------------------------

bool gw_cutter::cut(const char *separator, std::string &word) {
  // The search starts at pos_, so two separators in a row give an empty word and true, which
  // differs from the false of a missing separator.
  size_t at = text_.find(separator, pos_);
  if (at == std::string::npos) {
    word.clear();
    return false;
  }
  word = text_.substr(pos_, at - pos_);
  // The separator was found whole, so pos_ is at most the length of the text and rest() can pass
  // it to substr.
  pos_ = at + strlen(separator);
  return true;
}

// For example, "a^|^^|^b" cut at "^|^" gives "a" and an empty word; "b" has no separator after it
// and is left out.
std::vector<std::string> gw_cut_all(const std::string &text, const char *separator) {
  std::vector<std::string> words;
  gw_cutter cut(text);
  std::string word;
  while (cut.cut(separator, word)) words.push_back(word);
  return words;
}

// A count of 0 gives the whole text. An empty result can also mean that nothing follows the last
// field counted.
std::string gw_rest_after_fields(const std::string &text, size_t count) {
  gw_cutter cut(text);
  std::string word;
  for (size_t i = 0; i < count; i++)
    if (!cut.cut("^|^", word)) return std::string();
  return cut.rest();
}

// ---------------------------------------------------------------------------
// Settings and modem commands
// ---------------------------------------------------------------------------

namespace {

// Handlers use this for arguments they cannot read; gw_dispatch has set the message to
// GW_INVALID_STRING before it runs them.
void reply_message(gw_command &cmd) { cmd.reply = gw_message(cmd.server); }

// The leading integer of text ("-" allowed); false when it has no digit.
bool leading_int(const std::string &text, int &value) {
  const char *p = text.c_str();
  // The digit is checked here because strtol would also take leading blanks or a "+". Text after
  // the number is ignored, so "12abc" gives 12.
  const char *digits = *p == '-' ? p + 1 : p;
  if (!isdigit(static_cast<unsigned char>(*digits))) return false;
  long v = strtol(p, nullptr, 10);
  // Clamped while still a long, so that the cast to int keeps the value: "5000000" becomes
  // 1000000.
  if (v > 1000000) v = 1000000;
  if (v < -1000000) v = -1000000;
  value = static_cast<int>(v);
  return true;
}

// Modems are numbered from 1, and the drivers' replies are dropped, so a driver that fails does
// not change the reply to the request.
void tell_drivers_max_digits(gw_server &s) {
  char text[64];
  snprintf(text, sizeof text, "cmd set_international_num_dial %d", s.book.max_digits);
  for (int modem = 1; modem <= s.jobs.modem_count; modem++) gw_send_driver_command(s, modem, text);
}

void set_intl(gw_command &cmd, const char *which) {
  // The value counts as a field only when "^|^" follows it; without that the request is answered
  // as invalid.
  if (cmd.fields.empty()) return reply_message(cmd);
  cmd.reply = ab_set_intl_dialing(cmd.server.book, which, cmd.fields[0]);
  // Done for both settings, because disabling "dialing" sets the maximum to 0 as well. Enabling it
  // sends the maximum in memory unchanged.
  if (cmd.reply == "SUCCESS") tell_drivers_max_digits(cmd.server);
}

void cmd_intl_set_dialing(gw_command &cmd) { set_intl(cmd, "dialing"); }
void cmd_intl_set_max_digits(gw_command &cmd) { set_intl(cmd, "max-digits"); }

void cmd_intl_get_dialing(gw_command &cmd) {
  // This has a side effect: the maximum in memory becomes 0 unless the stored setting reads
  // "enable". The reply does not carry the setting.
  ab_check_intl_dialing(cmd.server.book);
  cmd.reply = "SUCCESS";
}

// Unlike "dialing", this one leaves the in-memory maximum as it is.
void cmd_intl_get_max_digits(gw_command &cmd) { cmd.reply = "SUCCESS"; }

// "add-sms" "modem" w1 command w3 n: the signal-strength command of modem n,
// told to the configuration daemon and to the driver. The driver writes it to
// the serial line as it stands: anything but one printable command line is
// refused with "ERROR" and goes nowhere.
void cmd_modem(gw_command &cmd) {
  gw_cutter cut(cmd.rest);
  std::string w1, command, w3;
  int modem;
  // w1 and w3 are cut only to get past them. A rest of "a CMD b 2" gives the command "CMD" and
  // modem 2; the last word needs no blank after it.
  if (!cut.cut(" ", w1) || !cut.cut(" ", command) || !cut.cut(" ", w3) || !leading_int(cut.rest(), modem))
    return reply_message(cmd);
  // Checked before the notice is built, so a refused command reaches neither the daemon nor the
  // driver.
  if (!modem_command_valid(command.data(), command.size())) {
    GW_TRACE("signal-strength command refused: not one printable modem command");
    cmd.reply = "ERROR";
    return;
  }
  std::string notice = "set signal_strength_cmd " + std::to_string(modem) + " " + command;
  // The size is one more than the text so that its zero byte is sent too.
  cmd.server.fx.udp_send(32000, notice.c_str(), notice.size() + 1);
  std::string driver_command = "cmd sig_strength_cmd " + command;
  cmd.reply = gw_send_driver_command(cmd.server, modem, driver_command.c_str());
}

void cmd_modem_reset(gw_command &cmd) {
  int modem;
  // This command has no object word, so the modem number is the first thing after the command
  // word.
  if (!leading_int(cmd.rest, modem)) return reply_message(cmd);
  cmd.reply = gw_send_driver_command(cmd.server, modem, "cmd reset_modem");
}

void cmd_jobs_cancel(gw_command &cmd) {
  int priority;
  if (!leading_int(cmd.rest, priority)) return reply_message(cmd);
  // leading_int lets a minus sign through, so negative priorities are refused here, before the
  // shell line and the cancelling.
  if (priority < 0) {
    cmd.reply = "ERROR";
    return;
  }
  char line[64];
  // The priority goes in as a parsed number from 0 to 1000000, so no text of the request gets into
  // the shell line. The "&" puts the cleanup in the background, and the shell does not wait for
  // it.
  snprintf(line, sizeof line, "api_stats_cleanup %d &", priority);
  cmd.server.fx.run_shell(line);
  cmd.reply = job_cancel(cmd.server.jobs, priority);
}

// ---------------------------------------------------------------------------
// Command table
// ---------------------------------------------------------------------------

// How the word after the object word is cut, for objects that have one.
enum sub_kind { SUB_NONE, SUB_FIELD, SUB_BLANK };

// Entries with the same command and object must have the same sub, and those with the same command
// must agree on whether they have an object: gw_dispatch reads these from the first match before
// it knows the next word.
struct command_entry {
  const char *command;  // command word (ended by a blank)
  const char *object;   // object word (ended by a blank); NULL: the handler takes the rest
  sub_kind sub;
  const char *sub_word;  // third word, ended by "^|^" (SUB_FIELD) or a blank (SUB_BLANK)
  gw_command_handler handler;
};

// The cut differs between commands for one object: the third word after "trigger" ends with "^|^"
// for "get-sms" but with a blank for "add-sms", "del-sms" and "edit-sms".
const command_entry commands[] = {
    {"get-sms", "phone_book", SUB_NONE, nullptr, ab_cmd_get_phone_book},
    {"get-sms", "phone_number", SUB_NONE, nullptr, ab_cmd_get_phone_number},
    {"get-sms", "total-entries", SUB_FIELD, "phone_book", ab_cmd_total_entries_book},
    {"get-sms", "total-entries", SUB_FIELD, "groups", ab_cmd_total_entries_groups},
    {"get-sms", "total-entries", SUB_FIELD, "trigger", trig_cmd_total_entries},
    {"get-sms", "groups", SUB_NONE, nullptr, ab_cmd_get_groups},
    {"get-sms", "group", SUB_NONE, nullptr, ab_cmd_get_group},
    {"get-sms", "trigger", SUB_FIELD, "sms", trig_cmd_get_broadcast},
    {"get-sms", "trigger", SUB_FIELD, "ctrl_data", trig_cmd_get_ctrl},
    {"get-sms", "trigger", SUB_FIELD, "preconf_sms", trig_cmd_get_preconf},
    {"get-sms", "trigger", SUB_FIELD, "auth-list", trig_cmd_get_auth},
    {"get-sms", "international-dialing", SUB_FIELD, "dialing", cmd_intl_get_dialing},
    {"get-sms", "international-dialing", SUB_FIELD, "max-digits", cmd_intl_get_max_digits},

    {"add-sms", "phone_book", SUB_NONE, nullptr, ab_cmd_add_phone_book},
    {"add-sms", "groups", SUB_NONE, nullptr, ab_cmd_add_groups},
    {"add-sms", "group", SUB_NONE, nullptr, ab_cmd_add_group},
    {"add-sms", "trigger", SUB_BLANK, "sms", trig_cmd_add_broadcast},
    {"add-sms", "trigger", SUB_BLANK, "preconf_sms", trig_cmd_add_preconf},
    {"add-sms", "trigger", SUB_BLANK, "ctrl_data", trig_cmd_add_ctrl},
    {"add-sms", "trigger", SUB_BLANK, "auth-list", trig_cmd_add_auth},
    {"add-sms", "international-dialing", SUB_FIELD, "dialing", cmd_intl_set_dialing},
    {"add-sms", "international-dialing", SUB_FIELD, "max-digits", cmd_intl_set_max_digits},
    {"add-sms", "modem", SUB_NONE, nullptr, cmd_modem},

    {"del-sms", "phone_book", SUB_NONE, nullptr, ab_cmd_del_phone_book},
    {"del-sms", "group", SUB_NONE, nullptr, ab_cmd_del_group},
    {"del-sms", "groups", SUB_NONE, nullptr, ab_cmd_del_groups},
    {"del-sms", "trigger", SUB_BLANK, "sms", trig_cmd_del_broadcast},
    {"del-sms", "trigger", SUB_BLANK, "preconf_sms", trig_cmd_del_preconf},
    {"del-sms", "trigger", SUB_BLANK, "auth-list", trig_cmd_del_auth},

    {"edit-sms", "phone_book", SUB_NONE, nullptr, ab_cmd_edit_phone_book},
    {"edit-sms", "groups", SUB_NONE, nullptr, ab_cmd_edit_groups},
    {"edit-sms", "trigger", SUB_BLANK, "sms", trig_cmd_edit_broadcast},
    {"edit-sms", "trigger", SUB_BLANK, "ctrl_data", trig_cmd_edit_ctrl},
    {"edit-sms", "trigger", SUB_BLANK, "preconf_sms", trig_cmd_edit_preconf},

    {"save-address-book", nullptr, SUB_NONE, nullptr, ab_cmd_save},
    {"sort-address-book", nullptr, SUB_NONE, nullptr, ab_cmd_sort},
    {"sms-modem-reset", nullptr, SUB_NONE, nullptr, cmd_modem_reset},
    {"sms-jobs-cancel", nullptr, SUB_NONE, nullptr, cmd_jobs_cancel},
    {"set-sms-http", "set-sms-timer", SUB_NONE, nullptr, fwd_cmd_timer},
    {"set-sms-http", "set-sms-status", SUB_NONE, nullptr, fwd_cmd_status},
};

// The first entry matching the words given (NULL matches any).
const command_entry *find_entry(const std::string &command, const std::string *object, const std::string *sub) {
  for (const command_entry &e : commands) {
    // Whole words are compared, case included, so "group" does not match "groups" whatever the
    // order of the entries.
    if (command != e.command) continue;
    // An entry without an object word never matches once an object is given.
    if (object && (!e.object || *object != e.object)) continue;
    if (sub && (!e.sub_word || *sub != e.sub_word)) continue;
    return &e;
  }
  return nullptr;
}

}  // namespace

// ---------------------------------------------------------------------------
// Dispatcher
// ---------------------------------------------------------------------------

std::string gw_dispatch(gw_server &s, const char *request, gw_reply_action *action) {
  // Set before the first return, so that a message left by an earlier request is not given as the
  // reply to this one.
  gw_set_message(s, GW_INVALID_STRING);
  if (action) *action = GW_REPLY_SEND;
  gw_cutter cut(request ? request : "");
  std::string command, object, sub;
  // Even a command without arguments needs a blank after it: "save-address-book" alone is answered
  // as invalid.
  if (!cut.cut(" ", command)) return gw_message(s);
  // Emptied before the lookup, so a "get-sms" request that is then refused leaves no page of an
  // earlier one in the file.
  if (command == "get-sms") s.fx.run_shell("> /var/run/RESPONSE_FILE");

  // This lookup only tells whether the command takes an object word; the handler of the entry may
  // be the wrong one until the later lookups.
  const command_entry *entry = find_entry(command, nullptr, nullptr);
  if (!entry) return "ERROR";
  if (entry->object) {
    if (!cut.cut(" ", object)) return gw_message(s);
    entry = find_entry(command, &object, nullptr);
    if (!entry) return "ERROR";
    if (entry->sub != SUB_NONE) {
      // In "get-sms trigger sms^|^1^|^" the third word is "sms", which leaves "1^|^" as the rest
      // and "1" as the only field.
      if (!cut.cut(entry->sub == SUB_FIELD ? "^|^" : " ", sub)) return gw_message(s);
      // Looked up again with all three words, since the entry so far is just the first one for
      // this object.
      entry = find_entry(command, &object, &sub);
      if (!entry) return "ERROR";
    }
  }

  gw_command cmd(s);
  cmd.rest = cut.rest();
  // Text after the last "^|^" is in rest but not in fields, so handlers that take an argument
  // without an ending read rest.
  cmd.fields = gw_cut_all(cmd.rest, "^|^");
  entry->handler(cmd);
  // Read after the handler has run, as it may have changed the action; the earlier returns keep
  // GW_REPLY_SEND.
  if (action) *action = cmd.action;
  return cmd.reply;
}
