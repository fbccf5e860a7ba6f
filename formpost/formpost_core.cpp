// formpost_core: one form post from decoding to the last response page.
// Sections: decoder, converters, send-request file, response writer, the
// stages of a run and the login. Sessions, logins and commands are
// cgi_common_api's.
#include "formpost_core.h"

#include <errno.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include "cgi_common_api.h"

// Turns one posted form into commands and a page that redirects the browser. formpost_run reads
// and decodes the body into an ordered list of name and value pairs, copies the steering fields
// into a run_state and passes that state through numbered stages. The stages work together by
// testing and rewriting its page and message, so their order matters; redirect_page finally
// renders both as script. Pair order matters too: commands run as posted, and an encType field
// governs the smsText fields after it. The login stage also reads sess_log, which the session
// library shares with this code.
extern char **environ;

static const char UNIT[] = "formpost";

// ---------------------------------------------------------------- decoder

void plustospace(std::string &s) {
  for (char &c : s)
    if (c == '+') c = ' ';
}

// Returns -1 for anything that is no hex digit, which callers must test before calculating with
// the result. leading_value also uses it for decimal digits, with its own check against the base.
static int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Both characters must already be known to be hex digits, as unescape_url checks first. For "41"
// the result is 4 * 16 + 1 = 65, the letter A.
char x2c(const char *what) { return static_cast<char>(hex_value(what[0]) * 16 + hex_value(what[1])); }

void unescape_url(std::string &s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    // A percent sign without two hex digits after it is copied as it stands, so "100%" and "%4"
    // survive. The text is decoded in one pass: "%2541" becomes "%41" and is not decoded again.
    if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      out.push_back(x2c(s.c_str() + i + 1));
      // Passes the two digits; the loop's own step passes the percent sign.
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  s.swap(out);
}

// A posted %00 decodes to a NUL byte. Cutting there makes the std::string agree with what later
// c_str() users see; without a NUL, find gives npos and the whole string is kept.
static std::string cut_at_nul(const std::string &s) { return s.substr(0, s.find('\0')); }

// Splits at the first "=", so "a=b=c" gives the name "a" and the value "b=c". A word without "="
// becomes a name with an empty value.
form_pair makeword(const std::string &pair) {
  form_pair p;
  size_t eq = pair.find('=');
  if (eq == std::string::npos) {
    p.name = cut_at_nul(pair);
  } else {
    p.name = cut_at_nul(pair.substr(0, eq));
    p.value = cut_at_nul(pair.substr(eq + 1));
  }
  return p;
}

// Pairs beyond FORM_MAX_PAIRS are dropped silently. The plus signs must be replaced before the
// percent decoding: the other way round, a real plus sent as %2B would turn into a space.
static void add_pair(std::vector<form_pair> &pairs, std::string word) {
  if (pairs.size() >= FORM_MAX_PAIRS) return;
  plustospace(word);
  unescape_url(word);
  pairs.push_back(makeword(word));
}

// The body is split at "&" while still encoded, so a %26 inside a value does not end the pair. An
// empty piece, as in "a=1&&b=2", still yields a pair with an empty name; a single trailing "&"
// adds none.
std::vector<form_pair> form_decode(const std::string &body, size_t content_length) {
  std::vector<form_pair> pairs;
  size_t end = body.size() < content_length ? body.size() : content_length;
  size_t start = 0;
  while (start < end) {
    size_t amp = body.find('&', start);
    // The search runs over the whole body, which may be longer than content_length, so an "&" at
    // or after end counts as not found.
    if (amp == std::string::npos || amp >= end) amp = end;
    add_pair(pairs, body.substr(start, amp - start));
    start = amp + 1;
  }
  return pairs;
}

// The body grows with the bytes that arrive, not with the announced length. If input ends early,
// what did arrive is decoded.
std::vector<form_pair> form_decode_stream(FILE *in, size_t content_length) {
  std::string body;
  char buf[4096];
  while (body.size() < content_length) {
    size_t want = content_length - body.size();
    // Asks for no more than the announced rest: waiting for further bytes could block for as long
    // as the other side keeps the input open.
    size_t n = fread(buf, 1, want < sizeof buf ? want : sizeof buf, in);
    if (n == 0) break;
    body.append(buf, n);
  }
  return form_decode(body, body.size());
}

// The last userid field wins, as in stage 1 of formpost_run. The result is 0, meaning no session,
// when the field is missing or does not start with a number.
int form_session(const std::vector<form_pair> &pairs) {
  int id = 0;
  for (const form_pair &p : pairs)
    if (p.name == "userid") id = atoi(p.value.c_str());
  return id;
}

