// address_book_commands: the address-book, group and CSV commands as the
// dispatcher (Parse_Cgi) and the main loop call them, on the server's book
// (gw_server::book). Each handler gets the fields after its object word (gw_command)
// and fills cmd.reply; operations write their message into the reply buffer
// (gw_set_message), and many commands reply with that buffer (gw_message).
#pragma once

#include <string>

#include "address_book.h"
#include "gw_command.h"

// "get-sms" "phone_book": fields [start] or [search, start].
void ab_cmd_get_phone_book(gw_command &cmd);
// "get-sms" "phone_number": fields [number].
void ab_cmd_get_phone_number(gw_command &cmd);
// "get-sms" "total-entries" "phone_book" / "groups" (the word already cut;
// fields are what follows it).
void ab_cmd_total_entries_book(gw_command &cmd);
void ab_cmd_total_entries_groups(gw_command &cmd);
// "get-sms" "groups": fields [] or [start].
void ab_cmd_get_groups(gw_command &cmd);
// "get-sms" "group": fields [group, start] or [group, x, start].
void ab_cmd_get_group(gw_command &cmd);

// "add-sms" "phone_book": [name, number, description, group...].
void ab_cmd_add_phone_book(gw_command &cmd);
// "add-sms" "groups": [group, name, number, ...] or [group, "[null]"].
void ab_cmd_add_groups(gw_command &cmd);
// "add-sms" "group": [group, name, number, ...].
void ab_cmd_add_group(gw_command &cmd);

// "del-sms" "phone_book": [name, number, ...].
void ab_cmd_del_phone_book(gw_command &cmd);
// "del-sms" "group": [group, name, number, ...].
void ab_cmd_del_group(gw_command &cmd);
// "del-sms" "groups": [group, ...].
void ab_cmd_del_groups(gw_command &cmd);

// "edit-sms" "phone_book": [old name, old number, new name, new number, description].
void ab_cmd_edit_phone_book(gw_command &cmd);
// "edit-sms" "groups": [old group, new group].
void ab_cmd_edit_groups(gw_command &cmd);

// "save-address-book" (any rest): also what the save handshake runs.
void ab_cmd_save(gw_command &cmd);
// "sort-address-book": fields [mode].
void ab_cmd_sort(gw_command &cmd);

// "CSVFILE" (main loop): imports "/var/run/AddressBook.csv", then empties
// the upload and removes the column map; the reply is empty.
void ab_cmd_csv_import(gw_command &cmd);
// "CSVEXPORT" (main loop): writes the export and sets cmd.reply to its path;
// GW_REPLY_NONE when the location file cannot be created, GW_REPLY_END_LOOP
// when "/var/config/tmp_httptimeout" cannot be created.
void ab_cmd_csv_export(gw_command &cmd);
