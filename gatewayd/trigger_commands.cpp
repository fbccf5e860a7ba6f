// trigger_commands: field cutting and text conversion of the trigger-store
// commands.
#include "trigger_commands.h"

#include <stdlib.h>

#include "Parse_Cgi.h"
#include "gatewayd.h"
#include "trigger_ops.h"
#include "utilities.h"

namespace {

// The reply for a command with too few fields. It returns void, so that a handler can answer and
// leave in one return statement.
void missing(gw_command &cmd) { cmd.reply = gw_message(cmd.server); }

const trigger_paths &stores(const gw_command &cmd) { return cmd.server.book.paths.triggers; }

// The fields of a broadcast trigger from fields[first] on, keyword (the
// third) and message (the fourth) in their stored form, each followed by
// "^|^". false when fewer than three fields are there.
bool broadcast_record(const std::vector<std::string> &fields, size_t first, std::string &record,
                      std::string &keyword) {
  // The message is optional: encoding digit, second field and keyword are enough for a record.
  if (fields.size() < first + 3) return false;
  int enc = gw_encoding_digit(fields[first]);
  record.clear();
  for (size_t i = first; i < fields.size(); i++) {
    // Positions count from first, so the same code serves add (first 0) and edit (first 1, where
    // the keyword is fields[3]). Only keyword and message are converted; later fields are copied
    // as they are.
    size_t n = i - first;
    std::string field = n == 2 || n == 3 ? gw_trigger_text_to_hex(enc, fields[i]) : fields[i];
    if (n == 2) keyword = field;
    record += field + "^|^";
  }
  return true;
}

// Applies op to every complete name/number pair; the reply is "SUCCESS".
template <typename Op>
void for_each_pair(gw_command &cmd, Op op) {
  // A last name without a number is skipped. What op returns is not looked at, and a command
  // without any pair also answers "SUCCESS".
  for (size_t i = 0; i + 1 < cmd.fields.size(); i += 2) op(cmd.fields[i], cmd.fields[i + 1]);
  cmd.reply = "SUCCESS";
}

}  // namespace

// The four get commands answer with the entry held in trigger_paths; no store is opened here.
void trig_cmd_get_broadcast(gw_command &cmd) { cmd.reply = stores(cmd).broadcast; }
void trig_cmd_get_ctrl(gw_command &cmd) { cmd.reply = stores(cmd).ctrl; }
void trig_cmd_get_preconf(gw_command &cmd) { cmd.reply = stores(cmd).preconf; }
void trig_cmd_get_auth(gw_command &cmd) { cmd.reply = stores(cmd).auth; }

void trig_cmd_total_entries(gw_command &cmd) {
  if (cmd.fields.empty()) return missing(cmd);
  const std::string &store = cmd.fields[0];
  // The command's store names differ from the members: "sms" means the broadcast triggers. An
  // unknown name is answered with "ERROR".
  if (store == "sms")
    cmd.reply = trigger_count_records(stores(cmd).broadcast);
  else if (store == "preconf_sms")
    cmd.reply = trigger_count_records(stores(cmd).preconf);
  else if (store == "ctrl_data")
    cmd.reply = "5";  // the action triggers are a fixed set
  else
    cmd.reply = "ERROR";
}

void trig_cmd_add_broadcast(gw_command &cmd) {
  std::string record, keyword;
  if (!broadcast_record(cmd.fields, 0, record, keyword)) return missing(cmd);
  cmd.reply = trigger_add_broadcast(stores(cmd), record, keyword);
}

void trig_cmd_add_preconf(gw_command &cmd) {
  // The fields are the encoding digit, a text stored in converted form, and a third field passed
  // on unchanged.
  if (cmd.fields.size() < 3) return missing(cmd);
  int enc = gw_encoding_digit(cmd.fields[0]);
  cmd.reply = trigger_add_preconf(stores(cmd), cmd.fields[0], gw_trigger_text_to_hex(enc, cmd.fields[1]),
                                  cmd.fields[2]);
}

// The action triggers are a fixed set that can be edited but not extended, so an add is refused
// whatever its fields.
void trig_cmd_add_ctrl(gw_command &cmd) { cmd.reply = "ERROR"; }

void trig_cmd_add_auth(gw_command &cmd) {
  for_each_pair(cmd, [&](const std::string &name, const std::string &number) {
    trigger_add_user(stores(cmd), name, number);
  });
}

void trig_cmd_del_broadcast(gw_command &cmd) {
  if (cmd.fields.empty()) return missing(cmd);
  // atoi gives 0 for text that does not start with a number, and that 0 is passed on as the
  // position.
  cmd.reply = trigger_delete_broadcast(stores(cmd), atoi(cmd.fields[0].c_str()));
}

void trig_cmd_del_preconf(gw_command &cmd) {
  if (cmd.fields.empty()) return missing(cmd);
  cmd.reply = trigger_delete_preconf(stores(cmd), atoi(cmd.fields[0].c_str()));
}

void trig_cmd_del_auth(gw_command &cmd) {
  for_each_pair(cmd, [&](const std::string &name, const std::string &number) {
    trigger_remove_user(stores(cmd), name, number);
  });
}

void trig_cmd_edit_broadcast(gw_command &cmd) {
  std::string record, keyword;
  // Field 0 selects the trigger and the record starts at field 1, so at least four fields are
  // needed.
  if (!broadcast_record(cmd.fields, 1, record, keyword)) return missing(cmd);
  cmd.reply = "ERROR: " + trigger_edit_broadcast(stores(cmd), atoi(cmd.fields[0].c_str()), record, keyword);
}

void trig_cmd_edit_ctrl(gw_command &cmd) {
  if (cmd.fields.size() < 4) return missing(cmd);
  // Here the encoding digit is field 0 and no position precedes it; the action is selected by the
  // fields passed along, and only field 2 is converted.
  int enc = gw_encoding_digit(cmd.fields[0]);
  cmd.reply = "ERROR: " + trigger_edit_action(stores(cmd), cmd.fields[0], cmd.fields[1],
                                              gw_trigger_text_to_hex(enc, cmd.fields[2]), cmd.fields[3]);
}

void trig_cmd_edit_preconf(gw_command &cmd) {
  // Position, encoding digit and text come first. The last part is taken from the uncut rest of
  // the command instead of fields[3], so it may contain the field separator itself.
  if (cmd.fields.size() < 4) return missing(cmd);
  int enc = gw_encoding_digit(cmd.fields[1]);
  cmd.reply = "ERROR: " + trigger_edit_preconf(stores(cmd), atoi(cmd.fields[0].c_str()), cmd.fields[1],
                                               gw_trigger_text_to_hex(enc, cmd.fields[2]),
                                               gw_rest_after_fields(cmd.rest, 3));
}
