// trigger_store_hooks: placeholders until the trigger stores exist. Each one
// leaves the stores as they are; trigger_auth_remove therefore reports that
// nothing was removed, so an edit adds no new pair either.
#include "trigger_store_hooks.h"

const char *trigger_auth_add(const std::string &, const std::string &) { return "ERROR"; }

int trigger_auth_remove(const std::string &, const std::string &) { return 0; }

void trigger_users_replace(const std::string &, const std::string &, const std::string &, const std::string &,
                           bool) {}

void trigger_groups_rename(const std::string &, const std::string &, bool) {}
