// cli_common_api: settings-file helpers. Section 1 holds the rewrite
// machinery shared by every changing helper (temporary copy, install over the
// target); section 2 the readers and writers; section 3 the address helpers.
#include "cli_common_api.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "fd.h"
#include "parsing.h"

// Reads, edits and rewrites line-oriented text files and parses the words and IPv4 addresses found
// in them. A rewriting helper opens a temp_copy under /tmp, passes the target's lines through
// copy_lines with a lambda that decides what each becomes, and calls install to rename the result
// over the target. Until that rename the target is untouched, so an early return just lets the
// temp_copy destructor delete the copy. cli_append_line_once differs: it appends to the file in
// place. Calls share two static buffers, module_text for address results and split_buffer for
// cli_split, which later calls overwrite.
const char CLI_SUCCESS[] = "SUCCESS";
const char CLI_ERROR[] = "ERROR";

namespace {

// ---------------------------------------------------------------------------
// 1. Rewrite machinery
// ---------------------------------------------------------------------------

char module_text[64];          // result of cli_prefix_to_netmask / cli_lookup_address
char split_buffer[256];        // words of cli_split

// Reads one line, newline kept; false at end of file.
bool read_line(FILE *in, std::string &line) {
  line.clear();
  int c;
  while ((c = getc(in)) != EOF) {
    line.push_back(static_cast<char>(c));
    if (c == '\n') break;
  }
  // A blank line comes back as "\n", so an empty string can stand for the end of the file. A last
  // line without a newline is still returned.
  return !line.empty();
}

// The line without its trailing newline.
std::string strip_newline(const std::string &line) {
  if (!line.empty() && line.back() == '\n') return line.substr(0, line.size() - 1);
  return line;
}

// Writes at most out_size - 1 bytes and then the NUL: with out_size 4, "abcdef" becomes "abc". A
// size of 0 must return early, because out_size - 1 would wrap round to a huge number.
void copy_bounded(char *out, size_t out_size, const char *text, size_t len) {
  if (out_size == 0) return;
  if (len > out_size - 1) len = out_size - 1;
  memcpy(out, text, len);
  out[len] = '\0';
}

// A new copy of a settings file being written under a template name in /tmp.
class temp_copy {
 public:
  explicit temp_copy(const char *templ) {
    snprintf(path_, sizeof path_, "%s", templ);
    // mkostemp replaces the XXXXXX in path_ with the name it chose, so path_ has to be a writable
    // copy, and the template with its NUL must fit 64 bytes.
    int fd = mkostemp(path_, O_CLOEXEC);
    if (fd < 0) return;
    file_.reset(fdopen(fd, "w"));
    // fdopen takes over the descriptor only when it succeeds, so after a failure it is closed here
    // and the empty file removed. file_ stays null, which is what ok() reports.
    if (!file_) {
      close(fd);
      unlink(path_);
    }
  }
  ~temp_copy() {
    // A non-null file_ means that neither install nor discard has run, so the copy was abandoned
    // by an early return.
    if (file_) {
      file_.reset();
      unlink(path_);
    }
  }
  temp_copy(const temp_copy &) = delete;
  temp_copy &operator=(const temp_copy &) = delete;

  bool ok() const { return static_cast<bool>(file_); }
  FILE *out() { return file_.get(); }
  // Write errors are not reported here; they set the stream's error flag, which install tests
  // before the rename. Not to be called after install or discard, since both leave file_ null.
  void put(const std::string &text) { fwrite(text.data(), 1, text.size(), file_.get()); }
  // Marks the copy incomplete (the target could not be read to its end).
  void spoil() { spoiled_ = true; }

