// pagegen: the page generator's process state, its output with the escaping
// of every outside value for the context it lands in, and the shape of a
// generator. The template engine is in pg_engine, the request exchanges with
// confd, gatewayd and the stores in pg_exchange, the one dispatch table in
// pg_dispatch; the generators live in gen_*.cpp, one file per family.
#pragma once

#include <stddef.h>
#include <stdio.h>

#include <string>

#include "model.h"

// Longest argument string (a leading space, then each argument and a space).
constexpr size_t PG_ARGS_MAX = 258;
// Longest directive text together with the argument string.
constexpr size_t PG_DIRECTIVE_MAX = 1023;
// Longest template chunk (one line or a piece of a longer one).
constexpr size_t PG_CHUNK_MAX = 254;
// Words of a generator call at most: "webscript", the name, the arguments.
constexpr int PG_WORDS_MAX = 10;

// The one state of a pagegen run.
struct pg_state {
  std::string args;          // the argument string every directive gets
  char model_no[64];         // first line of /var/run/model-no ("TG-010G" when missing)
  router_model router;       // the router model record
  bool wireless = false;     // "wifi-ind-subnet" of /var/config/wifi_ap_config begins with "e"
  FILE *out = nullptr;       // where the page goes (standard output)
  int problems = 0;          // template faults reported on standard error
};
extern pg_state pg;

// ---------------------------------------------------------------------------
// Output
// ---------------------------------------------------------------------------

// Markup and text of our own, written as it stands.
void pg_put(const char *text);
void pg_put(const std::string &text);
void pg_putn(const char *text, size_t len);
void pg_printf(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// An outside value (a name, a received text, a keyword) as HTML text or as a
// quoted attribute value: & < > " ' become character references.
void pg_html(const std::string &value);
std::string pg_html_escaped(const std::string &value);

// An outside value inside a script string literal, in a script block or in an
// event attribute (quoted with ' or "): quotes, backslash, < > &, and control
// characters become \xHH escapes, so that it closes neither the string, the
// attribute nor the script block.
void pg_js(const std::string &value);
std::string pg_js_escaped(const std::string &value);

// An outside value as one argument of a page address (between "&"s): every
// byte outside letters, digits and "-._~*^[]" becomes %HH. The result needs no
// further escaping in an attribute. ("*^*" stands for a space in the page
// arguments, so it stays readable.)
void pg_url(const std::string &value);
std::string pg_url_escaped(const std::string &value);

// ---------------------------------------------------------------------------
// Generators
// ---------------------------------------------------------------------------

// A generator call: words[0] is "webscript", words[1] the generator name,
// words[2] and on its arguments (the directive's own words, then those of the
// argument string); wordc counts them (at most PG_WORDS_MAX). Generators
// write through pg_put and its kind and keep nothing between runs.
typedef void (*pg_generator_fn)(int wordc, char **words);

struct pg_generator {
  const char *name;
  pg_generator_fn fn;  // nullptr: registered, not built yet (writes nothing)
};

// The dispatch table in its fixed order, ending with {nullptr, nullptr}.
extern const pg_generator pg_generators[];

// The entry for a call's name: the first whose name equals it ("lb_ldjob_stats"
// matches any name beginning with it); nullptr when none does.
const pg_generator *pg_find_generator(const char *name);

// Reports a fault of the template or the call on standard error (the web
// server's error log) and counts it; the page goes on.
void pg_report(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
