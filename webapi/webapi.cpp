// webapi: the send interface ("/sendmsg"), the status query ("/getstatus")
// and the receive interface ("/querycount", "/recvmsg") behind the HTTP and
// TCP API ports; the settings and the live logs of the send interfaces.
#include "webapi.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "api_peers.h"
#include "api_stat_file.h"
#include "api_stat_format.h"
#include "api_users.h"
#include "byte_order.h"
#include "cli_common_api.h"
#include "fd.h"
#include "model.h"
#include "request_file_format.h"
#include "webapi_service.h"

namespace {

// Answers the requests of both API ports by handing a path to the send, status or receive
// function, each of which returns its answer as text. A send is split, authenticated and checked,
// then gets a message id with a status record, a request file named after that id, and a command
// to gatewayd; a failure after the record exists is written into it as a new code. A status query
// first matches the owner, then reads the record, and a receive query is relayed as fields
// separated by "^|^". The shared webapi_service has separate mutexes for settings, logs, status
// appends and receive exchanges, and its settings are loaded on first use after a reload.
const char *const status_params[] = {"user", "passwd", "msgid", nullptr};
// These lists are passed on without a length, so the closing nullptr has to stay.
const char *const count_params[] = {"user",     "passwd", "number", "fromdate", "todate",
                                    "fromtime", "totime", "text",   nullptr};
const char *const fetch_params[] = {"user",     "passwd", "limit",  "number", "fromdate", "todate",
                                    "fromtime", "totime", "text",   nullptr};

std::string err(int code) { return "Err: " + std::to_string(code); }

// Loads the settings at most once between reloads and returns a copy, so a request keeps the
// limits it got even if a reload follows. The mutex is held while the files are read; a second
// thread waits and then finds them loaded.
api_send_limits current_limits(webapi_service &svc) {
  std::lock_guard<std::mutex> hold(svc.settings_lock);
  if (!svc.loaded) {
    char value[16] = "";
    int spanned = 0;
    if (cli_read_key_value(svc.paths.api_conf.c_str(), "spanned-sms", value, sizeof value) == 1) spanned = atoi(value);
    // Text that is no number makes atoi return 0, which becomes 1 here; 9 becomes 5.
    svc.limits.spanned_parts = spanned < 1 ? 1 : spanned > 5 ? 5 : spanned;
    svc.limits.modem_count = modem_count_for_model_from(svc.paths.model.c_str());
    char records[24] = "";
    // Set before the file is asked, so that a setting removed or spoilt since the last load falls
    // back to the default.
    svc.status_records = API_STATUS_RECORDS_DEFAULT;
    if (cli_read_key_value(svc.paths.api_conf.c_str(), "status-records", records, sizeof records) == 1) {
      char *end = nullptr;
      unsigned long long n = strtoull(records, &end, 10);
      // The whole text must be a number: "5000x" stops at the x and is ignored. A value out of
      // range keeps the default too and is not moved to the nearest limit.
      if (end != records && *end == '\0' && n >= API_STATUS_RECORDS_MIN && n <= 10000000ULL)
        svc.status_records = static_cast<size_t>(n);
    }
    svc.loaded = true;
  }
  return svc.limits;
}

// The request as a log line shows it: the value of passwd left out, control
// bytes as '.', cut to 300 bytes.
std::string loggable(const std::string &query) {
  std::string out;
  size_t pos = 0;
  // The <= gives an empty query, or an empty piece after a last '&', its own pass; the piece
  // without a following '&' sets pos past the size and ends the loop.
  while (pos <= query.size()) {
    size_t amp = query.find('&', pos);
    std::string piece = query.substr(pos, amp == std::string::npos ? std::string::npos : amp - pos);
    if (piece.compare(0, 7, "passwd=") == 0) piece = "passwd=";
    if (!out.empty()) out += "&";
    out += piece;
    pos = amp == std::string::npos ? query.size() + 1 : amp + 1;
  }
  if (out.size() > 300) out.resize(300);
  // A line end inside the request would otherwise split the log entry in two.
  for (char &c : out)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '.';
  return out;
}

// One line of the live log of a send interface: time, client, request,
// answer. A log beyond its size limit is moved aside first.
void live_log(webapi_service &svc, api_transport transport, const std::string &client_ip, const std::string &query,
              const std::string &answer) {
  const std::string &path = transport == API_HTTP ? svc.paths.http_log : svc.paths.tcp_log;
  time_t now = time(nullptr);
  struct tm tm;
  localtime_r(&now, &tm);
  char stamp[32];
  strftime(stamp, sizeof stamp, "%b %e %H:%M:%S", &tm);
  std::string ip = client_ip.substr(0, 45);
  for (char &c : ip)
    if (static_cast<unsigned char>(c) < 0x20) c = '.';
  std::string line = std::string("[") + stamp + "] : " + ip + " : /sendmsg?" + loggable(query) + " : " + answer + "\n";
  // The size check, the rename and the append belong under one lock: two threads that both saw a
  // full log would rename twice, and the second would put the new short log over the old one.
  std::lock_guard<std::mutex> hold(svc.log_lock);
  struct stat sb;
  // One older log is kept, since the rename replaces an earlier ".old".
  if (stat(path.c_str(), &sb) == 0 && sb.st_size > svc.paths.log_limit) rename(path.c_str(), (path + ".old").c_str());
  // Opened again for each line, so that the first line after a rename creates the new file. If
  // that fails the line is lost, but the client's answer is not affected.
  gw_unique_fd fd(gw_open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0644));
  if (fd) gw_write_all(fd.get(), line.data(), line.size());
}

