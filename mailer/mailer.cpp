// mailer: reading the account, recipients, sender and template, filling the
// placeholders and composing the MIME message.
#include "mailer.h"

#include <pwd.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "cli_common_api.h"
#include "fd.h"
#include "text_lines.h"

namespace {

const size_t LINE_LIMIT = 4096;

// The loop variable is unsigned so that bytes from 80 up do not compare as negative; accented
// letters pass, while a tab counts as a control character.
bool has_control(const std::string &s) {
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7f) return true;
  return false;
}

bool starts_with(const std::string &s, const char *prefix) { return s.compare(0, strlen(prefix), prefix) == 0; }

// A file name fit for a quoted header parameter.
std::string header_name(const std::string &path) {
  // Only the last path component is kept. A quote or backslash would disturb the quoted parameter
  // and a control character the header line, so each becomes "_".
  size_t slash = path.rfind('/');
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  for (char &c : name)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f || c == '"' || c == '\\') c = '_';
  return name;
}

}  // namespace

void mailer_read_account(const char *path, mail_job *job) {
  gw_unique_file f(fopen(path, "re"));
  if (!f) return;
  // User name and password wait in locals until "auth" is known. mailer_send logs in whenever
  // job->password is not empty, so it must not be set early.
  std::string user, password, line;
  bool too_long;
  while (gw_read_line(f.get(), line, LINE_LIMIT, &too_long)) {
    // A "#" anywhere in the line, not just at its start, makes the whole line a comment.
    if (too_long || line.find('=') == std::string::npos || line.find('#') != std::string::npos) continue;
    static const char *const KEYS[] = {"host=", "port=", "username=", "password="};
    for (int k = 0; k < 4; k++) {
      // Keys count only at the start of a line. Blanks and tabs after the "=" are skipped,
      // trailing ones are kept, and a later line for the same key wins.
      if (!starts_with(line, KEYS[k])) continue;
      size_t i = strlen(KEYS[k]);
      while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) i++;
      std::string value = line.substr(i);
      if (k == 0) job->host = value;
      if (k == 1) job->port = value;
      if (k == 2) user = value;
      if (k == 3) password = value;
    }
  }
  char auth[256] = "";
  cli_read_key_value(path, "auth", auth, sizeof auth);
  if (strcmp(auth, "enable") == 0) {
    job->user = user;
    job->password = password;
  }
}

std::string mailer_address_of(const std::string &entry) {
  size_t lt = entry.find('<');
  if (lt == std::string::npos) return entry;
  // The search starts at the "<", so an earlier ">" is ignored. Without a closing ">" the address
  // runs to the end of the entry; "name <>" gives an empty address, which mailer_read_recipients
  // refuses.
  size_t gt = entry.find('>', lt);
  return entry.substr(lt + 1, gt == std::string::npos ? std::string::npos : gt - lt - 1);
}

int mailer_read_recipients(const char *path, mail_job *job, FILE *diag) {
  gw_unique_file f(fopen(path, "re"));
  if (!f) {
    fprintf(diag, "Cannot open emailid file\n");
    return -1;
  }
  std::string joined, line;
  bool too_long;
  while (gw_read_line(f.get(), line, LINE_LIMIT, &too_long)) {
    if (too_long) {
      fprintf(diag, "a line of %s is too long, skipped\n", path);
      continue;
    }
    // The comma stands for the line break, so no entry spans two lines; blank lines turn into
    // empty entries, which the split below drops.
    if (!joined.empty()) joined += ',';
    joined += line;
  }
  int n = 0;
  size_t i = 0;
  while (i <= joined.size()) {
    size_t j = joined.find(',', i);
    if (j == std::string::npos) j = joined.size();
    std::string entry = joined.substr(i, j - i);
    i = j + 1;
    if (entry.empty()) continue;
    fprintf(diag, "split_opt[%d]: '%s'\n", n++, entry.c_str());
    std::string address = mailer_address_of(entry);
    // The whole entry is checked for control characters because mailer_compose puts it in the To
    // header; blanks matter only in the address, so a display name may hold them. With "a, b" the
    // second entry is " b" and is refused.
    if (has_control(entry) || address.empty() || address.find(' ') != std::string::npos) {
      fprintf(diag, "recipient refused (blank or control character in the address)\n");
      continue;
    }
    job->to.push_back(entry);
  }
  // 0 only means that the file could be opened: job->to may still be empty.
  return 0;
}

