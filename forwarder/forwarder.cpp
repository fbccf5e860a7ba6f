// forwarder: formats, answers and the requests to the customer's server.
#include "forwarder.h"

#include <arpa/inet.h>
#include <ctype.h>
#include <stdarg.h>
#include <strings.h>
#include <errno.h>
#include <netdb.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "byte_order.h"
#include "fd.h"
#include "gw_clock.h"
#include "net.h"
#include "parsing.h"
#include "trace.h"

namespace {

// Sent to the customer's server as well as logged: the User-Agent line of an HTTP request and the
// From line of a TCP one are built from this and VERSION.
const char LABEL[] = "Tessera Hub";
const char VERSION[] = "1.41";
// Divides the fields of a stored record in fwd_parse_record, and is also the delimiter passed when
// a value is taken from a datagram.
const char SEP[] = "^|^";
// Longest text setting in bytes; the profile file and the set-sms datagram are both cut to it, so
// a setting has the same limit whichever way it arrives.
const size_t TEXT_MAX = 99;

std::string cut(const std::string &v, size_t n) { return v.size() > n ? v.substr(0, n) : v; }

// Reads leading digits as strtol does: "12ab" gives 12, and text without a number gives 0. A
// non-numeric "protocol" therefore selects 0, the TCP form.
long decimal(const std::string &v) { return strtol(v.c_str(), nullptr, 10); }

std::string fmt(const char *format, ...) GW_PRINTF(1, 2);
// vasprintf allocates the result at the size it needs, so long message bodies are not cut; the
// copy is freed here. A formatting failure gives an empty string.
std::string fmt(const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  char *out = nullptr;
  int n = vasprintf(&out, format, ap);
  va_end(ap);
  if (n < 0) return std::string();
  std::string s(out, n);
  free(out);
  return s;
}

}  // namespace

// Returns the first non-empty value found for key. On false, whether the file cannot be opened or
// the key has no value, the caller's value is untouched, which lets the settings readers keep what
// they had.
bool fwd_read_key(const std::string &path, const char *key, std::string &value) {
  FILE *f = fopen(path.c_str(), "re");
  if (!f) return false;
  gw_unique_file own(f);
  char line[256];
  size_t klen = strlen(key);
  while (fgets(line, sizeof line, f)) {
    if (strncmp(line, key, klen) != 0) continue;
    const char *eq = strchr(line, '=');
    if (!eq) continue;
    // The value starts after the first "=", so a later one belongs to it: "password=a=b" gives
    // "a=b".
    std::string v(eq + 1);
    while (!v.empty() && (v.back() == '\n' || v.back() == '\r')) v.pop_back();
    // An empty value counts as absent, and the search goes on to later lines.
    if (v.empty()) continue;
    value = v;
    return true;
  }
  return false;
}

void fwd_read_settings(const fwd_paths &paths, fwd_settings &s) {
  std::string v;
  if (fwd_read_key(paths.conf, "timeout", v)) s.interval = decimal(v);
  if (fwd_read_key(paths.conf, "protocol", v)) s.protocol = decimal(v);
  // Unlike the two settings above, this one is assigned in any case: a missing file or "status"
  // key turns forwarding off instead of keeping the earlier state.
  s.enabled = fwd_read_key(paths.conf, "status", v) && v == "enable";
}

// A key that is missing or empty leaves its setting as it was, so this can be run over settings
// that are already filled.
void fwd_read_profile(const fwd_paths &paths, fwd_settings &s) {
  std::string v;
  if (fwd_read_key(paths.profile, "hostname", v)) s.host = cut(v, TEXT_MAX);
  if (fwd_read_key(paths.profile, "port", v)) s.port = cut(v, TEXT_MAX);
  // The file spells this key with a hyphen, while the set-sms datagram in fwd_handle_datagram
  // spells it "default_page".
  if (fwd_read_key(paths.profile, "default-page", v)) s.page = cut(v, TEXT_MAX);
  if (fwd_read_key(paths.profile, "authentication", v)) s.auth = decimal(v);
  if (fwd_read_key(paths.profile, "username", v)) s.user = cut(v, TEXT_MAX);
  if (fwd_read_key(paths.profile, "password", v)) s.password = cut(v, TEXT_MAX);
}

// Each of the five fields must be closed by SEP, the last one too: "a^|^b^|^c^|^d^|^e" is refused,
// and the same with "^|^" at its end is accepted. What follows the fifth separator is ignored, and
// m is unchanged when the result is false.
bool fwd_parse_record(const std::string &record, fwd_message &m) {
  std::string text(record.c_str());  // up to its zero byte
  std::string f[5];
  size_t at = 0;
  for (auto &field : f) {
    size_t end = text.find(SEP, at);
    if (end == std::string::npos) return false;
    field = text.substr(at, end - at);
    at = end + strlen(SEP);
  }
  // The message text ends at its first CR LF, before the length limit is applied. A line feed
  // alone stays in the text.
  size_t crlf = f[4].find("\r\n");
  if (crlf != std::string::npos) f[4].resize(crlf);
  m.modem = cut(f[0], 99);
  m.sender = cut(f[1], 53);
  m.date = cut(f[2], 19);
  m.time = cut(f[3], 19);
  m.text = cut(f[4], 299);
  return true;
}