// Appends a status record for a request of owner ("" before the credentials
// were checked). 0 and *id, or -1.
int new_status(webapi_service &svc, int code, const std::string &owner, uint32_t *id) {
  current_limits(svc);  // the settings, read again after a reload
  size_t bound;
  {
    // current_limits takes this same mutex, which is not recursive, so it must have returned
    // before the lock is taken here.
    std::lock_guard<std::mutex> hold(svc.settings_lock);
    bound = svc.status_records;
  }
  api_stat_paths paths;
  // The paths are borrowed from the strings in svc.paths, which must not change during the append.
  paths.status = svc.paths.status_file.c_str();
  paths.owners = svc.paths.owners_file.c_str();
  paths.max_records = bound;
  // api_stat_append leaves the ordering of threads to its caller; this lock keeps two requests
  // from being given the same id.
  std::lock_guard<std::mutex> hold(svc.stat_lock);
  return api_stat_append(paths, code, time(nullptr), owner, id);
}

// A refusal: its record in the status file (for the failure log), then the answer.
std::string refuse(webapi_service &svc, int code, const std::string &owner = std::string()) {
  uint32_t id;
  // The result is ignored on purpose: the client gets its refusal even when no record could be
  // written. A refusal with a record uses up a message id, so the ids of accepted messages can
  // have gaps.
  new_status(svc, code, owner, &id);
  return err(code);
}

// The result is dropped, so a record that has been trimmed away meanwhile or a failed write does
// not change the client's answer. The record's time moves to now along with the code.
void set_status(webapi_service &svc, uint32_t id, int code) {
  api_stat_set(svc.paths.status_file.c_str(), id, code, time(nullptr));
}

// Writes the request file: a fresh name in the request directory whose end
// carries the route. 0 and path, or -1.
int write_request_file(webapi_service &svc, uint32_t msgid, const api_send_request &req, std::string &path) {
  // The longest suffix is 11 + 12 + 12 = 35 characters, which fits with its NUL.
  char suffix[48];
  snprintf(suffix, sizeof suffix, "-%u-%d-%d", msgid, req.modem_index, req.priority);
  // Message 42 for modem index 2 with priority 1 gives "apiXXXXXX-42-2-1"; mkostemps is told the
  // length of the suffix, here 7, to find the X's in front of it.
  std::string name = svc.paths.request_dir + "/apiXXXXXX" + suffix;
  std::vector<char> buf(name.begin(), name.end());
  buf.push_back('\0');
  // Close-on-exec from the start: the web server starts CGI programs from other threads.
  int fd = mkostemps(buf.data(), static_cast<int>(strlen(suffix)), O_CLOEXEC);
  if (fd < 0) return -1;
  // Closes the descriptor on both ways out.
  gw_unique_fd owner(fd);
  std::string text = request_text_build(api_send_fields(req));
  if (gw_write_all(fd, text.data(), text.size()) != 0) {
    // A request written only in part must not stay in the directory.
    unlink(buf.data());
    return -1;
  }
  // mkostemps put the real name into buf; name still holds the X's.
  path.assign(buf.data());
  return 0;
}

