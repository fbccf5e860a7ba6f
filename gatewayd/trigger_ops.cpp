// trigger_ops: add, edit and delete on the broadcast triggers, the
// pre-configured messages, the action triggers and the authentication list,
// with their limits, orderings and messages.
#include "trigger_ops.h"

#include <errno.h>
#include <stdlib.h>
#include <sys/stat.h>

#include "address_book.h"

// Changes a trigger store by rewriting it whole: an add or edit checks its input, loads the
// records, walks them once into a second list while looking for duplicates, and passes that list
// to save. Refusals return before save, so they leave the file as it was. Nothing is kept in
// memory between calls; each operation reads its store again. The result travels back as reply
// text, which callers compare with the constants below.
const char TRIG_SUCCESS[] = "SUCCESS";
const char TRIG_ERROR[] = "ERROR";
const char TRIG_MSG_BROADCAST_EXISTS[] = "ERROR:Broadcast Trigger Already Exists.";
const char TRIG_MSG_PRECONF_EXISTS[] = "ERROR:Pre Configured message already exists.";
const char TRIG_MSG_ACTION_EXISTS[] = "ERROR:Action Trigger already exists.";
const char TRIG_MSG_USER_EXISTS[] = "Authenticate user already exists.";
// The numbers in the limit texts are fixed wording, so they have to be changed together with the
// TRIGGER_MAX_ constants.
const char TRIG_MSG_USERS_LIMIT[] = "ERROR:Authenticate users exceeded max limit 20.";
const char TRIG_MSG_BROADCAST_LIMIT[] = "ERROR:Broadcast triggers exceeded max limit 100.";
const char TRIG_MSG_PRECONF_LIMIT[] = "ERROR:Pre Configured messages exceeded max limit 100.";

namespace {

using records_t = std::vector<trigger_record>;

// The store's records; a missing store is an empty one. -1 when it exists
// but cannot be read.
int load(const std::string &path, records_t &records) {
  // The read leaves its reason in errno, which is tested before any other call can overwrite it.
  // Only ENOENT counts as an empty store; treating another failure that way would let the next
  // save replace existing records.
  if (trigger_store_read(path, records) == 0) return 0;
  if (errno != ENOENT) return -1;
  records.clear();
  return 0;
}

std::string save(const trigger_paths &p, const std::string &path, const records_t &records) {
  return trigger_store_write(p, path, records) == 0 ? TRIG_SUCCESS : TRIG_ERROR;
}

// A record text made of "^|^" and text that is fields each followed by
// "^|^": the record, when it reads back as at least min_fields fields.
bool make_record(const std::string &fields_text, size_t min_fields, trigger_record &out) {
  // Works on a local record, so out is untouched on failure. With fields_text "a^|^b^|^c^|^" the
  // text becomes "^|^a^|^b^|^c^|^", which reads back as three fields.
  trigger_record r;
  r.text = std::string(TRIGGER_SEP) + fields_text;
  // Six bytes are two separators, so the leading and the closing one cannot be the same three
  // bytes.
  if (r.text.size() < 6 || r.text.compare(r.text.size() - 3, 3, TRIGGER_SEP) != 0) return false;
  if (r.field_count() < min_fields) return false;
  out = std::move(r);
  return true;
}

// A field fails when it contains the separator or forms one with the separator after it: "a^|"
// would be stored as "a^|^|^", where the first "^|^" starts at 1 instead of 3, and would read back
// as "a".
bool storable_fields(std::initializer_list<const std::string *> fields) {
  for (const std::string *f : fields)
    if (!trigger_storable(*f)) return false;
  return true;
}

// Deletes the index-th record (from 1) of the store.
std::string delete_record(const trigger_paths &p, const std::string &path, int index) {
  records_t records;
  if (load(path, records) != 0) return TRIG_ERROR;
  // The lower bound is tested first, so the cast never sees a negative index.
  if (index < 1 || static_cast<size_t>(index) > records.size()) return TRIG_ERROR;
  records.erase(records.begin() + (index - 1));
  return save(p, path, records);
}

// Whether an authentication-list record (name, number) orders after the
// pair: name without case first, then number by bytes.
bool orders_after(const std::vector<std::string> &f, const std::string &name, const std::string &number) {
  int c = ab_casecmp(f[TRIG_AUTH_NAME], name);
  if (c != 0) return c > 0;
  return f[TRIG_AUTH_NUMBER].compare(number) > 0;
}

struct action_name {
  const char *display, *word;
};

// The display text must match byte for byte. The words are what the action store holds, so
// changing one here would stop trigger_edit_action from finding its existing record.
const action_name ACTION_NAMES[] = {
    {"Add Number to Address Book", "ADDENTRY"},
    {"Create new Group or Add Number to Group", "ADDGROUP"},
    {"Add New Preconfigured SMS", "ADDPRECONFSMS"},
    {"Delete Number from Address Book", "DELENTRY"},
    {"Delete a Group", "DELGROUP"},
};

}  // namespace

