// boa_server: listeners and request handling on the HTTP library. Sections:
// state, helpers, connection guard, responses, pages and files, form posts
// and uploads, the request handler, the send-interface listeners, the login
// notices, start and stop. One thread per connection (the library's); the
// page generator and formpost run as children of that thread.
#include "boa_server.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "boa_cgi.h"
#include "boa_request.h"
#include "boa_sessions.h"
#include "cgi_common_api.h"
#include "formpost_core.h"
#include "gw_clock.h"
#ifdef GW_HAVE_WEBAPI
#include "webapi.h"
#endif

namespace {

// ---------------------------------------------------------------- state

enum {
  // A form post within this bound fits the usual 65536 bytes of a Linux pipe. boa_spawn depends on
  // that, as it drops what the pipe does not take at once.
  FORM_BODY_MAX = 32 * 1024,          // a form post's body
  API_BODY_MAX = 16 * 1024,           // a request body on the API port (the same fields as a query)
  UPLOAD_BODY_MAX = 16 * 1024 * 1024,  // an upload's body, read at all
  UPLOAD_FILE_MAX = 4 * 1024 * 1024,   // an address-book file kept
  CGI_TIMEOUT_MS = 120 * 1000,         // one read of a child's output
  CONNECTION_LIMIT = 512,
  PER_ADDRESS_LIMIT = 64,
  TCP_LINE_MAX = 5120 + 512,           // one request line of the TCP send interface
  TCP_CONNECTION_LIMIT = 128,
};

// A pointer to this object is given to the HTTP library as the handler's argument, so it must stay
// at its address while the daemon runs. Port 0 means not running; apply_api_settings compares that
// field to decide what to open or close.
struct listener {
  struct MHD_Daemon *daemon = nullptr;
  bool tls = false;
  bool api = false;
  int port = 0;
};

// The server's state: settings, sessions, the identity gate and listeners.
struct server_state {
  // Page threads read the document root and the public pages under this lock while a reload may
  // replace the page list. It is held for short copies and comparisons, not while a listener
  // starts or stops.
  std::mutex mu;  // settings and listeners
  boa_settings settings;
  boa_options options;
  boa_sessions sessions;
  boa_identity_gate identity;
  std::string tls_key, tls_cert;
  listener web, https, api;
  int tcp_fd = -1;
  int tcp_port = 0;
  std::thread tcp_thread;
  std::atomic<bool> tcp_stop{false};
  // Connections now served by detached threads. The accept loop counts up and the serving thread
  // counts down, hence the atomic.
  std::atomic<int> tcp_active{0};
  std::thread fifo_thread;
  std::atomic<bool> stopping{false};
};

// Set by boa_start before the first listener opens, because handlers use it without a null check.
// boa_stop leaves the object in place; a detached TCP thread may still count tcp_active down after
// that.
server_state *srv = nullptr;

// ---------------------------------------------------------------- helpers

void log_library(void *, const char *fmt, va_list ap) {
  char buf[512];
  vsnprintf(buf, sizeof buf, fmt, ap);
  syslog(LOG_DEBUG, "debug: boa: library: %s", buf);
}

std::string client_address(struct MHD_Connection *con) {
  const union MHD_ConnectionInfo *ci = MHD_get_connection_info(con, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
  // The result is the key under which failed logins are counted, so clients without a known IPv4
  // address share one entry.
  if (!ci || !ci->client_addr || ci->client_addr->sa_family != AF_INET) return "0.0.0.0";
  char buf[INET_ADDRSTRLEN];
  const struct sockaddr_in *in = reinterpret_cast<const struct sockaddr_in *>(ci->client_addr);
  inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf);
  return buf;
}

std::string header_value(struct MHD_Connection *con, const char *name) {
  const char *v = MHD_lookup_connection_value(con, MHD_HEADER_KIND, name);
  return v ? v : "";
}

std::string url_encode(const std::string &s) {
  static const char HEX[] = "0123456789ABCDEF";
  std::string out;
  // The unsigned type matters: a negative char would give a negative index into HEX. A space
  // becomes "%20" and the byte 0xE9 becomes "%E9".
  for (unsigned char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(HEX[c >> 4]);
      out.push_back(HEX[c & 15]);
    }
  }
  return out;
}

// The clock of the session calls. Connection and socket deadlines use real_ms() instead; values of
// the two must not be compared with each other.
int64_t now_ms() { return gw_program_ms(); }

// One pass over the input, so the "&" of an entity just written is not escaped again. Single
// quotes pass unchanged, so a result put into an attribute needs double quotes around it.
std::string html_escape(const std::string &s) {
  std::string out;
  for (char c : s) {
    if (c == '<') out += "&lt;";
    else if (c == '>') out += "&gt;";
    else if (c == '&') out += "&amp;";
    else if (c == '"') out += "&quot;";
    else out.push_back(c);
  }
  return out;
}

// The bytes go to a temporary file beside the target, since rename replaces a file in one step
// just within one file system. Readers see the old content or the new, not a half-written file,
// and on failure the old file stays.
bool write_private_file(const std::string &path, const std::string &bytes) {
  std::string tmp = path + ".tmp";
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return false;
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  // The order counts: rename is reached after a good close and a full write, so a short write does
  // not replace the target.
  bool ok = close(fd) == 0 && done == bytes.size() && rename(tmp.c_str(), path.c_str()) == 0;
  if (!ok) unlink(tmp.c_str());
  return ok;
}

// ---------------------------------------------------------------- connection guard
//
// A client that sends its request a byte now and then would hold its
// connection's thread for ever; each connection has RequestTimeout seconds
// for one whole request (from its start or the end of the previous answer;
// every 1 KB of a body that arrives restarts the count).
// The tick shuts the socket of a late one down, which ends it in its thread.

struct tracked_connection {
  // Descriptor numbers are reused, so the device and inode are kept to tell this socket from a
  // later one with the same number. The atomic fields are written by the connection's thread and
  // read by the tick.
  int fd = -1;
  dev_t dev = 0;
  ino_t ino = 0;
  std::atomic<int64_t> since_ms{0};   // real milliseconds
  std::atomic<bool> receiving{true};  // waiting for (the rest of) a request
  std::atomic<size_t> body_bytes{0};  // of the body since the count last restarted
};

std::mutex track_mu;
// Used as a set; the bool is not read. An entry is in the map for as long as its object may be
// looked at by the tick, and track_mu guards that.
std::map<tracked_connection *, bool> tracked;

