// trigger_ops: placeholders until the trigger stores exist: every operation
// answers "ERROR" and leaves the stores as they are.
#include "trigger_ops.h"

const char GW_TRIGGER_BROADCAST_FILE[] = "/var/config/trigger_broadcast";
const char GW_TRIGGER_CTRL_FILE[] = "/var/config/trigger_ctrl";
const char GW_PRECONF_FILE[] = "/var/config/preconf_sms";
const char GW_AUTH_LIST_FILE[] = "/var/config/authenticate_list";

std::string trigger_add_broadcast(gw_server &, const std::string &, const std::string &) { return "ERROR"; }
std::string trigger_edit_broadcast(gw_server &, int, const std::string &, const std::string &) { return "ERROR"; }
std::string trigger_delete_broadcast(gw_server &, int) { return "ERROR"; }
std::string trigger_add_preconf(gw_server &, const std::string &, const std::string &, const std::string &) {
  return "ERROR";
}
std::string trigger_edit_preconf(gw_server &, int, const std::string &, const std::string &, const std::string &) {
  return "ERROR";
}
std::string trigger_delete_preconf(gw_server &, int) { return "ERROR"; }
std::string trigger_edit_action(gw_server &, const std::string &, const std::string &, const std::string &,
                                const std::string &) {
  return "ERROR";
}
std::string trigger_add_user(gw_server &, const std::string &, const std::string &) { return "ERROR"; }
std::string trigger_remove_user(gw_server &, const std::string &, const std::string &) { return "ERROR"; }
std::string trigger_count_records(gw_server &, const char *) { return "ERROR"; }