// What gatewayd's refusal of a request means for the client.
int code_of_gateway_refusal(const std::string &reply) {
  // The reply is judged by its wording and the first hit wins, so these fragments must follow
  // gatewayd's texts. A reply that fits none of them counts as a system error.
  if (reply.find("does not exist") != std::string::npos) return API_CODE_BAD_RECIPIENT;
  if (reply.find("full") != std::string::npos || reply.find("room") != std::string::npos ||
      reply.find("cannot store") != std::string::npos)
    return API_CODE_BUSY;
  return API_CODE_SYSTEM;
}

// Up to the point where the request has its own id, errors go through refuse, which makes a record
// for them. After that set_status changes the existing record instead, so that a request does not
// leave two.
std::string send_answer(webapi_service &svc, const std::string &query, api_transport transport) {
  std::vector<api_param> params;
  if (api_split_query(query, transport, api_send_params, params) != 0) return refuse(svc, API_CODE_PARSE);
  const std::string *user = api_param_value(params, "user");
  const std::string *passwd = api_param_value(params, "passwd");
  // A user of another level is refused with the same code as a wrong password.
  if (!user || !passwd ||
      api_user_check(svc.paths.users.c_str(), *user, *passwd) != API_USER_SENDER)
    return refuse(svc, API_CODE_AUTH);
  api_send_request req;
  int code = api_send_check(params, current_limits(svc), req);
  if (code != 0) return refuse(svc, code, *user);

  uint32_t id;
  // refuse is not used here, as it would need the record that just could not be written.
  if (new_status(svc, API_CODE_RECEIVED, *user, &id) != 0) return err(API_CODE_SYSTEM);
  std::string path;
  // The id has to exist by now because the file name carries it.
  if (write_request_file(svc, id, req, path) != 0) {
    set_status(svc, id, API_CODE_SYSTEM);
    return err(API_CODE_SYSTEM);
  }
  const char *form = req.category == API_CAT_BROADCAST ? "send-sms api2 "
                     : req.category == API_CAT_ACTION  ? "send-sms api3 "
                                                       : "send-sms api ";
  std::string reply;
  switch (api_gateway_command(svc.paths.gateway_port, form + path, svc.paths.gateway_timeout_ms, reply)) {
    case API_PEER_OK:
      break;
    case API_PEER_TIMEOUT:
      // gatewayd may still take the file; it is left for it.
      set_status(svc, id, API_CODE_TIMEOUT);
      return err(API_CODE_TIMEOUT);
    case API_PEER_ABSENT:
      // Unlike after a timeout, the file is taken back, so that no request stays behind for a send
      // reported as failed.
      unlink(path.c_str());
      set_status(svc, id, API_CODE_BUSY);
      return err(API_CODE_BUSY);
    case API_PEER_FAILED:
      unlink(path.c_str());
      set_status(svc, id, API_CODE_SYSTEM);
      return err(API_CODE_SYSTEM);
  }
  // API_PEER_OK only tells that the exchange worked; whether gatewayd accepted the request stands
  // in the reply.
  if (reply.compare(0, 5, "ERROR") == 0) {
    code = code_of_gateway_refusal(reply);
    set_status(svc, id, code);
    return err(code);
  }
  // The answer reads "OK 42 3" for message 42 at a load of 3. The record keeps its received code
  // here, and gatewayd rewrites it later.
  int load = api_current_load(svc.paths.job_db.c_str(), svc.paths.shm_key, current_limits(svc).modem_count);
  return "OK " + std::to_string(id) + " " + std::to_string(load);
}

// Checks the credentials of a query interface: any SMS user.
bool query_user(webapi_service &svc, const std::vector<api_param> &params) {
  const std::string *user = api_param_value(params, "user");
  const std::string *passwd = api_param_value(params, "passwd");
  return user && passwd && api_user_check(svc.paths.users.c_str(), *user, *passwd) != API_USER_NONE;
}

// Takes plain digits only, without sign or spaces. Ten digits cannot overflow the 64-bit sum, so
// the range is checked once at the end: 4294967295 passes, 4294967296 and 0 do not. webapi_receive
// holds its limit to the same rule.
bool parse_msgid(const std::string &text, uint32_t &out) {
  if (text.empty() || text.size() > 10) return false;
  unsigned long long v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  if (v == 0 || v > 0xffffffffULL) return false;
  out = static_cast<uint32_t>(v);
  return true;
}

