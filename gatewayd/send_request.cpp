// send_request: the "send-sms" command, recipient fan-out, the building of
// driver job files and outbox records, and the "send-sms" route of the main
// loop.
#include "send_request.h"

#include <ctype.h>
#include <errno.h>
#include <stdint.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "api_status.h"
#include "fd.h"
#include "fold_case.h"
#include "job_file.h"
#include "job_file_format.h"
#include "outbox_record_format.h"
#include "received_message.h"
#include "parsing.h"
#include "trace.h"

namespace {

// Separates the items inside one recipient list. The name list uses it both between number and
// name and between pairs, so send_expand reads that list two items at a time.
const char kItemSep[] = "^|^";

// Cutting happens before the insert into the set, so two long numbers that differ only beyond
// JOB_FILE_NUMBER_SIZE - 1 bytes become one recipient.
std::string cut_number(const std::string &n) { return n.substr(0, JOB_FILE_NUMBER_SIZE - 1); }

std::string base_name(const std::string &path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// rename(2), or a copy and an unlink where the two names lie on different
// file systems (/tmp and /var are separate mounts). 0 or -1.
int move_file(const std::string &from, const std::string &to) {
  if (rename(from.c_str(), to.c_str()) == 0) return 0;
  // Only a crossing of file systems is worth a copy; any other error is returned with the source
  // still in place.
  if (errno != EXDEV) return -1;
  std::string data;
  if (gw_read_regular_file(from.c_str(), data, SIZE_MAX) != 0) return -1;
  // A partly written target is removed, so that the source stays the one complete copy.
  if (gw_write_regular_file(to.c_str(), data.data(), data.size()) != 0) {
    unlink(to.c_str());
    return -1;
  }
  // The source goes last: every failure above leaves it where it was.
  unlink(from.c_str());
  return 0;
}

// A file of the send path could not be written (no space, a read-only
// directory): the caller keeps the request instead of dropping it.
void write_failure(job_state &st) { st.write_failed = true; }

// The received-message processor until the server provides one: the
// do-nothing action.
int do_nothing_processor(const std::string &, int) {
  fprintf(stderr, "%s()\n", "do_nothing");
  return GW_ACTION_NOTHING;
}

}  // namespace

// A strict order, as std::sort requires: numbers that differ only in case are neither less nor
// greater than each other. Bytes are compared unsigned, so values above 127 come after ASCII.
bool send_number_less::operator()(const std::string &a, const std::string &b) const {
  // Case-insensitive byte order; numbers are mostly digits, so equal bytes
  // are passed over without folding.
  const unsigned char *to = gw_fold();
  size_t n = a.size() < b.size() ? a.size() : b.size();
  size_t i = gw_equal_prefix(a.data(), b.data(), n);
  for (; i < n; i++) {
    unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x == y) continue;
    x = to[x];
    y = to[y];
    if (x != y) return x < y;
  }
  // Equal over the common length: the shorter one comes first, "12" before "123".
  return a.size() < b.size();
}

namespace {

// FNV-1a over the folded bytes: numbers equal without regard to case meet.
uint32_t folded_hash(const std::string &n) {
  // The folding table must be the one folded_equal uses. Otherwise two numbers that count as equal
  // could start at different slots, and both would be stored.
  const unsigned char *to = gw_fold();
  uint32_t h = 2166136261u;
  for (unsigned char c : n) h = (h ^ to[c]) * 16777619u;
  return h;
}

bool folded_equal(const std::string &a, const std::string &b) {
  // Folding maps byte to byte and keeps the length, so different sizes settle the question at
  // once.
  if (a.size() != b.size()) return false;
  const unsigned char *to = gw_fold();
  for (size_t i = 0; i < a.size(); i++) {
    unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x != y && to[x] != to[y]) return false;
  }
  return true;
}

}  // namespace

// Rebuilds the hash index over list_ without comparing entries, because insert has already kept
// them distinct.
void send_number_set::index_all() {
  // The slot count is a power of two and at least four times the entries plus one: 16 for an empty
  // list, 32 for 7 entries (8 * 4), 64 for 8 entries (36 rounded up).
  size_t want = 16;
  while (want < (list_.size() + 1) * 4) want <<= 1;
  slots_.assign(want, 0);
  for (size_t i = 0; i < list_.size(); i++) {
    size_t mask = slots_.size() - 1;
    size_t k = folded_hash(list_[i]) & mask;
    while (slots_[k]) k = (k + 1) & mask;
    slots_[k] = static_cast<uint32_t>(i + 1);
  }
  indexed_ = true;
}