void mailer_read_sender(const char *path, mail_job *job) {
  gw_unique_file f(fopen(path, "re"));
  std::string line;
  bool too_long = false;
  // An overlong first line counts as missing too, and later lines are not tried.
  if (f && gw_read_line(f.get(), line, LINE_LIMIT, &too_long) && !too_long && !line.empty()) {
    job->sender = line;
    return;
  }
  struct passwd *pw = getpwuid(getuid());
  char host[256] = "";
  // One byte is held back and the array starts zeroed, so a truncated host name still ends in NUL.
  gethostname(host, sizeof host - 1);
  job->sender = std::string(pw ? pw->pw_name : "root") + "@" + host;
}

int mailer_read_template(const char *path, const std::string &event, mail_job *job, FILE *diag) {
  gw_unique_file f(fopen(path, "re"));
  if (!f) return -1;
  std::string line;
  bool too_long;
  // Find the block: the event's name alone on a line, then "{{{".
  bool named = false, found = false;
  while (gw_read_line(f.get(), line, LINE_LIMIT, &too_long)) {
    // named speaks of the previous line, so it is tested before being updated below. "{{{" must
    // directly follow the event name; even an empty line between them makes the block unfound.
    if (named && line == "{{{") {
      found = true;
      break;
    }
    named = !too_long && line == event;
  }
  if (!found) return 0;
  bool in_body = false;
  while (gw_read_line(f.get(), line, LINE_LIMIT, &too_long)) {
    if (line == "}}}") break;
    if (too_long) {
      fprintf(diag, "a template line is too long, skipped\n");
      continue;
    }
    if (starts_with(line, "subject:")) {
      // The text after the colon is taken as it stands, leading blank included. has_subject is set
      // even for an empty text, so mailer_compose then writes an empty subject instead of its
      // default.
      job->subject = line.substr(8);
      job->has_subject = true;
    } else if (starts_with(line, "attachments:")) {
      std::string list = line.substr(12);
      size_t i = 0;
      while (i <= list.size()) {
        size_t j = list.find(',', i);
        if (j == std::string::npos) j = list.size();
        std::string file = list.substr(i, j - i);
        i = j + 1;
        if (file.empty()) continue;
        struct stat st;
        // stat follows symbolic links, so a link to a regular file passes and a directory does
        // not. As the reading ends here, a body placed above this line is kept and one below it is
        // lost.
        if (stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
          fprintf(diag, "cannot find the file %s\n", file.c_str());
          return 1;
        }
        job->attachments.push_back(file);
      }
    } else if (starts_with(line, "body:")) {
      // Lines after this one are added to the body until "}}}", but "subject:" and "attachments:"
      // are tested first, so a body line beginning with either is taken as that field.
      job->body = line.substr(5) + "\n";
      in_body = true;
    } else if (in_body) {
      job->body += line + "\n";
    }
  }
  return 1;
}

namespace {

// Inserted values are not scanned again, as the search goes on in the original text: a value that
// itself holds "%s" stays literal. next advances even when the values have run out.
void fill_text(std::string *text, const std::vector<std::string> &values, size_t *next) {
  std::string out;
  size_t i = 0;
  while (i < text->size()) {
    size_t p = text->find("%s", i);
    if (p == std::string::npos) {
      out.append(*text, i, std::string::npos);
      break;
    }
    out.append(*text, i, p - i);
    if (*next < values.size()) out += values[*next];
    (*next)++;
    i = p + 2;
  }
  *text = out;
}

}  // namespace

void mailer_fill(mail_job *job, const std::vector<std::string> &values, time_t now) {
  size_t next = 0;
  // next is shared by both calls: with one placeholder in the subject and two in the body, the
  // body gets the second and third values.
  fill_text(&job->subject, values, &next);
  // This has to follow the filling, since a value with a line break could otherwise start a new
  // header line. The body needs no such pass because it is sent as Base64.
  for (char &c : job->subject)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
  fill_text(&job->body, values, &next);
  char stamp[64];
  struct tm tm;
  localtime_r(&now, &tm);
  strftime(stamp, sizeof stamp, "%a %b %e %H:%M:%S %Y\n", &tm);
  job->body = stamp + job->body;
}

