// cgi_common_api: the session table, the two login checks, the command client,
// the login notice, the start-page rewrite and the login secrets of the web
// front ends. Every call opens, reads and closes what it needs; the only state
// is no_wait, sess_log and the continuation point of cgi_custom_strtok.
#include "cgi_common_api.h"

#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>
#include <arpa/inet.h>

const char SESSION_FILE[] = "/var/run/.session_file";
const char SESSION_LOCK_FILE[] = "/var/run/.session_file.lock";
const char FIFO_FILE[] = "/var/run/FIFO";
const char INDEX_FILE[] = "/var/xscale/index.html";
const char ADMIN_PASSWORD_FILE[] = "/var/config/password";
const char SMS_USERS_FILE[] = "/var/config/user-sms";
const char SESSION_KEYS_FILE[] = "/var/run/.session_keys";
const char SESSION_SECRET_ENV[] = "GW_LOGIN_SECRET";
const char CLI_NO_ANSWER[] = "ERROR:The appliance did not answer in time";
static const char TMP_INDEX_FILE[] = "/var/run/.tmpIndexFile";
static const char UNIT[] = "cgi_common_api";

// Looked at only by cli_set_parameter on its confd path, where the value 1 makes it return without
// reading a reply. Requests to gatewayd are waited for whatever this holds.
int no_wait = 0;
// The record that the latest update_session_file_user call displaced: the same user's earlier
// login, or the first record when "admin" enters a full table. It keeps its former content when
// nothing was displaced.
sess_info sess_log;
long cli_reply_timeout_ms = 30000;

// ---------------------------------------------------------------- helpers

namespace {

// Clears the whole field first, because sess_encode copies fields at full size and leftover bytes
// would reach the file. Longer text is cut to size - 1 bytes, so a terminator remains; a null src
// gives an empty field.
void copy_field(char *dst, size_t size, const char *src) {
  memset(dst, 0, size);
  if (src) strncpy(dst, src, size - 1);
}

// Holds an exclusive flock on a lock file for one update of a shared file.
class file_lock {
 public:
  // Blocks until the lock is free; a wait broken by a signal is taken up again. The lock lasts as
  // long as the object, so callers declare it before they read the file they will change.
  explicit file_lock(const char *path) {
    fd_ = open(path, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd_ >= 0) {
      while (flock(fd_, LOCK_EX) < 0 && errno == EINTR) {
      }
    }
  }
  ~file_lock() {
    if (fd_ >= 0) close(fd_);
  }
  // A copy would close the same descriptor twice, and the first close would end the lock early.
  file_lock(const file_lock &) = delete;
  file_lock &operator=(const file_lock &) = delete;

 private:
  int fd_;
};

// The lock file that goes with a table or key file: SESSION_LOCK_FILE for
// the real ones, "<path>.lock" for others (the unit tests').
std::string lock_path_for(const char *path) {
  // The session table and the key file share one lock, so a function holding it must not call
  // another that takes it: a second open and flock in the same process would wait for itself. The
  // lock is a separate file because replace_private_file puts a new file under the data path, and
  // a lock on the old one would no longer guard anything.
  if (strcmp(path, SESSION_FILE) == 0 || strcmp(path, SESSION_KEYS_FILE) == 0) return SESSION_LOCK_FILE;
  return std::string(path) + ".lock";
}

// A short read gives false both at the end of the file and on a torn last record, and rec is then
// left as it was.
bool read_record(FILE *f, sess_info &rec) {
  unsigned char buf[SESS_RECORD_SIZE];
  if (fread(buf, 1, sizeof buf, f) != sizeof buf) return false;
  sess_decode(buf, rec);
  return true;
}

bool write_record(FILE *f, const sess_info &rec) {
  unsigned char buf[SESS_RECORD_SIZE];
  sess_encode(rec, buf);
  return fwrite(buf, 1, sizeof buf, f) == sizeof buf;
}

void log_login(const char *user, const char *what) {
  openlog("boa", 0, LOG_LOCAL0);
  syslog(LOG_INFO, "system: [%s] : %s", user, what);
}

// Writes bytes to path through "<path>.tmp" and a rename, mode 0600.
int replace_private_file(const char *path, const std::string &bytes) {
  std::string tmp = std::string(path) + ".tmp";
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return -1;
  // The mode given to open counts only for a new file; this also sets it on a temporary file left
  // from an earlier run.
  fchmod(fd, 0600);
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // A write of 0 bytes is treated as an error too, since repeating it might never end.
    if (n <= 0) {
      close(fd);
      unlink(tmp.c_str());
      return -1;
    }
    done += static_cast<size_t>(n);
  }
  // A failed close can be the first report of a write error, so it is checked before the rename
  // gives up the old content.
  if (close(fd) < 0 || rename(tmp.c_str(), path) < 0) {
    unlink(tmp.c_str());
    return -1;
  }
  return 0;
}

