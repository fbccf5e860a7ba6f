// pg_engine: the argument rules, the template reader with its model blocks,
// the directives and the generator calls of pagegen, and its main.
#include "pg_engine.h"

#include <ctype.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "fd.h"
#include "model.h"
#include "pagegen.h"
#include "parsing.h"
#include "pg_exchange.h"

// Turns one template into a page on the output stream. pg_main picks the argument rule from the
// path, stores the argument string in pg.args and hands the path to the reader, which works
// through the template chunk by chunk. Literal text is written and fed to the markup context in
// the same step, while text between two "~" goes to pg_run_directive, which appends pg.args and
// either asks confd or calls a generator. The context has to have seen the literal text before a
// directive runs, because it decides how the reply is escaped. The model number has to be loaded
// before expansion, because model blocks are kept or dropped by it.
bool (*pg_confd_get)(const std::string &request, std::string *reply) = pg_confd_exchange;

static void call_registered(const pg_generator *g, int wordc, char **words) {
  if (g->fn) g->fn(wordc, words);
}
void (*pg_call_generator)(const pg_generator *g, int wordc, char **words) = call_registered;

// ---------------------------------------------------------------------------
// Argument rules
// ---------------------------------------------------------------------------

namespace {

// The first matching row wins, so a name contained in a longer one must stand after it. The count
// plays no part for PG_ARGS_ONE_OR_TWO and PG_ARGS_SENDMSG.
const pg_page_rule PAGE_RULES[] = {
    {"/dhcpRange.html", PG_ARGS_EXACTLY, 2, false},
    {"/vpnIkeEdit.html|/vpnManualEdit.html|/proxyURLEdit.html", PG_ARGS_EXACTLY, 1, false},
    {"/smsPhone.html", PG_ARGS_EXACTLY, 3, false},
    {"/viewPhoneBook.html|/viewPhone.html|/viewPhAuthusrs.html", PG_ARGS_EXACTLY, 2, true},
    {"/viewDescription.html|/smsEditno.html", PG_ARGS_EXACTLY, 1, false},
    {"/viewGrp.html", PG_ARGS_ONE_OR_TWO, 1, false},
    {"/smsGroups.html|/smsEditgrp.html", PG_ARGS_EXACTLY, 2, false},
    {"/smsUsers.html|/smsIntlmsg.html", PG_ARGS_EXACTLY, 1, false},
    {"/netCellmodem.html|/adminTools.html|/statsLivelog.html|/statsRecvlog.html|/statsSendlog.html|"
     "/statsSmsfaillog.html|/lbdetails.html",
     PG_ARGS_FIRST, 1, false},
    {"/smsInbox.html", PG_ARGS_FIRST, 2, false},
    {"/smsSent.html|/trigPreconfsms.html|/viewPreconfsms.html|/trigSms.html|/trigPreconfedit.html|"
     "/trigAuthlist.html|/viewAuthlist.html",
     PG_ARGS_EXACTLY, 1, false},
    {"/statsAndLogsdhcpIPs.html", PG_ARGS_EXACTLY, 3, false},
    {"/trigTriggersedit.html|/trigSmsedit.html|/trigTriggers.html", PG_ARGS_EXACTLY, 1, false},
    {"/statsCorvex.html", PG_ARGS_FIRST, 1, false},
    {"/sendmsg", PG_ARGS_SENDMSG, 0, false},
};

const pg_page_rule NO_RULE = {"", PG_ARGS_NONE, 0, false};

// Tests each piece between bars as a substring of the path. An empty piece, as between two
// adjacent bars, would match every path, since strstr finds an empty string anywhere.
bool path_names(const char *path, const char *names) {
  const char *p = names;
  while (*p) {
    const char *bar = strchr(p, '|');
    size_t len = bar ? static_cast<size_t>(bar - p) : strlen(p);
    std::string name(p, len);
    if (strstr(path, name.c_str())) return true;
    if (!bar) break;
    p = bar + 1;
  }
  return false;
}

}  // namespace

const pg_page_rule &pg_page_rule_for(const char *path) {
  for (const pg_page_rule &r : PAGE_RULES) {
    if (path_names(path, r.names)) return r;
  }
  return NO_RULE;
}

