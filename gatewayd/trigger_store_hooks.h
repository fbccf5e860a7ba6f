// trigger_store_hooks: the trigger-store maintenance that address-book changes
// cause (authentication list, authorised users of broadcast triggers, target
// groups of broadcast triggers and pre-configured messages). The address book
// and the received-message actions call only these; the stores are rewritten
// whole (trigger_store), and only when something in them changes.
#pragma once

#include <string>

#include "trigger_store.h"

// Adds the pair to the authentication list. "SUCCESS", "Authenticate user
// already exists.", "ERROR:Authenticate users exceeded max limit 20." or
// "ERROR".
std::string trigger_auth_add(const trigger_paths &p, const std::string &name, const std::string &number);

// Removes the pair (name without case, number by bytes) from the
// authentication list. 1 when a record was removed, else 0.
int trigger_auth_remove(const trigger_paths &p, const std::string &name, const std::string &number);

// In the authorised-user lists (name and number items in turn) of the
// broadcast triggers, drops the pair (remove) or replaces it by the new pair.
// A trigger whose list lost or changed a pair gets the authenticate field
// "YES" while pairs remain, else "NO" and the list "[null]]|["; triggers
// without the pair stay as they are. paths.test_file, when there, is emptied
// first.
void trigger_users_replace(const trigger_paths &p, const std::string &old_name, const std::string &old_number,
                           const std::string &new_name, const std::string &new_number, bool remove);

// In the target-group lists of the broadcast triggers and pre-configured
// messages, drops the group (remove) or renames it; group names compare
// without regard to case, as the book's do. A list emptied by removal
// becomes "[null]]|["; pre-configured messages without a complete group
// field are dropped.
void trigger_groups_rename(const trigger_paths &p, const std::string &old_name, const std::string &new_name,
                           bool remove);
