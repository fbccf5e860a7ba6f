// trigger_store_hooks: what entry and group changes of the address book do to
// the authentication list and to the lists inside the broadcast triggers and
// the pre-configured messages.
#include "trigger_store_hooks.h"

#include <fcntl.h>

#include "fd.h"
#include "trigger_ops.h"

// Carries address-book changes over to the trigger stores. Adding or removing an authentication
// entry is passed on to trigger_ops, while replacing users or renaming groups edits the lists
// inside the records directly: read the store, split a record into fields, change its list,
// rebuild the text, and write the store back if something changed.
std::string trigger_auth_add(const trigger_paths &p, const std::string &name, const std::string &number) {
  return trigger_add_user(p, name, number);
}

int trigger_auth_remove(const trigger_paths &p, const std::string &name, const std::string &number) {
  return trigger_remove_user(p, name, number) == TRIG_SUCCESS ? 1 : 0;
}

void trigger_users_replace(const trigger_paths &p, const std::string &old_name, const std::string &old_number,
                           const std::string &new_name, const std::string &new_number, bool remove) {
  // Opened only for the truncation, which happens even if no trigger changes later. Without
  // O_CREAT a missing file stays missing.
  gw_unique_fd emptied(gw_open_regular(p.test_file.c_str(), O_WRONLY | O_TRUNC, 0));
  std::vector<trigger_record> records;
  if (trigger_store_read(p.broadcast, records) != 0) return;
  bool changed = false;
  for (trigger_record &r : records) {
    std::vector<std::string> f = r.fields();
    if (f.size() < 3 || f.size() <= TRIG_BC_USERS) continue;
    std::vector<std::string> items = trigger_list_items(f[TRIG_BC_USERS]);
    std::vector<std::string> kept;
    bool hit = false;
    // The list alternates name and number, so it is walked in pairs: "Ann]|[5]|[Bob]|[7]|[" gives
    // Ann with 5 and Bob with 7. Both must match byte for byte.
    for (size_t i = 0; i < items.size(); i += 2) {
      if (i + 1 < items.size() && items[i] == old_name && items[i + 1] == old_number) {
        hit = true;
        if (remove) continue;
        kept.push_back(new_name);
        kept.push_back(new_number);
        continue;
      }
      kept.push_back(items[i]);
      if (i + 1 < items.size()) kept.push_back(items[i + 1]);
    }
    if (!hit) continue;
    f.resize(TRIG_BC_USERS + 1);
    bool any = kept.size() >= 2;
    // The authentication field follows the list: removing the only user gives "NO" and
    // "[null]]|[", while a remaining pair gives "YES".
    f[TRIG_BC_AUTH] = any ? "YES" : "NO";
    f[TRIG_BC_USERS] = any ? trigger_list_text(kept) : TRIGGER_EMPTY_LIST;
    r.text = trigger_record_text(f);
    changed = true;
  }
  if (changed) trigger_store_write(p, p.broadcast, records);
}

namespace {

// Renames or drops the group in one list field; true when it changed.
bool rename_in_list(std::string &field, const std::string &old_name, const std::string &new_name, bool remove) {
  if (field == TRIGGER_EMPTY_LIST) return false;
  std::vector<std::string> items = trigger_list_items(field), kept;
  bool hit = false;
  for (const std::string &item : items) {
    if (!trigger_equal_nocase(item, old_name)) {
      kept.push_back(item);
      continue;
    }
    hit = true;
    if (!remove) kept.push_back(new_name);
  }
  if (hit) field = trigger_list_text(kept);
  return hit;
}

}  // namespace

void trigger_groups_rename(const trigger_paths &p, const std::string &old_name, const std::string &new_name,
                           bool remove) {
  // A new name containing "]|[" would read back as several groups, so neither store is touched. A
  // removal does not use the new name.
  if (!remove && !trigger_storable(new_name, TRIGGER_ITEM_SEP)) return;
  std::vector<trigger_record> records;
  if (trigger_store_read(p.broadcast, records) == 0) {
    bool changed = false;
    for (trigger_record &r : records) {
      std::vector<std::string> f = r.fields();
      if (f.size() <= TRIG_BC_GROUPS) continue;
      if (!rename_in_list(f[TRIG_BC_GROUPS], old_name, new_name, remove)) continue;
      r.text = trigger_record_text(f);
      changed = true;
    }
    if (changed) trigger_store_write(p, p.broadcast, records);
  }
  if (trigger_store_read(p.preconf, records) == 0) {
    std::vector<trigger_record> kept;
    bool changed = false;
    for (trigger_record &r : records) {
      std::vector<std::string> f = r.fields();
      // Messages without a groups field are left out of kept, and that alone causes a rewrite.
      // Broadcast triggers without one are skipped above but stay in their store.
      if (f.size() <= TRIG_PRE_GROUPS) {
        changed = true;
        continue;
      }
      if (rename_in_list(f[TRIG_PRE_GROUPS], old_name, new_name, remove)) {
        r.text = trigger_record_text(f);
        changed = true;
      }
      kept.push_back(std::move(r));
    }
    if (changed) trigger_store_write(p, p.preconf, kept);
  }
}