std::string trigger_action_word(const std::string &action) {
  for (const action_name &a : ACTION_NAMES)
    if (action == a.display) return a.word;
  // Text not in the table passes through, so a caller may give the stored word itself.
  return action;
}

// ---------------------------------------------------------------------------
// Broadcast triggers
// ---------------------------------------------------------------------------

std::string trigger_add_broadcast(const trigger_paths &p, const std::string &record, const std::string &keyword) {
  trigger_record added;
  if (keyword.empty() || !make_record(record, 3, added)) return TRIG_ERROR;
  records_t old, copied;
  if (load(p.broadcast, old) != 0) return TRIG_ERROR;
  for (trigger_record &r : old) {
    std::vector<std::string> f = r.fields();
    // Records too short to have a keyword are not copied, so a successful save also drops them
    // from the file.
    if (f.size() < 3) continue;
    if (trigger_equal_nocase(f[TRIG_BC_KEYWORD], keyword)) return TRIG_MSG_BROADCAST_EXISTS;
    copied.push_back(std::move(r));
  }
  // Tested after the loop, so a duplicate keyword is reported as such even when the store is full.
  // With 99 triggers copied the new one becomes the 100th; with 100 it is refused.
  if (copied.size() >= TRIGGER_MAX_BROADCAST) return TRIG_MSG_BROADCAST_LIMIT;
  copied.push_back(std::move(added));
  return save(p, p.broadcast, copied);
}

std::string trigger_edit_broadcast(const trigger_paths &p, int index, const std::string &record,
                                   const std::string &keyword) {
  trigger_record edited;
  if (keyword.empty() || !make_record(record, 3, edited)) return TRIG_ERROR;
  records_t old, copied;
  if (load(p.broadcast, old) != 0) return TRIG_ERROR;
  bool found = false;
  for (trigger_record &r : old) {
    std::vector<std::string> f = r.fields();
    if (f.size() < 3) continue;
    // Each record that is not skipped adds exactly one to copied, so its size plus one is the
    // number of the current trigger. For index 2, the first trigger is copied, the size is 1, and
    // the second matches. The match is taken before the keyword test, which lets a trigger keep
    // its own keyword.
    if (static_cast<int>(copied.size()) + 1 == index) {
      copied.push_back(edited);
      found = true;
      continue;
    }
    if (trigger_equal_nocase(f[TRIG_BC_KEYWORD], keyword)) return TRIG_MSG_BROADCAST_EXISTS;
    copied.push_back(std::move(r));
  }
  // Reached with found unset for an index below 1 or past the last trigger.
  if (!found) return TRIG_ERROR;
  return save(p, p.broadcast, copied);
}

std::string trigger_delete_broadcast(const trigger_paths &p, int index) {
  return delete_record(p, p.broadcast, index);
}

// ---------------------------------------------------------------------------
// Pre-configured messages
// ---------------------------------------------------------------------------

std::string trigger_add_preconf(const trigger_paths &p, const std::string &encoding, const std::string &message,
                                const std::string &groups) {
  if (!storable_fields({&encoding, &message, &groups})) return TRIG_ERROR;
  records_t old, copied;
  if (load(p.preconf, old) != 0) return TRIG_ERROR;
  for (trigger_record &r : old) {
    std::vector<std::string> f = r.fields();
    if (f.size() < 2) continue;
    if (trigger_equal_nocase(f[TRIG_PRE_MESSAGE], message)) return TRIG_MSG_PRECONF_EXISTS;
    copied.push_back(std::move(r));
  }
  if (copied.size() >= TRIGGER_MAX_PRECONF) return TRIG_MSG_PRECONF_LIMIT;
  copied.push_back(trigger_record{trigger_record_text({encoding, message, groups})});
  return save(p, p.preconf, copied);
}

std::string trigger_edit_preconf(const trigger_paths &p, int index, const std::string &encoding,
                                 const std::string &message, const std::string &groups) {
  trigger_record edited;
  // Only encoding and message are tested as single fields, because groups arrives with its closing
  // separator and would fail that test. make_record checks the joined text instead, and refuses it
  // when groups lacks that ending.
  if (!storable_fields({&encoding, &message}) ||
      !make_record(encoding + TRIGGER_SEP + message + TRIGGER_SEP + groups, 3, edited))
    return TRIG_ERROR;
  records_t old, copied;
  if (load(p.preconf, old) != 0) return TRIG_ERROR;
  int counted = 0;
  bool found = false;
  for (trigger_record &r : old) {
    std::vector<std::string> f = r.fields();
    // Only records with a message are counted, since the increment runs after the size test.
    // Shorter ones fall through to the copy below and stay in the store, unlike in
    // trigger_add_preconf.
    if (f.size() >= 2 && ++counted == index) {
      copied.push_back(edited);
      found = true;
      continue;
    }
    if (f.size() >= 2 && trigger_equal_nocase(f[TRIG_PRE_MESSAGE], message)) return TRIG_MSG_PRECONF_EXISTS;
    copied.push_back(std::move(r));
  }
  if (!found) return TRIG_ERROR;
  return save(p, p.preconf, copied);
}