// The last fileName field wins and is cut to FORM_FILENAME_MAX, the same rule stage 1 applies, so
// both see the same page.
std::string form_page(const std::vector<form_pair> &pairs) {
  std::string page;
  for (const form_pair &p : pairs)
    if (p.name == "fileName") page = p.value.substr(0, FORM_FILENAME_MAX);
  return page;
}

bool form_is_login(const std::vector<form_pair> &pairs) { return form_page(pairs).find("index.html") != std::string::npos; }

// ---------------------------------------------------------------- converters

std::string strip_carriage_returns(const std::string &text) {
  // Browsers post the line breaks of a text area as CR LF; this leaves the LF alone.
  std::string out;
  for (char c : text)
    if (c != '\r') out.push_back(c);
  return out;
}

// Writes at least four lower-case hex digits: 65 becomes "0041" and 8364 becomes "20ac". Four is a
// minimum width, so a code above 0xffff takes more digits.
static void append_code(std::string &out, unsigned long code) {
  char buf[32];
  snprintf(buf, sizeof buf, "%04lx", code);
  out += buf;
}

// Codes of a ";"-separated list (empty pieces skipped, as strtok does).
static std::vector<std::string> code_tokens(const std::string &text) {
  std::vector<std::string> tokens;
  size_t start = 0;
  // The last piece needs no ";" after it: semi is then set to the end of the text, and start moves
  // past the end and stops the loop. "41;;42" gives "41" and "42".
  while (start <= text.size()) {
    size_t semi = text.find(';', start);
    if (semi == std::string::npos) semi = text.size();
    if (semi > start) tokens.push_back(text.substr(start, semi - start));
    start = semi + 1;
  }
  return tokens;
}

// The value of the leading digits of token in base (0 when there are none);
// a value too large for the character codes is kept at its 32-bit maximum.
static unsigned long leading_value(const std::string &token, int base) {
  unsigned long v = 0;
  for (char c : token) {
    int d = hex_value(c);
    if (d < 0 || d >= base) break;
    v = v * static_cast<unsigned long>(base) + static_cast<unsigned long>(d);
    // Clamping after each digit, not once at the end, also keeps the next multiplication from
    // overflowing a 64-bit unsigned long, however many digits are posted.
    if (v > 0xffffffffUL) v = 0xffffffffUL;
  }
  return v;
}

// "41;20ac;" becomes "004120ac". A piece that does not start with a hex digit is not skipped but
// gives "0000".
std::string converthexstr_tohex(const std::string &text) {
  std::string out;
  for (const std::string &t : code_tokens(text)) append_code(out, leading_value(t, 16));
  return out;
}

// The same conversion for decimal codes: "65;8364" also becomes "004120ac".
std::string convertdecstr_tohex(const std::string &text) {
  std::string out;
  for (const std::string &t : code_tokens(text)) append_code(out, leading_value(t, 10));
  return out;
}

// Converts plain text that may hold decimal character references: "A&#8364;" becomes "004120ac".
// Every byte outside a complete reference gets a code of its own.
std::string convertunicodestr_tohex(const std::string &text) {
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] == '&' && i + 1 < text.size() && text[i + 1] == '#') {
      size_t j = i + 2;
      while (j < text.size() && text[j] >= '0' && text[j] <= '9') ++j;
      // A reference needs at least one digit and the closing ";". Otherwise, as with "&#;" or
      // "&#12", the "&" is coded as an ordinary character and scanning goes on right after it.
      if (j > i + 2 && j < text.size() && text[j] == ';') {
        append_code(out, leading_value(text.substr(i + 2, j - i - 2), 10));
        i = j + 1;
        continue;
      }
    }
    // Without the cast, a byte above 0x7f would be negative where char is signed and would widen
    // to a huge code.
    append_code(out, static_cast<unsigned char>(text[i]));
    ++i;
  }
  return out;
}

// The encoding comes from the form and can be any number. Values above ENC_UNICODE_DEC take the
// character-reference route; other values without a case leave the text as it is, apart from the
// removed carriage returns.
std::string convert_message_text(const std::string &text, int encoding) {
  std::string plain = strip_carriage_returns(text);
  switch (encoding) {
    case ENC_ASCII:
    case ENC_EXT_ASCII:
      return plain;
    case ENC_UNICODE_HEX:
      return converthexstr_tohex(plain);
    case ENC_UNICODE_DEC:
      return convertdecstr_tohex(plain);
    default:
      return encoding > ENC_UNICODE_DEC ? convertunicodestr_tohex(plain) : plain;
  }
}