  // Closes the copy and puts it in place of target. Within one file system a
  // rename; across file systems the copy is moved next to the target first so
  // the final step is still a rename. false when any step failed: the target
  // is then unchanged and the copy removed.
  bool install(const char *target) {
    struct stat st;
    // mkostemp creates files with mode 0600, so the target's permission bits are carried over, or
    // 0644 used for a new target. Without this, processes of other users could lose read access
    // after a rewrite.
    mode_t mode = stat(target, &st) == 0 ? (st.st_mode & 07777) : 0644;
    fchmod(fileno(file_.get()), mode);
    // Text can wait in the stdio buffer until fflush or fclose, so a full disk may show up only
    // here and both results count. fclose runs even after an earlier failure, and release() keeps
    // file_ from closing the stream again.
    bool written = !spoiled_ && !ferror(file_.get()) && fflush(file_.get()) == 0;
    if (fclose(file_.release()) != 0) written = false;
    // errno is tested straight after the failed rename, before another call can change it. EXDEV
    // means /tmp and the target are on different file systems; other errors end the attempt.
    bool done = written && (rename(path_, target) == 0 || (errno == EXDEV && move_across(target, mode)));
    unlink(path_);
    return done;
  }

  // Deletes the copy and leaves the target alone.
  void discard() {
    file_.reset();
    unlink(path_);
  }

 private:
  bool move_across(const char *target, mode_t mode) {
    // Being in the target's own directory keeps the last rename within one file system:
    // "/var/config/routes" gives the template "/var/config/routes.cmXXXXXX". The vector supplies
    // the writable, NUL-terminated text that mkostemp needs.
    std::string near = std::string(target) + ".cmXXXXXX";
    std::vector<char> name(near.begin(), near.end());
    name.push_back('\0');
    gw_unique_fd dst(mkostemp(name.data(), O_CLOEXEC));
    if (!dst) return false;
    gw_unique_fd src(gw_open(path_, O_RDONLY, 0));
    bool ok = src && gw_copy_fd(src.get(), dst.get()) == 0 && fchmod(dst.get(), mode) == 0;
    // Closed by hand because close can report a late write error, which must stop the rename
    // below.
    if (close(dst.release()) != 0) ok = false;
    if (ok && rename(name.data(), target) == 0) return true;
    unlink(name.data());
    return false;
  }

  char path_[64];
  gw_unique_file file_;
  bool spoiled_ = false;
};

// Copies the lines of in into copy, letting edit decide what each becomes:
// edit(line, copy) writes what stays of the line (newline included). A read
// error spoils the copy so that it is never installed.
template <typename Edit>
void copy_lines(FILE *in, temp_copy &copy, Edit edit) {
  std::string line;
  while (read_line(in, line)) edit(line, copy);
  // read_line returns false for a read error just as for the end of the file, so ferror is what
  // tells a cut copy from a complete one.
  if (ferror(in)) copy.spoil();
}

// Opens path for reading into in. true when it opened or does not exist (the
// writers then create it); false for any other failure, so that a file that
// exists but cannot be read now is never replaced by a one-line file.
bool open_or_absent(const char *path, gw_unique_file &in) {
  in.reset(fopen(path, "re"));
  // An absent file gives true with in still null, so callers test in before copying lines and
  // otherwise write just their new line.
  return in || errno == ENOENT;
}

// Rewrite of a line list by dropping lines equal to text (all or the first).
int remove_matching(const char *path, const char *text, const char *templ, bool only_first) {
  if (!path || !text) return 0;
  gw_unique_file in(fopen(path, "re"));
  if (!in) return 0;
  temp_copy copy(templ);
  if (!copy.ok()) return 0;
  bool removed = false;
  copy_lines(in.get(), copy, [&](const std::string &line, temp_copy &out) {
    std::string bare = strip_newline(line);
    // With only_first, later equal lines are kept once removed is true: dropping "a" from the
    // lines a, b, a leaves b, a.
    if (bare == text && !(only_first && removed)) {
      removed = true;
      return;
    }
    out.put(bare + "\n");
  });
  // The result tells whether the new file was installed, not whether a line was dropped: a text
  // that matches nothing still gives 1.
  return copy.install(path) ? 1 : 0;
}

// Splits line at any of the delimiter characters, dropping empty fields.
std::vector<std::string> split_fields(const std::string &line, const char *delims, size_t max_fields,
                                      size_t max_len) {
  std::vector<std::string> fields;
  size_t pos = 0;
  while (pos < line.size() && fields.size() < max_fields) {
    // Skipping a whole run of delimiters is what drops empty fields: ",a,,b" split at "," gives
    // "a" and "b".
    size_t start = line.find_first_not_of(delims, pos);
    if (start == std::string::npos) break;
    size_t end = line.find_first_of(delims, start);
    if (end == std::string::npos) end = line.size();
    fields.push_back(line.substr(start, std::min(end - start, max_len)));
    // pos moves to the real end of the field, so text beyond max_len is lost and does not turn
    // into a further field.
    pos = end;
  }
  return fields;
}

// Parses "a.b.c.d" strictly: four decimal numbers 0..255 and nothing else.
bool parse_dotted_quad(const char *text, unsigned parts[4]) {
  if (!text) return false;
  const char *p = text;
  for (int i = 0; i < 4; i++) {
    if (*p < '0' || *p > '9') return false;
    unsigned value = 0;
    int digits = 0;
    while (*p >= '0' && *p <= '9') {
      value = value * 10 + static_cast<unsigned>(*p - '0');
      // Checking after each digit stops a long number before it can overflow. Leading zeros are
      // read as decimal: "010" is 10, but "0001" fails for having four digits.
      if (++digits > 3 || value > 255) return false;
      p++;
    }
    parts[i] = value;
    if (i < 3 && *p++ != '.') return false;
  }
  return *p == '\0';
}

}  // namespace

