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
    {"get_csv_file", gen_get_csv_file},
    {"get_csv_file_name", gen_get_csv_file_name},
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
    {"phone_book", gen_phone_book},
    {"allowednetworks", pg_host_generator},
    {"phone_book_name", gen_phone_book_name},
    {"international-dialing", pg_host_generator},
    {"auth_list_broadcast", gen_auth_list_broadcast},
    {"phone_book_edit", gen_phone_book_edit},
    {"sms_users", pg_host_generator},
    {"group_list", gen_group_list},
    {"group", gen_group},
    {"phone_book_list", gen_phone_book_list},
    {"phone_book_display", gen_phone_book_display},
    {"phone_book_display_add", gen_phone_book_display_add},
    {"phone_book_display_authusr", gen_phone_book_display_authusr},
    {"sms_trigger_list", gen_sms_trigger_list},
    {"edit_broadcast_trigger", gen_edit_broadcast_trigger},
    {"group_display", gen_group_display},
    {"get_cellModem", pg_host_generator},
    {"get_adminModem", pg_host_generator},
    {"get_sms_inbox", gen_get_sms_inbox},
    {"get_sms_outbox", gen_get_sms_outbox},
    {"auth_users_list", gen_auth_users_list},
    {"pre_conf_sms", gen_pre_conf_sms},
    {"edit_pre_conf_sms", gen_edit_pre_conf_sms},
    {"action_triggers_list", gen_action_triggers_list},
    {"sms_stats", pg_host_generator},
    {"get_sms_stats", pg_host_generator},
    {"signal_display", pg_host_generator},
    {"totSentMsg", pg_host_generator},
    {"pop_up_pre_conf_sms", gen_pop_up_pre_conf_sms},
    {"csv_format_file", gen_csv_format_file},
    {"csv_format_file_status", gen_csv_format_file_status},
    {"disp_smssend", gen_disp_smssend},
    {"disp_smsinbox", gen_disp_smsinbox},
    {"disp_smsoutbox", gen_disp_smsoutbox},
    {"pop_auth_list", gen_pop_auth_list},
    {"check_user_level", gen_check_user_level},
    {"disp_homepage", gen_disp_homepage},
    {"disp_modem_index", gen_disp_modem_index},
    {"disp_priority_options", gen_disp_priority_options},
    {"disp_encoding_styles", gen_disp_encoding_styles},
    {"edit_action_trigger", gen_edit_action_trigger},
    {"lb_slave_config", pg_host_generator},
    {"existing_ips", pg_host_generator},
    {"lb_ldjob_stats", pg_host_generator},
    {"get_prod_variant", gen_get_prod_variant},
    {"get_spec_prod_variant", gen_get_spec_prod_variant},
    {"display_recvapi_state", pg_host_generator},
    // The pictures of the home and statistics pages: modem readiness, signal
    // and SIM state, and the message counts as an inline SVG chart.
    {"home_status", pg_host_generator},
    {"stats_chart", pg_host_generator},
    // The table of the static routes page.
    {"static_routes", pg_host_generator},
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