// ---------------------------------------------------------------- send request

static const char FIELD_END[] = ")|(";

// A value that goes into a field of the request file as posted ends before
// any ")|(" it holds, so that it cannot open fields of its own.
static std::string field_value(const std::string &value) { return value.substr(0, value.find(FIELD_END)); }

// Builds the request in form order, each field closed by ")|(". The numbers "5551" become
// "NUMBER:4:5551)|(", and a text "Hi" that its encoding leaves unchanged becomes "2)|(Hi)|(". An
// smsText that comes before any encType is converted with encoding 0.
std::string send_request_content(const std::string &owner, const std::vector<form_pair> &pairs) {
  std::string out = field_value(owner) + FIELD_END;
  int encoding = 0;
  for (const form_pair &p : pairs) {
    if (p.name == "encType") {
      out += field_value(p.value) + FIELD_END;
      encoding = atoi(p.value.c_str());
    } else if (p.name == "smsText") {
      // The text is not cut at ")|(" as the other values are. The byte count before it, taken
      // after the conversion, tells where it ends.
      std::string text = convert_message_text(p.value, encoding);
      out += std::to_string(text.size()) + FIELD_END + text + FIELD_END;
    } else if (p.name == "smsNumbers" || p.name == "smsNames" || p.name == "smsGroups") {
      const char *label = p.name == "smsNumbers" ? "NUMBER:" : p.name == "smsNames" ? "NAME:" : "GROUP:";
      std::string v = field_value(p.value);
      out += label + std::to_string(v.size()) + ":" + v + FIELD_END;
    }
  }
  return out;
}

const char SEND_TEXT_REFUSED[] =
    "ERROR:The message holds a control character (such as Ctrl-Z or ESC) that cannot be sent";

// Follows encType and smsText exactly as send_request_content does, so that it judges the text
// that would be written. Keep the two walks in step.
bool send_texts_sendable(const std::vector<form_pair> &pairs) {
  int encoding = 0;
  for (const form_pair &p : pairs) {
    if (p.name == "encType") {
      encoding = atoi(p.value.c_str());
    } else if (p.name == "smsText") {
      // Of the control characters only the line feed passes; a tab is refused as well. The
      // unsigned type matters: as signed values, bytes from 0x80 up would fall below 0x20 and be
      // refused.
      for (unsigned char c : convert_message_text(p.value, encoding))
        if ((c < 0x20 && c != '\n') || c == 0x7f) return false;
    }
  }
  return true;
}

// Writes content into a new file named by the temporary-name service with
// "-0-0-<priority>" after it; the path, or "" when it cannot be created.
static std::string write_send_request(const std::string &content, int priority) {
  // mkstemp reserves a unique base name and writes it into the buffer, hence the modifiable,
  // NUL-terminated copy. The request itself goes into a second file with the suffix added, such as
  // /tmp/smsreqAb12Cd-0-0-2 for priority 2. The reserved file stays until the request is written
  // and is then removed.
  const char *dir = getenv("TMPDIR");
  std::string base = std::string(dir && *dir ? dir : "/tmp") + "/smsreqXXXXXX";
  std::vector<char> templ(base.begin(), base.end());
  templ.push_back(0);
  int hold = mkstemp(templ.data());
  if (hold < 0) return "";
  char suffix[40];
  snprintf(suffix, sizeof suffix, "-%u-%d-%d", 0u, 0, priority);
  std::string path = std::string(templ.data()) + suffix;
  // O_EXCL makes this fail if the name already exists, even as a symbolic link, so no existing
  // file is overwritten.
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
  bool ok = fd >= 0;
  size_t done = 0;
  while (ok && done < content.size()) {
    ssize_t n = write(fd, content.data() + done, content.size() - done);
    // An interrupted write is repeated and a short one continues from done. A result of 0 counts
    // as a failure, since repeating it might never end.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) ok = false;
    else done += static_cast<size_t>(n);
  }
  // Some file systems report a failed write only at close, so its result counts too.
  if (fd >= 0 && close(fd) < 0) ok = false;
  close(hold);
  unlink(templ.data());
  if (!ok) {
    // Removes the partial file, but only if this call created it: when open failed, whatever bears
    // that name belongs to someone else.
    if (fd >= 0) unlink(path.c_str());
    return "";
  }
  return path;
}