// ---------------------------------------------------------------------------
// 2. Readers and writers
// ---------------------------------------------------------------------------

int cli_read_key_value(const char *path, const char *key, char *out, size_t out_size) {
  if (!path || !key || !out) return 0;
  gw_unique_file in(fopen(path, "re"));
  if (!in) return 0;
  size_t key_len = strlen(key);
  std::string line;
  while (read_line(in.get(), line)) {
    // The '=' must follow the key directly, so "port" does not match "port2=5". The value may
    // itself hold '=' signs.
    if (line.compare(0, key_len, key) == 0 && line.size() > key_len && line[key_len] == '=') {
      std::string value = strip_newline(line).substr(key_len + 1);
      copy_bounded(out, out_size, value.c_str(), value.size());
      return 1;
    }
  }
  return 0;
}

int cli_write_key_value(const char *path, const char *key, const char *value) {
  if (!path || !key || !value) return 0;
  std::string wanted = std::string(key) + "=" + value + "\n";
  temp_copy copy("/tmp/cm-cli-common-api-write-XXXXXX");
  if (!copy.ok()) return 0;
  gw_unique_file in;
  if (!open_or_absent(path, in)) return 0;
  bool replaced = false;
  if (in) {
    std::string prefix = std::string(key) + "=";
    copy_lines(in.get(), copy, [&](const std::string &line, temp_copy &out) {
      // Every matching line is rewritten, so a key that occurs twice ends up with the same value
      // in both places, whichever of them a reader takes.
      if (gw_starts_with(line, prefix.c_str())) {
        out.put(wanted);
        replaced = true;
      } else {
        out.put(line);
      }
    });
  }
  if (!replaced) copy.put(wanted);
  return copy.install(path) ? 1 : 0;
}

int cli_read_key_values(const char *path, int count, const char *const *keys, char *const *outs,
                        size_t out_size) {
  // A result of 1 means the file could be opened, not that a key was found. The buffer of a key
  // that is not in the file keeps its old content, so defaults have to be filled in before the
  // call.
  if (!path || count < 0 || !keys || !outs || !keys[0] || !outs[0]) return 0;
  int used = 0;
  while (used < count) {
    if (!keys[used]) return 0;
    if (keys[used][0] == '\0') break;
    used++;
  }
  gw_unique_file in(fopen(path, "re"));
  if (!in) return 0;
  int stored = 0;
  std::string line;
  while (stored < used && read_line(in.get(), line)) {
    std::string bare = strip_newline(line);
    size_t eq = bare.find('=');
    if (eq == std::string::npos) continue;
    std::string name = bare.substr(0, eq);
    for (int i = 0; i < used; i++) {
      if (name == keys[i]) {
        // A null buffer after the first is allowed: its key still counts as met, but nothing is
        // copied.
        if (outs[i]) copy_bounded(outs[i], out_size, bare.c_str() + eq + 1, bare.size() - eq - 1);
        stored++;
        break;
      }
    }
  }
  return 1;
}