// Open addressing with linear probing: the search for an equal number ends at the free slot where
// a new one belongs.
bool send_number_set::insert(const std::string &n) {
  // At least half of the slots stay free, so the probe loop must end. The first insert comes
  // through here too, since slots_ starts empty. With 16 slots eight numbers fit; the ninth insert
  // rebuilds to 64.
  if (!indexed_ || slots_.size() < (list_.size() + 1) * 2) index_all();
  // The slot count is a power of two, so the mask does the work of a modulo and also wraps the
  // probe at the end.
  size_t mask = slots_.size() - 1;
  size_t k = folded_hash(n) & mask;
  for (; slots_[k]; k = (k + 1) & mask)
    if (folded_equal(list_[slots_[k] - 1], n)) return false;
  list_.push_back(n);
  // The size after the push is the position plus one, which keeps 0 free to mean an empty slot.
  slots_[k] = static_cast<uint32_t>(list_.size());
  // Numbers that arrive in ascending order keep the list sorted and spare the later sort; one out
  // of order clears the flag until sort() runs.
  sorted_ = list_.size() < 2 || (sorted_ && send_number_less()(list_[list_.size() - 2], n));
  return true;
}

// Const because listing must work on a const set, hence the mutable members. It reorders list_, so
// the positions in slots_ are void afterwards.
void send_number_set::sort() const {
  if (sorted_) return;
  std::sort(list_.begin(), list_.end(), send_number_less());
  sorted_ = true;
  indexed_ = false;  // positions moved: the index is rebuilt on the next insert
}

send_number_set::const_iterator send_number_set::begin() const {
  sort();
  return list_.begin();
}

// Sorts as begin does, so the two iterators fit together whichever is asked for first. An insert
// in between may invalidate them.
send_number_set::const_iterator send_number_set::end() const {
  sort();
  return list_.end();
}

void send_recipients::add(const std::string &number) {
  if (number.empty()) return;
  if (number.size() < JOB_FILE_NUMBER_SIZE)
    numbers.insert(number);
  else
    numbers.insert(cut_number(number));
}

void send_recipients::add_expanded(const std::string &number) {
  // The limit looks at the distinct numbers in the set, so duplicates use up none of it.
  if (numbers.size() >= SEND_EXPAND_LIMIT) return;
  add(number);
}

// Fans the lists out in two steps: names and groups go into set as they are read, direct numbers
// wait in a list of their own. The recipient text records what was asked for, not the numbers
// found.
bool send_expand(const job_state &st, const request_fields &req, bool api, send_recipients &set,
                 std::string &recipient_text) {
  bool missing = false;
  std::vector<std::string> direct;
  // The address book calls this sink for the numbers it finds; it holds set by reference and must
  // not outlive this call.
  job_number_sink expanded = [&set](const std::string &n) { set.add_expanded(n); };
  for (int i = 0; i < REQUEST_LISTS; ++i) {
    const request_list &list = req.lists[i];
    if (!list.present || list.bytes.empty()) continue;
    // The marker has to be the whole list, and it works in whichever list it stands. The outbox
    // text gets the marker instead of the members.
    if (list.bytes == "__ALL__") {
      if (st.book.all_entries) st.book.all_entries(expanded);
      recipient_text += ",__ALL__";
      continue;
    }
    if (list.bytes == "__GALL__") {
      if (st.book.all_group_members) st.book.all_group_members(expanded);
      recipient_text += ",__GALL__";
      continue;
    }
    std::vector<std::string> items = gw_split_list(list.bytes, kItemSep);
    if (i == REQUEST_LIST_NUMBER) {
      for (const std::string &item : items) {
        direct.push_back(item);
        recipient_text += "," + item;
      }
    } else if (i == REQUEST_LIST_NAME) {
      // Items are number and name in turn, and a last item without a partner is ignored. Number
      // "0" asks for a lookup by name: "0^|^Office^|^555^|^Desk" looks up Office, takes 555
      // directly and adds ",Office,Desk" to the text.
      for (size_t k = 0; k + 1 < items.size(); k += 2) {
        const std::string &number = items[k];
        const std::string &name = items[k + 1];
        if (number != "0") {
          direct.push_back(number);
        } else {
          bool found = st.book.name_numbers && st.book.name_numbers(name, expanded);
          // Only an API request reports a missing name; a front end's request goes on with the
          // recipients that were found.
          if (!found && api) missing = true;
        }
        recipient_text += "," + name;
      }
    } else {
      for (const std::string &group : items) {
        bool found = st.book.group_members && st.book.group_members(group, expanded);
        if (!found && api) missing = true;
        recipient_text += "," + group;
      }
    }
  }
  // Direct numbers are added after the expansion, so they take no room from SEND_EXPAND_LIMIT and
  // are not refused by it.
  for (const std::string &n : direct) set.add(n);
  return missing;
}

