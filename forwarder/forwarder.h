// forwarder: hands received messages on to the customer's server, as an HTTP
// form post whose "XMLDATA" field holds an XML document or over a plain TCP
// connection. The inbox store writes the messages into the post file and
// notifies; the forwarder sends them two per request.
//
// Messages of a request that fails (refused, no answer, a status other than
// 200, a TCP reply other than "OK", no host name) are kept in the retry file
// and sent again later, first after FWD_RETRY_FIRST_MS and then after an
// interval that doubles up to FWD_RETRY_CAP_MS; messages that arrive while
// some are waiting queue behind them, so the order stays. A request whose
// answer was success is removed from the retry file before the next is sent.
#pragma once
#include <stddef.h>
#include <stdint.h>

#include <deque>
#include <functional>
#include <string>
#include <vector>

const long FWD_RETRY_FIRST_MS = 5000;
const long FWD_RETRY_CAP_MS = 300000;
// Time limits of one request (program time): each byte of an HTTP answer,
// the whole HTTP answer header, the TCP reply.
const long FWD_HTTP_BYTE_MS = 30000;
const long FWD_HTTP_HEADER_MS = 30000;
const long FWD_TCP_REPLY_MS = 20000;
// Longest HTTP answer header kept; the rest is not read.
const size_t FWD_HEADER_MAX = 8192;
// Time limit of the connection to the server (program time): a server whose
// queue of connections is full, or an address that does not answer, fails
// the request like a refused connection.
const long FWD_CONNECT_MS = 20000;
// The messages kept for a retry take at most this many bytes of the retry
// file (each record with its length field): more than twice what the inbox
// store itself keeps, so that only a long outage over restarts of the
// forwarder, each handing it a full inbox, comes near it. Beyond it the
// oldest are dropped, each with a fail-log line naming it (its inbox row stays).
const size_t FWD_RETRY_MAX = 2u << 20;
// Longest record taken from a post or retry file; a longer length ends the
// reading (what follows is not records), and the bytes left are logged.
const size_t FWD_RECORD_MAX = 65536;

struct fwd_paths {
  std::string conf = "/var/config/http_server_conf";
  std::string profile = "/var/config/http_server_conf_1";
  std::string sock = "/var/run/UNIXSOCKETHTTP";
  std::string store_sock = "/var/run/TEMP_UNIXSOCKETHTTP";
  std::string post_file = "/var/run/inbox_sms_post_1";
  std::string retry_file = "/var/Inbox/forward_retry";
  std::string inbox_db = "/var/Inbox/Inbox.db";
};

struct fwd_settings {
  long interval = 0;  // seconds; 0 immediate mode
  long protocol = 1;  // 1 HTTP, 0 TCP
  bool enabled = false;
  std::string host, port = "80", page, user, password;
  long auth = 0;
};

struct fwd_message {
  std::string modem, sender, date, time, text;  // text as read (not escaped)
};

// The value of key in a file of "key=value" lines (a line counts when it
// begins with key; the value runs from the first "=" to the line end; an
// empty value is missing). true when found.
bool fwd_read_key(const std::string &path, const char *key, std::string &value);
void fwd_read_settings(const fwd_paths &paths, fwd_settings &s);
void fwd_read_profile(const fwd_paths &paths, fwd_settings &s);

// One post record's text: five "^|^"-terminated fields. false when a field is
// missing. The text is cut before its first "\r\n" and all fields to their widths.
bool fwd_parse_record(const std::string &record, fwd_message &m);
// Post-file records (32-bit big-endian length, text with its zero byte) to
// record texts; reading ends at a length that cannot be read, is 0 or -1 or
// runs past the end. Writing is the inverse.
std::vector<std::string> fwd_split_records(const std::string &bytes);
std::string fwd_join_records(const std::vector<std::string> &records);

// Records kept in order within a bound of bytes (each record counts its
// length field too). add() puts one behind the others and then drops the
// oldest while the total is above max, handing each to dropped.
struct fwd_kept {
  std::deque<std::string> records;
  size_t bytes = 0;
  size_t max = FWD_RETRY_MAX;
  std::function<void(const std::string &record)> dropped;
  void add(std::string record);
};
// Adds the records of a post or retry file to kept, reading them one after
// the other (a file of any size; at most kept.max bytes are held). Reading
// ends as for fwd_split_records, and at a length above FWD_RECORD_MAX;
// *unread is then the number of bytes left behind. false (errno) when the
// file cannot be opened as a regular file or read.
bool fwd_read_records(const std::string &path, fwd_kept &kept, uint64_t *unread);

std::string fwd_xml_escape(const std::string &text);
std::string fwd_percent_encode(const std::string &text);
// Body of an HTTP request (prefix + percent-encoded document) and of a TCP request.
std::string fwd_http_body(const fwd_settings &s, const std::vector<fwd_message> &msgs);
std::string fwd_tcp_body(const fwd_settings &s, const std::vector<fwd_message> &msgs);

// The address "http://host:port/page" taken apart. false when the scheme is
// not http. The host keeps only letters, digits, "-", ":" and "."; the path
// loses every byte below 0x21 and 0x7f, so the request line stays one line.
struct fwd_url {
  std::string host;
  int port = 80;
  std::string path;
};
bool fwd_parse_url(const std::string &url, fwd_url &u);
std::string fwd_http_request(const fwd_url &u, const std::string &body);
std::string fwd_tcp_request(const fwd_settings &s, const std::string &body);

// Verdict on an HTTP answer header (as read, possibly cut). ok for status
// 200; otherwise failure holds the failure line.
struct fwd_verdict {
  bool ok = false;
  std::string failure;
};
fwd_verdict fwd_check_http_header(const std::string &header);

// Reads an HTTP answer header from fd one byte at a time until an empty line,
// the end of the stream, FWD_HEADER_MAX bytes, or a wait that times out (per
// byte or for the whole header). false ("No response") when nothing of the
// current line was read at a time-out or error. stop() is asked after every
// interrupted wait; true ends the reading.
bool fwd_read_http_header(int fd, std::string &header, const std::function<bool()> &stop);

// Outcome of one request, for the retry decision.
enum class fwd_outcome { sent, failed };

struct fwd_logger {
  std::function<void(const std::string &)> line;  // one system-log line
};

// The process state.
struct forwarder {
  fwd_paths paths;
  fwd_settings s;
  fwd_logger log;
  std::function<bool()> stop = [] { return false; };
  int sock = -1;
  std::string context;     // failure context of the pending request
  fwd_message last;        // last message read
  long retry_ms = 0;       // current retry interval; 0 none waiting
  int64_t retry_at = 0;    // program time of the next retry
  int64_t tick_at = 0;     // program time of the next batch tick; 0 none
  long period = 0;         // batch timer period (seconds)
  size_t retry_max = FWD_RETRY_MAX;  // bound of the retry file
};

// Sends the messages of one request by the protocol and logs as it goes.
fwd_outcome fwd_send_request(forwarder &f, const std::vector<fwd_message> &msgs);
// Handles one datagram received on the forwarder's socket. Returns false when
// the process is to end (status disabled).
bool fwd_handle_datagram(forwarder &f, const std::string &datagram);
// Sends what waits in the retry file; called when its time has come.
void fwd_retry(forwarder &f);
// Sends "req_sms_data <n>" to the inbox store.
void fwd_request_data(forwarder &f, long n);
// Batch timer: start, and one tick.
void fwd_start_timer(forwarder &f, long seconds);
void fwd_timer_tick(forwarder &f);
// Ends the process's work: records of the post file that were not sent join
// the retry file, and the post file is deleted.
void fwd_shutdown(forwarder &f);