int cli_read_option(const char *path, const char *name, char *out, size_t out_size) {
  if (!path || !name || !out) return 0;
  gw_unique_file in(fopen(path, "re"));
  if (!in) return 0;
  size_t name_len = strlen(name);
  std::string line;
  while (read_line(in.get(), line)) {
    // Exactly one space is taken as the separator, so further spaces become part of the value. A
    // line with the name alone does not match.
    if (line.compare(0, name_len, name) == 0 && line.size() > name_len && line[name_len] == ' ') {
      std::string value = strip_newline(line).substr(name_len + 1);
      copy_bounded(out, out_size, value.c_str(), value.size());
      return 1;
    }
  }
  return 0;
}

const char *cli_write_to_options_file(const char *path, const char *name, const char *value, int mode) {
  if (!path || !name) return CLI_ERROR;
  std::string wanted = value ? std::string(name) + " " + value + "\n" : std::string(name) + "\n";
  temp_copy copy("/tmp/cm-cli-common-api-wropt-XXXXXX");
  if (!copy.ok()) return CLI_ERROR;
  gw_unique_file in;
  if (!open_or_absent(path, in)) return CLI_ERROR;
  bool replaced = false;
  if (in) {
    copy_lines(in.get(), copy, [&](const std::string &line, temp_copy &out) {
      // A mode other than 0 or 1 matches no line, so the existing lines are kept and wanted is
      // added at the end.
      if (mode == 0 && gw_starts_with(line, name)) {
        out.put(wanted);
        replaced = true;
      } else if (mode == 1 && line.find(':') != std::string::npos) {
        out.put(std::string(name) + "\n");
        replaced = true;
      } else {
        out.put(line);
      }
    });
  }
  if (!replaced) copy.put(wanted);
  return copy.install(path) ? CLI_SUCCESS : CLI_ERROR;
}

int cli_append_line_once(const char *path, const char *line) {
  if (!path || !line) return 0;
  // Append mode would create a missing file, so existence is checked first.
  if (access(path, F_OK) != 0) return 0;
  if (cli_line_exists(path, line)) return 1;
  gw_unique_file out(fopen(path, "ae"));
  if (!out) return 0;
  bool ok = fprintf(out.get(), "%s\n", line) >= 0;
  // fprintf may only fill the buffer, so a failed write can first appear in fclose. Calling fclose
  // first in the condition closes the stream even when fprintf failed.
  return fclose(out.release()) == 0 && ok ? 1 : 0;
}

int cli_remove_line(const char *path, const char *text) {
  return remove_matching(path, text, "/tmp/cm-cli-common-api-rmln-XXXXXX", false);
}

int cli_remove_once(const char *path, const char *text) {
  return remove_matching(path, text, "/tmp/cm-cli-common-api-rmon-XXXXXX", true);
}

int cli_line_exists(const char *path, const char *text) {
  if (!path || !text) return 0;
  gw_unique_file in(fopen(path, "re"));
  if (!in) return 0;
  std::string line;
  while (read_line(in.get(), line))
    if (strip_newline(line) == text) return 1;
  return 0;
}

const char *cli_replace_line(const char *path, const char *pattern, const char *new_line) {
  if (!path || !pattern || !new_line || !*path || !*pattern) return CLI_ERROR;
  gw_unique_file in(fopen(path, "re"));
  if (!in) return CLI_ERROR;
  temp_copy copy("/tmp/cm-cli-common-api-rpln-XXXXXX");
  if (!copy.ok()) return CLI_ERROR;
  std::string replacement = new_line;
  // An empty new_line stays empty, which deletes the matching lines.
  if (!replacement.empty() && replacement.back() != '\n') replacement += '\n';
  bool replaced = false;
  copy_lines(in.get(), copy, [&](const std::string &line, temp_copy &out) {
    if (line.find(pattern) != std::string::npos) {
      out.put(replacement);
      replaced = true;
    } else {
      out.put(line);
    }
  });
  // Without a match the copy is thrown away, so the target is not replaced by an identical file.
  if (!replaced) {
    copy.discard();
    return CLI_ERROR;
  }
  return copy.install(path) ? CLI_SUCCESS : CLI_ERROR;
}