std::string trigger_delete_preconf(const trigger_paths &p, int index) { return delete_record(p, p.preconf, index); }

// ---------------------------------------------------------------------------
// Action triggers
// ---------------------------------------------------------------------------

std::string trigger_edit_action(const trigger_paths &p, const std::string &encoding, const std::string &action,
                                const std::string &keyword, const std::string &authenticate) {
  // Translated first, because the store holds the word and all comparisons below use it.
  std::string word = trigger_action_word(action);
  if (keyword.empty() || !storable_fields({&encoding, &word, &keyword, &authenticate})) return TRIG_ERROR;
  records_t old, copied;
  if (load(p.ctrl, old) != 0) return TRIG_ERROR;
  bool found = false;
  for (trigger_record &r : old) {
    std::vector<std::string> f = r.fields();
    if (f.size() < 3) continue;
    // The keyword may stay the same for the action being edited, but must not belong to a
    // different one. The comparison is case-sensitive, unlike that of the broadcast keywords.
    if (f[TRIG_CTRL_KEYWORD] == keyword && f[TRIG_CTRL_ACTION] != word) return TRIG_MSG_ACTION_EXISTS;
    if (f[TRIG_CTRL_ACTION] == word) {
      copied.push_back(trigger_record{trigger_record_text({encoding, keyword, word, authenticate})});
      found = true;
      continue;
    }
    copied.push_back(std::move(r));
  }
  // An edit never adds an action: its record must already be in the store.
  if (!found) return TRIG_ERROR;
  return save(p, p.ctrl, copied);
}

// ---------------------------------------------------------------------------
// Authentication list
// ---------------------------------------------------------------------------

std::string trigger_add_user(const trigger_paths &p, const std::string &name, const std::string &number) {
  if (name.empty() || number.empty() || !ab_valid_name_or_number(name) || !ab_valid_name_or_number(number) ||
      !storable_fields({&name, &number}))
    return TRIG_ERROR;
  records_t old, copied;
  if (load(p.auth, old) != 0) return TRIG_ERROR;
  bool inserted = false;
  trigger_record added{trigger_record_text({name, number})};
  for (trigger_record &r : old) {
    std::vector<std::string> f = r.fields();
    if (f.size() < 2) continue;
    // The same name with another number is a separate user. The test runs for all records, also
    // after the insertion, so a duplicate further down is still found.
    if (trigger_equal_nocase(f[TRIG_AUTH_NAME], name) && f[TRIG_AUTH_NUMBER] == number) return TRIG_MSG_USER_EXISTS;
    // The new user goes before the first record that orders after it: adding "bob" to "Ann",
    // "Carl" puts it before "Carl". Existing records are not sorted, so the list stays ordered
    // only if it was ordered before.
    if (!inserted && orders_after(f, name, number)) {
      copied.push_back(added);
      inserted = true;
    }
    copied.push_back(std::move(r));
  }
  if (!inserted) copied.push_back(added);
  // The new user is already in the list here, so 20 entries pass and 21 are refused.
  if (copied.size() > TRIGGER_MAX_USERS) return TRIG_MSG_USERS_LIMIT;
  return save(p, p.auth, copied);
}

std::string trigger_remove_user(const trigger_paths &p, const std::string &name, const std::string &number) {
  records_t old, copied;
  if (load(p.auth, old) != 0) return TRIG_ERROR;
  bool removed = false;
  for (trigger_record &r : old) {
    std::vector<std::string> f = r.fields();
    // Records with fewer than two fields cannot match and are kept as they are. The loop does not
    // stop at the first match, so repeated entries go together.
    if (f.size() >= 2 && trigger_equal_nocase(f[TRIG_AUTH_NAME], name) && f[TRIG_AUTH_NUMBER] == number) {
      removed = true;
      continue;
    }
    copied.push_back(std::move(r));
  }
  if (!removed) return TRIG_ERROR;
  return save(p, p.auth, copied);
}

std::string trigger_count_records(const std::string &path) {
  records_t records;
  // Reads directly instead of through load, so that a missing store gives "ERROR" while an
  // existing empty file gives "0".
  if (trigger_store_read(path, records) != 0) return TRIG_ERROR;
  return std::to_string(records.size());
}
