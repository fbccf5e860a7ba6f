// outbox_legacy: the flat outbox files of older releases.
#include "outbox_legacy.h"

#include <stdio.h>
#include <string.h>

#include <vector>

#include "parsing.h"
#include "trace.h"

namespace {

// Which words precede each record's bytes in a legacy file.
enum legacy_head { HEAD_NONE, HEAD_MSGID, HEAD_MSGID_HANDLER };

// One record text: recipients (their last character dropped), date, time
// and text separated by "^|^".
void import_record(outbox_store *store, const store_legacy_record &rec, legacy_head head, const std::string &user) {
  std::vector<std::string> f = gw_split_list(rec.text, STORE_FIELD_SEP);
  if (f.size() < 4) return;
  std::string to = f[0].empty() ? f[0] : f[0].substr(0, f[0].size() - 1);
  int64_t msgid = head == HEAD_NONE ? 0 : rec.head[0];
  std::string hdled = head == HEAD_MSGID_HANDLER ? outbox_handler_name(rec.head[1]) : "Local";
  outbox_insert(store, msgid, user, to, store_backquote(f[3]), f[1] + ":" + f[2], hdled, 0);
}

bool import_file(outbox_store *store, const std::string &path, size_t skip, legacy_head head,
                 const std::string &user) {
  std::vector<store_legacy_record> records;
  int words = head == HEAD_NONE ? 0 : head == HEAD_MSGID ? 1 : 2;
  if (!store_read_legacy(path, skip, words, &records)) return false;
  for (const store_legacy_record &rec : records) import_record(store, rec, head, user);
  return true;
}

// A user name that names a file of the outbox directory and nothing else.
bool plain_name(const std::string &name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

// The user names of the SMS-user file: the first field of each line.
std::vector<std::string> sms_users(const std::string &path) {
  std::vector<std::string> users;
  FILE *f = fopen(path.c_str(), "re");
  if (!f) return users;
  char line[256];
  while (fgets(line, sizeof line, f)) {
    std::string text(line);
    size_t sep = text.find(STORE_FIELD_SEP);
    if (sep == std::string::npos || sep == 0) continue;
    std::string name = text.substr(0, sep);
    if (plain_name(name))
      users.push_back(name);
    else
      GW_TRACE("user name %s names no outbox file", name.c_str());
  }
  fclose(f);
  return users;
}

}  // namespace

bool outbox_import_legacy(outbox_store *store) {
  const std::string dir = store->paths.outbox_dir + "/";
  bool any = import_file(store, dir + "admin_outbox.dat", 4, HEAD_MSGID_HANDLER, "admin");
  for (const std::string &user : sms_users(store->paths.user_sms))
    any |= import_file(store, dir + user + "_outbox.dat", 4, HEAD_MSGID_HANDLER, user);
  any |= import_file(store, dir + "smsoutbox_new.dat", 0, HEAD_MSGID, "admin");
  any |= import_file(store, dir + "smsoutbox.dat", 0, HEAD_NONE, "admin");
  if (!any) return false;
  store->run("rm -f /var/Outbox/*.dat");
  outbox_save_to_flash(store);
  return true;
}
