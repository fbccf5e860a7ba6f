// trigger_commands: the "get-sms", "add-sms", "del-sms" and "edit-sms"
// commands on the trigger stores: they cut the fields, put keyword and
// message texts into the stored form of their "enc=" field and call the
// store operations of trigger_ops.
#pragma once

#include "gw_command.h"

// "get-sms" "trigger" <store> "^|^": the store's path.
void trig_cmd_get_broadcast(gw_command &cmd);
void trig_cmd_get_ctrl(gw_command &cmd);
void trig_cmd_get_preconf(gw_command &cmd);
void trig_cmd_get_auth(gw_command &cmd);

// "get-sms" "total-entries" "trigger" "^|^": fields [store].
void trig_cmd_total_entries(gw_command &cmd);

// "add-sms" "trigger" <store> " ".
void trig_cmd_add_broadcast(gw_command &cmd);
void trig_cmd_add_preconf(gw_command &cmd);
void trig_cmd_add_ctrl(gw_command &cmd);
void trig_cmd_add_auth(gw_command &cmd);

// "del-sms" "trigger" <store> " ".
void trig_cmd_del_broadcast(gw_command &cmd);
void trig_cmd_del_preconf(gw_command &cmd);
void trig_cmd_del_auth(gw_command &cmd);

// "edit-sms" "trigger" <store> " ": "ERROR: " followed by the inner result.
void trig_cmd_edit_broadcast(gw_command &cmd);
void trig_cmd_edit_ctrl(gw_command &cmd);
void trig_cmd_edit_preconf(gw_command &cmd);
