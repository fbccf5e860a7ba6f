// pg_dispatch: the one table of page generators, in the order in which a
// call's name is compared. Every name is registered; an entry whose function
// is nullptr has no generator built yet and writes nothing, like a name
// that matches no entry. A family that adds its generator replaces the
// nullptr of its names by the function (declared in generators.h).
#include <string.h>

#include "generators.h"
#include "pagegen.h"

const pg_generator pg_generators[] = {
    {"networklist", nullptr},  // network, administration and users
    {"servicelist", nullptr},  // network, administration and users
    {"service_type_array", nullptr},  // network, administration and users
    {"admin_networks", nullptr},  // network, administration and users
    {"admin_emailid", nullptr},  // network, administration and users
    {"interface", nullptr},  // network, administration and users
    {"interfacelist", nullptr},  // network, administration and users
    {"networklist_wointerface", nullptr},  // network, administration and users
    {"confFileName", nullptr},  // network, administration and users
    {"get_csv_file", nullptr},
    {"get_csv_file_name", nullptr},
    {"modelno", nullptr},  // network, administration and users
    {"model_info", nullptr},  // network, administration and users
    {"interface_info", nullptr},  // statistics, logs and status
    {"product_info", nullptr},  // statistics, logs and status
    {"system_info", nullptr},  // statistics, logs and status
    {"admin_email_notify", nullptr},  // network, administration and users
    {"logs", nullptr},  // statistics, logs and status
    {"redirect", nullptr},  // network, administration and users
    {"ip-redirect", nullptr},  // network, administration and users
    {"http_access", nullptr},  // network, administration and users
    {"phone_book", nullptr},
    {"allowednetworks", nullptr},  // network, administration and users
    {"phone_book_name", nullptr},
    {"international-dialing", nullptr},  // network, administration and users
    {"auth_list_broadcast", nullptr},
    {"phone_book_edit", nullptr},
    {"sms_users", nullptr},  // network, administration and users
    {"group_list", nullptr},
    {"group", nullptr},
    {"phone_book_list", nullptr},
    {"phone_book_display", nullptr},
    {"phone_book_display_add", nullptr},
    {"phone_book_display_authusr", nullptr},
    {"sms_trigger_list", nullptr},
    {"edit_broadcast_trigger", nullptr},
    {"group_display", nullptr},
    {"get_cellModem", nullptr},  // modem, receive interface and load balancer
    {"get_adminModem", nullptr},  // modem, receive interface and load balancer
    {"get_sms_inbox", nullptr},
    {"get_sms_outbox", nullptr},
    {"auth_users_list", nullptr},
    {"pre_conf_sms", nullptr},
    {"edit_pre_conf_sms", nullptr},
    {"action_triggers_list", nullptr},
    {"sms_stats", nullptr},  // statistics, logs and status
    {"get_sms_stats", nullptr},  // statistics, logs and status
    {"signal_display", nullptr},  // statistics, logs and status
    {"totSentMsg", nullptr},  // statistics, logs and status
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
    {"lb_slave_config", nullptr},  // modem, receive interface and load balancer
    {"existing_ips", nullptr},  // modem, receive interface and load balancer
    {"lb_ldjob_stats", nullptr},  // statistics, logs and status
    {"get_prod_variant", nullptr},
    {"get_spec_prod_variant", nullptr},
    {"display_recvapi_state", nullptr},  // modem, receive interface and load balancer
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
