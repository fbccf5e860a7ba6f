// pg_engine: the template engine of pagegen: which query arguments a page
// takes (the argument string), the template reader with its model blocks,
// the "~"-delimited directives and the generator calls. The exchanges behind
// "get" directives are in pg_exchange; the generators behind the calls are
// found through pg_dispatch.
#pragma once

#include <stddef.h>

#include <string>
#include <vector>

// How a page takes its query arguments.
enum pg_arg_rule {
  PG_ARGS_NONE,       // any other page: none
  PG_ARGS_EXACTLY,    // all of them when there are exactly n, else none
  PG_ARGS_FIRST,      // the first n (those present)
  PG_ARGS_ONE_OR_TWO, // exactly one: it; otherwise the first two present
  PG_ARGS_SENDMSG,    // no template: the send command
};

struct pg_page_rule {
  const char *names;  // page names separated by '|', each tested as a substring
  pg_arg_rule rule;
  int count;
  bool trace;         // the argument string also goes to the trace file
};

// The rule of the first page whose name the template path contains (in the
// table's order); a rule of kind PG_ARGS_NONE for any other page.
const pg_page_rule &pg_page_rule_for(const char *path);

// The argument string for the template path and its query arguments
// (args[0..nargs-1], the command line after the path): a leading space, then
// each taken argument and a space, cut to PG_ARGS_MAX characters.
std::string pg_argument_string(const char *path, int nargs, const char *const *args);

// Where the literal template text has got to, so that a "get" reply is
// escaped for the place it lands: inside a script block or an event
// attribute (on...="...") it is a script value, elsewhere HTML text or an
// attribute value.
struct pg_markup_context {
  bool in_tag = false;
  bool in_script = false;     // between <script ...> and </script
  bool tag_is_script = false; // the tag being read opens a script block
  bool tag_name_done = false;
  char quote = 0;             // quote of the attribute value being read
  bool event_attr = false;    // that attribute's name begins with "on"
  std::string tag_name;
  std::string word;           // name being read inside the tag
  std::string attr_name;      // name before the last "="
  char tail[9] = {0};         // last characters in a script block, lower case

  void feed(const char *text, size_t len);
  bool script_value() const;
};

// The words of a generator call: the directive cut at its first newline,
// split at runs of spaces, at most PG_WORDS_MAX words.
std::vector<std::string> pg_split_words(const std::string &directive);

// Carries out one directive (its text without the "~"s; the argument string
// is appended here). "get ..." asks confd and writes the reply escaped for
// ctx; "webscript ..." calls the generator; anything else writes nothing.
void pg_run_directive(const std::string &text, const pg_markup_context &ctx);

// Template expansion state across chunks: the model block being dropped and
// the markup context.
struct pg_expander {
  bool dropping = false;
  int line = 0;
  pg_markup_context ctx;
  std::string path;  // for reports
};

// Expands one chunk (at most PG_CHUNK_MAX characters, no NUL inside).
void pg_expand_chunk(pg_expander &ex, const char *chunk, size_t len);

// Expands the template at path onto the output. 0, or -1 when it cannot be
// opened ("Unable to open : path" is then the whole page).
int pg_expand_template(const char *path);

// What confd answers to a "get" request; the exchange by default. Tests and
// the fuzz target put a stand-in here. false: no answer (nothing written).
extern bool (*pg_confd_get)(const std::string &request, std::string *reply);

// Calls a registered generator; calls g->fn by default. The fuzz target puts
// a checker here so that no call reaches a peer.
struct pg_generator;
extern void (*pg_call_generator)(const pg_generator *g, int wordc, char **words);

// pagegen's main with its command line; always 0.
int pg_main(int argc, char **argv);
