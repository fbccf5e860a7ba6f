// send_request: request file forms, recipient fan-out, driver job files,
// outbox records and the "send-sms" route of the main loop.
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
#include "byte_order.h"
#include "fd.h"
#include "job_file.h"
#include "parsing.h"
#include "trace.h"

const char *const send_list_labels[SEND_LISTS] = {"NUMBER:", "NAME:", "GROUP:"};

namespace {

const char kSep[] = ")|(";
const size_t kSepLen = 3;
const char kItemSep[] = "^|^";

long to_long(const std::string &s) { return strtol(s.c_str(), nullptr, 10); }

int32_t clamp32(long v) {
  if (v > INT32_MAX) return INT32_MAX;
  if (v < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(v);
}

// Splits at every separator; the piece after the last one is kept too.
std::vector<std::string> split_all(const std::string &s, size_t from, const char *sep) {
  std::vector<std::string> out;
  size_t len = strlen(sep);
  size_t pos = from;
  while (pos <= s.size()) {
    size_t e = s.find(sep, pos);
    if (e == std::string::npos) {
      out.push_back(s.substr(pos));
      break;
    }
    out.push_back(s.substr(pos, e - pos));
    pos = e + len;
  }
  return out;
}

std::string cut_number(const std::string &n) { return n.substr(0, SEND_NUMBER_SIZE - 1); }

std::string base_name(const std::string &path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// rename(2), or a copy and an unlink where the two names lie on different
// file systems (/tmp and /var are separate mounts). 0 or -1.
int move_file(const std::string &from, const std::string &to) {
  if (rename(from.c_str(), to.c_str()) == 0) return 0;
  if (errno != EXDEV) return -1;
  std::string data;
  if (gw_read_file(from.c_str(), data, SIZE_MAX) != 0) return -1;
  if (gw_write_file(to.c_str(), data.data(), data.size()) != 0) {
    unlink(to.c_str());
    return -1;
  }
  unlink(from.c_str());
  return 0;
}

// The received-message processor until the server provides one: the
// do-nothing action.
int do_nothing_processor(const std::string &, int) {
  fprintf(stderr, "%s()\n", "do_nothing");
  return 7;
}

}  // namespace

int send_parse_text_form(const std::string &content, send_request_data &out) {
  // Owner, encoding and text length.
  std::string head[3];
  size_t pos = 0;
  for (std::string &f : head) {
    if (pos >= content.size()) break;
    size_t e = content.find(kSep, pos);
    if (e == std::string::npos) {
      f = content.substr(pos);
      pos = content.size();
    } else {
      f = content.substr(pos, e - pos);
      pos = e + kSepLen;
    }
  }
  long declared = to_long(head[2]);
  if (declared < 0) return -1;

  send_request_data req;
  req.owner = head[0].substr(0, strnlen(head[0].c_str(), SEND_OWNER_SIZE));
  req.encoding = clamp32(to_long(head[1]));

  // The text: the declared bytes when a separator (or the end) follows them,
  // otherwise its field cut to the declared length.
  size_t start = std::min(pos, content.size());
  size_t rest;
  size_t avail = content.size() - start;
  size_t len = static_cast<size_t>(declared);
  if (len <= avail && (len == avail || content.compare(start + len, kSepLen, kSep) == 0)) {
    req.text = content.substr(start, len);
    rest = std::min(content.size(), start + len + kSepLen);
  } else {
    size_t e = content.find(kSep, start);
    std::string field = content.substr(start, e == std::string::npos ? std::string::npos : e - start);
    req.text = field.substr(0, len);
    rest = e == std::string::npos ? content.size() : e + kSepLen;
  }

  // The lists: the first remaining field that begins with each label.
  std::vector<std::string> fields = split_all(content, rest, kSep);
  for (int i = 0; i < SEND_LISTS; ++i) {
    const char *label = send_list_labels[i];
    for (const std::string &f : fields) {
      if (!gw_starts_with(f, label)) continue;
      size_t after = strlen(label);
      size_t colon = f.find(':', after);
      req.lists[i].present = true;
      req.lists[i].bytes = colon == std::string::npos ? std::string() : f.substr(colon + 1);
      break;
    }
  }
  out = std::move(req);
  return 0;
}

std::string send_prepared_bytes(const send_request_data &req) {
  be_writer w;
  std::string owner = req.owner.substr(0, std::min(req.owner.size(), static_cast<size_t>(SEND_OWNER_SIZE)));
  w.bytes.append(owner.c_str(), strnlen(owner.c_str(), SEND_OWNER_SIZE));
  w.bytes.append(SEND_OWNER_SIZE - strnlen(owner.c_str(), SEND_OWNER_SIZE), '\0');
  w.i32(req.encoding);
  w.i32(static_cast<int32_t>(req.text.size()));
  w.bytes += req.text;
  for (int i = 0; i < SEND_LISTS; ++i) {
    if (!req.lists[i].present) continue;
    w.bytes += send_list_labels[i];
    w.i32(static_cast<int32_t>(req.lists[i].bytes.size()));
    w.bytes += req.lists[i].bytes;
  }
  return w.bytes;
}

int send_read_prepared(const std::string &bytes, send_request_data &out) {
  be_reader r(bytes.data(), bytes.size());
  send_request_data req;
  req.owner = r.text(SEND_OWNER_SIZE);
  req.encoding = r.i32();
  int32_t len = r.i32();
  if (!r.ok() || len < 0 || static_cast<size_t>(len) > r.left) return -1;
  req.text.assign(reinterpret_cast<const char *>(r.take(static_cast<size_t>(len))), static_cast<size_t>(len));
  for (int i = 0; i < SEND_LISTS && r.left > 0; ++i) {
    size_t label_len = strlen(send_list_labels[i]);
    if (r.left < label_len || memcmp(r.p, send_list_labels[i], label_len) != 0) continue;
    r.take(label_len);
    int32_t n = r.i32();
    if (!r.ok()) break;
    req.lists[i].present = true;
    if (n > 0) {
      size_t take = std::min(static_cast<size_t>(n), r.left);
      req.lists[i].bytes.assign(reinterpret_cast<const char *>(r.take(take)), take);
    }
  }
  out = std::move(req);
  return 0;
}

bool send_number_less::operator()(const std::string &a, const std::string &b) const {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return tolower(static_cast<unsigned char>(x)) < tolower(static_cast<unsigned char>(y));
  });
}

