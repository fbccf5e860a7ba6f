// trigger_ops: the operations on the four trigger stores that the trigger
// commands call, with the record text already cut from the command and its
// keyword and message fields already in their stored form. Each returns the
// reply text ("SUCCESS", an "ERROR:" message, "ERROR" or a count).
#pragma once

#include <string>

struct gw_server;

extern const char GW_TRIGGER_BROADCAST_FILE[];  // "/var/config/trigger_broadcast"
extern const char GW_TRIGGER_CTRL_FILE[];       // "/var/config/trigger_ctrl"
extern const char GW_PRECONF_FILE[];            // "/var/config/preconf_sms"
extern const char GW_AUTH_LIST_FILE[];          // "/var/config/authenticate_list"

// record is the fields of the trigger each followed by "^|^" (encoding,
// priority, keyword, message, groups, authenticate, users).
std::string trigger_add_broadcast(gw_server &s, const std::string &record, const std::string &keyword);
std::string trigger_edit_broadcast(gw_server &s, int index, const std::string &record, const std::string &keyword);
std::string trigger_delete_broadcast(gw_server &s, int index);

std::string trigger_add_preconf(gw_server &s, const std::string &encoding, const std::string &message,
                                const std::string &groups);
// groups is the last field as received, with its "^|^".
std::string trigger_edit_preconf(gw_server &s, int index, const std::string &encoding, const std::string &message,
                                 const std::string &groups);
std::string trigger_delete_preconf(gw_server &s, int index);

std::string trigger_edit_action(gw_server &s, const std::string &encoding, const std::string &action,
                                const std::string &keyword, const std::string &authenticate);

std::string trigger_add_user(gw_server &s, const std::string &name, const std::string &number);
std::string trigger_remove_user(gw_server &s, const std::string &name, const std::string &number);

// The number of records of a store as decimal text, "ERROR" when it is missing.
std::string trigger_count_records(gw_server &s, const char *path);