std::string dotted(uint32_t address) {
  struct in_addr a;
  a.s_addr = htonl(address);
  char text[INET_ADDRSTRLEN] = "";
  inet_ntop(AF_INET, &a, text, sizeof text);
  return text;
}

// The slaves' message ids of a job given to several slaves: the records of
// the slave message-id file (an 8-byte header, then {master id, slave
// address, slave id}) that the status record points at, as "address:id".
std::string slave_ids(const std::string &path, const api_stat_record &rec) {
  std::string out;
  gw_unique_fd fd(gw_open(path.c_str(), O_RDONLY, 0));
  if (!fd) return out;
  for (int i = 0; i < rec.slave_records; i++) {
    unsigned char r[12];
    // The sixth record, index 5, starts at 8 + 5 * 12 = 68.
    off_t at = 8 + (static_cast<off_t>(rec.first_slave_record) + i) * 12;
    // A short read ends the list, and the ids gathered so far are still returned.
    if (gw_pread(fd.get(), r, sizeof r, at) != static_cast<ssize_t>(sizeof r)) break;
    // A record that belongs to another message is passed over without ending the list.
    if (be_get32(r) != rec.msgid) continue;
    out += " " + dotted(be_get32(r + 4)) + ":" + std::to_string(be_get32(r + 8));
  }
  return out;
}

std::string status_line(webapi_service &svc, const api_stat_record &rec) {
  const char *text = api_stat_code_text(rec.code);
  std::string out = std::to_string(rec.msgid) + " " + std::to_string(rec.code) + " " + (text ? text : "Unknown");
  // The slave's index, address and message id are added only when an address is recorded;
  // otherwise the line ends after the text.
  if (rec.code == API_CODE_ONE_SLAVE && rec.slave_address != 0)
    out += " " + std::to_string(rec.slave_index) + " " + dotted(rec.slave_address) + " " +
           std::to_string(rec.slave_msgid);
  if (rec.code == API_CODE_SLAVES) out += slave_ids(svc.paths.slave_ids_file, rec);
  return out;
}

}  // namespace

webapi_service &webapi_default_service() {
  // Created on the first call, once even when several threads arrive together, and shared by the
  // whole process.
  static webapi_service svc;
  return svc;
}

void webapi_reload(webapi_service &svc) {
  {
    // This block ends before current_limits is called, which locks the same mutex and would
    // otherwise block forever.
    std::lock_guard<std::mutex> hold(svc.settings_lock);
    svc.loaded = false;
  }
  current_limits(svc);
}

std::string webapi_send(webapi_service &svc, const std::string &query, api_transport transport,
                        const std::string &client_ip) {
  std::string answer = send_answer(svc, query, transport);
  // Logged after the answer is known, so refused sends appear in the log as well.
  live_log(svc, transport, client_ip, query, answer);
  return answer;
}

std::string webapi_status(webapi_service &svc, const std::string &query, api_transport transport) {
  std::vector<api_param> params;
  // Errors of a query are returned with err and not refuse: asking for a status uses up no message
  // id.
  if (api_split_query(query, transport, status_params, params) != 0) return err(API_CODE_PARSE);
  if (!query_user(svc, params)) return err(API_CODE_AUTH);
  const std::string *msgid = api_param_value(params, "msgid");
  uint32_t id;
  if (!msgid || !parse_msgid(*msgid, id)) return err(API_CODE_PARSE);
  // A message's status is its sender's: for anybody else (and for a record
  // whose owner is not known) the id is not found.
  api_stat_record rec;
  std::string owner;
  if (api_stat_owner(svc.paths.owners_file.c_str(), id, &owner) != 1 || owner.empty() ||
      !api_equal_constant_time(owner, *api_param_value(params, "user")) ||
      api_stat_get(svc.paths.status_file.c_str(), id, &rec) != 1) {
    // Starts from an empty record, so that nothing from a failed read reaches the answer.
    rec = api_stat_record();
    rec.msgid = id;
    rec.code = API_CODE_NOT_FOUND;
  }
  return status_line(svc, rec);
}

