// confd_running: recording changing commands into the running configuration.
#include "confd_running.h"

#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include "fd.h"

// Turns one command into a key and a "set" line, then rewrites the running configuration with that
// line in place of those starting with the key. running_record picks the mode from the verb, has
// running_key_and_line build both texts, and writes the result to a temporary file that is renamed
// over the old one. The mode stays in the caller's running_config between calls.
void running_key_and_line(const std::vector<std::string> &words, int key_len, bool edit,
                          std::string *key, std::string *line) {
  key->assign("set");
  for (int i = 1; i < key_len && i < static_cast<int>(words.size()); i++) *key += " " + words[i];
  line->assign("set");
  if (edit) {
    // "edit PATH OLD... NEW...": the key holds PATH and the old values; the
    // new values (as many as follow the key) take the place of the old ones.
    int extra = static_cast<int>(words.size()) - key_len;
    // For "edit a b old new" with key_len 4, extra is 1 and path_end 3: the key is "set a b old",
    // the line "set a b new".
    int path_end = key_len - extra;  // words before the old values
    if (extra > 0 && path_end >= 1) {
      for (int i = 1; i < path_end; i++) *line += " " + words[i];
      for (size_t i = key_len; i < words.size(); i++) *line += " " + words[i];
      *line += "\n";
      return;
    }
  }
  for (size_t i = 1; i < words.size(); i++) *line += " " + words[i];
  *line += "\n";
}

int running_record(running_config *rc, const std::vector<std::string> &words, int key_len) {
  if (words.empty() || words[0] == "get") return 1;
  const std::string &verb = words[0];
  bool edit = false;
  if (verb == "set") {
    rc->mode = record_mode::replace;
  } else if (verb == "edit") {
    rc->mode = record_mode::replace;
    edit = true;
  } else if (verb == "del") {
    rc->mode = record_mode::remove;
  }
  std::string key, line;
  running_key_and_line(words, key_len, edit, &key, &line);

  gw_unique_file in(fopen(rc->path.c_str(), "re"));
  if (!in) return -1;
  std::string out;
  bool matched = false;
  char buf[1024];
  while (fgets(buf, sizeof buf, in.get())) {
    if (strncmp(buf, key.c_str(), key.size()) == 0) {
      matched = true;
      if (rc->mode == record_mode::replace) out += line;
      continue;
    }
    out += buf;
  }
  if (!matched && rc->mode != record_mode::remove) out += line;
  struct stat st;
  mode_t mode = fstat(fileno(in.get()), &st) == 0 ? (st.st_mode & 0777) : 0644;
  in.reset();
  // O_EXCL fails on an existing file, so a leftover copy must go first.
  unlink(rc->tmp_path.c_str());
  gw_unique_fd fd(gw_open(rc->tmp_path.c_str(), O_WRONLY | O_CREAT | O_EXCL, mode));
  if (!fd) return -1;
  // The umask may have cut bits from the mode given at creation; this restores them.
  fchmod(fd.get(), mode);
  bool ok = gw_write_all(fd.get(), out.data(), out.size()) == 0;
  if (close(fd.release()) != 0) ok = false;
  if (!ok || rename(rc->tmp_path.c_str(), rc->path.c_str()) != 0) {
    unlink(rc->tmp_path.c_str());
    return -1;
  }
  return 0;
}