std::string send_job_file_bytes(int32_t encoding, const std::string &text, const send_recipients &set) {
  std::string out;
  // The head carries the recipient count, so the set must be complete here. The loop then writes
  // the numbers in sorted order.
  job_file_build_head(out, static_cast<uint32_t>(set.numbers.size()), encoding, text);
  for (const std::string &n : set.numbers) job_file_add_number(out, n);
  return out;
}

// Cuts at the line end first, then takes what follows the first blank and strips "api ". Without a
// blank the path is empty. The api pointer may be null, as send_request_from_row passes it.
std::string send_request_path(const char *request_text, bool *api) {
  std::string t(request_text ? request_text : "");
  size_t nl = t.find('\n');
  if (nl != std::string::npos) t.resize(nl);
  size_t blank = t.find(' ');
  std::string path = blank == std::string::npos ? std::string() : t.substr(blank + 1);
  bool is_api = gw_starts_with(path, "api ");
  if (is_api) path = path.substr(4);
  if (api) *api = is_api;
  return path;
}

// A null command is read as an empty one and gives SEND_CMD_REQUEST with an empty path, which
// send_path_allowed refuses.
send_command send_parse_command(const char *command_text) {
  send_command c;
  c.text = command_text ? command_text : "";
  size_t blank = c.text.find(' ');
  std::string after = blank == std::string::npos ? std::string() : c.text.substr(blank + 1);
  if (gw_starts_with(after, "api2 ") || gw_starts_with(after, "api3 ")) {
    // Both prefixes are five bytes long and differ at index 3: "api2 " is the broadcast, "api3 "
    // the action.
    c.kind = after[3] == '2' ? SEND_CMD_API_BROADCAST : SEND_CMD_API_ACTION;
    c.path = after.substr(5);
    size_t nl = c.path.find('\n');
    if (nl != std::string::npos) c.path.resize(nl);
  } else {
    bool api = false;
    c.path = send_request_path(c.text.c_str(), &api);
    c.kind = api ? SEND_CMD_API : SEND_CMD_REQUEST;
  }
  c.route = job_route_of_request(c.path.c_str());
  return c;
}

// Compares text only until the final lstat. A directory must match in full and be followed by a
// slash and a name, so "/a/bc" does not count as inside "/a/b".
bool send_path_allowed(const job_state &st, const std::string &path, bool must_exist) {
  bool inside = false;
  for (const std::string &dir : st.paths.request_dirs) {
    if (dir.empty() || path.size() <= dir.size() + 1 || path.compare(0, dir.size(), dir) != 0 ||
        path[dir.size()] != '/')
      continue;
    std::string name = path.substr(dir.size() + 1);
    // An embedded NUL is refused because C calls stop at it and would open another name than the
    // one checked here.
    if (name.find('/') == std::string::npos && name != "." && name != ".." && name.find('\0') == std::string::npos)
      inside = true;
  }
  if (!inside) return false;
  if (!must_exist) return true;
  struct stat sb;
  // lstat does not follow a symbolic link, so a link fails the regular-file test even when its
  // target is one.
  return lstat(path.c_str(), &sb) == 0 && S_ISREG(sb.st_mode);
}

std::string outbox_add_request(const std::string &record_path) {
  std::string msg = "add " + record_path;
  // The NUL is part of the message and counts in its size, so it has to be added explicitly.
  msg.push_back('\0');
  return msg;
}

namespace {

// The notice of a job for the driver's job port: "api " and the path with
// its NUL for an API job, else the path in a NUL-padded buffer.
std::string driver_job_notice(const char *job_path, bool api) {
  if (api) return std::string("api ") + job_path + std::string(1, '\0');
  // The path is cut to 99 bytes and padded to 100, so at least one NUL follows it: a 30-byte path
  // is followed by 70 NULs.
  std::string buf(job_path, strnlen(job_path, SEND_JOB_PATH_SIZE - 1));
  buf.resize(SEND_JOB_PATH_SIZE, '\0');
  return buf;
}

}  // namespace