bool read_whole(const char *path, std::string *out) {
  FILE *f = fopen(path, "re");
  if (!f) return false;
  char buf[4096];
  size_t n;
  out->clear();
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out->append(buf, n);
  fclose(f);
  return true;
}

}  // namespace

// ---------------------------------------------------------------- record

void sess_encode(const sess_info &rec, unsigned char out[SESS_RECORD_SIZE]) {
  memset(out, 0, SESS_RECORD_SIZE);
  memcpy(out, rec.ip, SESS_IP_SIZE);
  memcpy(out + 50, rec.user, SESS_USER_SIZE);
  // Set after the copies, which would otherwise overwrite these two terminators.
  out[49] = 0;
  out[99] = 0;
  uint32_t id = static_cast<uint32_t>(rec.id);
  out[100] = static_cast<unsigned char>(id >> 24);
  out[101] = static_cast<unsigned char>(id >> 16);
  out[102] = static_cast<unsigned char>(id >> 8);
  out[103] = static_cast<unsigned char>(id);
  uint16_t auth = static_cast<uint16_t>(rec.auth);
  out[104] = static_cast<unsigned char>(auth >> 8);
  out[105] = static_cast<unsigned char>(auth);
}

void sess_decode(const unsigned char in[SESS_RECORD_SIZE], sess_info &rec) {
  memcpy(rec.ip, in, SESS_IP_SIZE);
  memcpy(rec.user, in + 50, SESS_USER_SIZE);
  // Terminates both texts whatever the file held, so that later strcmp calls on them stay inside
  // the field.
  rec.ip[SESS_IP_SIZE - 1] = 0;
  rec.user[SESS_USER_SIZE - 1] = 0;
  // The bytes are widened to unsigned before shifting, as a high byte of 128 or more would
  // otherwise be shifted into the sign bit of an int.
  rec.id = static_cast<int32_t>((static_cast<uint32_t>(in[100]) << 24) | (static_cast<uint32_t>(in[101]) << 16) |
                                (static_cast<uint32_t>(in[102]) << 8) | in[103]);
  rec.auth = static_cast<int16_t>((in[104] << 8) | in[105]);
}

sess_info sess_make(const char *ip, const char *user, int16_t auth, int32_t id) {
  sess_info rec;
  copy_field(rec.ip, sizeof rec.ip, ip);
  copy_field(rec.user, sizeof rec.user, user);
  rec.id = id;
  rec.auth = auth;
  return rec;
}

// ---------------------------------------------------------------- table

int check_userid(int id) {
  FILE *f = fopen(SESSION_FILE, "rbe");
  if (!f) return -1;
  sess_info rec;
  int found = -1;
  while (read_record(f, rec)) {
    if (rec.id == id) {
      found = 1;
      break;
    }
  }
  fclose(f);
  return found;
}

// dest must have room for SESS_USER_SIZE bytes. It is left untouched when the id is negative or
// not found, so the caller has to put a default there first, as cli_set_parameter does with "".
void get_username_for_userid(int id, char *dest) {
  if (id < 0 || !dest) return;
  FILE *f = fopen(SESSION_FILE, "rbe");
  if (!f) return;
  sess_info rec;
  while (read_record(f, rec)) {
    if (rec.id == id) {
      memcpy(dest, rec.user, SESS_USER_SIZE);
      break;
    }
  }
  fclose(f);
}

