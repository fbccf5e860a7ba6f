// confd_tree: building the command tree from "/etc/cmsemantics.conf" lines
// and matching commands against it.
#include "confd_tree.h"

#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

namespace {

// Turns comma-separated lines into levels of keyword nodes and looks up a list of words in them.
// cmd_tree_build passes each non-comment line to bind_line, which follows or extends a path from
// the root and gives its end node the next handler number, so the order of lines decides which
// handler a path gets. Alternatives can share one child list, so nodes are owned through the flat
// array that new_node fills and cmd_tree_free empties, not through their links.
cmd_node *new_node(cmd_tree *t, const char *keyword, size_t len) {
  if (t->count == t->capacity) {
    size_t cap = t->capacity ? t->capacity * 2 : 64;
    // Only the array of pointers moves when it grows (64, 128, 256 slots), so node addresses held
    // in links stay valid.
    cmd_node **grown = static_cast<cmd_node **>(realloc(t->all, cap * sizeof *grown));
    if (!grown) abort();
    t->all = grown;
    t->capacity = cap;
  }
  cmd_node *n = new cmd_node;
  if (len > CMD_KEYWORD_MAX) len = CMD_KEYWORD_MAX;
  memcpy(n->keyword, keyword, len);
  n->keyword[len] = '\0';
  t->all[t->count++] = n;
  return n;
}

// Finds keyword among parent's children (exact comparison) or appends it.
cmd_node *find_or_append(cmd_tree *t, cmd_node *parent, const std::string &keyword) {
  // Cut to the 19 characters a node stores; otherwise a longer keyword would never equal its
  // stored form and would be appended again.
  std::string k = keyword.substr(0, CMD_KEYWORD_MAX);
  cmd_node *last = nullptr;
  for (cmd_node *c = parent->first_child; c; c = c->next) {
    if (k == c->keyword) return c;
    last = c;
  }
  cmd_node *n = new_node(t, k.data(), k.size());
  if (last)
    last->next = n;
  else
    parent->first_child = n;
  return n;
}

void discard(cmd_tree *t) {
  cmd_tree_free(t);
  t->root = new_node(t, "ROOT", 4);
}

std::vector<std::string> split_blanks(const std::string &text) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && text[i] == ' ') i++;
    size_t j = i;
    while (j < text.size() && text[j] != ' ') j++;
    if (j > i) out.push_back(text.substr(i, j - i));
    i = j;
  }
  return out;
}

// One non-comment line; false when reading must stop (tree kept or discarded
// as the caller's flag says).
bool bind_line(cmd_tree *t, const std::string &raw, int handler_count, bool *discarded) {
  size_t comma = raw.find(',');
  if (comma == std::string::npos) return false;
  // The field after the second comma is reduced to fit a byte, so 300 becomes 44. Without that
  // field the key is 0.
  unsigned record_key = 0;
  size_t second = raw.find(',', comma + 1);
  if (second != std::string::npos) {
    const char *p = raw.c_str() + second + 1;
    while (*p == ' ' || *p == '\t') p++;
    record_key = static_cast<unsigned>(atoi(p)) % 256;
  }
  std::string path = raw.substr(0, comma);
  for (char &ch : path)
    if (ch == '\n' || ch == '\r' || ch == '\t') ch = ' ';
  std::vector<std::string> words = split_blanks(path);

  cmd_node *cur = t->root;
  // The other members of the alternatives word just handled, held until the next word creates the
  // child list they share with cur, the first member.
  std::vector<cmd_node *> pending;
  // The path: every word but the last, and nothing from the first "<" word on.
  for (size_t i = 0; i + 1 < words.size() && words[i][0] != '<'; i++) {
    const std::string &w = words[i];
    if (w[0] == '(') {
      if (w.find(')') == std::string::npos) {
        *discarded = true;
        return false;
      }
      std::string inner = w.substr(1, w.size() - 2);
      std::vector<std::string> alts;
      size_t at = 0;
      while (alts.size() < CMD_ALTERNATIVES_MAX) {
        size_t slash = inner.find('/', at);
        alts.push_back(inner.substr(at, slash == std::string::npos ? std::string::npos : slash - at));
        if (slash == std::string::npos) break;
        at = slash + 1;
      }
      cmd_node *parent = cur;
      pending.clear();
      cur = find_or_append(t, parent, alts[0]);
      for (size_t a = 1; a < alts.size(); a++) pending.push_back(find_or_append(t, parent, alts[a]));
    } else {
      bool bracket = w[0] == '[';
      std::string keyword = w;
      if (bracket) {
        size_t close = w.find(']');
        if (close == std::string::npos) {
          *discarded = true;
          return false;
        }
        keyword = w.substr(1, close - 1);
      }
      cmd_node *n;
      // After "(add/del)", a following "host" becomes one node linked under both add and del.
      // Nodes appended to that list later are seen from both, because both point at its first
      // node.
      if (!pending.empty() && !cur->first_child) {
        n = new_node(t, keyword.data(), keyword.size());
        cur->first_child = n;
        for (cmd_node *alt : pending) alt->first_child = n;
        pending.clear();
      } else {
        pending.clear();
        n = find_or_append(t, cur, keyword);
      }
      n->prefix = bracket;
      cur = n;
    }
  }
  // For "show ip <cr>,x,2" the walk ends at ip, which gets key 2 and the current count as its
  // handler. A later line with the same path overwrites both.
  if (t->bound < handler_count) {
    cur->record_key = static_cast<unsigned char>(record_key);
    cur->handler = t->bound;
  }
  t->bound++;
  return true;
}

}  // namespace