int send_outbox_add(job_state &st, const std::string &record_path) {
  // Only a refusal counts as failure; with any other outcome the record file stays on disk for the
  // store.
  if (job_outbox_add(st, outbox_add_request(record_path)) == HANDOVER_REFUSED) {
    job_log(st, "send: %zu outbox records are kept for the store already; %s dropped", st.outbox_queue.items.size(),
            record_path.c_str());
    unlink(record_path.c_str());
    return -1;
  }
  return 0;
}

int send_prepare(job_state &st, const send_command &cmd) {
  const std::string &path = cmd.path;
  // Stays set after a successful preparation; send_dispatch clears it on each of its ways out.
  st.api_flag = cmd.api();
  if (!send_path_allowed(st, path, true)) {
    GW_TRACE("request file [%s] refused\n", path.c_str());
    return -1;
  }
  if (move_file(path, st.paths.file_to_modemd) != 0) {
    GW_TRACE("cannot move [%s]: %s\n", path.c_str(), strerror(errno));
    write_failure(st);  // the request file is where it was
    return -1;
  }
  // An empty file takes the old name before anything is parsed. If the directory cannot take it,
  // that shows while the request can still be moved back.
  if (gw_write_regular_file(path.c_str(), "", 0) != 0) {
    // The request is in file_to_modemd: put it back for the caller.
    move_file(st.paths.file_to_modemd, path);
    write_failure(st);
    return -1;
  }
  std::string content;
  request_fields req;
  // An empty or unparsable request is dropped without write_failed, which lets send_sms_command
  // tell a bad file from a lack of room.
  if (gw_read_regular_file(st.paths.file_to_modemd.c_str(), content, SEND_MAX_READ) != 0 || content.empty() ||
      request_text_parse(content, req) != 0) {
    unlink(path.c_str());
    return -1;
  }
  std::string prepared = request_prepared_build(req);
  if (gw_write_regular_file(path.c_str(), prepared.data(), prepared.size()) != 0) {
    unlink(path.c_str());
    write_failure(st);
    return -1;
  }
  return 0;
}

int send_build_job(job_state &st, const send_command &cmd, int for_balancer) {
  bool api = cmd.api();
  const std::string &path = cmd.path;
  const job_route &route = cmd.route;
  // Cleared first and set only when both files exist, so a failed build leaves no path of an
  // earlier job behind.
  st.job_path[0] = '\0';
  std::string bytes;
  if (!send_path_allowed(st, path, true) || gw_read_regular_file(path.c_str(), bytes) != 0) return -1;

  std::string base = job_temp_name(st);
  std::string job = base + job_route_suffix(route, api ? JOB_ROUTE_WITH_MSGID : JOB_ROUTE_WITHOUT_MSGID);
  if (base.empty()) {
    write_failure(st);  // no temporary name: /tmp is full
    return -1;
  }
  // Too long for the driver's path buffer. This is no lack of room, so the request is dropped and
  // write_failed stays as it is.
  if (job.size() >= SEND_JOB_PATH_SIZE) {
    unlink(path.c_str());
    return -1;
  }
  if (api) api_status_update(st, route.msgid, API_ST_ACCEPTED);

  request_fields req;
  if (request_prepared_parse(bytes, req) != 0) {
    unlink(path.c_str());
    return -1;
  }
  std::string record_base = job_temp_name(st);
  if (record_base.empty()) {
    write_failure(st);
    return -1;
  }
  // The record takes only the last component of its temporary name and is written straight into
  // the outbox directory.
  std::string record = st.paths.outbox_dir + "/" + base_name(record_base);

  send_recipients set;
  std::string recipient_text;
  // Only sets the flag and goes on building; send_dispatch clears it beforehand and decides
  // afterwards what a missing name means.
  if (send_expand(st, req, api, set, recipient_text)) st.api_error = true;

  std::string job_bytes = send_job_file_bytes(req.encoding, req.text, set);
  {
    // The inner scope closes the job file before its path is passed to anyone.
    gw_unique_fd fd(gw_open_regular(job.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644));
    if (!fd || gw_write_all(fd.get(), job_bytes.data(), job_bytes.size()) != 0) {
      unlink(job.c_str());
      write_failure(st);  // the prepared request stays for another try
      return -1;
    }
  }
  outbox_record_fields fields;
  fields.recipients = recipient_text;
  fields.handler = for_balancer ? 1 : 0;
  fields.encoding = req.encoding;
  fields.msgid = route.msgid;
  fields.text = req.text;
  fields.owner = req.owner;
  std::string rec = outbox_record_build(fields);
  // Job file and record stand or fall together: without the record the job file goes too, and the
  // prepared request stays for another try.
  if (gw_write_regular_file(record.c_str(), rec.data(), rec.size()) != 0) {
    unlink(record.c_str());
    unlink(job.c_str());
    write_failure(st);
    return -1;
  }
  // The prepared request is deleted only now that both files are written.
  unlink(path.c_str());
  snprintf(st.job_path, sizeof st.job_path, "%s", job.c_str());

  if (!for_balancer) {
    // A queued row's job: what goes to the peers is noted before it goes.
    if (st.handout_active) job_write_handout(st, outbox_add_request(record), driver_job_notice(st.job_path, api));
    send_outbox_add(st, record);
  } else {
    // For the balancer the record leaves the outbox directory. If no temporary name is to be had
    // or the move fails, it stays there, and set_aside_record names it either way.
    std::string aside = job_temp_name(st);
    if (!aside.empty() && move_file(record, aside) == 0)
      st.set_aside_record = aside;
    else
      st.set_aside_record = record;
  }
  return 0;
}