std::string mailer_base64(const std::string &data) {
  static const char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  const unsigned char *p = reinterpret_cast<const unsigned char *>(data.data());
  for (; i + 3 <= data.size(); i += 3) {
    // Three bytes form 24 bits, read as four 6-bit indexes from the top: "Man" gives "TWFu". The
    // first index needs no mask, as nothing lies above bit 23.
    unsigned v = (p[i] << 16) | (p[i + 1] << 8) | p[i + 2];
    out += ALPHABET[v >> 18];
    out += ALPHABET[(v >> 12) & 63];
    out += ALPHABET[(v >> 6) & 63];
    out += ALPHABET[v & 63];
  }
  size_t rest = data.size() - i;
  // One or two left-over bytes are padded with zero bits, and "=" fills the group up to four
  // characters: "M" gives "TQ==", "Ma" gives "TWE=".
  if (rest) {
    unsigned v = p[i] << 16;
    if (rest == 2) v |= p[i + 1] << 8;
    out += ALPHABET[v >> 18];
    out += ALPHABET[(v >> 12) & 63];
    out += rest == 2 ? ALPHABET[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::string mailer_base64_lines(const std::string &data) {
  std::string flat = mailer_base64(data), out;
  // 71 is no multiple of 4, so groups run across line ends and a line cannot be decoded alone; the
  // data must be encoded whole before it is cut. No break follows the last line, so callers add
  // it.
  for (size_t i = 0; i < flat.size(); i += 71) {
    if (i) out += "\r\n";
    out.append(flat, i, 71);
  }
  return out;
}

int mailer_compose(const mail_job &job, long stamp, std::string *out, FILE *diag) {
  std::string m = "From: " + job.sender + "\r\n";
  std::string to;
  // The header shows full entries with their display names; mailer_send reduces them to bare
  // addresses for the SMTP commands.
  for (const std::string &r : job.to) to += (to.empty() ? "" : ",") + r;
  m += "To: " + to + "\r\n";
  m += job.has_subject ? "Subject: " + job.subject + "\r\n" : "Subject: (No Subject)\r\n";
  if (job.attachments.empty()) {
    m += "Content-Type: text/plain; charset=us-ascii\r\n";
    m += "Content-Transfer-Encoding: base64\r\n\r\n";
    // Base64 has no ".", so no body line can be the lone dot that ends the message in SMTP.
    m += mailer_base64_lines(job.body) + "\r\n";
    *out = m;
    return 0;
  }
  // Delimiter lines start with "--", and "-" is not in the Base64 alphabet, so encoded content
  // cannot be mistaken for one.
  std::string boundary = "AA" + std::to_string(stamp) + "BB";
  m += "MIME-Version: 1.0\r\n";
  m += "Content-Type: multipart/mixed;\r\n boundary=\"" + boundary + "\"\r\n\r\n\r\n";
  if (!job.body.empty()) {
    m += "--" + boundary + "\r\n";
    m += "Content-Type: text/plain; charset=\"us-ascii\"\r\n";
    m += "Content-Transfer-Encoding: base64\r\n\r\n";
    m += mailer_base64_lines(job.body) + "\r\n";
  }
  for (const std::string &path : job.attachments) {
    std::string data;
    if (gw_read_file(path.c_str(), data, 64u << 20) != 0) {
      fprintf(diag, "att\n");
      // The text is built in m first, so a failure leaves *out untouched.
      return -1;
    }
    std::string name = header_name(path);
    m += "\r\n--" + boundary + "\r\n";
    m += "Content-Type: application/octet-stream; name=\"" + name + "\"\r\n";
    m += "Content-Transfer-Encoding: base64\r\n";
    m += "Content-Disposition: attachment; filename=\"" + name + "\"\r\n\r\n";
    m += mailer_base64_lines(data) + "\r\n";
  }
  // The "--" after the boundary marks the end of the last part.
  m += "\r\n--" + boundary + "--\r\n";
  *out = m;
  return 0;
}