// ---------------------------------------------------------------- response

std::string script_escape(const std::string &text) {
  // Makes text fit inside a quoted JavaScript string. The backslash has to be escaped along with
  // the quotes, or one in the text would change the meaning of the character after it.
  std::string out;
  for (char c : text) {
    if (c == '\\' || c == '\'' || c == '"') {
      out.push_back('\\');
      out.push_back(c);
    } else if (c == '<') {
      // Written as an escape so that a "</script>" in the text cannot end the script element; the
      // browser's script still sees "<".
      out += "\\x3c";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string form_message::joined() const {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) out += (i ? "\n" : "") + parts[i];
  return out;
}

// compare stops at the end of s, so a string shorter than the prefix is simply unequal.
static bool starts_with(const std::string &s, const char *prefix) { return s.compare(0, strlen(prefix), prefix) == 0; }

// The message steers the page in two ways. A colon in it produces an alert, and a message of
// exactly "1" means no alert and, outside the smsGroups and smsSent cases, a jump to the page
// exactly as given. With other messages the session number is appended to most pages.
void redirect_page(FILE *out, const std::string &page, const form_message &message, const std::string &address,
                   const std::string &port, int session) {
  fputs("<html><head>", out);
  std::string whole = message.joined();
  size_t colon = whole.find(':');
  if (colon != std::string::npos) {
    // The alert is the text after the first ":"; the parts are escaped one
    // by one and joined by a backslash and n.
    std::string alert;
    size_t k = 0, pos = std::string::npos;
    // The parts are joined by line feeds only, so a colon in the whole text must lie in one of the
    // parts. The loop therefore always ends at a break, and k and pos are valid below.
    for (; k < message.parts.size(); ++k)
      if ((pos = message.parts[k].find(':')) != std::string::npos) break;
    // "ERROR:Line busy" shows "Line busy". Parts before the one with the colon are not shown.
    alert = script_escape(message.parts[k].substr(pos + 1));
    for (size_t i = k + 1; i < message.parts.size(); ++i) alert += "\\n" + script_escape(message.parts[i]);
    fprintf(out, "<script> alert('%s'); </script>", alert.c_str());
  }
  // The escaped copy is for output; the comparisons below use the page as it came.
  std::string p = script_escape(page);
  if (whole == "1") {
    if (starts_with(page, "smsGroups.html?0&1"))
      fprintf(out, "<script> window.location = '/smsGroups.html?%d&0&1'; </script>", session);
    else if (starts_with(page, "smsSent.html"))
      fprintf(out, "<script> window.location = '/%s&1'; </script>", p.c_str());
    else
      fprintf(out, "<script> window.location = '/%s'; </script>", p.c_str());
  } else if (starts_with(page, "ip_redirection.html")) {
    // Leads to the address and port posted in the form, because the address in use now may stop
    // answering after the change.
    fprintf(out, "<script> window.location = 'http://%s:%s/ip_redirection.html?%d'; </script>",
            script_escape(address).c_str(), script_escape(port).c_str(), session);
  } else if (starts_with(page, "netCellmodem.html")) {
    fprintf(out, "<script> window.location = '/%s'; </script>", p.c_str());
  } else if (starts_with(page, "smsGroups.html?0&1")) {
    fprintf(out, "<script> window.location = '/smsGroups.html?%d&0&1'; </script>", session);
  } else {
    fprintf(out, "<script> window.location = '/%s?%d'; </script>", p.c_str(), session);
  }
  fputs("</head><body>", out);
  fputs("</body></html>", out);
  // The responses sent before the commands depend on this flush: otherwise the page could wait in
  // the output buffer until the commands are done.
  fflush(out);
}

// ---------------------------------------------------------------- the run

namespace {

// Stage 1 fills this from the form; later stages rewrite page and message. Since each stage tests
// the page as it stands then, changing it also decides which later stages run.
struct run_state {
  int session = 0;
  // Used in the request's file name when the form has no PriorityType.
  int priority = 2;
  std::string page;
  std::string address, port;
  std::string user_name, password;
  // At most one of the two is true. A loading page gets its only response before the commands; an
  // early page gets one before them and the final one after.
  bool loading = false, early = false;
  form_message message;
  std::string session_user;  // the user of the session; "" when it has none
  bool sms_user = false;     // a session of another user than the administrator
  bool refused = false;      // the SMS user asked for the administrator's work
};

bool contains(const std::string &s, const char *what) { return s.find(what) != std::string::npos; }

// lstat does not follow links, so a dangling symbolic link counts as existing.
bool exists(const char *path) {
  struct stat st;
  return lstat(path, &st) == 0;
}

// Creates path empty (or empties it).
void empty_file(const char *path) {
  int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd >= 0) close(fd);
}

// Replaces the file's content. With O_NOFOLLOW a symbolic link at path makes the open fail, so its
// target is not touched; the caller is not told of a failure.
void write_text_file(const char *path, const std::string &text) {
  int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return;
  ssize_t n = write(fd, text.data(), text.size());
  (void)n;
  close(fd);
}

const char *const LOADING_PAGES[] = {"save_restartLoading.html", "wizardsetupLoading.html", "adminFactoryLoading.html"};
const char *const EARLY_PAGES[] = {"statsCorvex.html", "smsInbox.html", "statsLogtraces.html",
                                   "trigSmsedit.html", "smsSent.html",  "lbdetails.html"};

// Runs once, on the posted page. Later changes of st.page do not alter the result, so the final
// response still knows whether a loading page was answered.
void classify(run_state &st) {
  st.loading = st.early = false;
  for (const char *p : LOADING_PAGES)
    if (contains(st.page, p)) st.loading = true;
  if (st.loading) return;
  for (const char *p : EARLY_PAGES)
    if (contains(st.page, p)) st.early = true;
}

// What the debug log shows of a field value: nothing of a password, the
// first three words of a command (configuration commands carry passwords).
std::string shown_value(const form_pair &p) {
  if (p.name == "password") return "";
  if (p.name.compare(0, 7, "command") == 0) {
    // Finds the third space: "set user ann x" is logged as "set user ann ...". With fewer than
    // three spaces pos ends as npos and the value is shown whole.
    size_t pos = 0;
    int words = 0;
    while (words < 3 && (pos = p.value.find(' ', pos ? pos + 1 : 0)) != std::string::npos) ++words;
    if (pos != std::string::npos) return p.value.substr(0, pos) + " ...";
  }
  return p.value;
}

// The edit commands of the trigger stores answer "ERROR: " followed by the
// store's own result: "SUCCESS" for a done edit (no alert, as for the other
// commands), or a refusal whose reason is shown as the others' are.
static std::string unwrapped_edit_reply(const std::string &reply) {
  static const std::string WRAP = "ERROR: ";
  if (reply.compare(0, WRAP.size(), WRAP) != 0) return reply;
  std::string inner = reply.substr(WRAP.size());
  if (inner == "SUCCESS") return inner;
  // "ERROR: ERROR:Name taken" gives "ERROR:Name taken". An inner text without a colon, as in
  // "ERROR: Busy", is returned with its wrapping, because add_command_message ignores replies that
  // have no colon.
  return inner.find(':') != std::string::npos ? inner : reply;
}

// Only a reply with a colon leaves a message. The first is stored with "ERROR:" in front, later
// ones as bare text: replies "ERROR:a" and "ERROR:b" give the parts "ERROR:a" and "b", which
// redirect_page shows as two lines of one alert.
void add_command_message(run_state &st, const std::string &whole) {
  std::string reply = unwrapped_edit_reply(whole);
  size_t colon = reply.find(':');
  if (colon == std::string::npos) return;
  std::string text = reply.substr(colon + 1);
  // The 1 stands for the line feed that joined() puts between parts. A text that does not fit is
  // dropped whole, while a shorter later one may still be added.
  if (st.message.joined().size() + text.size() + 1 > FORM_MESSAGE_MAX) return;  // the message is full
  if (st.message.empty())
    st.message.set("ERROR:" + text);
  else
    st.message.parts.push_back(text);
}

int32_t randomnumber_id() {
  for (;;) {
    uint32_t r = 0;
    if (getrandom(&r, sizeof r, 0) != static_cast<ssize_t>(sizeof r)) r = static_cast<uint32_t>(time(nullptr) ^ getpid());
    // The mask and the offset give 2985 to 1073744808: positive within int32_t and never 0, which
    // stands for no session. A number already in use is drawn again.
    int32_t id = static_cast<int32_t>(r & 0x3fffffffU) + 2985;
    if (check_userid(id) != 1) return id;
  }
}

void log_boa(const char *user, const char *what) {
  openlog("boa", 0, LOG_LOCAL0);
  syslog(LOG_INFO, "system: [%s] : %s", user, what);
}

void run_mail_script(const formpost_env &env, const std::string &user) {
  // The script is started without a shell, so the posted user name reaches it as one argument
  // whatever characters it holds.
  const char *argv[] = {env.mail_script, "Invalid_Web_Login", env.remote_addr.c_str(), user.c_str(), nullptr};
  pid_t pid;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // Standard input and output carry the form and the response page; the script must neither read
  // the one nor write into the other.
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  if (posix_spawn(&pid, env.mail_script, &fa, nullptr, const_cast<char *const *>(argv), environ) == 0) {
    int status;
    // Waits for the script to end, so the response to a failed login takes as long as the script
    // runs. Only an interrupted wait is repeated.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  posix_spawn_file_actions_destroy(&fa);
}

// The side effects of a successful login: the login's secret, the session
// number file, the notice and the start page's target.
void login_succeeded(const formpost_env &env, int32_t id, const char *target_page, int displaced) {
  // displaced is the number of the session this login pushed out, or 0 for none; its key goes
  // before the new one is stored.
  if (displaced > 0) session_key_remove(displaced);
  if (session_secret_valid(env.login_secret)) {
    session_key key;
    key.id = id;
    key.secret = env.login_secret;
    key.address = env.remote_addr;
    key.login_time = static_cast<long long>(time(nullptr));
    session_key_store(key);
  }
  char line[64];
  snprintf(line, sizeof line, "id=%d\n", id);
  write_text_file("/var/run/user_id", line);
  update_fifo_file(id, FIFO_LOGIN);
  char target[128];
  snprintf(target, sizeof target, "%s?%d", target_page, id);
  // Carries the new session number to the browser, for example "home.html?5000".
  replace_url_in_index_html(target);
}

// Tries authenticate_user first, leading to home.html, then configured_user_level, leading to
// smsSend.html. Apart from the message it changes nothing in st, so the final response still names
// the posted page and the start page's target does the rest. The messages start with a colon
// because redirect_page shows only what follows one.
void login(run_state &st, const formpost_env &env) {
  const char *user = st.user_name.c_str();
  char text[256];
  if (authenticate_user(user, st.password.c_str())) {
    int32_t id = randomnumber_id();
    int r = update_session_file_user(SESSION_FILE, env.remote_addr.c_str(), user, 0, id);
    int displaced = 0;
    // On this route 3 means another user's session gave way and 2 an earlier session of the same
    // user. In both cases sess_log describes the session that ended, and its number goes to
    // login_succeeded.
    if (r == 3) {
      snprintf(text, sizeof text, ":User %s from %s will be logged out.", sess_log.user, sess_log.ip);
      st.message.set(text);
      log_boa(sess_log.user, "Logged out");
      log_boa(user, "Logged in");
      char line[32];
      snprintf(line, sizeof line, "%d\n", sess_log.id);
      write_text_file("/var/run/logged_out", line);
      displaced = sess_log.id;
    } else if (r == 2) {
      snprintf(text, sizeof text, ":%s from %s will be logged out.", user, sess_log.ip);
      st.message.set(text);
      log_boa(user, "Logged out");
      displaced = sess_log.id;
    }
    login_succeeded(env, id, "home.html", displaced);
    return;
  }
  // Level 0 means the second check failed too, so the login is refused and the start page goes
  // back to login.html.
  int level = configured_user_level(user, st.password.c_str());
  if (level == 0) {
    st.message.set(":Authentication Failed, Relogin");
    replace_url_in_index_html("login.html");
    empty_file("/var/run/tmp_flag");
    run_mail_script(env, st.user_name);
    log_boa(user, "Invalid Login");
    return;
  }
  int32_t id = randomnumber_id();
  int r = update_session_file_user(SESSION_FILE, env.remote_addr.c_str(), user, 0, id);
  // Here 3 refuses the newcomer, whereas on the first route it meant that someone else was logged
  // out.
  if (r == 3) {
    st.message.set(":Max users have logged in.");
    replace_url_in_index_html("login.html");
    empty_file("/var/run/tmp_flag");
    return;
  }
  // A first login of a user of another level than "Sender" is handled as
  // every other login that took a record (it would otherwise leave the start
  // page pointing wherever the last login sent it).
  login_succeeded(env, id, "smsSend.html", r == 2 ? sess_log.id : 0);
}

// Works on copies of page and message. For session 12, "smsInbox.html" becomes "smsInbox.html?12"
// and "lbdetails.html?3" becomes "lbdetails.html?12&3"; netCellmodem and smsGroups pages that
// already have a query keep it unchanged.
void final_response(FILE *out, run_state &st) {
  std::string page = st.page;
  if (st.session != 0) {
    size_t q = page.find('?');
    char num[16];
    snprintf(num, sizeof num, "%d", st.session);
    if (q == std::string::npos)
      page = page + "?" + num;
    else if (!contains(page, "netCellmodem") && !contains(page, "smsGroups"))
      page = page.substr(0, q) + "?" + num + "&" + page.substr(q + 1);
  }
  form_message message = st.message;
  if (contains(page, "smsGroups.html")) {
    // On the group page only the duplicate-name message is shown; any other is replaced by "1",
    // which redirects without an alert.
    if (!contains(message.joined(), "Group Already exists with the name")) message.set("1");
  }
  redirect_page(out, page, message, st.address, st.port, st.session);
}

}  // namespace

int formpost_run(FILE *in, FILE *out, const char *content_length, const formpost_env &env) {
  no_wait = 0;
  // The empty line ends the CGI header, so it must come before any redirect_page output.
  fputs("Content-type: text/html\n\n", out);
  fflush(out);
  // A missing, zero or negative length gives no pairs, and the run still ends with a response. The
  // test below also keeps a negative length from becoming a huge size_t.
  long length = content_length ? atol(content_length) : 0;
  std::vector<form_pair> pairs;
  if (length > 0) pairs = form_decode_stream(in, static_cast<size_t>(length));

  // Stage 1: the fields that steer the run.
  run_state st;
  openlog("boa", 0, LOG_LOCAL0);
  for (size_t i = 0; i < pairs.size(); ++i) {
    const form_pair &p = pairs[i];
    syslog(LOG_DEBUG, "debug: %s: %s: entries[%d].name:[%s]", UNIT, __func__, static_cast<int>(i), p.name.c_str());
    if (p.name != "password")
      syslog(LOG_DEBUG, "debug: %s: %s: entries[%d].val: [%s]", UNIT, __func__, static_cast<int>(i),
             shown_value(p).c_str());
    if (p.name == "userid")
      st.session = atoi(p.value.c_str());
    else if (p.name == "ipAddress")
      st.address = p.value.substr(0, FORM_SHORT_MAX);
    else if (p.name == "httpPort")
      st.port = p.value.substr(0, FORM_SHORT_MAX);
    else if (p.name == "PriorityType")
      st.priority = atoi(p.value.c_str());
    else if (p.name == "fileName")
      st.page = p.value.substr(0, FORM_FILENAME_MAX);
    else if (p.name == "userName")
      st.user_name = p.value.substr(0, FORM_SHORT_MAX);
    else if (p.name == "password")
      st.password = p.value.substr(0, FORM_SHORT_MAX);
  }
  classify(st);

  // Stage 2: configuration commands of an address change are not waited for.
  if (contains(st.page, "ip_redirection.html") || contains(st.page, "adminFactoryLoading.html")) no_wait = 1;

  // Stage 3: the responses that go before the commands.
  if (st.loading) {
    redirect_page(out, st.page, form_message(), st.address, st.port, st.session);
  } else if (st.early) {
    // "1" makes redirect_page use the page as posted, without an alert, since no command has run
    // yet.
    form_message one;
    one.set("1");
    redirect_page(out, st.page, one, st.address, st.port, st.session);
  }

  // Whose session this is: an SMS user's may do only what its pages offer.
  if (st.session != 0 && check_userid(st.session) == 1) {
    char user[SESS_USER_SIZE] = "";
    get_username_for_userid(st.session, user);
    st.session_user = user;
    st.sms_user = !session_user_is_admin(user);
  }

  // Stage 4: commands, in form order.
  for (const form_pair &p : pairs) {
    // Every field whose name starts with "command" is one, so numbered names work as well.
    if (p.name.compare(0, 7, "command") != 0) continue;
    if (st.sms_user && !sms_user_command_allowed(p.value, st.session_user.c_str())) {
      // A refused command is skipped and the loop goes on, so permitted commands in the same form
      // still run.
      log_refusal(st.session_user.c_str(), "command " + request_head(p.value));
      st.refused = true;
      continue;
    }
    add_command_message(st, cli_set_parameter(p.value, st.session));
  }
  // The address-book import and export are the administrator's.
  if (st.sms_user && (contains(st.page, "ieImportfmt.html") || contains(st.page, "ieImport_temp.html") ||
                      contains(st.page, "ieExport.html"))) {
    log_refusal(st.session_user.c_str(), "page " + request_head(st.page));
    st.refused = true;
    // Besides choosing the response page, this keeps stages 6 to 8 from running, since they look
    // for the names just replaced.
    st.page = "accessError.html";
  }

  // Stage 5: a send request.
  if (contains(st.page, "smsSend.html") && !send_texts_sendable(pairs)) {
    // Checked before anything is written, so a refused text leaves no request file behind.
    st.message.set(SEND_TEXT_REFUSED);
  } else if (contains(st.page, "smsSend.html")) {
    char owner[SESS_USER_SIZE];
    memset(owner, 0, sizeof owner);
    get_username_for_userid(st.session, owner);
    // The file is complete and closed before its path is passed on. Unless the answer is TIMEOUT,
    // it is left in place for the receiver.
    std::string path = write_send_request(send_request_content(owner, pairs), st.priority);
    if (path.empty()) {
      st.message.set("ERROR:The message could not be queued");
    } else if (cli_set_parameter("send-sms " + path, st.session) == "TIMEOUT") {
      unlink(path.c_str());  // nobody will read it
    }
  }

  // Stage 6: an address-book import with its column map.
  if (contains(st.page, "ieImportfmt.html")) {
    // One line for each of csvFilefrm1 to csvFilefrm4, in the order posted.
    std::string map;
    for (const form_pair &p : pairs)
      if (p.name.compare(0, 10, "csvFilefrm") == 0 && p.name.size() == 11 && p.name[10] >= '1' && p.name[10] <= '4')
        map += p.value.substr(0, FORM_CSV_COLUMN_MAX) + "\n";
    write_text_file("/var/run/csv_frmt.dat", map);
    cli_set_parameter("CSVFILE", st.session);
    empty_file("/var/run/csv_format");
    // The command's reply is not used; the outcome is read from marker files. Each is deleted once
    // seen, or the next import would report the same error again.
    if (exists("/var/tmp/csv_empty_err")) {
      st.message.set("ERROR:Invalid CSV - name or phone number field is empty");
      st.page = "ieImport.html";
      unlink("/var/tmp/csv_empty_err");
    } else if (exists("/var/tmp/csv_lsp_err")) {
      st.message.set("ERROR:Invalid CSV - name or phone number field is not valid");
      st.page = "ieImport.html";
      unlink("/var/tmp/csv_lsp_err");
    } else {
      st.page = "ieImporting.html";
    }
  }

  // Stage 7: an uploaded address-book file is waiting, or not.
  if (contains(st.page, "ieImport_temp.html")) {
    if (exists("/var/run/max_filled_row")) {
      // Stage 6 is already past, so this only shows the column-map page; the import runs when that
      // page is posted.
      st.page = "ieImportfmt.html";
    } else {
      st.message.set("ERROR:Invalid CSV");
      st.page = "ieImport.html";
      empty_file("/var/run/AddressBook.csv");
    }
  }

  // Stage 8: an export.
  if (contains(st.page, "ieExport.html")) {
    // Both files are created before the command is sent and are removed again if it times out.
    empty_file("/var/run/csv_export_file_location_file");
    empty_file("/var/run/csv_export");
    for (const form_pair &p : pairs) {
      if (p.name != "csvExport") continue;
      if (cli_set_parameter("CSVEXPORT", st.session).compare(0, 7, "TIMEOUT") == 0) {
        unlink("/var/run/csv_export_file_location_file");
        unlink("/var/run/csv_export");
      }
    }
  }

  // Stage 9: the login.
  if (contains(st.page, "index.html")) login(st, env);

  // Stage 10: a refused port setting sends the browser back to its page.
  if (contains(st.page, "admin_accessLoading.html") && exists("/var/tmp/admin_access_err")) {
    st.page = "adminAccess.html";
    unlink("/var/tmp/admin_access_err");
  }
  // Both pages share this marker file, and whichever stage sees it deletes it.
  if (contains(st.page, "apiconf_Loading.html") && exists("/var/tmp/admin_access_err")) {
    st.page = "smsPortConfig.html";
    unlink("/var/tmp/admin_access_err");
  }

  // A refusal replaces every other message and sends the browser to the
  // access error page.
  if (st.refused) {
    // Comes after all stages that set a message or page, so that none of them can replace the
    // refusal.
    st.message.set(SESSION_REFUSED);
    st.page = "accessError.html";
  }

  // Stage 11: the final response.
  if (!st.loading) final_response(out, st);
  st.password.assign(st.password.size(), '\0');
  return 0;
}
