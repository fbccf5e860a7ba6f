// trigger_store: the record files of the four trigger stores (broadcast
// triggers, action triggers, pre-configured messages, authentication list):
// where they are, the framing of their records written and read in one
// place, their "]|[" lists, and the rewrite of a whole store through the work
// file. What each store's fields mean and the operations on them live in
// trigger_ops; the maintenance that address-book changes cause in
// trigger_store_hooks.
#pragma once

#include <stddef.h>

#include <string>
#include <vector>

// Where the stores are; the defaults are the appliance's. The web pages read
// the four stores directly, so their paths and bytes are shared.
struct trigger_paths {
  std::string broadcast = "/var/config/trigger_broadcast";
  std::string ctrl = "/var/config/trigger_ctrl";
  std::string preconf = "/var/config/preconf_sms";
  std::string auth = "/var/config/authenticate_list";
  // Every rewrite goes here first and is then moved over its store.
  std::string work = "/var/run/temp_file";
  // Emptied before the authorised users of the broadcast triggers change.
  std::string test_file = "/var/run/test_file";
};

// Limits of the stores.
constexpr size_t TRIGGER_MAX_BROADCAST = 100;
constexpr size_t TRIGGER_MAX_PRECONF = 100;
constexpr size_t TRIGGER_MAX_USERS = 20;
// A store file is read up to this size; what lies beyond is not a record of
// any store these limits allow.
constexpr size_t TRIGGER_MAX_FILE = 1 << 20;

extern const char TRIGGER_SEP[];       // "^|^": ends every field
extern const char TRIGGER_ITEM_SEP[];  // "]|[": ends every list item
extern const char TRIGGER_EMPTY_LIST[];  // "[null]]|[": the empty list

// ---------------------------------------------------------------------------
// Records
// ---------------------------------------------------------------------------

// One record as it stands in its file: the record text, which begins with
// "^|^" and holds fields each followed by "^|^".
struct trigger_record {
  std::string text;
  // The complete fields of the text ("^|^"-ended, after the leading "^|^").
  std::vector<std::string> fields() const;
  size_t field_count() const { return fields().size(); }
};

// The record text of fields: "^|^" and every field followed by "^|^".
std::string trigger_record_text(const std::vector<std::string> &fields);

// The sound records of a store file's bytes, in file order. A record is its
// length L in decimal digits and then L bytes of record text that begin and
// end with "^|^". Reading stops at a length of 0, at the end, and at the
// first thing that is not such a record (no digits, a length beyond the end
// or one that lies about where the text ends), so a truncated or damaged
// file gives the records before the damage.
std::vector<trigger_record> trigger_records_parse(const std::string &bytes);

// The file bytes of records: each framed as its length and its text.
std::string trigger_records_build(const std::vector<trigger_record> &records);

// Reads the store at path. 0 and its sound records; -1 (records unchanged)
// when the file cannot be opened.
int trigger_store_read(const std::string &path, std::vector<trigger_record> &records);

// Rewrites the store at path with records: the bytes go to paths.work, which
// is then moved over the store, so that a reader sees the old or the new
// store, never a half-written one. 0, or -1 (the store unchanged, the work
// file removed) when the work file cannot be written or moved.
int trigger_store_write(const trigger_paths &paths, const std::string &path,
                        const std::vector<trigger_record> &records);

// ---------------------------------------------------------------------------
// Fields and lists
// ---------------------------------------------------------------------------

// Whether text can stand as one field (or, with TRIGGER_ITEM_SEP, one list
// item) and be read back as the same text: the separator may not occur in it,
// nor be formed by its end and the separator that follows it.
bool trigger_storable(const std::string &text, const char *separator = TRIGGER_SEP);

// The items of a list field ("]|["-ended; a last item without its separator
// is not one). The empty list "[null]]|[" has none.
std::vector<std::string> trigger_list_items(const std::string &field);

// The list field of items; no items give "[null]]|[".
std::string trigger_list_text(const std::vector<std::string> &items);

// Case-insensitive equality of two byte strings (tolower per byte).
bool trigger_equal_nocase(const std::string &a, const std::string &b);