int64_t real_ms() {
  struct timespec ts;
  // The monotonic clock does not jump when the time of day is set, so such a change neither cuts
  // connections nor spares them.
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void notify_connection(void *, struct MHD_Connection *con, void **socket_context,
                       enum MHD_ConnectionNotificationCode code) {
  if (code == MHD_CONNECTION_NOTIFY_STARTED) {
    auto *t = new tracked_connection;
    const union MHD_ConnectionInfo *ci = MHD_get_connection_info(con, MHD_CONNECTION_INFO_CONNECTION_FD);
    struct stat st;
    if (ci && fstat(ci->connect_fd, &st) == 0) {
      t->fd = ci->connect_fd;
      t->dev = st.st_dev;
      t->ino = st.st_ino;
    }
    t->since_ms = real_ms();
    *socket_context = t;
    std::lock_guard<std::mutex> g(track_mu);
    // Entered last, when the fields are filled, because the tick may look at the entry as soon as
    // the lock is free.
    tracked[t] = true;
  } else if (code == MHD_CONNECTION_NOTIFY_CLOSED) {
    auto *t = static_cast<tracked_connection *>(*socket_context);
    if (!t) return;
    {
      std::lock_guard<std::mutex> g(track_mu);
      // Removed before the delete below. The tick holds the same lock for its whole pass, so it
      // cannot be using the object when it is freed.
      tracked.erase(t);
    }
    delete t;
    *socket_context = nullptr;
  }
}

tracked_connection *tracking_of(struct MHD_Connection *con) {
  const union MHD_ConnectionInfo *ci = MHD_get_connection_info(con, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
  return ci ? static_cast<tracked_connection *>(ci->socket_context) : nullptr;
}

// Stops the time limit once the request is complete, so a page that takes long to make is not cut.
// request_completed turns it on again for the next request of the same connection.
void request_received(struct MHD_Connection *con) {
  if (tracked_connection *t = tracking_of(con)) t->receiving = false;
}

void cut_late_connections(int timeout_s) {
  int64_t now = real_ms();
  std::lock_guard<std::mutex> g(track_mu);
  for (auto &entry : tracked) {
    tracked_connection *t = entry.first;
    // With a time-out of 30 s and since_ms at 100000, the connection is cut from 130000 on. The LL
    // suffix makes the product 64 bits wide.
    if (!t->receiving || t->fd < 0 || now - t->since_ms < timeout_s * 1000LL) continue;
    struct stat st;
    // Only a shutdown: the library owns the descriptor and closes it itself. The shutdown wakes
    // the connection's thread, which then ends the connection in the usual way.
    if (fstat(t->fd, &st) == 0 && st.st_dev == t->dev && st.st_ino == t->ino) shutdown(t->fd, SHUT_RDWR);
    // Marks the entry as dealt with, so later ticks skip it until the close notice removes it.
    t->fd = -1;
  }
}

// ---------------------------------------------------------------- per request

struct upload_state {
  std::string file;
  bool file_seen = false;
  bool file_too_large = false;
  std::vector<form_pair> fields;
  // The name of the field pushed last; upload_iterator uses it to see whether a piece continues
  // that field.
  std::string last_key;
};

// One object per request: log_uri makes it, the handler fills it over several calls and
// request_completed frees it. The raw address is kept because the library decodes the one it
// passes to the handler, and then an encoded "/" could no longer be told from a real one.
struct request_ctx {
  std::string raw_uri;
  bool started = false;
  bool post = false;
  bool multipart = false;
  bool too_large = false;
  std::string body;
  struct MHD_PostProcessor *pp = nullptr;
  upload_state upload;
};

// The library hands the returned pointer to the handler as *con_cls. It is therefore already set
// on the first handler call, which is why the handlers test ctx->started and not a null pointer.
void *log_uri(void *, const char *uri, struct MHD_Connection *) {
  auto *ctx = new request_ctx;
  ctx->raw_uri = uri ? uri : "";
  return ctx;
}

void request_completed(void *, struct MHD_Connection *con, void **con_cls, enum MHD_RequestTerminationCode) {
  auto *ctx = static_cast<request_ctx *>(*con_cls);
  if (ctx) {
    if (ctx->pp) MHD_destroy_post_processor(ctx->pp);
    delete ctx;
  }
  *con_cls = nullptr;
  if (tracked_connection *t = tracking_of(con)) {
    // A connection kept open gets the full time again for its next request, counted from the end
    // of this answer.
    t->since_ms = real_ms();
    t->body_bytes = 0;
    t->receiving = true;
  }
}

// ---------------------------------------------------------------- responses

enum MHD_Result send_bytes(struct MHD_Connection *con, unsigned code, const std::string &body, const char *type,
                           const std::vector<std::pair<std::string, std::string>> &headers = {}) {
  struct MHD_Response *r =
      MHD_create_response_from_buffer(body.size(), const_cast<char *>(body.data()), MHD_RESPMEM_MUST_COPY);
  if (!r) return MHD_NO;
  MHD_add_response_header(r, "Content-Type", type);
  MHD_add_response_header(r, "X-Content-Type-Options", "nosniff");
  for (const auto &h : headers) MHD_add_response_header(r, h.first.c_str(), h.second.c_str());
  enum MHD_Result ret = MHD_queue_response(con, code, r);
  // Gives up this function's reference; a queued response holds its own until it has been sent.
  MHD_destroy_response(r);
  return ret;
}

enum MHD_Result send_error(struct MHD_Connection *con, unsigned code, const char *title, const std::string &text) {
  // The text is escaped but the title goes in as it is, so callers must pass a fixed title.
  std::string body = "<html><head><title>" + std::string(title) + "</title></head><body><h1>" + title + "</h1><p>" +
                     html_escape(text) + "</p></body></html>\n";
  return send_bytes(con, code, body, "text/html");
}

// The browser goes to the login page (no session, or an ended one).
enum MHD_Result send_to_login(struct MHD_Connection *con) {
  std::string body = "<html><head><script> window.location = '/login.html'; </script></head><body></body></html>";
  // 303 makes the browser fetch the target with GET, also after a form post. The script in the
  // body does the same for a client that shows the body.
  return send_bytes(con, MHD_HTTP_SEE_OTHER, body, "text/html", {{"Location", "/login.html"}});
}

// What an SMS user's session gets for the administrator's pages, downloads
// and uploads: the access error page (and a log line).
enum MHD_Result send_access_refused(struct MHD_Connection *con, int id, const std::string &user,
                                    const std::string &what) {
  log_refusal(user.c_str(), what);
  // The session number goes along, so the error page opens within the user's session and does not
  // lead to a new login.
  std::string target = "/accessError.html?" + std::to_string(id);
  std::string body = "<html><head><script> window.location = '" + target + "'; </script></head><body></body></html>";
  return send_bytes(con, MHD_HTTP_SEE_OTHER, body, "text/html", {{"Location", target}});
}

// Whether a page template is the administrator's: such pages send an SMS
// user's browser away with "check_user_level", so nothing of them is made for
// an SMS user's session at all.
bool template_is_admin_only(const std::string &file) {
  int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  std::string text;
  char buf[8192];
  ssize_t n;
  while (text.size() < (4u << 20) && (n = read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  close(fd);
  return text.find("check_user_level") != std::string::npos;
}

enum MHD_Result send_busy(struct MHD_Connection *con) {
  std::string body = "<html><head><title>Too many failures</title></head><body><h1>Too many failures</h1>"
                     "<p>Too many failed logins or unknown sessions from this address; try again later.</p>"
                     "</body></html>\n";
  char after[16];
  // The cast cuts fractions off and the added 1 makes up for it: a scaled wait of 30.5 gives 31,
  // so a browser that obeys does not come back too early.
  snprintf(after, sizeof after, "%d", static_cast<int>(boa_sessions::BLOCK_S * gw_time_scale()) + 1);
  return send_bytes(con, 429, body, "text/html", {{"Retry-After", after}});
}

std::string cookie_header(const std::string &secret, bool tls) {
  // Secure is set just for HTTPS, since a browser would not send such a cookie back over plain
  // HTTP and the login would be lost. HttpOnly keeps page scripts from reading the secret.
  return std::string(BOA_SESSION_COOKIE) + "=" + secret + "; Path=/; HttpOnly; SameSite=Strict" + (tls ? "; Secure" : "");
}

// Streams a child's output after its head: what was read with the head
// first, then every read as it comes.
struct child_stream {
  boa_child child;
  std::string pending;
  bool holds_identity = false;
  // True when a read has returned 0. free_child_stream kills the child in the other cases, such as
  // a time-out or a browser that went away.
  bool ended = false;
};

ssize_t read_child_stream(void *cls, uint64_t, char *buf, size_t max) {
  auto *s = static_cast<child_stream *>(cls);
  if (!s->pending.empty()) {
    // At most max bytes go out per call: 5000 pending bytes with max 4096 leave as 4096 and then
    // 904. The child is read again when pending is empty.
    size_t n = s->pending.size() < max ? s->pending.size() : max;
    memcpy(buf, s->pending.data(), n);
    s->pending.erase(0, n);
    return static_cast<ssize_t>(n);
  }
  ssize_t n = boa_child_read(s->child, buf, max, CGI_TIMEOUT_MS);
  if (n > 0) return n;
  s->ended = n == 0;
  // An error is reported as such, so that the connection breaks off and the browser does not take
  // a cut page for a whole one.
  return n == 0 ? MHD_CONTENT_READER_END_OF_STREAM : MHD_CONTENT_READER_END_WITH_ERROR;
}

// The library calls this when the last reference to the response is gone; run_child calls it
// itself while no response owns the stream. It gives back the child, the identity and the object,
// so it must run exactly once for each stream.
void free_child_stream(void *cls) {
  auto *s = static_cast<child_stream *>(cls);
  boa_child_done(s->child, !s->ended);
  if (s->holds_identity) srv->identity.release();
  delete s;
}

// Runs a child and answers with its output. With cgi_head the output begins
// with a CGI head; otherwise it is an HTML page.
enum MHD_Result run_child(struct MHD_Connection *con, const std::vector<std::string> &argv,
                          const std::vector<std::string> &env, const std::string &input, bool cgi_head,
                          bool hold_identity, const std::string &identity_text) {
  auto *s = new child_stream;
  if (!identity_text.empty()) {
    // Must come before the start of the child, which may read the identity file straight away. The
    // call can wait until runs of another identity have ended.
    srv->identity.acquire(identity_text);
    s->holds_identity = true;
  }
  if (!boa_spawn(argv, env, input, &s->child)) {
    if (s->holds_identity) srv->identity.release();
    delete s;
    return send_error(con, MHD_HTTP_INTERNAL_SERVER_ERROR, "Server error", "The page cannot be made now.");
  }
  // Form posts pass hold_identity as false and let go once the child has started, so a long form
  // job does not keep other identities waiting. Pages keep the hold until free_child_stream, as
  // the generator reads the file while it runs.
  if (s->holds_identity && !hold_identity) {
    srv->identity.release();
    s->holds_identity = false;
  }
  boa_cgi_head head;
  // Stands for pages, which have no CGI head. A parsed head replaces the whole object, this entry
  // included.
  head.headers.emplace_back("Content-Type", "text/html");
  if (cgi_head) {
    std::string got;
    char buf[4096];
    bool parsed = false;
    // Reads until the empty line has come. Page bytes that arrive in the same read land in pending
    // and are sent first. A child that ends, stalls or writes about 16 KB without an empty line
    // gets the error answer.
    while (got.size() < 16384) {
      ssize_t n = boa_child_read(s->child, buf, sizeof buf, CGI_TIMEOUT_MS);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
      if ((parsed = boa_parse_cgi_head(got, &head, &s->pending))) break;
    }
    if (!parsed) {
      free_child_stream(s);
      return send_error(con, MHD_HTTP_BAD_GATEWAY, "Server error", "The form could not be handled.");
    }
  }
  // From here the response owns the stream and frees it through the callback, also when queueing
  // fails. With an unknown size the library sends the data as it comes instead of waiting for a
  // length.
  struct MHD_Response *r = MHD_create_response_from_callback(MHD_SIZE_UNKNOWN, 4096, read_child_stream, s,
                                                             free_child_stream);
  if (!r) {
    free_child_stream(s);
    return MHD_NO;
  }
  for (const auto &h : head.headers) MHD_add_response_header(r, h.first.c_str(), h.second.c_str());
  MHD_add_response_header(r, "Cache-Control", "no-store");
  enum MHD_Result ret = MHD_queue_response(con, static_cast<unsigned>(head.status), r);
  MHD_destroy_response(r);
  return ret;
}

// Runs a child to its end and gives its whole output (a login's answer).
bool run_child_whole(const std::vector<std::string> &argv, const std::vector<std::string> &env,
                     const std::string &input, const std::string &identity_text, std::string *out) {
  boa_child c;
  srv->identity.acquire(identity_text);
  bool started = boa_spawn(argv, env, input, &c);
  srv->identity.release();
  if (!started) return false;
  char buf[4096];
  ssize_t n;
  // The size is tested after a read. Output that has reached 1 MB therefore ends the loop with n
  // above 0, and the child is killed and the run counts as failed. Just n == 0, the child's own
  // end, is a success.
  while ((n = boa_child_read(c, buf, sizeof buf, CGI_TIMEOUT_MS)) > 0 && out->size() < 1 << 20)
    out->append(buf, static_cast<size_t>(n));
  boa_child_done(c, n != 0);
  return n == 0;
}

// ---------------------------------------------------------------- sessions

struct session_view {
  boa_session_result result = BOA_SESSION_UNKNOWN;
  std::string user;
};

session_view check_session(struct MHD_Connection *con, int id, const std::string &address) {
  session_view v;
  std::string secret = boa_cookie_value(header_value(con, "Cookie"), BOA_SESSION_COOKIE);
  v.result = srv->sessions.check(id, secret, address, now_ms(), static_cast<long long>(time(nullptr)),
                                 gw_time_scale(), &v.user);
  // A page opened without a session number has id 0 and is not counted. A number that does not fit
  // the cookie counts towards blocking the address, while other results, such as an ended session,
  // do not.
  if (v.result == BOA_SESSION_UNKNOWN && id != 0) srv->sessions.failed(address, now_ms());
  return v;
}

// ---------------------------------------------------------------- pages and files

enum MHD_Result send_file(struct MHD_Connection *con, const std::string &file, const char *type,
                          const char *disposition, bool no_store = false) {
  // Callers that resolved the path hand over a name without links, so a link found here has
  // appeared since and is refused.
  int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  struct stat st;
  // The checks use the open descriptor, so the size and type belong to the very file that is sent.
  if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    if (fd >= 0) close(fd);
    return send_error(con, MHD_HTTP_NOT_FOUND, "Not found", "There is no such file.");
  }
  // The response takes over fd and closes it when it is destroyed; it is closed by hand just when
  // no response was made.
  struct MHD_Response *r = MHD_create_response_from_fd64(static_cast<uint64_t>(st.st_size), fd);
  if (!r) {
    close(fd);
    return MHD_NO;
  }
  MHD_add_response_header(r, "Content-Type", type);
  MHD_add_response_header(r, "X-Content-Type-Options", "nosniff");
  if (disposition) MHD_add_response_header(r, "Content-Disposition", disposition);
  if (disposition || no_store) MHD_add_response_header(r, "Cache-Control", "no-store");
  enum MHD_Result ret = MHD_queue_response(con, MHD_HTTP_OK, r);
  MHD_destroy_response(r);
  return ret;
}

bool is_public_page(const std::string &name) {
  std::lock_guard<std::mutex> g(srv->mu);
  for (const std::string &p : srv->settings.public_pages)
    if (p == name) return true;
  return false;
}

// Returns a copy, so the caller can work on the file system without holding the lock.
std::string document_root() {
  std::lock_guard<std::mutex> g(srv->mu);
  return srv->settings.document_root;
}

// The address-book export files a session may download.
const char *export_file(const std::string &path) {
  if (path == "/TG_Address_Book.csv") return "/var/run/TG_Address_Book.csv";
  if (path == "/ab_csv.tar.gz") return "/var/run/ab_csv.tar.gz";
  return nullptr;
}

enum MHD_Result handle_get(struct MHD_Connection *con, const boa_target &t, const std::string &address, bool tls) {
  std::string page = t.path.substr(t.path.rfind('/') + 1);
  if (t.path == "/logout") {
    int id = boa_query_session(t.query);
    session_view v = check_session(con, id, address);
    // The session ends just when the number and the cookie belong together; a number alone does
    // not log its user out. The browser's cookie is cleared in either case.
    if (v.result == BOA_SESSION_GOOD) {
      srv->sessions.end(id);
        syslog(LOG_INFO, "system: [%s] : Logged out", v.user.c_str());
    }
    std::string body = "<html><head><script> window.location = '/login.html'; </script></head><body></body></html>";
    return send_bytes(con, MHD_HTTP_SEE_OTHER, body, "text/html",
                      {{"Location", "/login.html"},
                       {"Set-Cookie", std::string(BOA_SESSION_COOKIE) + "=; Path=/; Max-Age=0; HttpOnly; SameSite=Strict" +
                                          (tls ? "; Secure" : "")}});
  }
  if (const char *exported = export_file(t.path)) {
    // Asked before the session check, so a blocked address cannot go on trying numbers during its
    // block.
    if (srv->sessions.blocked(address, now_ms())) return send_busy(con);
    int id = boa_query_session(t.query);
    session_view v = check_session(con, id, address);
    if (v.result != BOA_SESSION_GOOD) return send_to_login(con);
    if (!session_user_is_admin(v.user.c_str())) return send_access_refused(con, id, v.user, "download " + t.path);
    std::string disposition = "attachment; filename=\"" + t.path.substr(1) + "\"";
    return send_file(con, exported, boa_content_type(t.path), disposition.c_str());
  }
  std::string file;
  int r = boa_resolve_file(document_root(), t.path, "index.html", &file);
  if (r == BOA_PATH_FORBIDDEN) return send_error(con, MHD_HTTP_FORBIDDEN, "Forbidden", "That path is not served.");
  if (r != BOA_PATH_OK) return send_error(con, MHD_HTTP_NOT_FOUND, "Not found", "There is no such page.");
  // Taken from the resolved file, not the address: "/" becomes "index.html", and a link is judged
  // by the name of its target when the public pages are compared.
  std::string name = file.substr(file.rfind('/') + 1);
  // Files that are not pages leave here without a session check. Whatever must need a login cannot
  // simply be put in the web root under another ending.
  if (!boa_is_dynamic_page(file)) return send_file(con, file, boa_content_type(file), nullptr);
  // The start page is a plain redirect page that every login rewrites: a
  // file, never kept by the browser.
  if (name == "index.html") return send_file(con, file, "text/html", nullptr, true);

  std::string user;
  if (!is_public_page(name)) {
    if (srv->sessions.blocked(address, now_ms())) return send_busy(con);
    int id = boa_query_session(t.query);
    session_view v = check_session(con, id, address);
    if (v.result != BOA_SESSION_GOOD) return send_to_login(con);
    user = v.user;
    // The user is tested first, so the template is not searched for administrators.
    if (!session_user_is_admin(user.c_str()) && template_is_admin_only(file))
      return send_access_refused(con, id, user, "page " + name);
  }
  std::string pagegen = srv->options.pagegen;
  if (access(pagegen.c_str(), X_OK) != 0) return send_file(con, file, "text/html", nullptr);
  std::vector<std::string> args;
  if (!boa_query_arguments(t.query, &args))
    return send_error(con, MHD_HTTP_BAD_REQUEST, "Bad request", "A page argument holds a control character.");
  std::vector<std::string> argv = {pagegen, file};
  // Arguments go to the generator as separate words of argv, with no shell between, so spaces and
  // quotes in them need no escaping.
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<std::string> env = {"REMOTE_ADDR=" + address, "REQUEST_METHOD=GET", "QUERY_STRING=" + t.query};
  return run_child(con, argv, env, "", false, true, boa_identity_text(address, user));
}

// ---------------------------------------------------------------- form posts and uploads

enum MHD_Result run_formpost(struct MHD_Connection *con, const std::string &body, const std::string &address,
                             bool tls) {
  std::vector<form_pair> pairs = form_decode(body, body.size());
  std::vector<std::string> argv = {srv->options.formpost};
  std::vector<std::string> env = {"CONTENT_LENGTH=" + std::to_string(body.size()), "REMOTE_ADDR=" + address,
                                  "REQUEST_METHOD=POST", "CONTENT_TYPE=application/x-www-form-urlencoded"};
  if (!pairs.empty() && form_is_login(pairs)) {
    // Checked before the child starts, so a blocked address costs no formpost run.
    if (srv->sessions.blocked(address, now_ms())) return send_busy(con);
    std::string secret = session_secret_new();
    if (secret.empty()) return send_error(con, MHD_HTTP_INTERNAL_SERVER_ERROR, "Server error", "No random source.");
    // The secret is made here and handed to formpost in its environment, which keeps it off the
    // command line that other processes can list.
    env.push_back(std::string(SESSION_SECRET_ENV) + "=" + secret);
    std::string out;
    // The whole output is awaited because the Set-Cookie header has to go out before the page, and
    // whether it is due is known after the child has ended.
    if (!run_child_whole(argv, env, body, boa_identity_text(address, ""), &out))
      return send_error(con, MHD_HTTP_BAD_GATEWAY, "Server error", "The login could not be handled.");
    boa_cgi_head head;
    std::string page;
    if (!boa_parse_cgi_head(out, &head, &page))
      return send_error(con, MHD_HTTP_BAD_GATEWAY, "Server error", "The login could not be handled.");
    // Success is judged by whether a session now carries this secret, not by the text of the page.
    // With one found the cookie is set and the address's failures are settled; otherwise the
    // attempt counts as failed.
    int32_t id = srv->sessions.find_by_secret(secret);
    std::vector<std::pair<std::string, std::string>> headers = {{"Cache-Control", "no-store"}};
    if (id > 0) {
      srv->sessions.succeeded(address);
      srv->sessions.logged_in(id, now_ms());
      headers.emplace_back("Set-Cookie", cookie_header(secret, tls));
    } else {
      srv->sessions.failed(address, now_ms());
    }
    std::string type = "text/html";
    // Of the child's header lines just the content type is passed on for a login; the last one
    // wins if there are several.
    for (const auto &h : head.headers)
      if (h.first == "Content-Type") type = h.second;
    return send_bytes(con, static_cast<unsigned>(head.status), page, type.c_str(), headers);
  }
  std::string user;
  if (!pairs.empty()) {
    if (srv->sessions.blocked(address, now_ms())) return send_busy(con);
    // The session number comes from the form's own fields, while the secret still comes from the
    // cookie.
    session_view v = check_session(con, form_session(pairs), address);
    if (v.result != BOA_SESSION_GOOD) return send_to_login(con);
    user = v.user;
  }
  return run_child(con, argv, env, body, true, false, boa_identity_text(address, user));
}

// The library calls this for pieces of a part, not whole parts; off is the position of the piece
// within its part. It answers yes throughout, so a field that is too long does not end the parsing
// of those after it.
enum MHD_Result upload_iterator(void *cls, enum MHD_ValueKind, const char *key, const char *filename,
                                const char *, const char *, const char *data, uint64_t off, size_t size) {
  auto *u = static_cast<upload_state *>(cls);
  if (!key) return MHD_YES;
  if (filename) {
    u->file_seen = true;
    // Clearing the file brings its size back to 0, so a later small piece would pass this test.
    // The flag checked in the next branch keeps such pieces out.
    if (u->file.size() + size > UPLOAD_FILE_MAX) {
      u->file_too_large = true;
      u->file.clear();
      u->file.shrink_to_fit();
    } else if (!u->file_too_large) {
      u->file.append(data, size);
    }
    return MHD_YES;
  }
  // A piece belongs to the last field when it does not start at 0 and has the same name. Two
  // fields of one name both begin at 0 and so stay separate pairs.
  if (off > 0 && !u->fields.empty() && u->last_key == key) {
    if (u->fields.back().value.size() + size <= FORM_BODY_MAX) u->fields.back().value.append(data, size);
  } else if (u->fields.size() < FORM_MAX_PAIRS) {
    u->fields.push_back({key, std::string(data, size)});
    u->last_key = key;
  }
  return MHD_YES;
}

// An address-book upload: the file is kept in "/var/run/AddressBook.csv" with
// its sample row in "/var/run/max_filled_row" (none when the file cannot be
// an address book), then formpost runs with the other fields.
enum MHD_Result finish_upload(struct MHD_Connection *con, request_ctx *ctx, const std::string &address, bool tls) {
  upload_state &u = ctx->upload;
  // Session and rights are checked after the body has arrived, because the session number is one
  // of its fields. Nothing is written before these checks.
  if (srv->sessions.blocked(address, now_ms())) return send_busy(con);
  session_view v = check_session(con, form_session(u.fields), address);
  if (v.result != BOA_SESSION_GOOD) return send_to_login(con);
  if (!session_user_is_admin(v.user.c_str()))
    return send_access_refused(con, form_session(u.fields), v.user, "upload of an address book");
  std::string row;
  if (u.file_seen && !u.file_too_large && boa_csv_plausible(u.file)) row = boa_max_filled_row(u.file);
  // The book is written first and the row second; a failure of either leads to the branch that
  // clears both.
  if (!row.empty() && write_private_file("/var/run/AddressBook.csv", u.file) &&
      write_private_file("/var/run/max_filled_row", row)) {
    syslog(LOG_INFO, "boa: address book of %zu bytes uploaded", u.file.size());
  } else {
    // Removes what an earlier upload left, so formpost does not take an old book or row for this
    // one.
    unlink("/var/run/max_filled_row");
    write_private_file("/var/run/AddressBook.csv", "");
  }
  std::string body;
  // formpost takes URL-encoded forms, so the fields are put together again as one: a name "a" with
  // the value "x y" becomes "a=x%20y". The file itself is not part of it.
  for (const form_pair &p : u.fields) body += (body.empty() ? "" : "&") + url_encode(p.name) + "=" + url_encode(p.value);
  return run_formpost(con, body, address, tls);
}

// ---------------------------------------------------------------- the handler

bool content_type_is(struct MHD_Connection *con, const char *type) {
  std::string ct = header_value(con, "Content-Type");
  // Compares just the beginning, so parameters such as "; boundary=..." do not matter.
  return strncasecmp(ct.c_str(), type, strlen(type)) == 0;
}

// The library calls this several times for one request: once with the headers, then for pieces of
// the body, and at last with a size of 0. The first call refuses or answers what needs no body;
// for a POST it returns without an answer, which asks for the body.
enum MHD_Result handle_web(void *cls, struct MHD_Connection *con, const char *, const char *method, const char *,
                           const char *upload_data, size_t *upload_data_size, void **con_cls) {
  const listener *l = static_cast<const listener *>(cls);
  auto *ctx = static_cast<request_ctx *>(*con_cls);
  if (!ctx) return MHD_NO;
  std::string address = client_address(con);
  if (!ctx->started) {
    ctx->started = true;
    boa_target t;
    if (boa_split_target(ctx->raw_uri, &t) != BOA_PATH_OK) {
      request_received(con);
      return send_error(con, MHD_HTTP_BAD_REQUEST, "Bad request", "The address is not valid.");
    }
    if (strcmp(method, "GET") == 0 || strcmp(method, "HEAD") == 0) {
      request_received(con);
      return handle_get(con, t, address, l->tls);
    }
    if (strcmp(method, "POST") != 0) {
      request_received(con);
      return send_bytes(con, MHD_HTTP_METHOD_NOT_ALLOWED, "Method not allowed\n", "text/plain",
                        {{"Allow", "GET, HEAD, POST"}});
    }
    ctx->post = true;
    ctx->multipart = content_type_is(con, "multipart/form-data");
    std::string length = header_value(con, "Content-Length");
    // A body sent in chunks has no length and counts as 0 here; for plain forms the size is then
    // checked again as the pieces arrive.
    long long declared = length.empty() ? 0 : atoll(length.c_str());
    if (declared < 0 || declared > (ctx->multipart ? UPLOAD_BODY_MAX : FORM_BODY_MAX)) {
      request_received(con);
      return send_error(con, MHD_HTTP_CONTENT_TOO_LARGE, "Too large", "The form is larger than this server takes.");
    }
    if (ctx->multipart) {
      // The processor keeps a pointer to ctx->upload, so it must be destroyed before ctx, as
      // request_completed does. It is null when the content type cannot be used, for example
      // without a boundary.
      ctx->pp = MHD_create_post_processor(con, 16 * 1024, upload_iterator, &ctx->upload);
      if (!ctx->pp) {
        request_received(con);
        return send_error(con, MHD_HTTP_BAD_REQUEST, "Bad request", "The upload is not a form.");
      }
    }
    return MHD_YES;
  }
  if (*upload_data_size > 0) {
    // The size is taken before it is set to 0. The 0 tells the library that the piece has been
    // used up; otherwise it would offer the same bytes again.
    size_t n = *upload_data_size;
    *upload_data_size = 0;
    // A body that keeps coming in pieces of some size gets more time (an
    // upload over a slow line); a byte now and then does not.
    if (tracked_connection *t = tracking_of(con)) {
      t->body_bytes += n;
      // Pieces of 400 bytes add up to 400, 800 and 1200, so the third one restarts the time and
      // the sum begins at 0 again.
      if (t->body_bytes >= 1024) {
        t->body_bytes = 0;
        t->since_ms = real_ms();
      }
    }
    // The rest is read and thrown away, so the answer can be given at the end of the body.
    if (ctx->too_large) return MHD_YES;
    if (ctx->multipart) {
      if (MHD_post_process(ctx->pp, upload_data, n) != MHD_YES) ctx->too_large = true;
    } else if (ctx->body.size() + n > FORM_BODY_MAX) {
      // The flag is set along with the clearing; otherwise later pieces would start a new body
      // from the middle of the form.
      ctx->too_large = true;
      ctx->body.clear();
    } else {
      ctx->body.append(upload_data, n);
    }
    return MHD_YES;
  }
  request_received(con);
  if (ctx->too_large)
    return send_error(con, MHD_HTTP_CONTENT_TOO_LARGE, "Too large", "The form is larger than this server takes.");
  if (ctx->multipart) return finish_upload(con, ctx, address, l->tls);
  return run_formpost(con, ctx->body, address, l->tls);
}

// The HTTP send interface: every request goes to the API functions. A POST
// carries its fields in a URL-encoded body (after those of the query, if
// any); other bodies, bodies over API_BODY_MAX and wrong methods get a clear
// refusal.
enum MHD_Result handle_api(void *, struct MHD_Connection *con, const char *url, const char *method, const char *,
                           const char *upload_data, size_t *upload_data_size, void **con_cls) {
  auto *ctx = static_cast<request_ctx *>(*con_cls);
  if (!ctx) return MHD_NO;
  if (!ctx->started) {
    ctx->started = true;
    // A POST returns here to wait for its body. A GET falls through on this same first call and is
    // answered at once.
    if (strcmp(method, "POST") == 0) {
      ctx->post = true;
      std::string length = header_value(con, "Content-Length");
      long long declared = length.empty() ? 0 : atoll(length.c_str());
      if (declared < 0 || declared > API_BODY_MAX) {
        request_received(con);
        // The body will not be read, so the connection is closed; its bytes could otherwise be
        // taken for the next request.
        return send_bytes(con, MHD_HTTP_CONTENT_TOO_LARGE, "Err: 602", "text/plain", {{"Connection", "close"}});
      }
      return MHD_YES;  // the body comes next
    }
  }
  if (*upload_data_size > 0) {
    size_t n = *upload_data_size;
    *upload_data_size = 0;
    if (!ctx->too_large && ctx->body.size() + n > API_BODY_MAX) {
      ctx->too_large = true;
      ctx->body.clear();
    } else if (!ctx->too_large) {
      ctx->body.append(upload_data, n);
    }
    return MHD_YES;
  }
  request_received(con);
  if (strcmp(method, "GET") != 0 && strcmp(method, "HEAD") != 0 && strcmp(method, "POST") != 0)
    return send_bytes(con, MHD_HTTP_METHOD_NOT_ALLOWED, "Method not allowed\n", "text/plain",
                      {{"Allow", "GET, HEAD, POST"}});
  if (ctx->too_large)
    return send_bytes(con, MHD_HTTP_CONTENT_TOO_LARGE, "Err: 602", "text/plain", {{"Connection", "close"}});
  std::string raw = ctx->raw_uri;
  size_t q = raw.find('?');
  std::string query = q == std::string::npos ? "" : raw.substr(q + 1);
  if (ctx->post && !ctx->body.empty()) {
    std::string type = header_value(con, "Content-Type");
    // Cut at ";" so that "application/x-www-form-urlencoded; charset=utf-8" is accepted.
    std::string base = type.substr(0, type.find(';'));
    while (!base.empty() && base.back() == ' ') base.pop_back();
    if (strcasecmp(base.c_str(), "application/x-www-form-urlencoded") != 0)
      return send_bytes(con, MHD_HTTP_UNSUPPORTED_MEDIA_TYPE, "Err: 602", "text/plain");
    std::string body = ctx->body;
    while (!body.empty() && (body.back() == '\n' || body.back() == '\r')) body.pop_back();
    // A query "a=1" and a body "b=2" give "a=1&b=2". Line ends after the body are stripped above,
    // as they would become part of the last value.
    if (!body.empty()) query = query.empty() ? body : query + "&" + body;
  }
#ifdef GW_HAVE_WEBAPI
  api_answer a = api_http_request(url ? url : "/", query, client_address(con));
  return send_bytes(con, static_cast<unsigned>(a.status), a.body,
                    a.content_type.empty() ? "text/plain" : a.content_type.c_str());
#else
  (void)url;
  return send_bytes(con, MHD_HTTP_SERVICE_UNAVAILABLE, "Service unavailable\n", "text/plain");
#endif
}

// ---------------------------------------------------------------- listeners

bool start_listener(listener *l, int port, bool tls, bool api) {
  // One thread per connection lets a handler block on a child's output or on the identity gate
  // without stopping other connections.
  unsigned flags = MHD_USE_THREAD_PER_CONNECTION | MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_POLL |
                   MHD_USE_ERROR_LOG;
  if (tls) flags |= MHD_USE_TLS;
  unsigned timeout = static_cast<unsigned>(srv->options.request_timeout_s);
  MHD_AccessHandlerCallback handler = api ? handle_api : handle_web;
  struct MHD_Daemon *d = nullptr;
  // Tries 50 times with 0.1 s between, so about 5 s pass before it gives up. The caller waits for
  // that long.
  for (int attempt = 0; attempt < 50 && !d; ++attempt) {
    if (tls) {
      // These are variable arguments, so the compiler does not convert them; the casts give each
      // number the width the library reads. The two calls differ in the key and certificate, and a
      // change to one usually belongs in the other too.
      d = MHD_start_daemon(flags, static_cast<uint16_t>(port), nullptr, nullptr, handler, l,
                           MHD_OPTION_CONNECTION_LIMIT, static_cast<unsigned>(CONNECTION_LIMIT),
                           MHD_OPTION_PER_IP_CONNECTION_LIMIT, static_cast<unsigned>(PER_ADDRESS_LIMIT),
                           MHD_OPTION_CONNECTION_TIMEOUT, timeout, MHD_OPTION_CONNECTION_MEMORY_LIMIT,
                           static_cast<size_t>(32 * 1024), MHD_OPTION_THREAD_STACK_SIZE,
                           static_cast<size_t>(512 * 1024), MHD_OPTION_LISTENING_ADDRESS_REUSE, 1u,
                           MHD_OPTION_URI_LOG_CALLBACK, log_uri, nullptr, MHD_OPTION_NOTIFY_COMPLETED,
                           request_completed, nullptr, MHD_OPTION_NOTIFY_CONNECTION, notify_connection, nullptr,
                           MHD_OPTION_EXTERNAL_LOGGER, log_library, nullptr, MHD_OPTION_HTTPS_MEM_KEY,
                           srv->tls_key.c_str(), MHD_OPTION_HTTPS_MEM_CERT, srv->tls_cert.c_str(), MHD_OPTION_END);
    } else {
      d = MHD_start_daemon(flags, static_cast<uint16_t>(port), nullptr, nullptr, handler, l,
                           MHD_OPTION_CONNECTION_LIMIT, static_cast<unsigned>(CONNECTION_LIMIT),
                           MHD_OPTION_PER_IP_CONNECTION_LIMIT, static_cast<unsigned>(PER_ADDRESS_LIMIT),
                           MHD_OPTION_CONNECTION_TIMEOUT, timeout, MHD_OPTION_CONNECTION_MEMORY_LIMIT,
                           static_cast<size_t>(32 * 1024), MHD_OPTION_THREAD_STACK_SIZE,
                           static_cast<size_t>(512 * 1024), MHD_OPTION_LISTENING_ADDRESS_REUSE, 1u,
                           MHD_OPTION_URI_LOG_CALLBACK, log_uri, nullptr, MHD_OPTION_NOTIFY_COMPLETED,
                           request_completed, nullptr, MHD_OPTION_NOTIFY_CONNECTION, notify_connection, nullptr,
                           MHD_OPTION_EXTERNAL_LOGGER, log_library, nullptr, MHD_OPTION_END);
    }
    if (!d) usleep(100 * 1000);  // the server this one replaces may still hold the port
  }
  if (!d) {
    syslog(LOG_ERR, "boa: cannot listen on port %d", port);
    return false;
  }
  syslog(LOG_INFO, "boa: %s on port %d", api ? "send interface" : tls ? "HTTPS" : "web server", port);
  // Filled in on success alone. After a failed start the port stays 0, so apply_api_settings sees
  // a difference at the next reload and tries again.
  l->daemon = d;
  l->tls = tls;
  l->api = api;
  l->port = port;
  return true;
}

void stop_listener(listener *l) {
  // Waits for the connection threads of this daemon, so it can take as long as a running request.
  if (l->daemon) MHD_stop_daemon(l->daemon);
  l->daemon = nullptr;
  l->port = 0;
}

// ---------------------------------------------------------------- TCP send interface

void serve_tcp_connection(int fd, std::string address) {
  std::string line;
  char buf[1024];
  // One deadline for the whole line, not for each read: bytes that trickle in do not extend it.
  int64_t deadline = real_ms() + srv->options.request_timeout_s * 1000LL;
  bool complete = false;
  // Tested before a read of up to 1024 bytes, so line can grow past TCP_LINE_MAX by at most that
  // much before the loop ends without an answer.
  while (line.size() <= TCP_LINE_MAX) {
    int64_t left = deadline - real_ms();
    if (left <= 0) break;
    struct pollfd p = {fd, POLLIN, 0};
    int r = poll(&p, 1, static_cast<int>(left));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    line.append(buf, static_cast<size_t>(n));
    size_t nl = line.find('\n');
    if (nl != std::string::npos) {
      // What follows the first line end is dropped; a connection carries one request and one
      // answer.
      line.resize(nl);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      complete = true;
      break;
    }
  }
  if (complete) {
#ifdef GW_HAVE_WEBAPI
    std::string answer = api_tcp_request(line, address);
#else
    (void)address;
    std::string answer = "Err: 608\r\n";
#endif
    size_t done = 0;
    while (done < answer.size()) {
      ssize_t n = send(fd, answer.data() + done, answer.size() - done, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
  }
  close(fd);
  // After the close, so the count covers sockets that are still open. It must be the last use of
  // srv in this thread.
  --srv->tcp_active;
}

void tcp_accept_loop(int listen_fd) {
  while (!srv->tcp_stop) {
    struct pollfd p = {listen_fd, POLLIN, 0};
    // The 200 ms limit lets the loop see tcp_stop soon without a connection coming in.
    if (poll(&p, 1, 200) <= 0) continue;
    struct sockaddr_in from;
    socklen_t len = sizeof from;
    int fd = accept4(listen_fd, reinterpret_cast<struct sockaddr *>(&from), &len, SOCK_CLOEXEC);
    if (fd < 0) continue;
    if (srv->tcp_active >= TCP_CONNECTION_LIMIT) {
      close(fd);
      continue;
    }
    char ip[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &from.sin_addr, ip, sizeof ip);
    // Counted here and not in the new thread, which may start later; the next connection is then
    // tested against the right number.
    ++srv->tcp_active;
    std::thread(serve_tcp_connection, fd, std::string(ip)).detach();
  }
}

bool start_tcp(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  int one = 1;
  // Lets the port be bound while old connections of an earlier server are still in TIME_WAIT.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  struct sockaddr_in a;
  memset(&a, 0, sizeof a);
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  bool bound = false;
  for (int attempt = 0; attempt < 50 && !bound; ++attempt) {
    bound = bind(fd, reinterpret_cast<struct sockaddr *>(&a), sizeof a) == 0;
    if (!bound) usleep(100 * 1000);
  }
  if (!bound || listen(fd, 128) != 0) {
    syslog(LOG_ERR, "boa: cannot listen on TCP port %d", port);
    close(fd);
    return false;
  }
  syslog(LOG_INFO, "boa: TCP send interface on port %d", port);
  srv->tcp_fd = fd;
  srv->tcp_port = port;
  // stop_tcp leaves the flag true, so it must be reset before the thread starts or the new loop
  // would end at once.
  srv->tcp_stop = false;
  srv->tcp_thread = std::thread(tcp_accept_loop, fd);
  return true;
}

void stop_tcp() {
  if (srv->tcp_fd < 0) return;
  srv->tcp_stop = true;
  // Joined before the socket is closed, so the loop cannot use a descriptor number that has
  // meanwhile gone to another file.
  if (srv->tcp_thread.joinable()) srv->tcp_thread.join();
  close(srv->tcp_fd);
  srv->tcp_fd = -1;
  srv->tcp_port = 0;
}

// Opens, moves or closes the send-interface listeners by the settings.
void apply_api_settings(const boa_settings &s) {
  int want_api = s.api_enabled ? s.api_port : 0;
  // Equal ports leave the listener and its connections alone. A move from 8080 to 8081 stops one
  // and starts the other, and a disabled interface wants 0 and is just stopped.
  if (srv->api.port != want_api) {
    stop_listener(&srv->api);
    if (want_api) start_listener(&srv->api, want_api, false, true);
  }
  int want_tcp = s.tcp_enabled ? s.tcp_port : 0;
  if (srv->tcp_port != want_tcp) {
    stop_tcp();
    if (want_tcp) start_tcp(want_tcp);
  }
}

// ---------------------------------------------------------------- login notices

void fifo_loop(std::string path) {
  struct stat st;
  // A leftover plain file or link under this name would make mkfifo fail with EEXIST and then be
  // read as if it were the pipe. lstat looks at the link itself, not its target.
  if (lstat(path.c_str(), &st) == 0 && !S_ISFIFO(st.st_mode)) unlink(path.c_str());
  if (mkfifo(path.c_str(), 0600) != 0 && errno != EEXIST) {
    syslog(LOG_ERR, "boa: cannot make %s", path.c_str());
    return;
  }
  // Open for reading and writing: the pipe then never reports an end when
  // the last writer closes it.
  int fd = open(path.c_str(), O_RDWR | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return;
  std::string pending;
  char buf[512];
  while (!srv->stopping) {
    struct pollfd p = {fd, POLLIN, 0};
    // Wakes twice a second at least, so boa_stop does not wait long for this thread.
    if (poll(&p, 1, 500) <= 0) continue;
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) continue;
    pending.append(buf, static_cast<size_t>(n));
    // Notices are records of 128 bytes. A read of 200 bytes gives one notice and leaves 72 for the
    // next read; a writer that sends another length shifts all that follow.
    while (pending.size() >= 128) {
      std::string notice = pending.substr(0, 128);
      pending.erase(0, 128);
      // Cuts the padding at the first NUL; a notice that fills its 128 bytes without one is kept
      // whole.
      notice.resize(strnlen(notice.c_str(), 128));
      int id = 0;
      // "logout 7" fails this pattern at its fourth letter and is tried against the second one.
      // Text that fits neither is ignored.
      if (sscanf(notice.c_str(), "login %d", &id) == 1) {
        srv->sessions.logged_in(id, now_ms());
      } else if (sscanf(notice.c_str(), "logout %d", &id) == 1) {
        srv->sessions.end(id);
      }
    }
  }
  close(fd);
}

bool read_small_file(const std::string &path, std::string *out) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[8192];
  ssize_t n;
  out->clear();
  while ((n = read(fd, buf, sizeof buf)) > 0 && out->size() < 65536) out->append(buf, static_cast<size_t>(n));
  close(fd);
  // An empty file counts as a failure, so an empty key or certificate leaves HTTPS off.
  return !out->empty();
}

}  // namespace

// ---------------------------------------------------------------- start and stop

bool boa_start(const boa_settings &settings, const boa_options &options) {
  srv = new server_state;
  srv->settings = settings;
  srv->options = options;
  srv->sessions.set_limits(settings.idle_timeout_s, settings.absolute_timeout_s);
  // Just the web port decides the result. When HTTPS or a send interface cannot start, that is
  // logged and the server runs without it.
  if (!start_listener(&srv->web, settings.port, false, false)) return false;
  if (settings.https_port > 0) {
    if (read_small_file(options.tls_key, &srv->tls_key) && read_small_file(options.tls_cert, &srv->tls_cert))
      start_listener(&srv->https, settings.https_port, true, false);
    else
      syslog(LOG_WARNING, "boa: no certificate in %s; no HTTPS", options.tls_cert.c_str());
  }
#ifdef GW_HAVE_WEBAPI
  // Read before the send interfaces open, so their first request finds its settings loaded.
  api_reload_settings();
#endif
  apply_api_settings(settings);
  srv->fifo_thread = std::thread(fifo_loop, options.fifo);
  return true;
}

void boa_reload(const boa_settings &settings) {
  if (!srv) return;
  {
    std::lock_guard<std::mutex> g(srv->mu);
    // The fields are copied one by one: the web port, the HTTPS port and the document root are not
    // among them and stay as they were at the start. A new setting that should follow a reload
    // needs its own line here.
    srv->settings.idle_timeout_s = settings.idle_timeout_s;
    srv->settings.public_pages = settings.public_pages;
    srv->settings.absolute_timeout_s = settings.absolute_timeout_s;
    srv->settings.api_enabled = settings.api_enabled;
    srv->settings.api_port = settings.api_port;
    srv->settings.tcp_enabled = settings.tcp_enabled;
    srv->settings.tcp_port = settings.tcp_port;
  }
  srv->sessions.set_limits(settings.idle_timeout_s, settings.absolute_timeout_s);
#ifdef GW_HAVE_WEBAPI
  api_reload_settings();
#endif
  // Called with mu free, since starting or stopping a listener can take seconds and pages need the
  // lock to find their files. It runs on the thread that also calls boa_stop, so the listener
  // fields have one writer.
  apply_api_settings(settings);
  syslog(LOG_INFO, "boa: settings read (session time-out %ld s)", settings.idle_timeout_s);
}

void boa_tick(void) {
  // Runs with the main loop's tick of about a second, so a late connection may live that much
  // longer than its limit.
  cut_late_connections(srv->options.request_timeout_s);
  boa_reap_children();
}

void boa_stop(void) {
  if (!srv) return;
  // Set first, so the notice thread is already ending while the listeners are stopped; it is
  // joined last.
  srv->stopping = true;
  stop_tcp();
  stop_listener(&srv->api);
  stop_listener(&srv->https);
  stop_listener(&srv->web);
  if (srv->fifo_thread.joinable()) srv->fifo_thread.join();
}