std::string pg_argument_string(const char *path, int nargs, const char *const *args) {
  const pg_page_rule &r = pg_page_rule_for(path);
  int take = 0;
  switch (r.rule) {
    // A wrong number takes nothing at all: three arguments for "/dhcpRange.html", whose count is
    // 2, give no argument string, not the first two.
    case PG_ARGS_EXACTLY: take = nargs == r.count ? nargs : 0; break;
    case PG_ARGS_FIRST: take = std::min(nargs, r.count); break;
    case PG_ARGS_ONE_OR_TWO: take = nargs == 1 ? 1 : std::min(nargs, 2); break;
    case PG_ARGS_NONE:
    case PG_ARGS_SENDMSG: take = 0; break;
  }
  // With nothing taken the result is empty, not a lone blank, so directives stay as written and
  // pg_main can use empty() to skip the trace.
  if (take <= 0) return std::string();
  std::string s = " ";
  // Words of a directive end at blanks, so a blank inside one argument
  // (the web server passes arguments decoded) is kept as "*^*", the mark the
  // pages use for it: the argument stays one word and the words after it
  // keep their places.
  for (int i = 0; i < take; i++) {
    for (const char *p = args[i]; *p; p++) {
      if (*p == ' ')
        s += "*^*";
      else
        s += *p;
    }
    // Example: the arguments "a b" and "c" give " a*^*b c ".
    s += ' ';
  }
  // The limit applies after blanks have grown to three characters, so the cut can fall inside an
  // argument or a mark.
  if (s.size() > PG_ARGS_MAX) s.resize(PG_ARGS_MAX);
  return s;
}

// ---------------------------------------------------------------------------
// Markup context of the literal template text
// ---------------------------------------------------------------------------

void pg_markup_context::feed(const char *text, size_t len) {
  // All state is in the members, so a tag, a quoted value or a script end that is split across
  // chunks or around a directive is carried on by the next call.
  for (size_t i = 0; i < len; i++) {
    char c = text[i];
    char lc = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    // In a script block just the end tag matters; a "<" in a comparison there must not open a tag.
    if (in_script && !in_tag) {
      // Slides a window of eight characters, the length of "</script", so a match can span two
      // calls. It holds lower case, so "</SCRIPT" ends the block too.
      memmove(tail, tail + 1, 7);
      tail[7] = lc;
      tail[8] = 0;
      if (memcmp(tail, "</script", 8) == 0) {
        in_script = false;
        in_tag = true;
        // The rest of the end tag is read like any other tag. Its name starts with a slash and so
        // never equals "script", which keeps its ">" from opening the script state again.
        tag_name = "/script";
        tag_name_done = false;
        tag_is_script = false;
        quote = 0;
        word.clear();
        attr_name.clear();
        memset(tail, 0, sizeof tail);
      }
      continue;
    }
    if (!in_tag) {
      if (c == '<') {
        in_tag = true;
        tag_name.clear();
        tag_name_done = false;
        tag_is_script = false;
        quote = 0;
        event_attr = false;
        word.clear();
        attr_name.clear();
      }
      continue;
    }
    // Inside a tag.
    if (quote) {
      // Within quotes just the same quote character counts, so the ">" in title="a>b" does not end
      // the tag.
      if (c == quote) {
        quote = 0;
        event_attr = false;
      }
      continue;
    }
    if (!tag_name_done) {
      // A ">" falls through to the test below, so in "<script>" it ends the name first and then
      // opens the script block.
      if (isspace(static_cast<unsigned char>(c)) || c == '>') {
        tag_name_done = true;
        tag_is_script = tag_name == "script";
      } else {
        // The cap bounds memory; a name cut at 16 characters is still too long to be taken for
        // "script".
        if (tag_name.size() < 16) tag_name.push_back(lc);
        continue;
      }
    }
    if (c == '>') {
      in_tag = false;
      if (tag_is_script) {
        in_script = true;
        memset(tail, 0, sizeof tail);
      }
    } else if (c == '"' || c == '\'') {
      quote = c;
      // The name was moved to attr_name at the "=". In onclick="..." it is "onclick", so the value
      // is script; a bare "on" does not qualify.
      event_attr = attr_name.size() > 2 && attr_name.compare(0, 2, "on") == 0;
    } else if (c == '=') {
      attr_name = word;
      word.clear();
    } else if (isspace(static_cast<unsigned char>(c))) {
      word.clear();
    } else if (word.size() < 32) {
      word.push_back(lc);
    }
  }
}

