// cgi_common_api: what the web front ends (formpost, pagegen) share and nobody
// else owns: the session table "/var/run/.session_file" (108-byte records), the
// administrator and SMS-user login checks, the command client for gatewayd and
// confd, the login notice on "/var/run/FIFO" and the start-page rewrite, plus
// the per-login secrets beside the table that the web server checks.
// Self-contained: formpost links this and the C library only.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

// ---------------------------------------------------------------- session record

enum {
  SESS_IP_SIZE = 50,
  SESS_USER_SIZE = 50,
  SESS_RECORD_SIZE = 108,  // ip 50, user 50, id 4, auth 2, padding 2
  SESS_MAX_RECORDS = 20,
};

// One record of the session table. Text fields are NUL-terminated and cut to fit.
struct sess_info {
  char ip[SESS_IP_SIZE];
  char user[SESS_USER_SIZE];
  int32_t id;
  int16_t auth;
};

// The record's 108 bytes: ip, user, id (big-endian 32-bit), auth (big-endian
// 16-bit), two zero bytes.
void sess_encode(const sess_info &rec, unsigned char out[SESS_RECORD_SIZE]);
void sess_decode(const unsigned char in[SESS_RECORD_SIZE], sess_info &rec);
// A record made of the given fields, each cut to its size.
sess_info sess_make(const char *ip, const char *user, int16_t auth, int32_t id);

extern const char SESSION_FILE[];      // "/var/run/.session_file"
extern const char SESSION_LOCK_FILE[];  // flock'd by every writer of the table
extern const char FIFO_FILE[];          // "/var/run/FIFO"
extern const char INDEX_FILE[];         // "/var/xscale/index.html"
extern const char ADMIN_PASSWORD_FILE[];  // "/var/config/password"
extern const char SMS_USERS_FILE[];       // "/var/config/user-sms"

// Process globals: configuration requests are not answered when no_wait is 1;
// the record a login displaced.
extern int no_wait;
extern sess_info sess_log;

// ---------------------------------------------------------------- table and logins

// 1 when a record with that id is in the table; -1 when none is or the table
// cannot be opened.
int check_userid(int id);

// Copies the user of the record with that id into dest (at least 50 bytes).
// Leaves dest alone for a negative id, a null dest, a missing table or no match.
void get_username_for_userid(int id, char *dest);

// Adds or replaces the login of user in the table at path: 0 added, 2 the
// same user's earlier record replaced (copied to sess_log first), 3 table
// full (for "admin" the first record is replaced and copied to sess_log;
// for anyone else nothing changes). Logs "Logged in" unless the result is 3.
// Writers hold SESSION_LOCK_FILE for the whole update.
int update_session_file_user(const char *path, const char *ip, const char *user, int16_t auth, int32_t id);

// 1 when user and password are the administrator's ("/var/config/password"),
// else 0 (also when the file is missing).
int authenticate_user(const char *user, const char *password);

// 1 sending user ("Sender"), 2 any other level, 0 no matching line or no file.
int configured_user_level(const char *user, const char *password);

// Writes the 128-byte notice ("login %d", "logout %d" or "%d") to the FIFO
// without blocking; lost when nobody reads the pipe. Always 0.
int update_fifo_file(int id, int type);
enum { FIFO_LOGIN = 1, FIFO_LOGOUT = 2 };

// Points every "url=" line of the start page at target (for the bare target
// "home.html" only the lines that mention "login.html"), through
// "/var/run/.tmpIndexFile" and a rename. 0, or -1 when either file cannot be
// opened (the start page is left as it was).
int replace_url_in_index_html(const char *target);
// The same on explicit files (the unit tests').
int replace_url_in_file(const char *index_path, const char *tmp_path, const char *target);

// strtok with a delimiter of several characters: a token is returned only
// when the whole delimiter follows it; null when none follows. Keeps its
// continuation point in a process global.
char *cgi_custom_strtok(char *text, const char *delim);

// Replaces every occurrence of marker in text (in place) by one space.
void replace_percent_with_space(char *text, const char *marker);

// ---------------------------------------------------------------- command client

enum {
  CLI_GATEWAYD_PORT = 20205,
  CLI_CONFD_PORT = 32000,
  CLI_REPLY_SIZE = 1024,
};