int string_search_and_replace(const char *path, const char *pattern, const char *replacement,
                              const char *delimiter) {
  if (!path || !pattern || !replacement || !delimiter) return -1;
  gw_unique_file in(fopen(path, "re"));
  if (!in) return -1;
  temp_copy copy("/tmp/cm-cli-common-api-grep-XXXXXX");
  if (!copy.ok()) return -1;
  copy_lines(in.get(), copy, [&](const std::string &line, temp_copy &out) {
    std::string bare = strip_newline(line);
    if (bare.find(delimiter) == std::string::npos || bare.find(pattern) == std::string::npos) {
      out.put(line);
      return;
    }
    std::string rebuilt;
    std::vector<std::string> fields = split_fields(bare, delimiter, 64, 127);
    for (size_t i = 0; i < fields.size(); i++) {
      if (i) rebuilt += delimiter;
      // The pattern must equal a whole field: replacing "eth1" by "eth2" turns "eth10,eth1" into
      // "eth10,eth2".
      rebuilt += fields[i] == pattern ? std::string(replacement) : fields[i];
    }
    out.put(rebuilt + "\n");
  });
  return copy.install(path) ? 0 : -1;
}

// ---------------------------------------------------------------------------
// 3. Words, addresses and fields
// ---------------------------------------------------------------------------

int cli_is_enable_disable(const char *word) {
  if (!word) return 0;
  size_t len = strlen(word);
  // Comparing over the word's own length accepts abbreviations: "dis" matches "disable". An empty
  // word compares no characters and so matches too.
  return (len <= 6 && strncmp(word, "enable", len) == 0) || (len <= 7 && strncmp(word, "disable", len) == 0);
}

int cli_valid_host_address(const char *text) {
  unsigned p[4];
  // First numbers from 224 up are multicast or reserved addresses, not single hosts.
  return parse_dotted_quad(text, p) && p[0] <= 223 && p[3] != 255;
}

int cli_netmask_to_prefix(const char *text) {
  unsigned p[4];
  if (!parse_dotted_quad(text, p) || p[0] < 128) return 0;
  uint32_t mask = (p[0] << 24) | (p[1] << 16) | (p[2] << 8) | p[3];
  uint32_t inverted = ~mask;
  if ((inverted & (inverted + 1)) != 0) return 0;  // ones must all sit at the top
  int prefix = 0;
  while (mask & 0x80000000u) {
    prefix++;
    mask <<= 1;
  }
  return prefix;
}

const char *cli_prefix_to_netmask(const char *text) {
  long n = text ? strtol(text, nullptr, 10) : 0;
  // For 24, (1 << 8) - 1 is 255 and its complement 0xffffff00, so 255.255.255.0. Values of 0 or
  // less are handled apart because shifting a 32-bit value by 32 is undefined. Text without a
  // number counts as 0.
  uint32_t mask = n <= 0 ? 0 : n >= 32 ? 0xffffffffu : ~((1u << (32 - n)) - 1);
  snprintf(module_text, sizeof module_text, "%d.%d.%d.%d", (int)(mask >> 24), (int)((mask >> 16) & 255),
           (int)((mask >> 8) & 255), (int)(mask & 255));
  return module_text;
}

