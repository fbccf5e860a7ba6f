// A page generator run over a scratch board: files are written under the
// scratch root, gatewayd's replies, signals, waits and commands are recorded.
#pragma once

#include <sys/stat.h>

#include <map>
#include <string>
#include <vector>

#include "gen_host.h"
#include "test_files.h"

struct gen_board {
  scratch_dir dir;
  gen_host host;
  std::map<std::string, std::string> replies;   // gatewayd request -> reply
  std::vector<std::string> requests;            // gatewayd requests in order
  std::vector<std::pair<pid_t, int>> signals;   // signals sent
  std::vector<double> waits;                    // waits taken
  std::map<std::string, std::string> commands;  // command line -> output
  std::vector<std::string> ran;                 // command lines run

  gen_board() {
    host.root = dir.path();
    host.session = 4000;
    host.model_no = "TG-010G";
    host.config_model = "AUTO";
    host.model.wan_count = 1;
    host.gatewayd = [this](const std::string &r) {
      requests.push_back(r);
      auto it = replies.find(r);
      return it == replies.end() ? std::string() : it->second;
    };
    host.signal = [this](pid_t p, int s) {
      signals.push_back({p, s});
      return 0;
    };
    host.wait = [this](double s) { waits.push_back(s); };
    host.run = [this](const std::string &c) {
      ran.push_back(c);
      auto it = commands.find(c);
      return it == commands.end() ? std::string() : it->second;
    };
    host.now = [] { return static_cast<time_t>(1262700189); };  // 2010-01-05 14:03:09 UTC
  }

  // Writes path (absolute on the board) with its directories.
  void put(const std::string &path, const std::string &data) {
    std::string full = dir.path() + path;
    for (size_t at = dir.path().size() + 1; (at = full.find('/', at)) != std::string::npos; at++)
      mkdir(full.substr(0, at).c_str(), 0755);
    write_text(full, data);
  }
  std::string get(const std::string &path) { return read_text(dir.path() + path); }

  // The output of one call: words after "webscript".
  std::string call(const std::vector<std::string> &args) {
    std::vector<std::string> words = {"webscript"};
    words.insert(words.end(), args.begin(), args.end());
    const gen_entry *e = gen_find(args.at(0));
    std::string out;
    if (e) e->fn(host, words, out);
    return out;
  }
};

inline std::string be32(uint32_t v) {
  std::string s(4, '\0');
  s[0] = static_cast<char>(v >> 24);
  s[1] = static_cast<char>(v >> 16);
  s[2] = static_cast<char>(v >> 8);
  s[3] = static_cast<char>(v);
  return s;
}
