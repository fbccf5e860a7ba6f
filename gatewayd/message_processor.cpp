// message_processor: classification of received messages (sections 1 to 3),
// the trigger statistics (section 4) and the action handlers (section 5).
#include "message_processor.h"

#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>

#include "address_book.h"
#include "api_status.h"
#include "byte_order.h"
#include "fd.h"
#include "gatewayd.h"
#include "gw_clock.h"
#include "job_route.h"
#include "received_message.h"
#include "send_broadcast.h"
#include "trace.h"
#include "trigger_ops.h"
#include "trigger_store_hooks.h"

namespace {

// Where the parts of a received-message record lie: from a driver the modem
// index comes first; an API request has none.
const size_t DRIVER_SENDER = 2, DRIVER_TEXT = 52;
const size_t API_SENDER = 1, API_TEXT = 51;
const size_t SENDER_SIZE = 50;
const size_t ACTION_WORD_MAX = 99;
const size_t GROUP_NAME_MAX = 10;
const size_t PRECONF_TEXT_MAX = 280;

// Which kind of sender a message has.
enum sender_kind {
  SENDER_PHONE,      // a telephone number
  SENDER_OTHER,      // from a driver, but no number (a name, nothing, a small number)
  SENDER_API_BROADCAST,  // an "api2" request
  SENDER_API_ACTION,     // an "api3" request
};

// Action words, checked in this order; a word is recognised when the text
// begins with it.
struct action_word {
  const char *word;
  int action;
};
const action_word ACTION_WORDS[] = {
    {"TRIGGERSMS", GW_ACTION_BROADCAST},     {"DELENTRY", GW_ACTION_DELETE_ENTRY},
    {"DELGROUP", GW_ACTION_DELETE_GROUP},    {"ADDENTRY", GW_ACTION_ADD_ENTRY},
    {"ADDGROUP", GW_ACTION_ADD_GROUP},       {"ADDPRECONFSMS", GW_ACTION_ADD_PRECONF},
    {"TIMESETTINGS_LOOP_BACK_MSG", GW_ACTION_SET_DATE},
};

int action_of_word(const std::string &word) {
  for (const action_word &a : ACTION_WORDS)
    if (word.compare(0, strlen(a.word), a.word) == 0) return a.action;
  return GW_ACTION_NOTHING;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool begins_nocase(const std::string &text, const std::string &prefix) {
  if (prefix.size() > text.size()) return false;
  for (size_t i = 0; i < prefix.size(); i++)
    if (tolower(static_cast<unsigned char>(text[i])) != tolower(static_cast<unsigned char>(prefix[i]))) return false;
  return true;
}

// The text up to its first line break.
std::string up_to_line_end(const std::string &text) { return text.substr(0, text.find_first_of("\r\n")); }

// The arguments cut at every ":" or ";", each part up to its line end.
std::vector<std::string> argument_parts(const std::string &arguments) {
  std::vector<std::string> parts;
  std::string line = up_to_line_end(arguments);
  size_t pos = 0;
  for (;;) {
    size_t at = line.find_first_of(":;", pos);
    parts.push_back(line.substr(pos, at == std::string::npos ? std::string::npos : at - pos));
    if (at == std::string::npos) break;
    pos = at + 1;
  }
  return parts;
}

// A number read as the system library's atoi would, saturated.
long long leading_integer(const std::string &text) { return strtoll(text.c_str(), nullptr, 10); }

// Writes one line that cannot break the log: control bytes become "?".
std::string printable(const std::string &text) {
  std::string out = text;
  for (char &c : out)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  return out;
}

void log_unauthentic_sender(gw_server &s, int modem, const std::string &sender) {
  char ident[32];
  if (modem == 0)
    snprintf(ident, sizeof ident, "modem");
  else
    snprintf(ident, sizeof ident, "modemd%d-modem", modem);
  std::string detail = "Received Trigger from Unauthentic Number " + printable(sender);
  char line[512];
  snprintf(line, sizeof line, "%s: [%s] : %s : [MSG] : %s", "faillog", "FAILED TO", "TRIGGER", detail.c_str());
  if (s.fx.syslog_line) s.fx.syslog_line(ident, line);
}

// Adds 1 to the 32-bit counter at offset of the file (read, increased,
// written back in place). A missing or short file is left as it is.
void count_at(const std::string &path, long offset) {
  gw_unique_fd fd(gw_open_regular(path.c_str(), O_RDWR, 0));
  if (!fd) return;
  unsigned char b[4];
  if (gw_pread(fd.get(), b, sizeof b, offset) != static_cast<ssize_t>(sizeof b)) return;
  be_put32(b, be_get32(b) + 1);
  gw_pwrite(fd.get(), b, sizeof b, offset);
}

// Whether sender passes the authentication list.
bool in_authentication_list(const trigger_paths &p, const std::string &sender) {
  std::vector<trigger_record> records;
  if (trigger_store_read(p.auth, records) != 0) return false;
  for (const trigger_record &r : records) {
    std::vector<std::string> f = r.fields();
    if (f.size() > TRIG_AUTH_NUMBER && msg_number_matches(sender, f[TRIG_AUTH_NUMBER])) return true;
  }
  return false;
}

// Whether sender is one of the numbers of an authorised-user list (name and
// number items in turn).
bool in_user_list(const std::string &users, const std::string &sender) {
  std::vector<std::string> items = trigger_list_items(users);
  for (size_t i = 1; i < items.size(); i += 2)
    if (msg_number_matches(sender, items[i])) return true;
  return false;
}

}  // namespace

// ---------------------------------------------------------------------------
// 1. Texts and numbers
// ---------------------------------------------------------------------------

std::string msg_decode_separators(const std::string &hex_text) {
  std::string out;
  size_t i = 0;
  for (; i + 4 <= hex_text.size(); i += 4) {
    std::string group = hex_text.substr(i, 4);
    if (group == "003a" || group == "003A")
      out += ':';
    else if (group == "003b" || group == "003B")
      out += ';';
    else
      out += group;
  }
  out += hex_text.substr(i);
  return out;
}

std::string msg_hex_to_bytes(const std::string &hex_text) {
  if (hex_text.size() % 4 != 0) return hex_text;
  std::string out;
  for (size_t i = 0; i < hex_text.size(); i += 4) {
    int code = 0;
    for (size_t k = 0; k < 4; k++) {
      int v = hex_value(hex_text[i + k]);
      if (v < 0) return hex_text;
      code = code * 16 + v;
    }
    if (code >= 0x100) return hex_text;
    out += static_cast<char>(code);
  }
  return out;
}

void msg_cut_keyword(const std::string &text, std::string &keyword, std::string &arguments, bool &has_arguments) {
  size_t colon = text.find(':'), semicolon = text.find(';');
  size_t cut;
  if (colon != std::string::npos && (semicolon == std::string::npos || semicolon > colon))
    cut = colon;
  else
    cut = semicolon;
  has_arguments = cut != std::string::npos;
  keyword = text.substr(0, cut);
  arguments = has_arguments ? text.substr(cut + 1) : std::string();
}

std::string msg_reduced_number(const std::string &number) {
  std::string out;
  size_t i = 0;
  if (!number.empty() && number[0] == '+') {
    out += '+';
    i = 1;
  }
  for (; i < number.size(); i++)
    if (isdigit(static_cast<unsigned char>(number[i]))) out += number[i];
  return out;
}

bool msg_number_matches(const std::string &sender, const std::string &authorised) {
  std::string a = msg_reduced_number(sender), b = msg_reduced_number(authorised);
  if (a.find_first_of("0123456789") == std::string::npos) return false;
  // The whole number: a sender that is only the beginning of an authorised
  // number ("+49" for "+49171555") is someone else.
  return a == b;
}

bool msg_date_argument(const char *date, const char *time, std::string &argument) {
  // yy/MM/dd and hh:mm:ss, each value two decimal digits.
  auto two = [](const char *p) { return isdigit(static_cast<unsigned char>(p[0])) && isdigit(static_cast<unsigned char>(p[1])); };
  if (strlen(date) < 8 || strlen(time) < 8) return false;
  if (!two(date) || date[2] != '/' || !two(date + 3) || date[5] != '/' || !two(date + 6)) return false;
  if (!two(time) || time[2] != ':' || !two(time + 3) || time[5] != ':' || !two(time + 6)) return false;
  if (date[8] != '\0') return false;
  if (time[8] != '\0' && time[8] != '+' && time[8] != '-') return false;
  char buf[32];
  snprintf(buf, sizeof buf, "%.2s%.2s%.2s%.2s20%.2s.%.2s", date + 3, date + 6, time, time + 3, date, time + 6);
  argument = buf;
  return true;
}

// ---------------------------------------------------------------------------
// 2. Trigger lookup
// ---------------------------------------------------------------------------

namespace {

// Whether a trigger of encoding e is looked at for a message of encoding m.
bool encodings_suit(int e, int m) { return e == m || (m >= 2 && e >= 2) || (m >= 3 && e <= 1); }

int encoding_of(const std::string &field) {
  if (field.compare(0, 4, "enc=") != 0 || field.size() < 5 || !isdigit(static_cast<unsigned char>(field[4])))
    return 0;
  return field[4] - '0';
}

}  // namespace

bool get_trigger_entry_from_file(const trigger_paths &p, const std::string &keyword, int encoding,
                                 std::vector<std::string> &result) {
  if (keyword.empty()) return false;
  std::vector<trigger_record> records;
  if (trigger_store_read(p.ctrl, records) == 0) {
    for (const trigger_record &r : records) {
      std::vector<std::string> f = r.fields();
      if (f.size() <= TRIG_CTRL_KEYWORD) continue;
      int e = encoding_of(f[TRIG_CTRL_ENCODING]);
      if (!encodings_suit(e, encoding) || !begins_nocase(f[TRIG_CTRL_KEYWORD], keyword)) continue;
      result.assign(f.begin() + TRIG_CTRL_KEYWORD + 1, f.end());
      result.push_back(std::to_string(e));
      return true;
    }
  }
  if (trigger_store_read(p.broadcast, records) == 0) {
    for (const trigger_record &r : records) {
      std::vector<std::string> f = r.fields();
      if (f.size() <= TRIG_BC_KEYWORD) continue;
      int e = encoding_of(f[TRIG_BC_ENCODING]);
      if (!encodings_suit(e, encoding) || !begins_nocase(f[TRIG_BC_KEYWORD], keyword)) continue;
      int priority = atoi(f[TRIG_BC_PRIORITY].c_str());
      if (priority < 1 || priority > 3 || f[TRIG_BC_PRIORITY].size() != 1) priority = 2;
      result = {"TRIGGERSMS", std::to_string(e), std::to_string(priority)};
      result.insert(result.end(), f.begin() + TRIG_BC_KEYWORD + 1, f.end());
      return true;
    }
  }
  return false;
}

// ---------------------------------------------------------------------------
// 3. Classification
// ---------------------------------------------------------------------------

int getactionobject(gw_server &s, const std::string &data, int from_driver, msg_object &obj) {
  obj = msg_object();
  obj.action = GW_ACTION_NOTHING;

  // An API status report from the driver: "api", message id, status code.
  if (from_driver && data.compare(0, 4, "api ") == 0) {
    char id[32] = "", status[32] = "";
    if (sscanf(data.c_str() + 4, "%31s %31s", id, status) == 2) {
      obj.msgid_text = id;
      obj.status = atoi(status);
      obj.action = GW_ACTION_API_STATUS;
    }
    return obj.action;
  }

  size_t sender_at = from_driver ? DRIVER_SENDER : API_SENDER;
  size_t text_at = from_driver ? DRIVER_TEXT : API_TEXT;
  if (data.size() < sender_at) return obj.action;
  if (from_driver) {
    obj.modem = static_cast<unsigned char>(data[0]);
    if (obj.modem > 7) fprintf(stderr, "debug: %s: %d: %s: Invalid modem index\n", __FILE__, __LINE__, __func__);
    snprintf(s.jobs.owner, sizeof s.jobs.owner, "%s", "admin");
  }
  char digit = data[sender_at - 1];
  int m = isdigit(static_cast<unsigned char>(digit)) ? digit - '0' : 0;
  std::string sender = data.substr(sender_at, std::min(SENDER_SIZE, data.size() - std::min(data.size(), sender_at)));
  sender = sender.substr(0, sender.find('\0'));
  std::string text = data.size() > text_at ? data.substr(text_at, MSG_TEXT_MAX) : std::string();
  text = text.substr(0, text.find('\0'));

  // A sender that is no telephone number: its first character becomes "0";
  // from the API its value says which request it is.
  sender_kind kind = SENDER_PHONE;
  long long value = leading_integer(sender);
  if (value <= 3) {
    kind = SENDER_OTHER;
    if (!from_driver && value == 2) kind = SENDER_API_BROADCAST;
    if (!from_driver && value == 3) kind = SENDER_API_ACTION;
    if (sender.empty())
      sender = "0";
    else
      sender[0] = '0';
  }
  obj.sender = sender;

  if (m >= 2) text = msg_decode_separators(text);
  std::string keyword, arguments;
  bool has_arguments;
  msg_cut_keyword(text, keyword, arguments, has_arguments);
  std::vector<std::string> trig;
  bool matched = get_trigger_entry_from_file(s.book.paths.triggers, keyword, m, trig);
  std::string word = matched ? trig[0] : keyword.substr(0, ACTION_WORD_MAX);
  int action = action_of_word(word);
  // Address-book actions come only from action triggers; the loop-back a text that is no trigger.
  // message only from a driver, and only from a text that is no trigger.
  if (matched && action == GW_ACTION_SET_DATE) action = GW_ACTION_NOTHING;
  if (!matched && (action != GW_ACTION_SET_DATE || !from_driver)) action = GW_ACTION_NOTHING;

  // Requests of the API that ask for the other kind of trigger.
  const received_paths &stats = s.received;
  if (kind == SENDER_API_BROADCAST && action != GW_ACTION_BROADCAST) {
    if (action != GW_ACTION_NOTHING) count_at(stats.sms_stats, MSG_STAT_API_MISUSE);
    return obj.action;
  }
  if (kind == SENDER_API_ACTION && action == GW_ACTION_BROADCAST) {
    count_at(stats.sms_stats, MSG_STAT_API_MISUSE);
    count_at(stats.sms_stats, MSG_STAT_API_BROADCAST_AS_ACTION);
    return obj.action;
  }
  // Action triggers that ask for it: the sender must be on the list. A
  // driver's sender without a number never passes.
  if (action >= GW_ACTION_DELETE_ENTRY && action <= GW_ACTION_ADD_PRECONF) {
    bool ask = trig.size() > 1 && trig[1] == "YES";
    if (ask && (kind == SENDER_OTHER || !in_authentication_list(s.book.paths.triggers, sender)))
      return obj.action;
  }

  bool hex = m >= 2;
  auto book_text = [hex](const std::string &t) { return hex ? msg_hex_to_bytes(t) : t; };
  std::vector<std::string> parts;
  if (has_arguments && !up_to_line_end(arguments).empty()) parts = argument_parts(arguments);

  switch (action) {
    case GW_ACTION_BROADCAST: {
      // TRIGGERSMS, encoding, priority, message, groups, authenticate, users
      if (trig.size() < 4) return obj.action;
      if (trig.size() > 5 && trig[5] == "YES" &&
          (kind == SENDER_OTHER || !in_user_list(trig.size() > 6 ? trig[6] : std::string(), sender))) {
        log_unauthentic_sender(s, obj.modem, sender);
        return obj.action;
      }
      obj.msgid = from_driver ? 0 : s.jobs.api_msgid;
      if (!from_driver) obj.modem = 0;
      obj.encoding = atoi(trig[1].c_str());
      obj.priority = atoi(trig[2].c_str());
      obj.text = trig[3];
      obj.groups = trig.size() > 4 ? trig[4] : std::string();
      break;
    }
    case GW_ACTION_DELETE_ENTRY:
      if (parts.empty()) {
        action = GW_ACTION_DELETE_NUMBER;
        obj.number = sender;
      } else if (parts.size() == 1) {
        action = GW_ACTION_DELETE_NAME;
        obj.name = book_text(parts[0]);
      } else if (parts[0].empty()) {
        action = GW_ACTION_DELETE_NUMBER;
        obj.number = book_text(parts[1]);
      } else {
        obj.name = book_text(parts[0]);
        obj.number = book_text(parts[1]);
      }
      break;
    case GW_ACTION_DELETE_GROUP:
      if (parts.empty()) return obj.action;
      obj.group = book_text(up_to_line_end(arguments));
      break;
    case GW_ACTION_ADD_ENTRY:
      obj.name = parts.empty() ? sender : book_text(parts[0]);
      obj.number = parts.size() < 2 ? sender : book_text(parts[1]);
      break;
    case GW_ACTION_ADD_GROUP:
      if (parts.empty() || parts[0].empty()) return obj.action;
      obj.group = book_text(parts[0]).substr(0, GROUP_NAME_MAX);
      if (parts.size() > 1) obj.name = book_text(parts[1]);
      if (parts.size() > 2) obj.number = book_text(parts[2]);
      break;
    case GW_ACTION_ADD_PRECONF:
      if (parts.empty()) return obj.action;
      obj.encoding = atoi(trig.back().c_str());
      obj.text = up_to_line_end(arguments).substr(0, PRECONF_TEXT_MAX);
      break;
    case GW_ACTION_SET_DATE:
      if (s.date_set) return obj.action;
      break;
    default:
      return obj.action;
  }
  obj.action = action;
  return obj.action;
}

// ---------------------------------------------------------------------------
// 4. Trigger statistics
// ---------------------------------------------------------------------------

namespace {

void count_trigger(const received_paths &paths, int action) {
  unsigned char b[8] = {0};
  std::string old;
  if (gw_read_regular_file(paths.trig_stat.c_str(), old, sizeof b) == 0) memcpy(b, old.data(), old.size());
  size_t at = action == GW_ACTION_BROADCAST ? 0 : 4;
  be_put32(b + at, be_get32(b + at) + 1);
  if (gw_write_regular_file(paths.trig_stat.c_str(), b, sizeof b) != 0)
    GW_TRACE("cannot write %s", paths.trig_stat.c_str());
}

bool counted(int action) {
  return (action >= GW_ACTION_BROADCAST && action <= GW_ACTION_ADD_PRECONF) || action == GW_ACTION_DELETE_NUMBER ||
         action == GW_ACTION_DELETE_NAME;
}

// ---------------------------------------------------------------------------
// 5. Handlers (each true when it did what the message asked)
// ---------------------------------------------------------------------------

// name and number must not refer into the entry, which is gone afterwards.
bool delete_entry(gw_server &s, const std::string &name, const std::string &number) {
  std::string msg;
  if (!ab_lookup(s.book, name, number)) return false;
  if (!ab_delete_entry(s.book, name, number, msg)) return false;
  trigger_auth_remove(s.book.paths.triggers, name, number);
  trigger_users_replace(s.book.paths.triggers, name, number, "", "", true);
  return true;
}

bool broadcast(gw_server &s, const msg_object &o, int from_driver) {
  job_state &st = s.jobs;
  job_broadcast_job job;
  job.msgid = o.msgid;
  job.modem = o.modem;
  job.encoding = o.encoding;
  job.sender = o.sender;
  job.text = o.text;
  job.recipients = o.groups;
  job.priority = o.priority;
  st.write_failed = false;
  send_build_broadcast(st, job, 0);
  if (st.broadcast_veto) return true;  // queued, or nobody to send to
  if (st.job_path[0] == '\0') {
    // The job's files could not be written: nothing is handed out.
    st.broadcast_veto = true;
    if (!from_driver) st.broadcast_no_recipient = true;
    return false;
  }
  if (from_driver) {
    // A phone's broadcast goes to the driver as a plain job notice, whose
    // path the driver reads with two route numbers (modem index, priority):
    // the job file gets that name, so that the driver takes it and runs it
    // at the trigger's priority.
    std::string path = st.job_path;
    size_t slash = path.rfind('/');
    size_t dash = path.find('-', slash == std::string::npos ? 0 : slash);
    job_route route;
    route.modem = o.modem;
    route.priority = o.priority;
    std::string plain = path.substr(0, dash) + job_route_suffix(route, JOB_ROUTE_WITHOUT_MSGID);
    if (dash == std::string::npos || plain.size() >= sizeof st.job_path || rename(path.c_str(), plain.c_str()) != 0) {
      unlink(path.c_str());
      st.job_path[0] = '\0';
      st.broadcast_veto = true;
      return false;
    }
    snprintf(st.job_path, sizeof st.job_path, "%s", plain.c_str());
  }
  return true;
}

bool add_group(gw_server &s, const msg_object &o) {
  address_book &ab = s.book;
  std::string msg;
  ab_group *g = ab_group_by_name(ab, o.group);
  if (!g) g = ab_create_group(ab, o.group, msg);
  if (!g) return false;
  if (o.name.empty()) return true;
  std::string number = o.number;
  if (!number.empty()) {
    ab_add_entry(ab, o.name, number, "", msg);  // an entry that is there already stays as it is
  } else {
    // No number: the first entry of that name.
    std::vector<const ab_entry *> named = ab_entries_named(ab, o.name);
    if (named.empty()) return false;
    number = ab_entry_number(ab, named[0]);
  }
  ab_entry *e = ab_lookup(ab, o.name, number);
  if (!e) return false;
  return ab_add_member(g, e, msg) == 1 || msg == AB_MSG_MEMBER_EXISTS_FOUND;
}

bool set_date(gw_server &s) {
  std::string argument;
  if (!msg_date_argument(s.net_date, s.net_time, argument)) return false;
  const char *argv[] = {"date", argument.c_str(), nullptr};
  int rc = s.fx.run_argv ? s.fx.run_argv(argv) : -1;
  if (rc != 0) {
    GW_TRACE("date %s: status %d", argument.c_str(), rc);
    return false;
  }
  s.date_set = true;
  gw_set_interval_timer(0, 0);
  return true;
}

bool run_handler(gw_server &s, const msg_object &o, int from_driver) {
  address_book &ab = s.book;
  std::string msg;
  switch (o.action) {
    case GW_ACTION_BROADCAST:
      return broadcast(s, o, from_driver);
    case GW_ACTION_DELETE_ENTRY:
      return delete_entry(s, o.name, o.number);
    case GW_ACTION_DELETE_GROUP: {
      bool done = ab_delete_group(ab, o.group, msg) == 1;
      if (done) trigger_groups_rename(ab.paths.triggers, o.group, "", true);
      return done;
    }
    case GW_ACTION_ADD_ENTRY:
      return ab_add_entry(ab, o.name, o.number, "", msg) != nullptr;
    case GW_ACTION_ADD_GROUP:
      return add_group(s, o);
    case GW_ACTION_ADD_PRECONF:
      return trigger_add_preconf(ab.paths.triggers, "enc=" + std::to_string(o.encoding), o.text, TRIGGER_EMPTY_LIST) ==
             TRIG_SUCCESS;
    case GW_ACTION_SET_DATE:
      return set_date(s);
    case GW_ACTION_API_STATUS:
      return api_status_driver_report(s.jobs, o.msgid_text.c_str(), o.status) == API_STATUS_RECORDED;
    case GW_ACTION_DELETE_NUMBER: {
      std::vector<const ab_entry *> found = ab_entries_numbered(ab, o.number);
      if (found.empty()) return false;
      std::string name = ab_entry_name(ab, found[0]);  // a copy: the entry goes
      return delete_entry(s, name, o.number);
    }
    case GW_ACTION_DELETE_NAME: {
      bool any = false;
      for (;;) {
        std::vector<const ab_entry *> found = ab_entries_named(ab, o.name);
        if (found.empty()) break;
        std::string name = ab_entry_name(ab, found[0]), number = ab_entry_number(ab, found[0]);
        if (!delete_entry(s, name, number)) break;
        any = true;
      }
      return any;
    }
    default:
      fprintf(stderr, "%s()\n", "do_nothing");
      return true;
  }
}

}  // namespace

int gw_process_received(gw_server &s, const std::string &data, int from_driver) {
  msg_object o;
  int action = getactionobject(s, data, from_driver, o);
  if (counted(action)) count_trigger(s.received, action);
  bool done = run_handler(s, o, from_driver);
  // An API action trigger that changed nothing is reported as failed.
  if (!from_driver && !done && action != GW_ACTION_BROADCAST) return GW_ACTION_NOTHING;
  return action;
}