void send_recipients::add(const std::string &number) {
  std::string n = cut_number(number);
  if (!n.empty()) numbers.insert(n);
}

void send_recipients::add_expanded(const std::string &number) {
  if (numbers.size() >= SEND_EXPAND_LIMIT) return;
  add(number);
}

bool send_expand(const job_state &st, const send_request_data &req, bool api, send_recipients &set,
                 std::string &recipient_text) {
  bool missing = false;
  std::vector<std::string> direct;
  job_number_sink expanded = [&set](const std::string &n) { set.add_expanded(n); };
  for (int i = 0; i < SEND_LISTS; ++i) {
    const send_list &list = req.lists[i];
    if (!list.present || list.bytes.empty()) continue;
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
    if (i == SEND_LIST_NUMBER) {
      for (const std::string &item : items) {
        direct.push_back(item);
        recipient_text += "," + item;
      }
    } else if (i == SEND_LIST_NAME) {
      for (size_t k = 0; k + 1 < items.size(); k += 2) {
        const std::string &number = items[k];
        const std::string &name = items[k + 1];
        if (number != "0") {
          direct.push_back(number);
        } else {
          bool found = st.book.name_numbers && st.book.name_numbers(name, expanded);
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
  for (const std::string &n : direct) set.add(n);
  return missing;
}

std::string send_job_file_bytes(int32_t encoding, const std::string &text, const send_recipients &set) {
  be_writer w;
  w.u32(static_cast<uint32_t>(set.numbers.size()));
  w.i32(encoding);
  w.i32(static_cast<int32_t>(text.size()));
  w.bytes += text;
  for (const std::string &n : set.numbers) w.text(n.c_str(), SEND_NUMBER_SIZE);
  return w.bytes;
}

std::string send_outbox_record_bytes(const std::string &recipient_text, int32_t handoff, int32_t encoding,
                                     uint32_t msgid, const std::string &text, const std::string &owner) {
  be_writer w;
  w.i32(static_cast<int32_t>(recipient_text.size()));
  w.bytes += recipient_text;
  w.i32(handoff);
  w.i32(encoding);
  w.u32(msgid);
  w.i32(static_cast<int32_t>(text.size()));
  w.bytes += text;
  w.i32(static_cast<int32_t>(owner.size()));
  w.bytes += owner;
  return w.bytes;
}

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

bool send_path_allowed(const job_state &st, const std::string &path, bool must_exist) {
  bool inside = false;
  for (const std::string &dir : st.paths.request_dirs) {
    if (dir.empty() || path.size() <= dir.size() + 1 || path.compare(0, dir.size(), dir) != 0 ||
        path[dir.size()] != '/')
      continue;
    std::string name = path.substr(dir.size() + 1);
    if (name.find('/') == std::string::npos && name != "." && name != ".." && name.find('\0') == std::string::npos)
      inside = true;
  }
  if (!inside) return false;
  if (!must_exist) return true;
  struct stat sb;
  return lstat(path.c_str(), &sb) == 0 && S_ISREG(sb.st_mode);
}

int send_outbox_add(job_state &st, const std::string &record_path) {
  std::string msg = "add " + record_path;
  if (job_send_outbox(st, msg.c_str(), msg.size() + 1) < 0) {
    unlink(record_path.c_str());
    return -1;
  }
  return 0;
}

int send_prepare(job_state &st, const char *request_text) {
  bool api = false;
  std::string path = send_request_path(request_text, &api);
  st.api_flag = api;
  if (!send_path_allowed(st, path, true)) {
    GW_TRACE("request file [%s] refused\n", path.c_str());
    return -1;
  }
  if (move_file(path, st.paths.file_to_modemd) != 0) {
    GW_TRACE("cannot move [%s]: %s\n", path.c_str(), strerror(errno));
    return -1;
  }
  if (gw_write_file(path.c_str(), "", 0) != 0) return -1;
  std::string content;
  send_request_data req;
  if (gw_read_file(st.paths.file_to_modemd.c_str(), content, SEND_MAX_READ) != 0 || content.empty() ||
      send_parse_text_form(content, req) != 0) {
    unlink(path.c_str());
    return -1;
  }
  std::string prepared = send_prepared_bytes(req);
  if (gw_write_file(path.c_str(), prepared.data(), prepared.size()) != 0) {
    unlink(path.c_str());
    return -1;
  }
  return 0;
}

int send_build_job(job_state &st, const char *request_text, int for_balancer) {
  bool api = false;
  std::string path = send_request_path(request_text, &api);
  job_route route = job_route_of_request(path.c_str());
  st.job_path[0] = '\0';
  std::string bytes;
  if (!send_path_allowed(st, path, true) || gw_read_file(path.c_str(), bytes) != 0) return -1;

  std::string base = job_temp_name(st);
  std::string job = base + job_route_suffix(route, api ? JOB_ROUTE_WITH_MSGID : JOB_ROUTE_WITHOUT_MSGID);
  if (base.empty() || job.size() >= SEND_JOB_PATH_SIZE) {
    unlink(path.c_str());
    return -1;
  }
  if (api) api_status_update(st, route.msgid, API_ST_ACCEPTED);

  send_request_data req;
  if (send_read_prepared(bytes, req) != 0) {
    unlink(path.c_str());
    return -1;
  }
  std::string record_base = job_temp_name(st);
  if (record_base.empty()) {
    unlink(path.c_str());
    return -1;
  }
  std::string record = st.paths.outbox_dir + "/" + base_name(record_base);

  send_recipients set;
  std::string recipient_text;
  if (send_expand(st, req, api, set, recipient_text)) st.api_error = true;

  std::string job_bytes = send_job_file_bytes(req.encoding, req.text, set);
  {
    gw_unique_fd fd(gw_open(job.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644));
    if (!fd || gw_write_all(fd.get(), job_bytes.data(), job_bytes.size()) != 0) {
      unlink(path.c_str());
      return -1;
    }
  }
  std::string rec = send_outbox_record_bytes(recipient_text, for_balancer ? 1 : 0, req.encoding, route.msgid,
                                             req.text, req.owner);
  if (gw_write_file(record.c_str(), rec.data(), rec.size()) != 0) {
    unlink(path.c_str());
    unlink(job.c_str());
    return -1;
  }
  unlink(path.c_str());
  snprintf(st.job_path, sizeof st.job_path, "%s", job.c_str());

  if (!for_balancer) {
    send_outbox_add(st, record);
  } else {
    std::string aside = job_temp_name(st);
    if (!aside.empty() && move_file(record, aside) == 0)
      st.set_aside_record = aside;
    else
      st.set_aside_record = record;
  }
  return 0;
}

int send_dispatch(job_state &st, const char *request_text) {
  st.api_error = false;
  bool api = false;
  std::string path = send_request_path(request_text, &api);
  job_route route = job_route_of_request(path.c_str());
  if (send_build_job(st, request_text, 0) != 0) {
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
  st.driver_busy = 1;
  job_count_driver_handout(st);
  if (api) {
    std::string notice = std::string("api ") + st.job_path;
    job_send_driver(st, notice.c_str(), notice.size() + 1);
  } else {
    char buf[SEND_JOB_PATH_SIZE] = {0};
    memcpy(buf, st.job_path, strnlen(st.job_path, sizeof buf - 1));
    job_send_driver(st, buf, sizeof buf);
  }
  st.api_flag = false;
  return 0;
}

int send_request_from_row(job_state &st, const std::string &header, const std::string &job_data,
                          std::string &path_out) {
  if (job_data.empty()) return -1;
  std::string path;
  std::string bytes;
  if (gw_starts_with(header, "send-sms")) {
    path = send_request_path(header.c_str(), nullptr);
    if (!send_path_allowed(st, path, false)) return -1;
    send_request_data req;
    if (send_parse_text_form(job_data, req) != 0) return -1;
    bytes = send_prepared_bytes(req);
  } else {
    const char *kind = gw_starts_with(header, "ISABROADCASTTRIGGER") ? "ISABROADCASTTRIGGER"
                       : gw_starts_with(header, "SENDAPIBRD")        ? "SENDAPIBRD"
                                                                  : nullptr;
    if (!kind) return -1;
    path = st.paths.broadcast_dir + "/" + kind;
    // message id, modem index, encoding, text length, sender, text, recipients
    std::string f[5];
    size_t pos = 0;
    for (std::string &field : f) {
      size_t e = job_data.find(kSep, pos);
      if (e == std::string::npos) return -1;
      field = job_data.substr(pos, e - pos);
      pos = e + kSepLen;
    }
    long declared = to_long(f[3]);
    if (declared < 0) return -1;
    size_t len = static_cast<size_t>(declared);
    size_t avail = job_data.size() - pos;
    std::string text, recipients;
    if (len <= avail && (len == avail || job_data.compare(pos + len, kSepLen, kSep) == 0)) {
      text = job_data.substr(pos, len);
      recipients = pos + len + kSepLen <= job_data.size() ? job_data.substr(pos + len + kSepLen) : std::string();
    } else {
      size_t e = job_data.find(kSep, pos);
      text = job_data.substr(pos, e == std::string::npos ? std::string::npos : e - pos).substr(0, len);
      recipients = e == std::string::npos ? std::string() : job_data.substr(e + kSepLen);
    }
    be_writer w;
    w.u32(static_cast<uint32_t>(strtoul(f[0].c_str(), nullptr, 10)));
    w.u8(static_cast<uint8_t>(atoi(f[1].c_str())));
    w.i32(clamp32(to_long(f[2])));
    w.i32(static_cast<int32_t>(text.size()));
    w.text(f[4].c_str(), 50);
    w.bytes += text;
    w.bytes += recipients;
    bytes = w.bytes;
  }
  if (gw_write_file(path.c_str(), bytes.data(), bytes.size()) != 0) {
    unlink(path.c_str());
    return -1;
  }
  path_out = path;
  return 0;
}

int api_ProcessTrigs(job_state &st, const char *command_text) {
  fprintf(stderr, "debug: %s: %s:(message:[%s])\n", "send_request", __func__, command_text ? command_text : "");
  std::string t(command_text ? command_text : "");
  size_t blank = t.find(' ');
  if (blank == std::string::npos) return 0;
  std::string after = t.substr(blank + 1);
  bool broadcast = gw_starts_with(after, "api2 ");
  if (!broadcast && !gw_starts_with(after, "api3 ")) return 0;
  std::string path = after.substr(5);
  size_t nl = path.find('\n');
  if (nl != std::string::npos) path.resize(nl);

  job_route route = job_route_of_request(path.c_str());
  st.api_msgid = route.msgid;
  if (!send_path_allowed(st, path, true)) {
    GW_TRACE("request file [%s] refused\n", path.c_str());
    return 1;
  }
  std::string content;
  if (gw_read_file(path.c_str(), content, SEND_MAX_READ) != 0) {
    unlink(path.c_str());
    return 1;
  }
  std::vector<std::string> fields = split_all(content, 0, kSep);
  snprintf(st.owner, sizeof st.owner, "%s", fields[0].c_str());
  char digit = fields.size() > 1 && !fields[1].empty() ? fields[1][0] : '0';
  std::string text = fields.size() > 3 ? fields[3] : std::string();

  std::string record(51, '\0');
  record[0] = digit;
  record[1] = broadcast ? '2' : '3';
  record += text;

  st.broadcast_veto = false;
  int action = st.process_message ? st.process_message(record, 0) : do_nothing_processor(record, 0);
  if (broadcast) {
    if (action == 7) {
      api_status_update(st, route.msgid, API_ST_BROADCAST_FAILED);
    } else if (st.broadcast_no_recipient) {
      st.broadcast_no_recipient = false;
      api_status_update(st, route.msgid, API_ST_BROADCAST_FAILED);
    } else if (action == 0 && !st.broadcast_veto) {
      api_status_update(st, route.msgid, API_ST_ACCEPTED);
      std::string notice = std::string("api ") + st.job_path;
      job_send_driver(st, notice.c_str(), notice.size() + 1);
      job_count_driver_handout(st);
    }
  } else {
    api_status_update(st, route.msgid, action == 7 ? API_ST_ACTION_FAILED : API_ST_DONE);
  }
  unlink(path.c_str());
  return 1;
}

std::string send_sms_command(job_state &st, const char *command_text) {
  if (api_ProcessTrigs(st, command_text)) return "OK";
  if (st.driver_busy == 1) {
    job_queue_send_request(st, command_text);
    return "OK";
  }
  if (send_prepare(st, command_text) == 0) send_dispatch(st, command_text);
  return "";
}