std::string webapi_receive(webapi_service &svc, bool fetch, const std::string &query, api_transport transport) {
  std::vector<api_param> params;
  if (api_split_query(query, transport, fetch ? fetch_params : count_params, params) != 0)
    return err(API_CODE_PARSE);
  if (!query_user(svc, params)) return err(API_CODE_AUTH);
  std::string q = transport == API_HTTP ? "http^|^" : "tcp^|^";
  q += fetch ? "recvmsg^|^" : "querycount^|^";
  std::vector<const char *> fields;
  if (fetch) fields.push_back("limit");
  for (const char *f : {"number", "fromdate", "todate", "fromtime", "totime", "text"}) fields.push_back(f);
  for (const char *f : fields) {
    const std::string *v = api_param_value(params, f);
    // A missing and an empty parameter both become "Nil", because the receiver tells the fields
    // apart by position.
    std::string value = v && !v->empty() ? *v : "Nil";
    // A separator inside a value would shift every field after it.
    if (value.find('\0') != std::string::npos || value.find("^|^") != std::string::npos) return err(API_CODE_PARSE);
    if (!strcmp(f, "limit") && value != "Nil") {
      // n serves the check alone; the limit is passed on as the client wrote it.
      uint32_t n;
      if (!parse_msgid(value, n)) return err(API_CODE_PARSE);
    }
    q += value + "^|^";
  }
  // The 1 is for the NUL added below: 511 bytes of text pass, 512 are refused.
  if (q.size() + 1 > 512) return err(API_CODE_PARSE);  // what the store reads of a query
  q.push_back('\0');
  std::string text;
  api_peer_result r;
  {
    // The exchanges share one client path, so they run one at a time; a slow one holds up the
    // others until it ends or times out.
    std::lock_guard<std::mutex> hold(svc.recv_lock);
    r = api_recv_exchange(svc.paths.recv_server.c_str(), svc.paths.recv_client.c_str(), q, svc.paths.recv_timeout_ms,
                          text);
  }
  if (r == API_PEER_OK) return text;
  if (r == API_PEER_TIMEOUT && !text.empty()) return text;  // the partial replies that came
  return err(r == API_PEER_TIMEOUT ? API_CODE_TIMEOUT : r == API_PEER_ABSENT ? API_CODE_BUSY : API_CODE_SYSTEM);
}

api_answer webapi_http(webapi_service &svc, const std::string &path, const std::string &query,
                       const std::string &client_ip) {
  // An "Err:" answer still has HTTP status 200; 404 is kept for an unknown path.
  api_answer a{200, "text/plain", ""};
  if (path == "/sendmsg") {
    a.body = webapi_send(svc, query, API_HTTP, client_ip);
  } else if (path == "/getstatus") {
    a.body = webapi_status(svc, query, API_HTTP);
  } else if (path == "/querycount") {
    a.body = webapi_receive(svc, false, query, API_HTTP);
  } else if (path == "/recvmsg") {
    a.body = webapi_receive(svc, true, query, API_HTTP);
  } else {
    a.status = 404;
    a.body = err(API_CODE_PARSE);
  }
  return a;
}

std::string webapi_tcp(webapi_service &svc, const std::string &line, const std::string &client_ip) {
  std::string l = line;
  while (!l.empty() && (l.back() == '\r' || l.back() == '\n')) l.pop_back();
  size_t q = l.find('?');
  // Without a '?' q is npos, so the whole line is the path and the query is empty. In
  // "/getstatus?user=a" q is 10.
  std::string path = l.substr(0, q);
  std::string query = q == std::string::npos ? std::string() : l.substr(q + 1);
  if (path == "/sendmsg") return webapi_send(svc, query, API_TCP, client_ip);
  if (path == "/getstatus") return webapi_status(svc, query, API_TCP);
  if (path == "/querycount") return webapi_receive(svc, false, query, API_TCP);
  if (path == "/recvmsg") return webapi_receive(svc, true, query, API_TCP);
  // TCP has no status beside the text, so an unknown path gets the parse error alone, with no
  // record and no log line.
  return err(API_CODE_PARSE);
}

api_answer api_http_request(const std::string &path, const std::string &query, const std::string &client_ip) {
  return webapi_http(webapi_default_service(), path, query, client_ip);
}

std::string api_tcp_request(const std::string &line, const std::string &client_ip) {
  return webapi_tcp(webapi_default_service(), line, client_ip);
}

void api_reload_settings() { webapi_reload(webapi_default_service()); }
