// confd_running: the running configuration "/var/config/buildrun", one "set"
// line per recorded change. Recording replaces (set, edit) or drops (del) the
// lines that begin with the command's key; a missing file is never created.
#pragma once

#include <string>
#include <vector>

enum class record_mode { replace, remove };

struct running_config {
  std::string path;                   // the running configuration
  std::string tmp_path;               // its new copy, renamed over it
  record_mode mode = record_mode::replace;  // kept from the last recording
};

// Records words (word 1 the verb) with record-key length key_len. "get" is
// never recorded; "set" and "edit" replace, "del" deletes, another verb keeps
// the mode of the previous recording. An edit command's line holds the new
// value words in place of the old ones (so that it replays as a "set").
// 0, 1 when nothing was to be done, -1 when the file is missing or could not
// be rewritten (it is then unchanged).
int running_record(running_config *rc, const std::vector<std::string> &words, int key_len);

// The key and line that running_record would use (for tests and tools).
void running_key_and_line(const std::vector<std::string> &words, int key_len, bool edit,
                          std::string *key, std::string *line);
