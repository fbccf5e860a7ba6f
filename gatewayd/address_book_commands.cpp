// address_book_commands: the address-book, group and CSV commands on top of
// address_book, address_book_pages and address_book_csv. Each handler takes
// its fields in command order, writes every operation's message into the
// server's reply buffer and picks the reply the command gives.
#include "address_book_commands.h"

#include <limits.h>
#include <stdio.h>
#include <stdlib.h>

#include "address_book_pages.h"
#include "address_book_csv.h"
#include "fd.h"
#include "gatewayd.h"
#include "trigger_store_hooks.h"

namespace {

const char MSG_BOOK_FULL[] = "ERROR:Maximum of 20,000 entries in Address Book has reached";
const char MSG_SEARCH_EMPTY[] = "ERROR:Search is Unsuccesful.";

// Names and numbers from a command are cut to 50 bytes, descriptions to 200.
constexpr size_t FIELD_MAX = 50;
constexpr size_t DESCRIPTION_MAX = 200;

// The caller must have checked that field i exists, as the index is not tested here. Group names
// are read from cmd.fields directly and so are not cut.
std::string field(const gw_command &cmd, size_t i, size_t max = FIELD_MAX) { return cmd.fields[i].substr(0, max); }

// The leading decimal number of a start field (0 when there is none), held
// within the range of int.
int number_of(const std::string &text) {
  // strtol saturates at the limits of long, and the tests below narrow that to int: "12abc" gives
  // 12, "abc" gives 0 and "99999999999" gives INT_MAX.
  long v = strtol(text.c_str(), nullptr, 10);
  if (v > INT_MAX) return INT_MAX;
  if (v < INT_MIN) return INT_MIN;
  return static_cast<int>(v);
}

// Fills only the server's buffer, not cmd.reply. Each call replaces the message before it, so a
// handler that ends in reply_message answers with its last operation's message.
void set_message(gw_command &cmd, const std::string &msg) { gw_set_message(cmd.server, msg); }

void reply_message(gw_command &cmd) { cmd.reply = gw_message(cmd.server); }

// Opens the response file for a listing; NULL when it cannot be created.
FILE *open_response() { return fopen(GW_RESPONSE_FILE, "w"); }

// Adds the (name, number) pairs from field `first` on to the group g, as the
// group commands do: the key must exist, and then so must the entry. False
// when an entry under an existing key is missing (the reply is then "ERROR").
bool add_pairs(gw_command &cmd, ab_group *g, size_t first) {
  address_book &ab = cmd.server.book;
  std::string msg;
  // A trailing name without a number is ignored: with first = 1 and the fields [g, A, 1, B], the
  // pair (A, 1) is taken at i = 1 and the loop ends at i = 3.
  for (size_t i = first; i + 1 < cmd.fields.size(); i += 2) {
    std::string name = field(cmd, i), number = field(cmd, i + 1);
    // Two lookups tell two kinds of miss apart: no entry under the sort key skips the pair and
    // leaves its message in the buffer, while a key that exists without this exact name and number
    // ends the command. The local pointer hides the parameter of the same name, which is needed
    // only to start the loop.
    ab_entry *first = ab_find_key(ab, ab_key_of(ab, name, number), msg);
    set_message(cmd, msg);
    if (!first) continue;
    ab_entry *e = ab_lookup(ab, name, number);
    // Pairs handled before this one stay in the group; nothing is rolled back.
    if (!e) return false;
    ab_add_member(g, e, msg);
    set_message(cmd, msg);
  }
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------
// Listings
// ---------------------------------------------------------------------------

void ab_cmd_get_phone_book(gw_command &cmd) {
  // Without fields the reply is whatever message an earlier command left in the buffer.
  if (cmd.fields.empty()) return reply_message(cmd);
  gw_unique_file out(open_response());
  if (!out) {
    cmd.reply = AB_ERROR;
    return;
  }
  // A single field is a start position in the whole book; with two or more, the first is the
  // search text and the second the start.
  if (cmd.fields.size() == 1) {
    ab_page_book(cmd.server.book, out.get(), number_of(cmd.fields[0]));
  } else if (!ab_page_search(cmd.server.book, out.get(), cmd.fields[0], number_of(cmd.fields[1]))) {
    // Reached only when start is 1 or less and nothing matches. A later page without matches still
    // replies with the file, whose trailer carries the count stored by the last successful
    // first-page search.
    cmd.reply = MSG_SEARCH_EMPTY;
    return;
  }
  cmd.reply = GW_RESPONSE_FILE;
}

void ab_cmd_get_phone_number(gw_command &cmd) {
  if (cmd.fields.empty()) return reply_message(cmd);
  gw_unique_file out(open_response());
  // A file that cannot be opened counts as no match, so both cases give AB_ERROR.
  int n = out ? ab_write_number_lookup(cmd.server.book, out.get(), field(cmd, 0)) : 0;
  cmd.reply = n > 0 ? GW_RESPONSE_FILE : AB_ERROR;
}

void ab_cmd_total_entries_book(gw_command &cmd) { cmd.reply = std::to_string(cmd.server.book.entry_count); }

void ab_cmd_total_entries_groups(gw_command &cmd) { cmd.reply = std::to_string(cmd.server.book.groups.size()); }

void ab_cmd_get_groups(gw_command &cmd) {
  int start = cmd.fields.empty() ? 1 : number_of(cmd.fields[0]);
  gw_unique_file out(open_response());
  if (!out) {
    cmd.reply = AB_ERROR;
    return;
  }
  ab_page_groups(cmd.server.book, out.get(), start);
  cmd.reply = GW_RESPONSE_FILE;
}

void ab_cmd_get_group(gw_command &cmd) {
  if (cmd.fields.size() < 2) return reply_message(cmd);
  // With three or more fields the second is skipped and the third is the start. The flag also
  // changes the trailer: 0 on the first page and the stored search count on later ones, instead of
  // the group's size.
  bool search_form = cmd.fields.size() >= 3;
  int start = number_of(cmd.fields[search_form ? 2 : 1]);
  gw_unique_file out(open_response());
  if (!out) {
    cmd.reply = AB_ERROR;
    return;
  }
  if (!ab_page_group(cmd.server.book, out.get(), cmd.fields[0], start, search_form)) {
    // For an unknown group the response file holds just a trailer, and the reply does not point to
    // it.
    cmd.reply = AB_SUCCESS;
    return;
  }
  cmd.reply = GW_RESPONSE_FILE;
}

// ---------------------------------------------------------------------------
// Additions
// ---------------------------------------------------------------------------

void ab_cmd_add_phone_book(gw_command &cmd) {
  address_book &ab = cmd.server.book;
  if (cmd.fields.size() < 3) return reply_message(cmd);
  // Tested before anything is changed, so a full book leaves both entries and groups as they were.
  if (ab.entry_count >= AB_MAX_ENTRIES) {
    set_message(cmd, MSG_BOOK_FULL);
    return reply_message(cmd);
  }
  std::string name = field(cmd, 0), number = field(cmd, 1);
  std::string msg;
  ab_entry *e = ab_add_entry(ab, name, number, field(cmd, 2, DESCRIPTION_MAX), msg);
  set_message(cmd, msg);
  // A refused entry (a duplicate) is not put into the groups: the existing
  // entry would otherwise join them and the reply would claim success.
  if (!e) return reply_message(cmd);
  // The new entry must be found again under its key and second part before it joins any group. On
  // a mismatch the entry is not taken back out.
  if (ab_find_entry(ab, ab_key_of(ab, name, number), ab_second_of(ab, name, number), msg) != e) {
    cmd.reply = AB_ERROR;
    return;
  }
  // Every field from the fourth on is a group name. A failure for one group does not stop the
  // rest, and the reply reports the last one only.
  for (size_t i = 3; i < cmd.fields.size(); i++) {
    ab_add_member_by_name(ab, cmd.fields[i], e, msg);
    set_message(cmd, msg);
  }
  reply_message(cmd);
}

void ab_cmd_add_groups(gw_command &cmd) {
  address_book &ab = cmd.server.book;
  if (cmd.fields.empty()) return reply_message(cmd);
  std::string msg;
  // When creation fails without a message, the buffer keeps its older text and that becomes the
  // reply.
  if (!ab_create_group(ab, cmd.fields[0], msg)) {
    if (!msg.empty()) set_message(cmd, msg);
    return reply_message(cmd);
  }
  ab_group *g = ab_find_group(ab, cmd.fields[0], msg);
  set_message(cmd, msg);
  // The literal "[null]" in place of the first name puts the whole book into the new group;
  // further fields are then ignored.
  if (cmd.fields.size() >= 2 && cmd.fields[1] == "[null]") {
    ab_for_each(ab, [&](const ab_entry *e) { g->members.insert(const_cast<ab_entry *>(e)); });
    set_message(cmd, AB_SUCCESS);
    cmd.reply = AB_SUCCESS;
    return;
  }
  // On failure the group itself remains, with the members added so far.
  if (!add_pairs(cmd, g, 1)) {
    cmd.reply = AB_ERROR;
    return;
  }
  reply_message(cmd);
}

void ab_cmd_add_group(gw_command &cmd) {
  if (cmd.fields.empty()) return reply_message(cmd);
  std::string msg;
  // Unlike ab_cmd_add_groups, this needs a group that already exists; otherwise the lookup's
  // message is the reply.
  ab_group *g = ab_find_group(cmd.server.book, cmd.fields[0], msg);
  set_message(cmd, msg);
  if (!g) return reply_message(cmd);
  if (!add_pairs(cmd, g, 1)) {
    cmd.reply = AB_ERROR;
    return;
  }
  reply_message(cmd);
}

// ---------------------------------------------------------------------------
// Deletions and edits
// ---------------------------------------------------------------------------

void ab_cmd_del_phone_book(gw_command &cmd) {
  std::string msg;
  for (size_t i = 0; i + 1 < cmd.fields.size(); i += 2) {
    std::string name = field(cmd, i), number = field(cmd, i + 1);
    int done = ab_delete_entry(cmd.server.book, name, number, msg);
    set_message(cmd, msg);
    // Stops at the first pair that cannot be deleted. Earlier pairs stay deleted, and the trigger
    // stores are not touched for the failed one, since they are updated only after the book has
    // dropped the entry.
    if (!done) return reply_message(cmd);
    const trigger_paths &triggers = cmd.server.book.paths.triggers;
    trigger_auth_remove(triggers, name, number);
    trigger_users_replace(triggers, name, number, "", "", true);
  }
  cmd.reply = AB_SUCCESS;
}

void ab_cmd_del_group(gw_command &cmd) {
  address_book &ab = cmd.server.book;
  if (cmd.fields.empty()) {
    cmd.reply = AB_ERROR;
    return;
  }
  // Checked once up front, because results inside the loop reach only the buffer: after this point
  // the reply is AB_SUCCESS even if a member was not removed.
  if (!ab_group_by_name(ab, cmd.fields[0])) {
    set_message(cmd, AB_MSG_GROUP_MISSING);
    return reply_message(cmd);
  }
  std::string msg;
  for (size_t i = 1; i + 1 < cmd.fields.size(); i += 2) {
    ab_remove_member(ab, cmd.fields[0], field(cmd, i), field(cmd, i + 1), msg);
    set_message(cmd, msg);
  }
  cmd.reply = AB_SUCCESS;
}

void ab_cmd_del_groups(gw_command &cmd) {
  std::string msg;
  for (const std::string &name : cmd.fields) {
    ab_delete_group(cmd.server.book, name, msg);
    set_message(cmd, msg);
    trigger_groups_rename(cmd.server.book.paths.triggers, name, "", true);
  }
  cmd.reply = AB_ERROR;
}

void ab_cmd_edit_phone_book(gw_command &cmd) {
  if (cmd.fields.size() < 5) {
    cmd.reply = AB_ERROR;
    return;
  }
  std::string msg;
  // The outcome shows only through msg, which becomes the reply.
  ab_edit_entry(cmd.server.book, field(cmd, 0), field(cmd, 1), field(cmd, 2), field(cmd, 3),
                field(cmd, 4, DESCRIPTION_MAX), msg);
  set_message(cmd, msg);
  reply_message(cmd);
}

void ab_cmd_edit_groups(gw_command &cmd) {
  if (cmd.fields.size() < 2) return reply_message(cmd);
  std::string msg;
  ab_rename_group(cmd.server.book, cmd.fields[0], cmd.fields[1], msg);
  set_message(cmd, msg);
  reply_message(cmd);
}

// ---------------------------------------------------------------------------
// Save, sort, CSV
// ---------------------------------------------------------------------------

void ab_cmd_save(gw_command &cmd) { cmd.reply = ab_write_out(cmd.server.book); }

void ab_cmd_sort(gw_command &cmd) {
  if (cmd.fields.empty()) return reply_message(cmd);
  cmd.reply = ab_change_sort_mode(cmd.server.book, cmd.fields[0]);
}

void ab_cmd_csv_import(gw_command &cmd) {
  csv_paths paths;
  // The result is not looked at: the clean-up below runs after every outcome, and a rejected row
  // is signalled by its marker file. The import must come first, since the clean-up removes the
  // column map it reads.
  csv_import(cmd.server.book, paths);
  csv_finish_import(paths);
  cmd.reply.clear();
}

void ab_cmd_csv_export(gw_command &cmd) {
  csv_paths paths;
  // The server's own shell hook is passed instead of the default gw_run_shell. The action is
  // changed only in the two failure cases.
  switch (csv_export(cmd.server.book, paths, cmd.server.fx.run_shell)) {
    case CSV_EXPORT_DONE:
      cmd.reply = paths.export_file;
      break;
    case CSV_EXPORT_NO_REPLY:
      cmd.reply.clear();
      cmd.action = GW_REPLY_NONE;
      break;
    case CSV_EXPORT_FATAL:
      cmd.reply.clear();
      cmd.action = GW_REPLY_END_LOOP;
      break;
  }
}
