// address_book_commands: placeholders until the address book exists. Every
// command answers "ERROR"; the hooks leave everything as it is.
#include "address_book_commands.h"

namespace {
void refuse(gw_command &cmd) { cmd.reply = "ERROR"; }
}  // namespace

void ab_cmd_get_phone_book(gw_command &cmd) { refuse(cmd); }
void ab_cmd_get_phone_number(gw_command &cmd) { refuse(cmd); }
void ab_cmd_total_entries_book(gw_command &cmd) { refuse(cmd); }
void ab_cmd_total_entries_groups(gw_command &cmd) { refuse(cmd); }
void ab_cmd_get_groups(gw_command &cmd) { refuse(cmd); }
void ab_cmd_get_group(gw_command &cmd) { refuse(cmd); }
void ab_cmd_add_phone_book(gw_command &cmd) { refuse(cmd); }
void ab_cmd_add_groups(gw_command &cmd) { refuse(cmd); }
void ab_cmd_add_group(gw_command &cmd) { refuse(cmd); }
void ab_cmd_del_phone_book(gw_command &cmd) { refuse(cmd); }
void ab_cmd_del_group(gw_command &cmd) { refuse(cmd); }
void ab_cmd_del_groups(gw_command &cmd) { refuse(cmd); }
void ab_cmd_edit_phone_book(gw_command &cmd) { refuse(cmd); }
void ab_cmd_edit_groups(gw_command &cmd) { refuse(cmd); }
void ab_cmd_save(gw_command &cmd) { refuse(cmd); }
void ab_cmd_sort(gw_command &cmd) { refuse(cmd); }
void ab_cmd_csv_import(gw_command &cmd) { cmd.reply.clear(); }
void ab_cmd_csv_export(gw_command &cmd) { refuse(cmd); }

void ab_hook_load(gw_server &) {}
void ab_hook_intl_read(gw_server &) {}
const char *ab_hook_intl_set(gw_server &, const std::string &, const std::string &) { return "ERROR"; }
void ab_hook_intl_check(gw_server &, const std::string &) {}
int ab_hook_max_digits(const gw_server &) { return 0; }
