// pg_dispatch: the one table of page generators, in the order in which a
// call's name is compared. Every name is registered; an entry whose function
// is nullptr has no generator built yet and writes nothing, like a name
// that matches no entry. The status, network and modem generators are
// reached through pg_host_generator, which finds them in their own tables.
#include <string.h>

#include "generators.h"
#include "pagegen.h"

const pg_generator pg_generators[] = {
    {"networklist", pg_host_generator},
    {"servicelist", pg_host_generator},
    {"service_type_array", pg_host_generator},
    {"admin_networks", pg_host_generator},
    {"admin_emailid", pg_host_generator},
    {"interface", pg_host_generator},
    {"interfacelist", pg_host_generator},
    {"networklist_wointerface", pg_host_generator},
    {"confFileName", pg_host_generator},
    {"get_csv_file", nullptr},
    {"get_csv_file_name", nullptr},
    {"modelno", pg_host_generator},
    {"model_info", pg_host_generator},
    {"interface_info", pg_host_generator},
    {"product_info", pg_host_generator},
    {"system_info", pg_host_generator},
    {"admin_email_notify", pg_host_generator},
    {"logs", pg_host_generator},
    {"redirect", pg_host_generator},
    {"ip-redirect", pg_host_generator},
    {"http_access", pg_host_generator},
    {"phone_book", nullptr},
    {"allowednetworks", pg_host_generator},
    {"phone_book_name", nullptr},
    {"international-dialing", pg_host_generator},
    {"auth_list_broadcast", nullptr},
    {"phone_book_edit", nullptr},
    {"sms_users", pg_host_generator},
    {"group_list", nullptr},
    {"group", nullptr},
    {"phone_book_list", nullptr},
    {"phone_book_display", nullptr},
    {"phone_book_display_add", nullptr},
    {"phone_book_display_authusr", nullptr},
    {"sms_trigger_list", nullptr},
    {"edit_broadcast_trigger", nullptr},
    {"group_display", nullptr},
    {"get_cellModem", pg_host_generator},
    {"get_adminModem", pg_host_generator},
    {"get_sms_inbox", nullptr},
    {"get_sms_outbox", nullptr},
    {"auth_users_list", nullptr},
    {"pre_conf_sms", nullptr},
    {"edit_pre_conf_sms", nullptr},
    {"action_triggers_list", nullptr},
    {"sms_stats", pg_host_generator},
    {"get_sms_stats", pg_host_generator},
    {"signal_display", pg_host_generator},
    {"totSentMsg", pg_host_generator},
    {"pop_up_pre_conf_sms", nullptr},
    {"csv_format_file", nullptr},
    {"csv_format_file_status", nullptr},
    {"disp_smssend", nullptr},
    {"disp_smsinbox", nullptr},
    {"disp_smsoutbox", nullptr},
    {"pop_auth_list", nullptr},
    {"check_user_level", nullptr},
    {"disp_homepage", nullptr},
    {"disp_modem_index", nullptr},
    {"disp_priority_options", nullptr},
    {"disp_encoding_styles", nullptr},
    {"edit_action_trigger", nullptr},
    {"lb_slave_config", pg_host_generator},
    {"existing_ips", pg_host_generator},
    {"lb_ldjob_stats", pg_host_generator},
    {"get_prod_variant", nullptr},
    {"get_spec_prod_variant", nullptr},
    {"display_recvapi_state", pg_host_generator},
    {nullptr, nullptr},
};

const pg_generator *pg_find_generator(const char *name) {
  for (const pg_generator *g = pg_generators; g->name; g++) {
    if (strcmp(g->name, name) == 0) return g;
    // "lb_ldjob_stats" is called with the slave's number glued to it.
    if (strcmp(g->name, "lb_ldjob_stats") == 0 && strncmp(name, g->name, strlen(g->name)) == 0) return g;
  }
  return nullptr;
}