const char *cli_lookup_address(const char *path, const char *name, char mode) {
  // Set first, so that each path that stores nothing else returns "ERROR". name must not point to
  // an earlier result of this buffer, as it would be overwritten before the comparison.
  snprintf(module_text, sizeof module_text, "%s", CLI_ERROR);
  if (!path || !name) return module_text;
  gw_unique_file in(fopen(path, "re"));
  if (!in) return module_text;
  std::string line;
  while (read_line(in.get(), line)) {
    std::vector<std::string> words = split_fields(strip_newline(line), " ", 3, 255);
    // The first line with this name decides, even if it lacks words: mode 'i' or 'm' then gives an
    // empty string, not "ERROR".
    if (words.empty() || words[0] != name) continue;
    std::string address = words.size() > 1 ? words[1] : "";
    std::string mask = words.size() > 2 ? words[2] : "";
    if (mode == 'i') {
      snprintf(module_text, sizeof module_text, "%s", address.c_str());
    } else if (mode == 'm') {
      snprintf(module_text, sizeof module_text, "%s", mask.c_str());
    } else if (mode == 'b') {
      int prefix = cli_netmask_to_prefix(mask.c_str());
      if (prefix > 0) snprintf(module_text, sizeof module_text, "%s/%d", address.c_str(), prefix);
    }
    break;
  }
  return module_text;
}

int cli_field_matches(const char *value, const struct cli_field_rule *rule) {
  if (!value || !rule || rule->field < 1 || rule->delimiter[0] == '\0') return 0;
  std::string decorated;
  if (rule->prefix) decorated += rule->prefix;
  // At most 99 bytes of value are used, so it need not end in a NUL within that length.
  decorated.append(value, strnlen(value, 99));
  if (rule->suffix) decorated += rule->suffix;
  gw_unique_file in(fopen(rule->path, "re"));
  if (!in) return 0;
  std::string line;
  while (read_line(in.get(), line)) {
    std::string bare = strip_newline(line);
    if (bare.find(rule->delimiter) == std::string::npos) continue;
    // Splitting stops at the chosen field, so it is the last one when the count is reached: field
    // 2 of "a:b:c" yields "a" and "b". Lines with fewer fields are passed over.
    std::vector<std::string> fields = split_fields(bare, rule->delimiter, static_cast<size_t>(rule->field), 255);
    if (fields.size() == static_cast<size_t>(rule->field) && fields.back() == decorated) return 1;
  }
  return 0;
}

int cli_route_lookup_in(const char *routes_path, const char *name, char *out, size_t out_size) {
  if (!routes_path || !name || !out) return 0;
  gw_unique_file in(fopen(routes_path, "re"));
  if (!in) return 0;
  std::string line;
  while (read_line(in.get(), line)) {
    std::vector<std::string> words = split_fields(strip_newline(line), " ", 3, 255);
    if (words.size() >= 2 && words[1] == name) {
      // The first line naming the route decides; if it has no third word, the search ends here and
      // later lines are not tried.
      if (words.size() < 3) return 0;
      copy_bounded(out, out_size, words[2].c_str(), words[2].size());
      return 1;
    }
  }
  return 0;
}

int cli_route_lookup(const char *name, char *out, size_t out_size) {
  return cli_route_lookup_in("/var/config/routes", name, out, out_size);
}

int cli_split_into(const char *text, char *buffer, size_t buffer_size, char **out, int max_words,
                   const char *delimiters) {
  if (!out) return 0;
  if (!text || !buffer || buffer_size == 0 || !delimiters || max_words < 1) {
    out[0] = nullptr;
    return 0;
  }
  // strtok_r writes NULs into the text it splits, so it works on this copy and the caller's text
  // stays unchanged. text and buffer must not overlap.
  snprintf(buffer, buffer_size, "%s", text);
  int count = 0;
  char *save = nullptr;
  for (char *word = strtok_r(buffer, delimiters, &save); word && count < max_words;
       word = strtok_r(nullptr, delimiters, &save))
    out[count++] = word;
  // When max_words words were stored, this writes slot out[max_words]. Further words are dropped
  // without notice.
  out[count] = nullptr;
  return count;
}

// text must not be a word from an earlier call, because it would lie in the buffer being refilled.
int cli_split(const char *text, char **out, int max_words, const char *delimiters) {
  return cli_split_into(text, split_buffer, sizeof split_buffer, out, max_words, delimiters);
}
