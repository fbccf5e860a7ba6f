// trigger_ops: the operations on the four trigger stores that the trigger
// commands and the received-message processor call, with the record text
// already cut from the command and its keyword and message fields already in
// their stored form. Each returns the reply text ("SUCCESS", an "ERROR:"
// message, "ERROR" or a count) and changes its store only by a whole rewrite
// (trigger_store). A store file that is missing reads as an empty store, so
// the first addition creates it.
#pragma once

#include <string>

#include "trigger_store.h"

// Fields of the stores (0-based positions in a record's field list).
enum {
  TRIG_BC_ENCODING = 0,
  TRIG_BC_PRIORITY = 1,
  TRIG_BC_KEYWORD = 2,
  TRIG_BC_MESSAGE = 3,
  TRIG_BC_GROUPS = 4,
  TRIG_BC_AUTH = 5,
  TRIG_BC_USERS = 6,
};
enum { TRIG_CTRL_ENCODING = 0, TRIG_CTRL_KEYWORD = 1, TRIG_CTRL_ACTION = 2, TRIG_CTRL_AUTH = 3 };
enum { TRIG_PRE_ENCODING = 0, TRIG_PRE_MESSAGE = 1, TRIG_PRE_GROUPS = 2 };
enum { TRIG_AUTH_NAME = 0, TRIG_AUTH_NUMBER = 1 };

extern const char TRIG_SUCCESS[];               // "SUCCESS"
extern const char TRIG_ERROR[];                 // "ERROR"
extern const char TRIG_MSG_BROADCAST_EXISTS[];  // "ERROR:Broadcast Trigger Already Exists."
extern const char TRIG_MSG_PRECONF_EXISTS[];    // "ERROR:Pre Configured message already exists."
extern const char TRIG_MSG_ACTION_EXISTS[];     // "ERROR:Action Trigger already exists."
extern const char TRIG_MSG_USER_EXISTS[];       // "Authenticate user already exists."
extern const char TRIG_MSG_USERS_LIMIT[];       // "ERROR:Authenticate users exceeded max limit 20."
extern const char TRIG_MSG_BROADCAST_LIMIT[];   // "ERROR:Broadcast triggers exceeded max limit 100."
extern const char TRIG_MSG_PRECONF_LIMIT[];     // "ERROR:Pre Configured messages exceeded max limit 100."

// The action word of an action name: a display name ("Add Number to Address
// Book", ...) gives its word ("ADDENTRY", ...); anything else is itself.
std::string trigger_action_word(const std::string &action);

// record is the fields of the trigger each followed by "^|^" (encoding,
// priority, keyword, message, groups, authenticate, users), keyword its
// stored keyword. Add: "SUCCESS"; TRIG_MSG_BROADCAST_EXISTS when a trigger has
// the keyword without regard to case; TRIG_MSG_BROADCAST_LIMIT at 100
// triggers; "ERROR" when the store cannot be read or written, or the record
// has fewer than three fields, an empty keyword or bytes that would not read
// back as the same fields. The store is unchanged unless "SUCCESS".
std::string trigger_add_broadcast(const trigger_paths &p, const std::string &record, const std::string &keyword);
// Edit of trigger index (from 1): as add, but the trigger's own keyword is no
// duplicate; "ERROR" when there is no trigger index.
std::string trigger_edit_broadcast(const trigger_paths &p, int index, const std::string &record,
                                   const std::string &keyword);
// "SUCCESS" when trigger index existed (it is gone), else "ERROR".
std::string trigger_delete_broadcast(const trigger_paths &p, int index);

// Add: "SUCCESS"; TRIG_MSG_PRECONF_EXISTS for a message that is there without
// regard to case; TRIG_MSG_PRECONF_LIMIT at 100 messages; "ERROR" as for the
// broadcast triggers. groups is the list field without its "^|^".
std::string trigger_add_preconf(const trigger_paths &p, const std::string &encoding, const std::string &message,
                                const std::string &groups);
// groups is the last field as received, with its "^|^" (what follows it too).
// "ERROR" when there is no message index.
std::string trigger_edit_preconf(const trigger_paths &p, int index, const std::string &encoding,
                                 const std::string &message, const std::string &groups);
std::string trigger_delete_preconf(const trigger_paths &p, int index);

// The record of the action is replaced. TRIG_MSG_ACTION_EXISTS when another
// action has the keyword (byte by byte); "ERROR" when no record has the
// action, the keyword is empty or a field cannot be stored.
std::string trigger_edit_action(const trigger_paths &p, const std::string &encoding, const std::string &action,
                                const std::string &keyword, const std::string &authenticate);

// Inserted in order (name without case, then number by bytes). "SUCCESS";
// TRIG_MSG_USER_EXISTS; TRIG_MSG_USERS_LIMIT for the 21st; "ERROR" for an
// empty or unstorable name or number or a store that cannot be rewritten.
std::string trigger_add_user(const trigger_paths &p, const std::string &name, const std::string &number);
// Removes every record with the name (without case) and the number (bytes).
// "SUCCESS" when one was removed, else "ERROR".
std::string trigger_remove_user(const trigger_paths &p, const std::string &name, const std::string &number);

// The number of records of a store as decimal text, "ERROR" when it is missing.
std::string trigger_count_records(const std::string &path);