// Time limit (real milliseconds) for a reply of gatewayd or confd; a request
// without an answer in time gets CLI_NO_ANSWER.
extern long cli_reply_timeout_ms;
extern const char CLI_NO_ANSWER[];  // "ERROR:The appliance did not answer in time"

// Whether a request goes to gatewayd (by its first characters) rather than confd.
bool cli_is_gatewayd_request(const char *request);

// Sends request for session id: "TIMEOUT" when the id is not in the table
// (nothing sent); gatewayd gets the 6-byte length datagram and the request
// with "*^*" turned into spaces; confd gets 1024 NUL-padded bytes, and with
// no_wait set the answer is "SUCCESS" without waiting. The reply is the
// received text up to its first NUL.
std::string cli_set_parameter(const std::string &request, int id);

// The gatewayd framing alone (no session check): for the web server's own
// requests. Reply text, or CLI_NO_ANSWER.
std::string cli_gatewayd_exchange(const std::string &request);

// ---------------------------------------------------------------- login secrets
//
// Beside each record of the table the web server keeps a secret that the
// browser of that login holds in a cookie, the address of the login and its
// time, in "/var/run/.session_keys" (mode 0600), one line per session:
// "<id> <secret> <address> <login time>\n". The secret is 32 hexadecimal digits
// (128 bits) chosen by the web server for each login attempt and handed to
// formpost in the environment variable below.

extern const char SESSION_KEYS_FILE[];
extern const char SESSION_SECRET_ENV[];  // "GW_LOGIN_SECRET"
enum { SESSION_SECRET_HEX = 32 };

struct session_key {
  int32_t id = 0;
  std::string secret;   // 32 lowercase hexadecimal digits
  std::string address;  // client address at login
  long long login_time = 0;  // seconds since the epoch
};

// Whether text is a well-formed secret (exactly 32 hexadecimal digits).
bool session_secret_valid(const std::string &text);
// A fresh secret from the system's random source; empty when none is available.
std::string session_secret_new(void);

// Records key for its id (an earlier line of that id, or of the same secret,
// is dropped). 0, or -1 when the file cannot be written.
int session_key_store(const session_key &key, const char *path = SESSION_KEYS_FILE);
// The line of id; false when there is none.
bool session_key_find(int32_t id, session_key *out, const char *path = SESSION_KEYS_FILE);
// Drops the line of id. 0, or -1 when the file cannot be rewritten.
int session_key_remove(int32_t id, const char *path = SESSION_KEYS_FILE);

// Removes the record of id from the table at path (under the table's lock).
// 1 removed, 0 not there, -1 the table cannot be rewritten.
int session_record_remove(const char *path, int32_t id);
// Every record of the table at path, in file order (an incomplete last record
// is left out). false when the table cannot be opened.
bool session_records_read(const char *path, std::vector<sess_info> *out);

// Compares two texts in time that does not depend on where they differ.
bool secret_equal(const std::string &a, const std::string &b);

// ---------------------------------------------------------------- rights of a session
//
// The administrator ("admin") may ask anything. Every other login is an SMS
// user (whatever its level): its pages are the send page, the inbox and its
// own sent messages, and its session may ask only what those pages ask:
//   - "set clean inbox modem <number>" (the inbox page's Clear),
//   - "set clean outbox user <its own name>" (the sent page's Clear),
//   - and, from formpost itself, "send-sms <request file>" for the send page.
// Everything else (settings, address book and group changes, triggers, users,
// modem commands, imports and exports) is the administrator's.

extern const char SESSION_REFUSED[];  // "ERROR:Access denied: for the administrator only"

// Whether user names the administrator.
bool session_user_is_admin(const char *user);
// Whether an SMS user's form may carry command (the value of a "command..."
// field) for the session of user.
bool sms_user_command_allowed(const std::string &command, const char *user);
// Whether the command client may send request for an SMS user's session: the
// commands above and the web send request.
bool sms_user_request_allowed(const std::string &request, const char *user);
// The first two words of a request, for log lines (later words may carry
// passwords).
std::string request_head(const std::string &request);
// Writes the refusal to the system log: "system: [<user>] : Refused <what>".
void log_refusal(const char *user, const std::string &what);