int send_dispatch(job_state &st, const send_command &cmd) {
  // send_build_job only ever sets this flag, so a value left by an earlier request must go first.
  st.api_error = false;
  bool api = cmd.api();
  const job_route &route = cmd.route;
  if (send_build_job(st, cmd, 0) != 0) {
    st.api_flag = false;
    return -1;
  }
  if (st.api_error) {
    api_status_update(st, route.msgid, API_ST_NO_SUCH_RECIPIENT);
    unlink(st.job_path);
    st.job_path[0] = '\0';
    st.api_flag = false;
    return -1;
  }
  // From here on send_sms_command queues further requests instead of building them.
  st.driver_busy = 1;
  job_count_driver_handout(st);
  std::string notice = driver_job_notice(st.job_path, api);
  job_notify_driver(st, notice.data(), notice.size());
  st.api_flag = false;
  return 0;
}

// Turns a queued row back into a file. A "send-sms" row is written in prepared form at once, so it
// can go to send_build_job without send_prepare.
int send_request_from_row(job_state &st, const std::string &header, const std::string &job_data,
                          std::string &path_out) {
  if (job_data.empty()) return -1;
  std::string path;
  std::string bytes;
  if (gw_starts_with(header, "send-sms")) {
    path = send_request_path(header.c_str(), nullptr);
    // The file need not exist, since it is written below; only its place is checked.
    if (!send_path_allowed(st, path, false)) return -1;
    request_fields req;
    if (request_text_parse(job_data, req) != 0) return -1;
    bytes = request_prepared_build(req);
  } else {
    // The word serves as header prefix and as file name, so a later row of the same kind
    // overwrites the file.
    const char *kind = gw_starts_with(header, "ISABROADCASTTRIGGER") ? "ISABROADCASTTRIGGER"
                       : gw_starts_with(header, "SENDAPIBRD")        ? "SENDAPIBRD"
                                                                  : nullptr;
    if (!kind) return -1;
    path = st.paths.broadcast_dir + "/" + kind;
    broadcast_fields b;
    if (broadcast_text_parse(job_data, b) != 0) return -1;
    bytes = broadcast_file_build(b);
  }
  if (gw_write_regular_file(path.c_str(), bytes.data(), bytes.size()) != 0) {
    unlink(path.c_str());
    write_failure(st);
    return -1;
  }
  path_out = path;
  return 0;
}

