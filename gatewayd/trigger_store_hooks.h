// trigger_store_hooks: the trigger-store maintenance that address-book changes
// cause (authentication list, authorised users of broadcast triggers, target
// groups of broadcast triggers and pre-configured messages). The address book
// calls only these; the stores themselves fill them in.
#pragma once

#include <string>

// Adds the pair to the authentication list. "SUCCESS", "Authenticate user
// already exists.", "ERROR:Authenticate users exceeded max limit 20." or
// "ERROR".
const char *trigger_auth_add(const std::string &name, const std::string &number);

// Removes the pair (name without case, number by bytes) from the
// authentication list. 1 when a record was removed, else 0.
int trigger_auth_remove(const std::string &name, const std::string &number);

// In the authorised-user lists of the broadcast triggers, drops the pair
// (remove) or replaces it by the new pair.
void trigger_users_replace(const std::string &old_name, const std::string &old_number,
                           const std::string &new_name, const std::string &new_number, bool remove);

// In the target-group lists of the broadcast triggers and pre-configured
// messages, drops the group (remove) or renames it.
void trigger_groups_rename(const std::string &old_name, const std::string &new_name, bool remove);
