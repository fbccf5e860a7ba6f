// generators: the declarations of every page generator, by family. Each
// is defined in its family's gen_*.cpp and named gen_ and its call name
// (a "-" in the name becomes "_"); pg_dispatch lists them all in one table.
#pragma once

// address book, groups and import (gen_addressbook.cpp)
void gen_get_csv_file(int wordc, char **words);
void gen_get_csv_file_name(int wordc, char **words);
void gen_phone_book(int wordc, char **words);
void gen_phone_book_name(int wordc, char **words);
void gen_phone_book_edit(int wordc, char **words);
void gen_group_list(int wordc, char **words);
void gen_group(int wordc, char **words);
void gen_phone_book_list(int wordc, char **words);
void gen_phone_book_display(int wordc, char **words);
void gen_phone_book_display_add(int wordc, char **words);
void gen_phone_book_display_authusr(int wordc, char **words);
void gen_group_display(int wordc, char **words);
void gen_csv_format_file(int wordc, char **words);
void gen_csv_format_file_status(int wordc, char **words);

// send page, inbox and sent messages (gen_messages.cpp)
void gen_get_sms_inbox(int wordc, char **words);
void gen_get_sms_outbox(int wordc, char **words);
void gen_disp_smssend(int wordc, char **words);
void gen_disp_smsinbox(int wordc, char **words);
void gen_disp_smsoutbox(int wordc, char **words);
void gen_check_user_level(int wordc, char **words);
void gen_disp_homepage(int wordc, char **words);
void gen_disp_modem_index(int wordc, char **words);
void gen_disp_priority_options(int wordc, char **words);
void gen_disp_encoding_styles(int wordc, char **words);
void gen_get_prod_variant(int wordc, char **words);
void gen_get_spec_prod_variant(int wordc, char **words);

// triggers, pre-configured SMS, authentication list (gen_triggers.cpp)
void gen_auth_list_broadcast(int wordc, char **words);
void gen_sms_trigger_list(int wordc, char **words);
void gen_edit_broadcast_trigger(int wordc, char **words);
void gen_auth_users_list(int wordc, char **words);
void gen_pre_conf_sms(int wordc, char **words);
void gen_edit_pre_conf_sms(int wordc, char **words);
void gen_action_triggers_list(int wordc, char **words);
void gen_pop_up_pre_conf_sms(int wordc, char **words);
void gen_pop_auth_list(int wordc, char **words);
void gen_edit_action_trigger(int wordc, char **words);

// statistics, logs and status
void gen_interface_info(int wordc, char **words);
void gen_product_info(int wordc, char **words);
void gen_system_info(int wordc, char **words);
void gen_logs(int wordc, char **words);
void gen_sms_stats(int wordc, char **words);
void gen_get_sms_stats(int wordc, char **words);
void gen_signal_display(int wordc, char **words);
void gen_totSentMsg(int wordc, char **words);
void gen_lb_ldjob_stats(int wordc, char **words);

// network, administration and users
void gen_networklist(int wordc, char **words);
void gen_servicelist(int wordc, char **words);
void gen_service_type_array(int wordc, char **words);
void gen_admin_networks(int wordc, char **words);
void gen_admin_emailid(int wordc, char **words);
void gen_interface(int wordc, char **words);
void gen_interfacelist(int wordc, char **words);
void gen_networklist_wointerface(int wordc, char **words);
void gen_confFileName(int wordc, char **words);
void gen_modelno(int wordc, char **words);
void gen_model_info(int wordc, char **words);
void gen_admin_email_notify(int wordc, char **words);
void gen_redirect(int wordc, char **words);
void gen_ip_redirect(int wordc, char **words);
void gen_http_access(int wordc, char **words);
void gen_allowednetworks(int wordc, char **words);
void gen_international_dialing(int wordc, char **words);
void gen_sms_users(int wordc, char **words);

// modem, receive interface and load balancer
void gen_get_cellModem(int wordc, char **words);
void gen_get_adminModem(int wordc, char **words);
void gen_lb_slave_config(int wordc, char **words);
void gen_existing_ips(int wordc, char **words);
void gen_display_recvapi_state(int wordc, char **words);