bool pg_markup_context::script_value() const {
  // Example: a directive in onclick="f('~get x~')" is a script value, as the open quote is the
  // outer one; in value="~get x~" it is not.
  if (in_tag) return quote && event_attr;
  return in_script;
}

// ---------------------------------------------------------------------------
// Directives
// ---------------------------------------------------------------------------

std::vector<std::string> pg_split_words(const std::string &directive) {
  std::vector<std::string> words;
  // The cut comes before the splitting, so a newline inside an appended argument drops everything
  // after it.
  size_t end = directive.find('\n');
  if (end == std::string::npos) end = directive.size();
  size_t pos = 0;
  while (pos < end && static_cast<int>(words.size()) < PG_WORDS_MAX) {
    while (pos < end && directive[pos] == ' ') pos++;
    if (pos >= end) break;
    size_t stop = directive.find(' ', pos);
    // The search for a blank covers the whole string, so a hit beyond the newline is pulled back
    // to the end.
    if (stop == std::string::npos || stop > end) stop = end;
    words.push_back(directive.substr(pos, stop - pos));
    pos = stop;
  }
  return words;
}

namespace {

void trace_sms_users(const std::vector<std::string> &words) {
  FILE *f = fopen("/var/run/mypagegen", "ae");
  if (!f) return;
  fprintf(f, "sms_users\n");
  for (size_t i = 0; i < words.size(); i++) fprintf(f, "argv[%zu] -  %s\n", i, words[i].c_str());
  fclose(f);
}

void call_generator(const std::string &text) {
  std::vector<std::string> words = pg_split_words(text);
  // The first word is "webscript" and the second the generator's name. Both are passed on, so the
  // generator's own arguments start at index 2.
  if (words.size() < 2) {
    pg_report("webscript directive without a generator name");
    return;
  }
  const pg_generator *g = pg_find_generator(words[1].c_str());
  if (!g) {
    pg_report("unknown generator \"%.64s\"", words[1].c_str());
    return;
  }
  if (strcmp(g->name, "sms_users") == 0) trace_sms_users(words);
  char *argv[PG_WORDS_MAX + 1];
  // The pointers lead into the local strings: a generator may change a word in place, but must not
  // keep a pointer after it returns. The extra slot holds the closing null.
  for (size_t i = 0; i < words.size(); i++) argv[i] = &words[i][0];
  argv[words.size()] = nullptr;
  pg_call_generator(g, static_cast<int>(words.size()), argv);
}

}  // namespace

void pg_run_directive(const std::string &body, const pg_markup_context &ctx) {
  // The arguments begin with a blank, which separates them from the body's last word. As they come
  // last, they are the first to be lost when the text is cut.
  std::string text = body + pg.args;
  if (text.size() > PG_DIRECTIVE_MAX) text.resize(PG_DIRECTIVE_MAX);
  if (text.compare(0, 4, "get ") == 0) {
    std::string reply;
    // Without an answer the directive leaves an empty place and the page goes on.
    if (!pg_confd_get(text, &reply)) return;
    if (ctx.script_value())
      pg_js(reply);
    else
      pg_html(reply);
  } else if (text.compare(0, 10, "webscript ") == 0) {
    call_generator(text);
  }
}

// ---------------------------------------------------------------------------
// Template reader
// ---------------------------------------------------------------------------