int api_ProcessTrigs(job_state &st, const send_command &cmd) {
  fprintf(stderr, "debug: %s: %s:(message:[%s])\n", "send_request", __func__, cmd.text.c_str());
  // Returning 0 hands plain and API requests back to send_sms_command; every path below returns 1.
  if (!cmd.trigger()) return 0;
  bool broadcast = cmd.kind == SEND_CMD_API_BROADCAST;
  const std::string &path = cmd.path;
  const job_route &route = cmd.route;
  st.api_msgid = route.msgid;
  if (!send_path_allowed(st, path, true)) {
    GW_TRACE("request file [%s] refused\n", path.c_str());
    return 1;
  }
  std::string content;
  if (gw_read_regular_file(path.c_str(), content, SEND_MAX_READ) != 0) {
    unlink(path.c_str());
    return 1;
  }
  std::vector<std::string> fields = request_split_fields(content);
  snprintf(st.owner, sizeof st.owner, "%s", fields[0].c_str());
  char digit = fields.size() > 1 && !fields[1].empty() ? fields[1][0] : '0';
  std::string text = fields.size() > 3 ? fields[3] : std::string();

  // The record imitates a received message: 51 header bytes, with the digit at 0 and the trigger
  // kind at 1, the rest NUL, then the text from offset 51. The text "hello" gives 56 bytes.
  std::string record(51, '\0');
  record[0] = digit;
  record[1] = broadcast ? '2' : '3';
  record += text;

  // Cleared before the processor runs, so that a veto from an earlier broadcast cannot hold this
  // one back.
  st.broadcast_veto = false;
  int action = st.process_message ? st.process_message(record, 0) : do_nothing_processor(record, 0);
  if (broadcast) {
    if (action == GW_ACTION_NOTHING) {
      api_status_update(st, route.msgid, API_ST_BROADCAST_FAILED);
    } else if (st.broadcast_no_recipient) {
      st.broadcast_no_recipient = false;
      api_status_update(st, route.msgid, API_ST_BROADCAST_FAILED);
    } else if (action == GW_ACTION_BROADCAST && !st.broadcast_veto) {
      api_status_update(st, route.msgid, API_ST_ACCEPTED);
      std::string notice = std::string("api ") + st.job_path;
      // The extra byte sends the terminating NUL along with the path.
      if (job_notify_driver(st, notice.c_str(), notice.size() + 1) != HANDOVER_REFUSED) job_count_driver_handout(st);
    }
  } else {
    api_status_update(st, route.msgid, action == GW_ACTION_NOTHING ? API_ST_ACTION_FAILED : API_ST_DONE);
  }
  unlink(path.c_str());
  return 1;
}

namespace {

// A request was taken again after refusals for want of room: says so once.
void taken_again(job_state &st) {
  if (st.refused_meanwhile == 0) return;
  job_log(st, "send: requests are taken again; %d were refused while nothing could store them",
          st.refused_meanwhile);
  // Starting again from zero makes the log line appear once per run of refusals.
  st.refused_meanwhile = 0;
}

std::string no_room(job_state &st, const send_command &cmd, const char *step) {
  job_log(st, "send: no room to %s %s; request refused", step, cmd.path.c_str());
  st.refused_meanwhile++;
  if (cmd.api()) api_status_update(st, cmd.route.msgid, API_ST_QUEUE_FULL);
  // The steps below keep the request after a write failure, but here the user is told to try
  // again, so the kept file is removed.
  unlink(cmd.path.c_str());
  return "ERROR: No room left on the appliance to prepare the message; try again later";
}

}  // namespace

std::string send_sms_command(job_state &st, const char *command_text) {
  send_command cmd = send_parse_command(command_text);
  // Triggers come before the busy test, so they reach the message processor even while the driver
  // is working.
  if (api_ProcessTrigs(st, cmd)) return "OK";
  if (st.driver_busy == 1) {
    int outcome = job_queue_send_request(st, cmd);
    if (outcome >= 0) {
      taken_again(st);
      return "OK";
    }
    return outcome == JOB_REFUSED_FULL     ? "ERROR: The job queue is full; try again later"
           : outcome == JOB_REFUSED_UNKEPT ? "ERROR: The job queue cannot store the request now; try again later"
                                           : "ERROR: The request file is missing, empty or too large";
  }
  // The steps below only set this flag; cleared here, it tells afterwards whether this request
  // failed for want of room.
  st.write_failed = false;
  if (send_prepare(st, cmd) != 0) {
    if (st.write_failed) return no_room(st, cmd, "prepare");
    if (cmd.api()) api_status_update(st, cmd.route.msgid, API_ST_NONE_SENT);
    return "ERROR: The request file is missing, empty or unreadable";
  }
  if (send_dispatch(st, cmd) == 0) {
    taken_again(st);
    return "";
  }
  if (st.write_failed) return no_room(st, cmd, "build the job of");
  // send_dispatch reset api_error for this request, so the flag cannot stem from an earlier one.
  return cmd.api() && st.api_error ? "ERROR: A name or group of the request does not exist"
                                   : "ERROR: The request could not be prepared";
}