// A record is a four-byte length followed by that many bytes. Splitting stops at the first length
// that is zero, negative or longer than what is left; the records before it are still returned.
std::vector<std::string> fwd_split_records(const std::string &bytes) {
  std::vector<std::string> out;
  size_t at = 0;
  while (bytes.size() - at >= 4) {
    // The signed type makes a length with its top bit set negative, so the next line ends the loop
    // on it.
    int32_t len = static_cast<int32_t>(be_get32(reinterpret_cast<const unsigned char *>(bytes.data() + at)));
    if (len == 0 || len < 0) break;
    at += 4;
    // at already stands behind the length and never passes the end, so this subtraction cannot
    // wrap.
    if (static_cast<size_t>(len) > bytes.size() - at) break;
    out.push_back(bytes.substr(at, len));
    at += len;
  }
  return out;
}

namespace {

// Reads len bytes unless the file ends first; the bytes read, or -1.
ssize_t read_full(int fd, void *buf, size_t len) {
  // One gw_read may deliver less than asked, so the loop goes on until len bytes are there. A
  // result below len tells the caller that the file ended early.
  size_t at = 0;
  while (at < len) {
    ssize_t n = gw_read(fd, static_cast<char *>(buf) + at, len - at);
    if (n < 0) return -1;
    if (n == 0) break;
    at += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(at);
}

}  // namespace

// bytes counts each record with its four-byte length, as it will lie in the file. The new record
// goes in first, then the oldest leave until the total fits: with max 20 and records of 6 bytes,
// the third makes 30, and one drop brings it to 20. A record larger than max by itself ends up
// dropped too.
void fwd_kept::add(std::string record) {
  bytes += 4 + record.size();
  records.push_back(std::move(record));
  while (bytes > max && !records.empty()) {
    std::string old = std::move(records.front());
    records.pop_front();
    bytes -= 4 + old.size();
    // Called after the record has left the queue and the count, so the callback sees both already
    // up to date. No callback means dropping without a report.
    if (dropped) dropped(old);
  }
}

// Reads record by record instead of loading the whole file, letting kept.add enforce its bound on
// the way. False means the file could not be opened or read; records added before a read error
// stay in kept.
bool fwd_read_records(const std::string &path, fwd_kept &kept, uint64_t *unread) {
  *unread = 0;
  gw_unique_fd fd(gw_open_regular(path.c_str(), O_RDONLY | O_CLOEXEC, 0));
  struct stat st;
  if (!fd || fstat(fd.get(), &st) != 0) return false;
  // The size is taken once, so bytes appended while this runs are not read.
  uint64_t left = static_cast<uint64_t>(st.st_size);
  std::string record;
  while (left >= 4) {
    unsigned char head[4];
    ssize_t n = read_full(fd.get(), head, 4);
    if (n < 0) return false;
    if (n < 4) break;  // shorter than it was: what is left counts as unread
    int32_t len = static_cast<int32_t>(be_get32(head));
    // Checked before the resize, so a damaged length cannot cause a huge allocation. left still
    // includes the four length bytes here: in a 20-byte file with a 6-byte record followed by a
    // length of 50, the first record leaves 10, 50 exceeds 6, and 10 bytes are reported unread.
    if (len <= 0 || static_cast<uint64_t>(len) > left - 4 || static_cast<size_t>(len) > FWD_RECORD_MAX) break;
    record.resize(static_cast<size_t>(len));
    n = read_full(fd.get(), &record[0], record.size());
    if (n < 0) return false;
    if (n < len) break;
    // Reduced once the record is complete, so a record cut short counts as unread together with
    // its length.
    left -= 4 + static_cast<uint64_t>(len);
    kept.add(record);
  }
  *unread = left;
  return true;
}

// Writes the layout that fwd_split_records and fwd_read_records take apart. An empty record would
// get length 0, at which both of them stop.
std::string fwd_join_records(const std::vector<std::string> &records) {
  std::string out;
  for (const auto &r : records) {
    unsigned char len[4];
    be_put32(len, static_cast<uint32_t>(r.size()));
    out.append(reinterpret_cast<char *>(len), 4);
    out += r;
  }
  return out;
}

// Works in one pass, so the "&" of an inserted entity is not escaped again. The percent sign
// becomes an entity because the text is percent-encoded afterwards: "5%" turns into "5&#37;" here
// and "5%26%2337%3B" in the request.
std::string fwd_xml_escape(const std::string &text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '%': out += "&#37;"; break;
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string fwd_percent_encode(const std::string &text) {
  static const char special[] = "\"$&+,/:;=?@ <>#%{}|[]\\^~`\t\n\v\f\r";
  std::string out;
  for (char c : text) {
    // strchr also finds the terminating zero of the list, so a zero byte has to be excluded first.
    // Bytes outside the list, those above 127 included, pass unchanged; a space becomes %20, not
    // "+".
    if (c != '\0' && strchr(special, c)) {
      out += fmt("%%%02X", static_cast<unsigned char>(c));
    } else {
      out += c;
    }
  }
  return out;
}

// Puts the whole batch into one XML document, carried as the form field XMLDATA.
std::string fwd_http_body(const fwd_settings &s, const std::vector<fwd_message> &msgs) {
  std::string prefix = s.auth ? fmt("%s=%s&%s=%s&%s", "username", s.user.c_str(), "password", s.password.c_str(),
                                    "XMLDATA=")
                              : std::string("XMLDATA=");
  std::string doc = "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\r\n<Response>\r\n";
  for (const auto &m : msgs) {
    doc += "<MessageNotification>\r\n<ModemNumber>" + m.modem + "</ModemNumber>\r\n<SenderNumber>" + m.sender +
           "</SenderNumber>\r\n<Date>" + m.date + "</Date>\r\n<Time>" + m.time + "</Time>\r\n<Message>" +
           fwd_xml_escape(m.text) + "</Message>\r\n</MessageNotification>\r\n";
  }
  doc += "</Response>\r\n";
  // The encoding covers the document alone: the "&" and "=" of the prefix must stay as they are to
  // separate the form fields.
  return prefix + fwd_percent_encode(doc);
}

std::string fwd_tcp_body(const fwd_settings &s, const std::vector<fwd_message> &msgs) {
  // Without authentication a single empty line takes the place of the user and password lines.
  // Each message then adds five lines: modem, sender, date, time and text.
  std::string body = s.auth ? s.user + "\r\n" + s.password + "\r\n" : std::string("\r\n");
  for (const auto &m : msgs) body += m.modem + "\r\n" + m.sender + "\r\n" + m.date + "\r\n" + m.time + "\r\n" + m.text + "\r\n";
  return body;
}

bool fwd_parse_url(const std::string &url, fwd_url &u) {
  std::string rest = url;
  size_t colon = url.find(':');
  // What stands before the first colon is taken as the scheme, so "host:8080/x" without "http:" is
  // refused. With no colon at all, http is assumed.
  std::string scheme = colon == std::string::npos ? "HTTP" : url.substr(0, colon);
  if (colon != std::string::npos) rest = url.substr(colon + 1);
  if (strcasecmp(scheme.c_str(), "http") != 0) return false;
  if (gw_starts_with(rest, "//")) rest = rest.substr(2);
  size_t n = 0;
  // The host and port end at the first character that is not a letter, digit, "-", ":" or "."; the
  // zero byte is tested apart because strchr would match it.
  while (n < rest.size() && (isalnum(static_cast<unsigned char>(rest[n])) || strchr("-:.", rest[n]) != nullptr) &&
         rest[n] != '\0')
    n++;
  std::string hostport = rest.substr(0, n);
  std::string path = rest.substr(n);
  size_t pc = hostport.find(':');
  u.host = hostport.substr(0, pc);
  u.port = 80;
  if (pc != std::string::npos) {
    std::string p = hostport.substr(pc + 1);
    char *end = nullptr;
    long v = strtol(p.c_str(), &end, 10);
    // A port that is empty, not a plain number or out of range becomes 0, which connect_to reports
    // as a failed connection. The default of 80 applies when there is no colon, so "host:/page"
    // gives 0.
    u.port = (p.empty() || *end || v < 1 || v > 65535) ? 0 : static_cast<int>(v);
  }
  u.path.clear();
  for (char c : path) {
    unsigned char b = static_cast<unsigned char>(c);
    // Blanks, control bytes, quotes and bytes from 0x7f up are encoded, so a line break in the
    // page cannot end the request line early. "%" passes through, which keeps a page that is
    // already encoded intact.
    if (b <= 0x20 || b >= 0x7f || c == '"')
      u.path += fmt("%%%02X", b);
    else
      u.path += c;
  }
  if (u.path.empty()) u.path = "/";
  return true;
}

// The CR LF after the body is counted in Content-Length, hence the 2: a body of 100 bytes is
// announced as 102. Change both together.
std::string fwd_http_request(const fwd_url &u, const std::string &body) {
  return "POST " + u.path + " HTTP/1.1\r\n" + "HOST: " + u.host + ":" + std::to_string(u.port) + "\r\n" +
         fmt("User-Agent: %s/%s\r\n", LABEL, VERSION) +
         "Accept: text/xml, application/xml, application/xhtml+xml,text/html;q=0.9,text/plain;q=0.8,image/png, "
         "*/*\r\n"
         "Accept-Language: en-us; en;q=0.50\r\n"
         "Accept-Encoding: gzip, deflate\r\n"
         "Accept-Charset: ISO-8859-1, utf-8;q=0.7, *;q=0.7\r\n"
         "Keep-Alive: 300\r\n"
         "Connection: keep-alive\r\n"
         "Content-Type: application/x-www-form-urlencoded\r\n" +
         fmt("Content-Length: %ld\r\n", static_cast<long>(body.size() + 2)) + "\r\n" + body + "\r\n";
}

// A header of three lines, an empty line and the body. As in the HTTP request, Data-Length
// includes the two bytes of the closing CR LF.
std::string fwd_tcp_request(const fwd_settings &s, const std::string &body) {
  return fmt("From: %s/%s", LABEL, VERSION) + "\r\n" + "Authentication" + (s.auth ? ": ON" : ": OFF") + "\r\n" +
         fmt("Data-Length: %ld\r\n", static_cast<long>(body.size() + 2)) + "\r\n" + body + "\r\n";
}

// Judges the first line alone, and 200 is the one code that succeeds. "HTTP/1.1 404 Not Found"
// gives "FAILED DUE TO:404 Not Found"; 201 or a redirect fails in the same way.
fwd_verdict fwd_check_http_header(const std::string &header) {
  fwd_verdict v;
  std::string line = header.substr(0, header.find('\n'));
  if (!line.empty() && line.back() == '\r') line.pop_back();
  size_t b1 = line.find(' ');
  std::string first = line.substr(0, b1);
  // An empty header also ends here, as when the server closes the connection without a byte:
  // fwd_read_http_header returns true for that.
  if (first.find("http") == std::string::npos && first.find("HTTP") == std::string::npos) {
    v.failure = "FAILED DUE TO:" + fmt("Got a non-HTTP response. The first line was:%s", line.c_str());
    return v;
  }
  // Without a space b1 is npos, and b1 + 1 would wrap to 0 and take the whole line again.
  std::string rest = b1 == std::string::npos ? std::string() : line.substr(b1 + 1);
  size_t b2 = rest.find(' ');
  std::string code = rest.substr(0, b2);
  std::string reason = b2 == std::string::npos ? std::string() : rest.substr(b2 + 1);
  char *end = nullptr;
  long c = strtol(code.c_str(), &end, 10);
  bool has_code = !code.empty() && end != code.c_str() && c >= 0 && c < 1000000;
  if (has_code && c == 200) {
    v.ok = true;
    return v;
  }
  // Reached for codes other than 200 or none: a missing reason text makes the answer invalid,
  // while a 200 is accepted without one.
  if (!has_code || reason.empty())
    v.failure = "FAILED DUE TO:Invalid Response\r\n";
  else
    v.failure = "FAILED DUE TO:" + fmt("%ld %s", c, reason.c_str()) + "\r\n";
  return v;
}

namespace {

// Waits for fd within ms of program time, asking stop() after interruptions.
// 1 readable, 0 time-out or stopped, -1 error.
int wait_readable(int fd, long ms, const std::function<bool()> &stop) {
  // Fixed once, so repeated interruptions do not lengthen the wait.
  int64_t deadline = gw_program_ms() + ms;
  for (;;) {
    long left = static_cast<long>(deadline - gw_program_ms());
    if (left <= 0) return 0;
    int r = gw_wait_readable(fd, left);
    if (r >= 0) return r;
    if (errno != EINTR) return -1;
    if (stop()) return 0;
  }
}

}  // namespace

// Reads single bytes until an empty line, the end of the stream or FWD_HEADER_MAX. Each byte may
// take FWD_HTTP_BYTE_MS, but together they stay within FWD_HTTP_HEADER_MS, so a server that
// trickles bytes cannot hold the forwarder.
bool fwd_read_http_header(int fd, std::string &header, const std::function<bool()> &stop) {
  header.clear();
  int64_t deadline = gw_program_ms() + FWD_HTTP_HEADER_MS;
  bool line_has_chars = false;
  while (header.size() < FWD_HEADER_MAX) {
    long left = static_cast<long>(deadline - gw_program_ms());
    int r = left > 0 ? wait_readable(fd, left < FWD_HTTP_BYTE_MS ? left : FWD_HTTP_BYTE_MS, stop) : 0;
    char c;
    // A time-out, a stop and a wait error all become -1 and share the read-error path below.
    ssize_t n = r == 1 ? gw_read(fd, &c, 1) : -1;
    if (n == 0) return true;  // end of stream
    // In the middle of a line the bytes received so far are handed on for judging; at the start of
    // a line it counts as no response.
    if (n < 0) return line_has_chars;
    header += c;
    if (c == '\n') {
      // A carriage return does not count as a character of the line, so CR LF and a bare LF both
      // pass as the empty line that ends the header.
      if (!line_has_chars) return true;
      line_has_chars = false;
    } else if (c != '\r') {
      line_has_chars = true;
    }
  }
  return true;
}

namespace {

void livelog(forwarder &f, const std::string &text) { f.log.line("livelog: " + text); }

// The failure-log writer: the context line, then the failure line.
void faillog(forwarder &f, const std::string &line) {
  // With an interval set, the context is the batch that fwd_send_request prepared; with interval 0
  // it is the last message fwd_retry parsed. Both must be filled before a send can fail.
  if (f.s.interval != 0)
    f.log.line(fmt("%s: %s", "faillog", f.context.c_str()));
  else
    f.log.line(fmt("%s: FROM:%s\nDATE:%s\nTIME:%s\nSMS:%s", "faillog", f.last.sender.c_str(), f.last.date.c_str(),
                   f.last.time.c_str(), f.last.text.c_str()));
  f.log.line(line);
}

// Connects fd to addr within FWD_CONNECT_MS of program time, asking stop()
// after interruptions; fd is blocking again afterwards. 0, or -1 (errno;
// ETIMEDOUT when the time ran out).
int connect_within(int fd, const struct sockaddr_in &addr, const std::function<bool()> &stop) {
  int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return -1;
  int r = connect(fd, reinterpret_cast<const struct sockaddr *>(&addr), sizeof addr);
  // An interrupted connect goes on in the kernel, so it is waited for just like one in progress
  // instead of being called again.
  if (r < 0 && (errno == EINPROGRESS || errno == EINTR)) {
    int64_t deadline = gw_program_ms() + FWD_CONNECT_MS;
    for (;;) {
      long left = static_cast<long>(deadline - gw_program_ms());
      if (left <= 0) {
        errno = ETIMEDOUT;
        break;
      }
      fd_set writable;
      FD_ZERO(&writable);
      FD_SET(fd, &writable);
      int n = gw_select(fd + 1, nullptr, &writable, nullptr, left);
      // When stop() answers true, the next line leaves the loop with r still negative, and the
      // connection counts as failed.
      if (n < 0 && errno == EINTR && !stop()) continue;
      if (n < 0) break;
      if (n == 0) continue;  // the deadline decides
      int err = 0;
      socklen_t len = sizeof err;
      // Writable means the attempt has ended, not that it succeeded; SO_ERROR tells which.
      if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0) {
        r = 0;
      } else {
        errno = err != 0 ? err : errno;
      }
      break;
    }
  }
  // Restoring the flags may change errno, which the caller is promised.
  int saved = errno;
  fcntl(fd, F_SETFL, flags);
  errno = saved;
  return r == 0 ? 0 : -1;
}

// A connected TCP socket to host:port, or -1 after the failure lines.
int connect_to(forwarder &f, const std::string &host, int port, const char *kind, const std::string &body) {
  // body is needed here for the log lines alone; nothing is sent. The lookup asks for IPv4
  // addresses, and the first one is the only one tried.
  std::string lead = fmt("%s to %s Server", LABEL, kind);
  std::string to = fmt("%s Server to %s", kind, LABEL);
  struct addrinfo hints = {}, *res = nullptr;
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  if (host.empty() || getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0 || !res) {
    livelog(f, lead + (strcmp(kind, "HTTP") == 0 ? ":" : "") + "\n" + body + "\n" + to +
                   "\nFAILED:Unknown HOST,Couldn't able to resolve");
    faillog(f, "faillog: FAILED: Unknown HOST,Couldn't able to resolve");
    return -1;
  }
  struct sockaddr_in addr;
  // Copied before the list is freed. The port is set separately because the lookup was made
  // without a service.
  memcpy(&addr, res->ai_addr, sizeof addr);
  freeaddrinfo(res);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  gw_unique_fd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) {
    livelog(f, lead + "\n" + body + "\n" + to + "\nFAILED:Cannot open a socket");
    faillog(f, "faillog: FAILED: Cannot open socket");
    return -1;
  }
  // Port 0 on the wildcard address leaves the choice of the local port to the kernel.
  struct sockaddr_in any = {};
  any.sin_family = AF_INET;
  if (bind(fd.get(), reinterpret_cast<struct sockaddr *>(&any), sizeof any) < 0) {
    faillog(f, fmt("faillog: FAILED: Cannot bind port %d TCP", port));
    return -1;
  }
  // A port of 0 comes from a setting that is empty or not a number; it is refused before
  // connecting but logged like a server that cannot be reached.
  if (port <= 0 || connect_within(fd.get(), addr, f.stop) < 0) {
    livelog(f, lead + "\n" + body + "\n" + to + "\nFAILED:Unable to Connect to Server");
    faillog(f, "faillog: FAILED:  Unable to Connect to Server");
    return -1;
  }
  // The caller owns the socket from here on; the failure returns above leave it to fd to close.
  return fd.release();
}

bool send_all(int fd, const std::string &data) {
  size_t at = 0;
  while (at < data.size()) {
    // MSG_NOSIGNAL turns a connection closed by the server into an error return; otherwise SIGPIPE
    // could end the process. send may take part of the data, so the loop continues from at.
    ssize_t n = send(fd, data.data() + at, data.size() - at, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    at += n;
  }
  return true;
}

fwd_outcome send_http(forwarder &f, const std::string &body) {
  fwd_url u;
  // The slash is added here, so the page is configured without one: "in.php" is requested as
  // "/in.php", and an empty page as "/".
  if (!fwd_parse_url("http://" + f.s.host + ":" + f.s.port + "/" + f.s.page, u)) return fwd_outcome::failed;
  gw_unique_fd fd(connect_to(f, u.host, u.port, "HTTP", body));
  if (!fd) return fwd_outcome::failed;
  std::string request = fwd_http_request(u, body);
  if (!send_all(fd.get(), request)) {
    livelog(f, fmt("%s to HTTP Server\n%s\nHTTP Server to %s\nFAILED:Couldn't Able to Send to Server.\n", LABEL,
                   request.c_str(), LABEL));
    faillog(f, "faillog: FAILED:   Couldn't Able to Send to Server.\n");
    return fwd_outcome::failed;
  }
  livelog(f, fmt("%s to HTTP Server:\n%s", LABEL, request.c_str()));
  std::string header;
  if (!fwd_read_http_header(fd.get(), header, f.stop)) {
    std::string line = fmt("HTTP Server to %s\nFAILED:No response from server , Timed out.", LABEL);
    livelog(f, line);
    faillog(f, "faillog: " + line);
    return fwd_outcome::failed;
  }
  fwd_verdict v = fwd_check_http_header(header);
  if (!v.ok) {
    faillog(f, "faillog: " + v.failure);
    return fwd_outcome::failed;
  }
  fputs("Connection is okay.\n", stdout);
  fflush(stdout);
  return fwd_outcome::sent;
}

fwd_outcome send_tcp(forwarder &f, const std::string &body) {
  // The port goes through decimal, so text without a number gives 0 and connect_to refuses it.
  gw_unique_fd fd(connect_to(f, f.s.host, static_cast<int>(decimal(f.s.port)), "TCP", body));
  if (!fd) return fwd_outcome::failed;
  std::string request = fwd_tcp_request(f.s, body);
  if (!send_all(fd.get(), request)) {
    livelog(f, fmt("%s to TCP Server\n%s\nTCP Server to %s\nFAILED:Couldn't Able to Send to Server.\n", LABEL,
                   request.c_str(), LABEL));
    faillog(f, "faillog: FAILED: Couldn't Able to Send to Server.\n");
    return fwd_outcome::failed;
  }
  livelog(f, fmt("%s to TCP Server\n%s\n", LABEL, request.c_str()));
  char reply[512];
  // A stop request gives 0 as a time-out does, so it is logged as no response and the messages
  // stay for a retry.
  if (wait_readable(fd.get(), FWD_TCP_REPLY_MS, f.stop) != 1) {
    livelog(f, "FAILED:No response from server , Timed out.\n");
    faillog(f, "faillog: FAILED:No response from server , Timed out.\n");
    return fwd_outcome::failed;
  }
  // A single read decides, one byte short of the buffer to leave room for the zero. A read error
  // or a closed connection gives an empty reply, which then fails the "OK" test.
  ssize_t n = gw_read(fd.get(), reply, sizeof reply - 1);
  if (n < 0) n = 0;
  reply[n] = '\0';
  livelog(f, fmt("TCP Server to %s\n %s", LABEL, reply));
  if (strncmp(reply, "OK", 2) != 0) {
    std::string line = fmt("FAILED:  TCP Server Responded with %s\n", reply);
    livelog(f, line);
    faillog(f, "faillog: " + line);
    return fwd_outcome::failed;
  }
  return fwd_outcome::sent;
}

}  // namespace

fwd_outcome fwd_send_request(forwarder &f, const std::vector<fwd_message> &msgs) {
  // Built before anything can fail, because faillog prints it ahead of the failure line.
  f.context.clear();
  for (const auto &m : msgs) {
    f.context += fmt("FROM:%s\r\nDATE:%s\r\nTIME:%s\r\nSMS:%s\r\n", m.sender.c_str(), m.date.c_str(), m.time.c_str(),
                     m.text.c_str());
  }
  f.context = cut(f.context, 511);
  // 1 is HTTP and 0 is the TCP form; another value counts as a failed send, so fwd_retry keeps the
  // messages.
  if (f.s.protocol != 0 && f.s.protocol != 1) return fwd_outcome::failed;
  std::string body = f.s.protocol == 1 ? fwd_http_body(f.s, msgs) : fwd_tcp_body(f.s, msgs);
  if (f.s.host.empty()) {
    livelog(f, fmt("%s to Server\n%s\nFAILED:HOSTNAME  Not Configured.", LABEL, body.c_str()));
    faillog(f, fmt("faillog: FAILED: HOSTNAME Not Configured for modem %d\n", 1));
    return fwd_outcome::failed;
  }
  return f.s.protocol == 1 ? send_http(f, body) : send_tcp(f, body);
}

// Sends "req_sms_data" and n with the terminating zero included. A failure is traced and not
// repeated here.
void fwd_request_data(forwarder &f, long n) {
  std::string req = fmt("%s %ld", "req_sms_data", n);
  gw_unique_fd own(gw_unix_dgram_socket());
  if (!own || gw_unix_dgram_send(own.get(), f.paths.store_sock.c_str(), req.c_str(), req.size() + 1) < 0)
    GW_TRACE("request for data failed: %s", strerror(errno));
}

namespace {

// The fail-log line for a kept message dropped at the bound of the retry file.
void log_dropped(forwarder &f, const std::string &record) {
  fwd_message m;
  if (fwd_parse_record(record, m))
    f.log.line(fmt("faillog: FAILED: more than %zu bytes of messages wait for a retry: the oldest is dropped, "
                   "not forwarded: FROM:%s DATE:%s TIME:%s SMS:%s",
                   f.retry_max, m.sender.c_str(), m.date.c_str(), m.time.c_str(), m.text.c_str()));
  else
    f.log.line(fmt("faillog: FAILED: more than %zu bytes of messages wait for a retry: the oldest record "
                   "(%zu bytes, not a message) is dropped",
                   f.retry_max, record.size()));
}

fwd_kept kept_for(forwarder &f) {
  fwd_kept kept;
  kept.max = f.retry_max;
  // Holds f by reference, so the result must not outlive the forwarder.
  kept.dropped = [&f](const std::string &record) { log_dropped(f, record); };
  return kept;
}

// Adds a post or retry file to kept; false when it is there but cannot be
// read (a missing file adds nothing). Bytes after its last whole record are
// logged as dropped.
bool read_into(forwarder &f, const std::string &path, fwd_kept &kept) {
  uint64_t unread = 0;
  if (!fwd_read_records(path, kept, &unread)) {
    // Depends on errno still being that of the failed open inside fwd_read_records.
    if (errno == ENOENT) return true;
    f.log.line(fmt("faillog: FAILED: %s cannot be read (%s): its messages are not forwarded", path.c_str(),
                   strerror(errno)));
    return false;
  }
  if (unread != 0)
    f.log.line(fmt("faillog: FAILED: %s: %llu bytes after its last whole message are dropped", path.c_str(),
                   static_cast<unsigned long long>(unread)));
  return true;
}

bool store_retry(const forwarder &f, const std::deque<std::string> &records) {
  // Nothing waiting is represented by no file at all, so one that is already gone counts as
  // success.
  if (records.empty()) return unlink(f.paths.retry_file.c_str()) == 0 || errno == ENOENT;
  std::string bytes = fwd_join_records(std::vector<std::string>(records.begin(), records.end()));
  return gw_replace_file(f.paths.retry_file.c_str(), bytes.data(), bytes.size(), 0600) == 0;
}

// The records of the retry file. What had to be dropped from it (beyond the
// bound, or bytes that are no records) is logged once: the file is rewritten
// without it at once.
std::deque<std::string> load_retry(forwarder &f) {
  fwd_kept kept = kept_for(f);
  size_t dropped = 0;
  // Replaces the callback from kept_for with one that logs the same and also counts, so that the
  // rewrite below happens only when something was lost.
  kept.dropped = [&f, &dropped](const std::string &record) {
    log_dropped(f, record);
    dropped++;
  };
  uint64_t unread = 0;
  if (!fwd_read_records(f.paths.retry_file, kept, &unread)) {
    if (errno != ENOENT) GW_TRACE("cannot read %s: %s", f.paths.retry_file.c_str(), strerror(errno));
    return {};
  }
  if (unread != 0)
    f.log.line(fmt("faillog: FAILED: %s: %llu bytes after its last whole message are dropped",
                   f.paths.retry_file.c_str(), static_cast<unsigned long long>(unread)));
  if ((dropped != 0 || unread != 0) && !store_retry(f, kept.records))
    GW_TRACE("cannot rewrite %s: %s", f.paths.retry_file.c_str(), strerror(errno));
  // kept.records is a member, not a local variable, so without the move the whole queue would be
  // copied.
  return std::move(kept.records);
}

// Moves the records of the post file behind those waiting (the oldest
// dropped, and logged, beyond the bound); the post file is deleted once they
// are kept.
void take_post_file(forwarder &f, const std::string &path) {
  fwd_kept kept = kept_for(f);
  kept.records = load_retry(f);
  // The queue was assigned directly and not through add, so its size has to be counted here;
  // otherwise the bound would cover just the new messages.
  for (const std::string &r : kept.records) kept.bytes += 4 + r.size();
  // Only a failed store keeps the post file. One that cannot be read has been logged by read_into
  // and is deleted as well.
  if (read_into(f, path, kept) && !store_retry(f, kept.records)) {
    GW_TRACE("cannot keep the messages of %s: %s", path.c_str(), strerror(errno));
    return;  // the post file stays; the next notice or retry takes it
  }
  unlink(path.c_str());
}

}  // namespace

// Sends the waiting records in order, up to two messages per request, and shortens the retry file
// after each success, so that a restart does not repeat what was already delivered. The first
// failure ends the round and leaves the rest in place.
void fwd_retry(forwarder &f) {
  std::deque<std::string> records = load_retry(f);
  size_t at = 0;
  bool failed = false;
  while (at < records.size()) {
    std::vector<fwd_message> msgs;
    size_t next = at;
    // A record that does not parse is passed over but still advances next, so it leaves the file
    // with its batch. With A, B, junk, C the first request holds A and B, the second C alone, and
    // next ends at 4.
    while (next < records.size() && msgs.size() < 2) {
      fwd_message m;
      if (fwd_parse_record(records[next], m)) {
        msgs.push_back(m);
        f.last = m;
      }
      next++;
    }
    // An empty batch means that only unparseable records were left; they are removed without a
    // request.
    if (!msgs.empty() && fwd_send_request(f, msgs) != fwd_outcome::sent) {
      failed = true;
      break;
    }
    at = next;
    if (!store_retry(f, std::deque<std::string>(records.begin() + at, records.end()))) {
      GW_TRACE("cannot rewrite %s: %s", f.paths.retry_file.c_str(), strerror(errno));
    }
    if (f.stop()) return;
  }
  if (failed) {
    // The wait doubles with each failed round, up to the cap. A non-zero retry_ms also serves as
    // the sign that a retry is pending, for the timer tick and the post-sms-modem notice.
    f.retry_ms = f.retry_ms == 0 ? FWD_RETRY_FIRST_MS : std::min(f.retry_ms * 2, FWD_RETRY_CAP_MS);
    f.retry_at = gw_program_ms() + f.retry_ms;
    return;
  }
  bool was_waiting = f.retry_ms != 0;
  f.retry_ms = 0;
  // Asks for more data only when this round ended a wait. Without one, fwd_handle_datagram makes
  // the request itself after calling here, so it is not sent twice.
  if (was_waiting && f.s.interval == 0) fwd_request_data(f, 0);
}

void fwd_start_timer(forwarder &f, long seconds) {
  if (seconds < 0) return;  // refused: the previous period stays
  f.period = seconds;
  // 0 switches the timer off; 5 sets the tick 5000 ms ahead.
  f.tick_at = seconds == 0 ? 0 : gw_program_ms() + seconds * 1000;
}

void fwd_timer_tick(forwarder &f) {
  // While a retry is pending no new messages are requested, so the backlog does not grow during an
  // outage.
  if (f.retry_ms == 0) fwd_request_data(f, f.s.interval);
  long mib = file_size(f.paths.inbox_db.c_str()) / 1048576;
  // An inbox database of 1 to 6 whole MiB shortens the period by that many seconds: interval 30
  // with 3.5 MiB gives 27. From 7 MiB on the full interval applies again.
  long p = (mib >= 1 && mib <= 6) ? f.s.interval - mib : f.s.interval;
  // A small interval can go below zero, such as 2 - 5; the current period is then used again.
  if (p < 0) p = f.period;
  fwd_start_timer(f, p);
}

namespace {

void stop_timer(forwarder &f) {
  // Looks at the interval in force, so it has to run before a new interval is stored.
  if (f.s.interval != 0) {
    f.tick_at = 0;
    f.period = 0;
  }
}

}  // namespace

// Moves messages not yet taken over into the retry file, where a later run finds them.
void fwd_shutdown(forwarder &f) { take_post_file(f, f.paths.post_file); }

// False is returned in one case: a status other than "enable" while forwarding is on. Unknown,
// incomplete or foreign commands are ignored with true.
bool fwd_handle_datagram(forwarder &f, const std::string &datagram) {
  std::string copy(datagram.c_str());
  // The parser works on a writable, zero-terminated buffer, and cursor carries the position from
  // one call to the next.
  std::vector<char> buf(copy.begin(), copy.end());
  buf.push_back('\0');
  char *cursor = nullptr;
  char *word = parse_next_field(buf.data(), " ", &cursor);
  if (!word) return true;
  if (strcmp(word, "set-sms-timer") == 0) {
    char *v = parse_next_field(nullptr, SEP, &cursor);
    stop_timer(f);
    if (!v) return true;
    f.s.interval = strtol(v, nullptr, 10);
    // Requested at once, so the first messages need not wait for a full period.
    fwd_request_data(f, f.s.interval);
    fwd_start_timer(f, f.s.interval);
  } else if (strcmp(word, "post-sms-modem") == 0) {
    char *kind = parse_next_field(nullptr, " ", &cursor);
    char *path = kind ? parse_next_field(nullptr, "]|[", &cursor) : nullptr;
    if (!path || strcmp(kind, "2") != 0) return true;
    // Read before fwd_retry can change it. During a wait the new messages only join the queue, so
    // they neither overtake older ones nor cut the wait short.
    bool was_waiting = f.retry_ms != 0;
    take_post_file(f, path);
    if (!was_waiting) {
      fwd_retry(f);
      // Interval 0 has no timer, so the next request follows directly on a delivery, unless that
      // delivery failed.
      if (f.retry_ms == 0 && f.s.interval == 0) fwd_request_data(f, 0);
    }
  } else if (strcmp(word, "set-sms") == 0) {
    char *profile = parse_next_field(nullptr, " ", &cursor);
    char *key = profile ? parse_next_field(nullptr, " ", &cursor) : nullptr;
    char *value = key ? parse_next_field(nullptr, SEP, &cursor) : nullptr;
    if (!value || strcmp(profile, "1") != 0) return true;
    // Changes the settings in memory, not the files, and the next request uses them. The page
    // value "]NULL[" stands for an empty page.
    std::string v = cut(value, TEXT_MAX);
    if (strcmp(key, "hostname") == 0) f.s.host = v;
    else if (strcmp(key, "port") == 0) f.s.port = v;
    else if (strcmp(key, "default_page") == 0) f.s.page = v == "]NULL[" ? std::string() : v;
    else if (strcmp(key, "authentication") == 0) f.s.auth = decimal(v);
    else if (strcmp(key, "username") == 0) f.s.user = v;
    else if (strcmp(key, "password") == 0) f.s.password = v;
    else if (strcmp(key, "protocol") == 0) f.s.protocol = decimal(v);
    else if (strcmp(key, "status") == 0) {
      // Runs for either status value, and nothing in this branch starts the timer again.
      stop_timer(f);
      if (v == "enable") {
        f.s.enabled = true;
      } else if (f.s.enabled) {
        f.s.enabled = false;
        return false;
      }
    }
  }
  return true;
}