void pg_expand_chunk(pg_expander &ex, const char *chunk, size_t len) {
  std::string c(chunk, len);
  // Blocks are dropped by whole chunks. The chunk holding STARTTAG goes too, while the one holding
  // ENDTAG is expanded in full. Dropped text is not fed to the context, which stays as it was
  // before the block.
  if (ex.dropping) {
    if (c.find("ENDTAG") == std::string::npos) return;
    ex.dropping = false;
  } else if (c.find("STARTTAG") != std::string::npos) {
    bool keep;
    if (c.find("eightmodems") != std::string::npos)
      keep = gw_starts_with(pg.model_no, "TG080-G");
    else if (c.find("fourmodems") != std::string::npos)
      keep = gw_starts_with(pg.model_no, "TG040-G");
    else
      keep = false;
    if (!keep) {
      ex.dropping = true;
      return;
    }
  }
  size_t pos = 0;
  // Example: "a~get x~b" writes "a", runs "get x", then writes "b". An empty pair "~~" writes
  // nothing.
  while (pos < len) {
    size_t open = c.find('~', pos);
    if (open == std::string::npos) {
      pg_putn(chunk + pos, len - pos);
      ex.ctx.feed(chunk + pos, len - pos);
      return;
    }
    pg_putn(chunk + pos, open - pos);
    ex.ctx.feed(chunk + pos, open - pos);
    size_t close = c.find('~', open + 1);
    if (close == std::string::npos) {
      // The chunk ends inside the directive: the rest goes out as it stands.
      pg_report("%s:%d: directive without its closing \"~\"", ex.path.c_str(), ex.line);
      pg_putn(chunk + open, len - open);
      ex.ctx.feed(chunk + open, len - open);
      return;
    }
    // What the directive writes is not fed to the context, which goes on from the literal text
    // alone.
    pg_run_directive(c.substr(open + 1, close - open - 1), ex.ctx);
    pos = close + 1;
  }
}

int pg_expand_template(const char *path) {
  // The template stays open while generators run; the "e" closes it in any program they start.
  gw_unique_file f(fopen(path, "re"));
  if (!f) {
    pg_printf("Unable to open : %s", path);
    return -1;
  }
  pg_expander ex;
  ex.path = path;
  // The extra byte is for the NUL of fgets. A longer line arrives in several chunks, and a
  // directive has to lie within one of them.
  char buf[PG_CHUNK_MAX + 1];
  bool line_start = true;
  while (fgets(buf, sizeof buf, f.get())) {
    // A NUL in the template ends the chunk there, as a C string would.
    size_t len = strlen(buf);
    // Counts a line at its first chunk, so a line read in three chunks counts once.
    if (line_start) ex.line++;
    line_start = len > 0 && buf[len - 1] == '\n';
    if (len == 0) continue;
    pg_expand_chunk(ex, buf, len);
  }
  if (ex.dropping) pg_report("%s: model block without its ENDTAG", path);
  return 0;
}

// ---------------------------------------------------------------------------
// main
// ---------------------------------------------------------------------------

namespace {

void write_trace(int argc, char **argv) {
  // Mode "w" empties the file, so this must run before append_trace, which adds to the same file.
  FILE *f = fopen("/var/run/pagegen_test", "we");
  if (!f) return;
  fprintf(f, "argc - %d\n", argc);
  for (int i = 0; i < argc; i++) fprintf(f, "%s ", argv[i]);
  fprintf(f, "\n");
  fclose(f);
}

void append_trace(const std::string &args) {
  FILE *f = fopen("/var/run/pagegen_test", "ae");
  if (!f) return;
  fprintf(f, "%s\n", args.c_str());
  fclose(f);
}

void load_model_facts() {
  detect_model_no(pg.model_no, sizeof pg.model_no);
  detect_router_model(&pg.router);
  char value[64] = {0};
  // A failed read means no wireless; otherwise just the first character is compared.
  pg.wireless = read_named_value("/var/config/wifi_ap_config", "wifi-ind-subnet", value, sizeof value) == 0 &&
                value[0] == 'e';
}

}  // namespace

int pg_main(int argc, char **argv) {
  write_trace(argc, argv);
  if (argc < 2) {
    pg_put("Error: Too few argument(s)\nUsage: pagegen <source.html> [...]\n");
    return 0;
  }
  load_model_facts();
  const char *path = argv[1];
  const pg_page_rule &rule = pg_page_rule_for(path);
  if (rule.rule == PG_ARGS_SENDMSG) {
    // No page is written. The send command needs a live session, and nothing
    // in this call carries one, so nothing is sent either.
    pg_report("%s: no session to send for", path);
    return 0;
  }
  // With the path alone the count is 0 and argv + 2 is not read.
  pg.args = pg_argument_string(path, argc - 2, argv + 2);
  if (rule.trace && !pg.args.empty()) append_trace(pg.args);
  // The result is not needed: on failure the message is already the page.
  pg_expand_template(path);
  return 0;
}
