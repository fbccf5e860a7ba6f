// Fuzzes pagegen's argument rules and template reader: the input is a page
// name, its query arguments and template lines. Every directive the reader
// carries out must lie within the directive limit and hold the argument
// string; generator calls must have at most ten words, the second naming a
// registered generator. confd and the generators are stand-ins here, so
// nothing reaches a peer.
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "pagegen.h"
#include "pg_engine.h"

namespace {

bool check_get(const std::string &request, std::string *reply) {
  if (request.size() > PG_DIRECTIVE_MAX || request.compare(0, 4, "get ") != 0) __builtin_trap();
  *reply = request.size() % 2 ? "<b>\"x'</b>" : "";
  return true;
}

void check_call(const pg_generator *g, int wordc, char **words) {
  if (!g || !g->name || wordc < 2 || wordc > PG_WORDS_MAX) __builtin_trap();
  if (strcmp(words[0], "webscript") != 0) __builtin_trap();
  if (strncmp(words[1], g->name, strlen(g->name)) != 0) __builtin_trap();
  for (int i = 0; i < wordc; i++)
    if (strchr(words[i], ' ') || strchr(words[i], '\n') || strlen(words[i]) > PG_DIRECTIVE_MAX) __builtin_trap();
  if (words[wordc] != nullptr) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static FILE *sink = fopen("/dev/null", "w");
  pg.out = sink;
  pg_confd_get = check_get;
  pg_call_generator = check_call;
  // page name "\n" arguments separated by NUL "\n" template
  std::string in(reinterpret_cast<const char *>(data), size);
  size_t nl1 = in.find('\n');
  if (nl1 == std::string::npos) return 0;
  size_t nl2 = in.find('\n', nl1 + 1);
  if (nl2 == std::string::npos) nl2 = in.size();
  std::string page = "/var/xscale/" + in.substr(0, nl1);
  page.resize(strlen(page.c_str()));
  std::vector<std::string> args;
  std::string list = in.substr(nl1 + 1, nl2 - nl1 - 1);
  for (size_t pos = 0; pos <= list.size();) {
    size_t z = list.find('\0', pos);
    if (z == std::string::npos) z = list.size();
    args.push_back(list.substr(pos, z - pos));
    pos = z + 1;
  }
  std::vector<const char *> argv;
  for (const std::string &a : args) argv.push_back(a.c_str());
  pg.args = pg_argument_string(page.c_str(), static_cast<int>(argv.size()), argv.data());
  if (pg.args.size() > PG_ARGS_MAX) __builtin_trap();
  if (!pg.args.empty() && pg.args[0] != ' ') __builtin_trap();

  snprintf(pg.model_no, sizeof pg.model_no, "%s", size % 3 == 0 ? "TG040-G" : size % 3 == 1 ? "TG080-G" : "TG-010G");
  pg_expander ex;
  std::string tpl = nl2 < in.size() ? in.substr(nl2 + 1) : std::string();
  for (size_t pos = 0; pos < tpl.size();) {
    // Chunks as the reader makes them: a line or PG_CHUNK_MAX characters.
    size_t end = tpl.find('\n', pos);
    end = end == std::string::npos ? tpl.size() : end + 1;
    if (end - pos > PG_CHUNK_MAX) end = pos + PG_CHUNK_MAX;
    std::string chunk = tpl.substr(pos, end - pos);
    chunk.resize(strlen(chunk.c_str()));
    pg_expand_chunk(ex, chunk.data(), chunk.size());
    pos = end;
  }
  return 0;
}