// Keeps one record per user name: a new login of the same user overwrites the old record in place
// and gives 2. A new name is appended and gives 0. A full table gives 3, and then only "admin"
// gets in, at the cost of the first record.
int update_session_file_user(const char *path, const char *ip, const char *user, int16_t auth, int32_t id) {
  file_lock lock(lock_path_for(path).c_str());
  sess_info fresh = sess_make(ip, user, auth, id);
  FILE *f = fopen(path, "r+be");
  if (!f) {
    // O_EXCL lets this branch only create the table; it cannot open a file that is already there.
    int fd = open(path, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    f = fd >= 0 ? fdopen(fd, "r+b") : nullptr;
    if (!f) {
      if (fd >= 0) close(fd);
      return 0;
    }
    write_record(f, fresh);
    fclose(f);
    log_login(fresh.user, "Logged in");
    return 0;
  }
  int result = 0;
  int count = 0;
  for (;;) {
    // Remembered before the read, so that a matching record can be overwritten where it starts.
    long pos = ftell(f);
    sess_info rec;
    bool whole = read_record(f, rec);
    if (whole && strcmp(rec.user, fresh.user) == 0) {
      sess_log = rec;
      // Besides going back to the record, this seek is required by C between a read and a write on
      // the same stream.
      fseek(f, pos, SEEK_SET);
      write_record(f, fresh);
      result = 2;
      break;
    }
    // The failed read at the end is counted as well, so a table with exactly SESS_MAX_RECORDS
    // records passes the limit and counts as full. The search still goes on past the limit, and a
    // later match turns the 3 into 2.
    ++count;
    if (count > SESS_MAX_RECORDS) result = 3;
    if (!whole) break;
  }
  if (result == 0) {
    // Append after the last whole record (a torn tail is overwritten).
    fseek(f, 0, SEEK_END);
    long end = ftell(f);
    // Rounds the end down to a record boundary. With records of 106 bytes and a file of 250, 250 %
    // 106 is 38, so writing starts at 212.
    fseek(f, end - end % SESS_RECORD_SIZE, SEEK_SET);
    write_record(f, fresh);
  } else if (result == 3 && strcmp(fresh.user, "admin") == 0) {
    fseek(f, 0, SEEK_SET);
    sess_info first;
    if (read_record(f, first)) sess_log = first;
    fseek(f, 0, SEEK_SET);
    write_record(f, fresh);
  }
  if (result != 3) log_login(fresh.user, "Logged in");
  fclose(f);
  return result;
}

bool session_records_read(const char *path, std::vector<sess_info> *out) {
  FILE *f = fopen(path, "rbe");
  if (!f) return false;
  out->clear();
  sess_info rec;
  while (read_record(f, rec)) out->push_back(rec);
  fclose(f);
  return true;
}

// Gives 1 when removed, 0 when there is no such id or no readable table, and -1 when the new file
// could not be written. Every record with the id goes, and the others are copied as raw bytes in
// their order.
int session_record_remove(const char *path, int32_t id) {
  file_lock lock(lock_path_for(path).c_str());
  std::string bytes;
  if (!read_whole(path, &bytes)) return 0;
  std::string kept;
  bool removed = false;
  // The bound admits whole records only, so a torn tail is not decoded, and it is dropped when the
  // table is rewritten.
  for (size_t off = 0; off + SESS_RECORD_SIZE <= bytes.size(); off += SESS_RECORD_SIZE) {
    sess_info rec;
    sess_decode(reinterpret_cast<const unsigned char *>(bytes.data() + off), rec);
    if (rec.id == id) {
      removed = true;
      continue;
    }
    kept.append(bytes, off, SESS_RECORD_SIZE);
  }
  if (!removed) return 0;
  return replace_private_file(path, kept) == 0 ? 1 : -1;
}

// ---------------------------------------------------------------- logins

int authenticate_user(const char *user, const char *password) {
  if (!user || !password) return 0;
  FILE *f = fopen(ADMIN_PASSWORD_FILE, "re");
  if (!f) return 0;
  char line[1024];
  bool got = fgets(line, sizeof line, f) != nullptr;
  fclose(f);
  if (!got) return 0;
  size_t len = strlen(line);
  if (len < 2) return 0;
  // For "admin:abc:\n", 11 bytes long, this cuts at index 9 and leaves "admin:abc".
  line[len - 2] = 0;  // the closing ":" and the newline
  // Splits at the first colon, so a password may contain colons but a user name may not.
  char *colon = strchr(line, ':');
  if (!colon) return 0;
  *colon = 0;
  int ok = strcmp(line, user) == 0 && strcmp(colon + 1, password) == 0;
  memset(line, 0, sizeof line);
  return ok;
}

// Gives 0 for no match, 1 for a user whose third field is "Sender" and 2 for any other third
// field. An empty line ends the search, so entries after it are not considered.
int configured_user_level(const char *user, const char *password) {
  if (!user || !password) return 0;
  FILE *f = fopen(SMS_USERS_FILE, "re");
  if (!f) return 0;
  static const char SEP[] = "^|^";
  char line[256];
  int level = 0;
  while (fgets(line, sizeof line, f)) {
    if (strcmp(line, "\n") == 0) break;
    // The separated fields of the line: each is followed by "^|^".
    std::string fields[3];
    int n = 0;
    const char *p = line;
    while (n < 3) {
      const char *s = strstr(p, SEP);
      // A field counts only when a separator follows it: "a^|^b^|^c" yields two fields, and the
      // "c" is ignored.
      if (!s) break;
      fields[n++].assign(p, static_cast<size_t>(s - p));
      p = s + 3;
    }
    if (n < 2) continue;
    if (fields[0] != user || fields[1] != password) continue;
    // Name and password match but the level field is not closed, so this line grants nothing and
    // the search goes on.
    if (n < 3) continue;
    level = fields[2].substr(0, 9) == "Sender" ? 1 : 2;
    break;
  }
  memset(line, 0, sizeof line);
  fclose(f);
  return level;
}

int update_fifo_file(int id, int type) {
  char notice[128];
  memset(notice, 0, sizeof notice);
  if (type == FIFO_LOGIN)
    snprintf(notice, sizeof notice, "login %d", id);
  else if (type == FIFO_LOGOUT)
    snprintf(notice, sizeof notice, "logout %d", id);
  else
    snprintf(notice, sizeof notice, "%d", id);
  mode_t old = umask(0);
  // No O_CREAT: without its reader's pipe the notice is lost anyway, and a
  // plain file in its place would only collect notices nobody reads.
  int fd = open(FIFO_FILE, O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  umask(old);
  if (fd < 0) return 0;
  ssize_t n;
  do {
    // Sends the whole zero-filled buffer, so each notice takes 128 bytes in the pipe whatever its
    // text. The non-blocking open above fails at once when no reader has the pipe open, so a login
    // does not hang on it.
    n = write(fd, notice, sizeof notice);
  } while (n < 0 && errno == EINTR);
  close(fd);
  return 0;
}

// Both paths must be on one file system, since rename cannot cross to another; it then fails, the
// temporary file is removed and the page stays as it was.
int replace_url_in_file(const char *index_path, const char *tmp_path, const char *target) {
  FILE *in = fopen(index_path, "re");
  if (!in) return -1;
  int fd = open(tmp_path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  FILE *out = fd >= 0 ? fdopen(fd, "w") : nullptr;
  if (!out) {
    if (fd >= 0) close(fd);
    fclose(in);
    return -1;
  }
  // For the target "home.html" only url= lines that mention login.html are replaced, so a page
  // already pointing elsewhere keeps its target. Any other target replaces each url= line. The
  // line is replaced as a whole, including other text on it.
  bool bare_home = strcmp(target, "home.html") == 0;
  char line[1024];
  while (fgets(line, sizeof line, in)) {
    if (strstr(line, "url=") && !(bare_home && !strstr(line, "login.html")))
      fprintf(out, "url=\"%s\"\n", target);
    else
      fputs(line, out);
  }
  fclose(in);
  if (fclose(out) != 0 || rename(tmp_path, index_path) < 0) {
    unlink(tmp_path);
    return -1;
  }
  return 0;
}

int replace_url_in_index_html(const char *target) { return replace_url_in_file(INDEX_FILE, TMP_INDEX_FILE, target); }

// ---------------------------------------------------------------- text helpers

char *cgi_custom_strtok(char *text, const char *delim) {
  static char *next = nullptr;
  if (text) next = text;
  if (!next || !delim || !*delim) return nullptr;
  char *found = strstr(next, delim);
  if (!found) {
    next = nullptr;
    return nullptr;
  }
  *found = 0;
  char *token = next;
  next = found + strlen(delim);
  return token;
}

void replace_percent_with_space(char *text, const char *marker) {
  if (!text || !marker || !*marker) return;
  size_t mlen = strlen(marker);
  char *p;
  char *from = text;
  while ((p = strstr(from, marker)) != nullptr) {
    *p = ' ';
    // The regions overlap, hence memmove; the extra byte carries the terminator along.
    memmove(p + 1, p + mlen, strlen(p + mlen) + 1);
    // Goes on behind the new blank, so the shortened text is not scanned again from the start.
    from = p + 1;
  }
}

// ---------------------------------------------------------------- command client

namespace {

// length must equal the number of characters in text: a larger value would also compare the
// terminator and match only the bare word, a smaller one would match too much.
struct gatewayd_prefix {
  const char *text;
  size_t length;
};

const gatewayd_prefix GATEWAYD_PREFIXES[] = {
    {"get-sms", 7},  {"add-sms", 7},          {"del-sms", 7},         {"send-sms", 8},     {"edit-sms", 8},
    {"sms-modem-res", 13}, {"CSVFILE", 7},    {"CSVEXPORT", 9},       {"set-sms-http", 12}, {"sms-jobs-cancel", 15},
};

// What the debug log shows of a request: confd requests can carry passwords,
// so only their first three words are written.
std::string loggable(const std::string &request, bool to_gatewayd) {
  if (to_gatewayd) return request;
  size_t pos = 0;
  for (int words = 0; words < 3 && pos != std::string::npos; ++words) {
    // Only the very first search starts at 0; later ones start behind the blank just found, even
    // if that was at position 0. In "a b c d" the blanks found are at 1, 3 and 5, which gives "a b
    // c ...". With fewer than three blanks the request is shown whole.
    pos = request.find(' ', pos == 0 && words == 0 ? 0 : pos + 1);
  }
  if (pos == std::string::npos) return request;
  return request.substr(0, pos) + " ...";
}

// Waits for one datagram on fd within cli_reply_timeout_ms; its bytes, or
// false on time-out or error.
bool receive_reply(int fd, std::string *reply) {
  struct pollfd p = {fd, POLLIN, 0};
  int r;
  do {
    // A signal restarts the wait with the full time-out.
    r = poll(&p, 1, static_cast<int>(cli_reply_timeout_ms));
  } while (r < 0 && errno == EINTR);
  if (r <= 0) return false;
  // The extra byte stays zero, so a reply that fills the buffer is still terminated; a longer
  // datagram is cut by recv.
  char buf[CLI_REPLY_SIZE + 1];
  memset(buf, 0, sizeof buf);
  ssize_t n = recv(fd, buf, CLI_REPLY_SIZE, 0);
  if (n < 0) return false;
  reply->assign(buf);  // up to the first NUL
  return true;
}

// Fills in the address even when no socket could be had; the caller checks for a negative
// descriptor and closes a good one.
int loopback_socket(struct sockaddr_in *to, int port) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  memset(to, 0, sizeof *to);
  to->sin_family = AF_INET;
  to->sin_port = htons(static_cast<uint16_t>(port));
  to->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return fd;
}

std::string gatewayd_exchange(std::string request, const char *func) {
  std::vector<char> buf(request.begin(), request.end());
  buf.push_back(0);
  // Callers write blanks inside an argument as "*^*". They are turned back before the length is
  // taken, so the head counts the bytes really sent.
  replace_percent_with_space(buf.data(), "*^*");
  request.assign(buf.data());
  struct sockaddr_in to;
  int fd = loopback_socket(&to, CLI_GATEWAYD_PORT);
  if (fd < 0) return CLI_NO_ANSWER;
  // The request goes out as two datagrams, first this head and then the text. The head is the
  // decimal length padded with zero bytes: a request of 9 bytes gives '9' and five zeros.
  char head[6];
  memset(head, 0, sizeof head);
  char digits[32];
  snprintf(digits, sizeof digits, "%zu", request.size());
  memcpy(head, digits, strlen(digits) < sizeof head ? strlen(digits) : sizeof head);
  syslog(LOG_DEBUG, "debug: %s: %s: sendto gatewayd size_of_buffer:[%s]", UNIT, func, digits);
  syslog(LOG_DEBUG, "debug: %s: %s: sendto gatewayd buff:[%s]", UNIT, func, request.c_str());
  std::string reply;
  // The conditions run in order, so the text is not sent after a failed head, and no reply is
  // awaited after a failed send.
  bool ok = sendto(fd, head, sizeof head, 0, reinterpret_cast<struct sockaddr *>(&to), sizeof to) == 6 &&
            sendto(fd, request.data(), request.size(), 0, reinterpret_cast<struct sockaddr *>(&to), sizeof to) >= 0 &&
            receive_reply(fd, &reply);
  close(fd);
  if (!ok) return CLI_NO_ANSWER;
  syslog(LOG_DEBUG, "debug: %s: %s: recvfrom gatewayd n:%d, buff:[%s]", UNIT, func, static_cast<int>(reply.size()),
         reply.c_str());
  return reply;
}

}  // namespace

bool cli_is_gatewayd_request(const char *request) {
  for (const gatewayd_prefix &p : GATEWAYD_PREFIXES)
    if (strncmp(request, p.text, p.length) == 0) return true;
  return false;
}

std::string cli_gatewayd_exchange(const std::string &request) { return gatewayd_exchange(request, __func__); }

// The session is checked first, then the user's rights, and only then is the daemon chosen, so
// neither daemon sees a refused request. Outcomes of these checks come back as text in place of a
// reply: "TIMEOUT" for an unknown id, SESSION_REFUSED for missing rights.
std::string cli_set_parameter(const std::string &request, int id) {
  if (check_userid(id) != 1) return "TIMEOUT";
  char user[SESS_USER_SIZE] = "";
  get_username_for_userid(id, user);
  if (!session_user_is_admin(user) && !sms_user_request_allowed(request, user)) {
    log_refusal(user, "command " + request_head(request));
    return SESSION_REFUSED;
  }
  if (cli_is_gatewayd_request(request.c_str())) return gatewayd_exchange(request, __func__);
  struct sockaddr_in to;
  int fd = loopback_socket(&to, CLI_CONFD_PORT);
  if (fd < 0) return CLI_NO_ANSWER;
  char buf[CLI_REPLY_SIZE];
  memset(buf, 0, sizeof buf);
  // confd is sent a buffer of fixed size, so a longer request is cut to CLI_REPLY_SIZE - 1 bytes
  // and the last byte stays zero.
  memcpy(buf, request.data(), request.size() < sizeof buf - 1 ? request.size() : sizeof buf - 1);
  std::string shown = loggable(buf, false);
  syslog(LOG_DEBUG, "debug: %s: %s: sendto gatewayd size_of_buffer:[%d]", UNIT, __func__, CLI_REPLY_SIZE);
  syslog(LOG_DEBUG, "debug: %s: %s: sendto gatewayd buff:[%s]", UNIT, __func__, shown.c_str());
  ssize_t sent = sendto(fd, buf, sizeof buf, 0, reinterpret_cast<struct sockaddr *>(&to), sizeof to);
  // The "SUCCESS" here says nothing about what confd made of the request.
  if (no_wait == 1) {
    close(fd);
    return "SUCCESS";
  }
  std::string reply;
  bool ok = sent == static_cast<ssize_t>(sizeof buf) && receive_reply(fd, &reply);
  close(fd);
  if (!ok) return CLI_NO_ANSWER;
  syslog(LOG_DEBUG, "debug: %s: %s: recvfrom gatewayd n:%d, buff:[%s]", UNIT, __func__, static_cast<int>(reply.size()),
         reply.c_str());
  return reply;
}

// ---------------------------------------------------------------- login secrets

bool session_secret_valid(const std::string &text) {
  if (text.size() != SESSION_SECRET_HEX) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// Gives an empty string when no random bytes can be had; session_secret_valid rejects that, so
// session_key_store will not store it.
std::string session_secret_new(void) {
  unsigned char raw[SESSION_SECRET_HEX / 2];
  size_t got = 0;
  while (got < sizeof raw) {
    ssize_t n = getrandom(raw + got, sizeof raw - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::string();
    got += static_cast<size_t>(n);
  }
  static const char HEX[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : raw) {
    // Each byte becomes two digits, high half first: 63 is written as "3f".
    out.push_back(HEX[b >> 4]);
    out.push_back(HEX[b & 15]);
  }
  return out;
}

// Goes through all bytes instead of stopping at the first difference, so the time taken does not
// show how much of a secret matched. Only unequal lengths return early.
bool secret_equal(const std::string &a, const std::string &b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

namespace {

bool parse_key_line(const std::string &line, session_key *out) {
  char secret[64], address[64];
  int id;
  long long when;
  // The widths leave room for the terminator in the 64-byte buffers. Fields end at white space,
  // which is why session_key_store refuses an address containing a blank or newline.
  if (sscanf(line.c_str(), "%d %63s %63s %lld", &id, secret, address, &when) != 4) return false;
  out->id = id;
  out->secret = secret;
  out->address = address;
  out->login_time = when;
  return true;
}

std::vector<session_key> read_keys(const char *path) {
  std::vector<session_key> keys;
  std::string bytes;
  if (!read_whole(path, &bytes)) return keys;
  size_t start = 0;
  while (start < bytes.size()) {
    size_t end = bytes.find('\n', start);
    if (end == std::string::npos) break;  // a torn last line
    session_key k;
    if (parse_key_line(bytes.substr(start, end - start), &k)) keys.push_back(k);
    start = end + 1;
  }
  return keys;
}

int write_keys(const char *path, const std::vector<session_key> &keys) {
  std::string bytes;
  // With secret and address at 63 characters each, an id of 11 and a time of 20, a line takes 161
  // bytes with its blanks and newline.
  char line[200];
  for (const session_key &k : keys) {
    snprintf(line, sizeof line, "%d %s %s %lld\n", k.id, k.secret.c_str(), k.address.c_str(), k.login_time);
    bytes += line;
  }
  return replace_private_file(path, bytes);
}

}  // namespace

// Drops earlier lines with the same id or the same secret, so either one leads to a single key.
// Gives -1 without touching the file when the key could not be read back as one line.
int session_key_store(const session_key &key, const char *path) {
  if (!session_secret_valid(key.secret) || key.address.empty() || key.address.size() > 63 ||
      key.address.find_first_of(" \n") != std::string::npos)
    return -1;
  file_lock lock(lock_path_for(path).c_str());
  std::vector<session_key> keys = read_keys(path);
  std::vector<session_key> kept;
  for (const session_key &k : keys)
    if (k.id != key.id && k.secret != key.secret) kept.push_back(k);
  kept.push_back(key);
  // One line per possible session, and a few of those displaced.
  while (kept.size() > 4 * SESS_MAX_RECORDS) kept.erase(kept.begin());
  return write_keys(path, kept);
}

// Takes no lock: the key file is only ever replaced by rename, so a reader gets either the old or
// the new content whole.
bool session_key_find(int32_t id, session_key *out, const char *path) {
  for (const session_key &k : read_keys(path)) {
    if (k.id == id) {
      *out = k;
      return true;
    }
  }
  return false;
}

int session_key_remove(int32_t id, const char *path) {
  file_lock lock(lock_path_for(path).c_str());
  std::vector<session_key> keys = read_keys(path);
  std::vector<session_key> kept;
  for (const session_key &k : keys)
    if (k.id != id) kept.push_back(k);
  // Nothing matched, so the file is not rewritten. The 0 is the same result as for a successful
  // removal.
  if (kept.size() == keys.size()) return 0;
  return write_keys(path, kept);
}

// ---------------------------------------------------------------- rights of a session

const char SESSION_REFUSED[] = "ERROR:Access denied: for the administrator only";

bool session_user_is_admin(const char *user) { return user && strcmp(user, "admin") == 0; }

namespace {

// The words of a command as confd takes them: split at single blanks.
std::vector<std::string> command_words(const std::string &text) {
  std::vector<std::string> words;
  size_t start = 0;
  // The <= lets an empty text yield one empty word, so w[0] exists for request_head. Two blanks in
  // a row or one at the end also give an empty word.
  while (start <= text.size()) {
    size_t blank = text.find(' ', start);
    if (blank == std::string::npos) blank = text.size();
    words.push_back(text.substr(start, blank - start));
    start = blank + 1;
  }
  return words;
}

bool all_digits(const std::string &w, size_t max) {
  if (w.empty() || w.size() > max) return false;
  for (char c : w)
    if (c < '0' || c > '9') return false;
  return true;
}

}  // namespace

bool sms_user_command_allowed(const std::string &command, const char *user) {
  if (!user || !*user) return false;
  std::vector<std::string> w = command_words(command);
  // The exact word count refuses extra arguments and doubled blanks, which would add an empty
  // word. What passes looks like "set clean inbox modem 3", or "set clean outbox user" with the
  // user's own name.
  if (w.size() != 5 || w[0] != "set" || w[1] != "clean") return false;
  if (w[2] == "inbox" && w[3] == "modem") return all_digits(w[4], 2);
  if (w[2] == "outbox" && w[3] == "user") return w[4] == user;
  return false;
}

bool sms_user_request_allowed(const std::string &request, const char *user) {
  if (sms_user_command_allowed(request, user)) return true;
  // formpost's own send request: one absolute path, not one of the API forms.
  static const char SEND[] = "send-sms /";
  if (request.compare(0, sizeof SEND - 1, SEND) != 0) return false;
  // sizeof SEND is 11 with its terminator, so the prefix compared is 10 characters and the path
  // starts at 9, keeping its slash: "send-sms /tmp/m1" gives "/tmp/m1".
  std::string path = request.substr(sizeof SEND - 2);
  for (unsigned char c : path)
    if (c <= ' ' || c == 0x7f) return false;
  // "*^*" must be refused here because gatewayd_exchange later turns it into a blank, which would
  // add an argument after this check.
  return path.find("*^*") == std::string::npos && path.find("/../") == std::string::npos;
}

// Keeps only two words, so further arguments stay out of the log, and replaces control characters
// so that a request cannot break the log line.
std::string request_head(const std::string &request) {
  std::vector<std::string> w = command_words(request);
  std::string head = w[0];
  if (w.size() > 1) head += " " + w[1];
  if (head.size() > 40) head.resize(40);
  for (char &c : head)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '.';
  return head;
}

void log_refusal(const char *user, const std::string &what) {
  openlog("boa", 0, LOG_LOCAL0);
  syslog(LOG_INFO, "system: [%s] : Refused %s", user ? user : "", what.c_str());
}
