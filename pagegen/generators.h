// generators: the declarations of the page generators of the address-book,
// message and trigger families, each defined in its family's gen_*.cpp and
// named gen_ and its call name; pg_dispatch lists every name in one table.
#pragma once

// The status, network and modem families (gen_status.cpp, gen_network.cpp,
// gen_modem.cpp) keep their own tables over one gen_host; this calls the
// entry of the call's name there.
void pg_host_generator(int wordc, char **words);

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