// Follows the flat list because walking the links would delete shared children twice.
void cmd_tree_free(cmd_tree *t) {
  for (size_t i = 0; i < t->count; i++) delete t->all[i];
  free(t->all);
  t->all = nullptr;
  t->count = t->capacity = 0;
  t->root = nullptr;
  t->bound = 0;
}

void cmd_tree_build(cmd_tree *t, FILE *in, int handler_count) {
  cmd_tree_free(t);
  t->root = new_node(t, "ROOT", 4);
  if (!in) return;
  char line[256];
  std::string carry;
  while (fgets(line, sizeof line, in)) {
    size_t len = strlen(line);
    bool whole = len > 0 && line[len - 1] == '\n';
    if (!whole && !feof(in)) {
      // A line longer than the format allows: take its first 255 characters
      // and skip the rest of it.
      int c;
      while ((c = getc(in)) != EOF && c != '\n') {
      }
    }
    // Tested after the rest of an overlong line is skipped, so the tail of a long comment is not
    // read as a command.
    if (line[0] == '#') continue;
    bool discarded = false;
    if (!bind_line(t, line, handler_count, &discarded)) {
      if (discarded) discard(t);
      return;
    }
  }
}

// The build runs even when the open fails, so the old contents give way to a bare root before -1
// is returned.
int cmd_tree_load(cmd_tree *t, const char *path, int handler_count) {
  FILE *in = fopen(path, "re");
  cmd_tree_build(t, in, handler_count);
  if (!in) return -1;
  fclose(in);
  return 0;
}

namespace {

// "[eth]" matches both eth and eth0; the empty keyword of "[]" matches every word.
bool node_matches(const cmd_node *n, const char *word) {
  if (n->prefix) return strncmp(word, n->keyword, strlen(n->keyword)) == 0;
  return strcmp(word, n->keyword) == 0;
}

// Descends from the first matching sibling only, so an earlier "[eth]" hides a later eth0. When
// nothing below yields a handler, the taken node's own is used, so surplus words after a bound
// command do not prevent a match.
const cmd_node *match_level(const cmd_node *first, const char *const *words, int count) {
  const cmd_node *taken = nullptr;
  for (const cmd_node *n = first; n; n = n->next)
    if (node_matches(n, words[0])) {
      taken = n;
      break;
    }
  if (!taken) return nullptr;
  if (taken->first_child && count > 1) {
    const cmd_node *deeper = match_level(taken->first_child, words + 1, count - 1);
    if (deeper) return deeper;
  }
  return taken->handler >= 0 ? taken : nullptr;
}

}  // namespace

const cmd_node *cmd_tree_match(const cmd_tree *t, const char *const *words, int count) {
  if (!t->root || count < 1) return nullptr;
  return match_level(t->root->first_child, words, count);
}
