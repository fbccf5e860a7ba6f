// gen_host: what the status, network and modem generators need from the page
// engine (file root, session number, model facts, the gatewayd query, signals
// and waits), and the escaping and file helpers they share. The engine fills
// one gen_host per run; tests fill one over a scratch directory.
#pragma once

#include <sys/types.h>
#include <time.h>

#include <functional>
#include <string>
#include <vector>

#include "model.h"

struct gen_host {
  std::string root;       // prepended to every absolute path ("" on the board)
  int session = 0;        // the number links and forms carry ("id" of /var/run/user_id)
  router_model model{};   // router model record (WAN ports, wireless)
  bool wifi_subnet = false;  // "wifi-ind-subnet" begins with "e"
  std::string model_no;   // first line of /var/run/model-no ("TG-010G" when missing)
  std::string config_model;  // the boot loader's configured model ("AUTO" when unknown)
  // gatewayd query exchange: the reply, or "" when none came.
  std::function<std::string(const std::string &)> gatewayd;
  // Sends sig to pid; 0 on success.
  std::function<int(pid_t, int)> signal;
  // Waits the given seconds (the engine scales it like every other wait).
  std::function<void(double)> wait;
  // Output of a fixed shell command line ("" when it cannot run).
  std::function<std::string(const std::string &)> run;
  // The current time.
  std::function<time_t()> now;
};

// One generator: its words (word 0 "webscript", word 1 its name, then its
// arguments), appending its fragment to out.
using gen_fn = void (*)(gen_host &host, const std::vector<std::string> &words, std::string &out);

struct gen_entry {
  const char *name;
  gen_fn fn;
  bool prefix;  // the name matches every word that begins with it
};

// Generators of the status, network and modem pages, in dispatch order.
extern const gen_entry gen_status_table[];
extern const gen_entry gen_network_table[];
extern const gen_entry gen_modem_table[];
// Finds name in the three tables above; nullptr when none has it.
const gen_entry *gen_find(const std::string &name);

// --- escaping: every outside value goes through one of these ---

// The engine's escapers (pagegen.h): HTML text and attribute values, script
// string contents, one argument of a page address.
std::string gen_html(const std::string &text);
std::string gen_js(const std::string &text);
std::string gen_url(const std::string &text);

// --- files ---

// host.root + path.
std::string gen_path(const gen_host &host, const std::string &path);
// Whole file (at most max bytes); false when it cannot be read.
bool gen_read(const gen_host &host, const std::string &path, std::string &out, size_t max = 1 << 20);
// The file's lines without their line ends; empty when missing.
std::vector<std::string> gen_lines(const gen_host &host, const std::string &path);
// Value of key in a file of "key=value", "key = value" or "key value" lines;
// false when the file or the key is missing.
bool gen_value(const gen_host &host, const std::string &path, const std::string &key, std::string &out);
// The same, with fallback when missing.
std::string gen_value_or(const gen_host &host, const std::string &path, const std::string &key,
                         const std::string &fallback);
bool gen_exists(const gen_host &host, const std::string &path);
// Words of a line split at runs of blanks and tabs.
std::vector<std::string> gen_words(const std::string &line);
// Decimal value of text, or fallback when text holds no number.
long gen_number(const std::string &text, long fallback);

// --- shared markup ---

// "Pages:" links of ten entries a page for page (e.g. "smsUsers.html"), start
// entry start (from 1) and total entries.
void gen_pages_of_ten(const gen_host &host, const std::string &page, long start, long total, std::string &out);
// Start of a table row with the colour of row index k.
void gen_row(long k, std::string &out);
