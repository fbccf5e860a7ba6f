// lb_request: what goes to a slave (the request head, the recipient part
// within the budget, the text form) and what comes from gatewayd (its answer
// and the job file it names).
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "fd.h"
#include "job_file_format.h"
#include "job_route.h"
#include "spreader.h"

namespace {

// Escapes what would break the request apart: the percent sign, the ampersand, line ends and the
// zero byte, plus the characters in also. "50%" becomes "50%25". The loop variable is unsigned so
// that c >> 4 stays within the 16 hex digits.
std::string percent_escape(const std::string &value, const char *also) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(value.size());
  for (unsigned char c : value) {
    if (c == '%' || c == '&' || c == '\r' || c == '\n' || c == '\0' || strchr(also, c)) {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

}  // namespace

// Quote and comma are escaped too, because they delimit the recipient list.
std::string lb_quote_number(const std::string &number) { return "\"" + percent_escape(number, "\",") + "\""; }

std::string lb_request_value(const std::string &value) { return percent_escape(value, ""); }

// Encodings above 1 are cut into groups of four characters: "00480069" becomes "0048;0069". A
// shorter rest forms the last group.
std::string lb_text_form(int encoding, const std::string &text) {
  if (encoding <= 1) return text;
  std::string out;
  for (size_t i = 0; i < text.size(); i += 4) {
    if (i) out += ';';
    out += text.substr(i, 4);
  }
  return out;
}

// The head ends in "&to=" so that the recipients can be appended directly. Its length depends on
// the slave's user name and password, so it has to be built before lb_chunk is called.
std::string lb_request_head(const std::string &user, const std::string &password, int encoding, int priority) {
  return "/sendmsg?user=" + lb_request_value(user) + "&passwd=" + lb_request_value(password) +
         "&cat=4&enc=" + std::to_string(encoding) + "&priority=" + std::to_string(priority) + "&to=";
}

std::string lb_request_for_log(const std::string &request) {
  std::string out = request;
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  // The first match is the real field, and the next ampersand ends it, because ampersands inside
  // the user name and password were escaped. The 8 is the length of "&passwd=".
  size_t p = out.find("&passwd=");
  if (p != std::string::npos) {
    size_t start = p + 8;
    size_t end = out.find('&', start);
    out.erase(start, end == std::string::npos ? std::string::npos : end - start);
  }
  return out;
}

bool lb_read_job(const std::string &path, lb_job &job) {
  std::string bytes;
  if (gw_read_regular_file(path.c_str(), bytes, 64u << 20) != 0) return false;
  job_file_head head;
  if (job_file_parse_head(bytes.data(), bytes.size(), &head) != 0) return false;
  // Subtracting the head size, instead of adding it to text_length, keeps a huge length from
  // wrapping around and passing.
  if (head.text_length > bytes.size() - JOB_FILE_HEAD_SIZE) return false;
  job.encoding = head.encoding > 4 ? 4 : (head.encoding < 0 ? 0 : head.encoding);
  job.text = bytes.substr(JOB_FILE_HEAD_SIZE, head.text_length);
  job.numbers.clear();
  size_t pos = JOB_FILE_HEAD_SIZE + head.text_length;
  while (pos < bytes.size()) {
    // The record starts as zeros, so a last record cut short is parsed as if padded.
    unsigned char record[JOB_FILE_NUMBER_SIZE] = {0};
    size_t n = std::min(static_cast<size_t>(JOB_FILE_NUMBER_SIZE), bytes.size() - pos);
    memcpy(record, bytes.data() + pos, n);
    char number[JOB_FILE_NUMBER_SIZE + 1];
    job_file_parse_number(record, number);
    // Records without a number are dropped; otherwise an empty recipient would be sent.
    if (number[0] != '\0') job.numbers.push_back(number);
    pos += n;
  }
  return true;
}

// Fills to with as many recipients from first on as fit, and returns how many, so that the caller
// can advance. 0 means that none fits or none is left.
size_t lb_chunk(const std::vector<std::string> &numbers, size_t first, size_t head_len, size_t text_len,
                std::string &to) {
  to.clear();
  // What the request may hold besides its head and text; the recipient
  // part also carries "&text=" and the line end once its last comma is
  // dropped, so it stops 7 short of the budget at the latest.
  long budget = static_cast<long>(LB_REQUEST_MAX) - static_cast<long>(head_len) - static_cast<long>(text_len);
  size_t taken = 0;
  for (size_t i = first; i < numbers.size() && budget >= LB_REQUEST_SLACK; i++) {
    std::string q = lb_quote_number(numbers[i]) + ",";
    // "+4912" takes 8 characters with its quotes and comma. With 15 left it fits and leaves 7;
    // with 14 it would leave 6 and waits for the next request.
    if (budget - static_cast<long>(q.size()) < 7) break;
    to += q;
    budget -= static_cast<long>(q.size());
    taken++;
  }
  if (!to.empty()) to.pop_back();
  return taken;
}

// Accepts "NOJOBS" or a path that job_route_is_job_path approves. Anything else returns a default
// lb_answer, which serve_answer must not take for a job.
lb_answer lb_parse_answer(const char *data, size_t len, const std::string &jobs_dir) {
  lb_answer a;
  // The text ends at the first zero byte or at len, so the data need not be terminated.
  std::string text(data, strnlen(data, len));
  if (text == "NOJOBS") {
    a.kind = lb_answer::NOJOBS;
    return a;
  }
  const char *dir = jobs_dir.empty() ? nullptr : jobs_dir.c_str();
  // The suffix "api" marks a path that carries a message id; it is cut off before the path is
  // checked, and only the form with an id is then allowed.
  if (text.size() > 3 && text.compare(text.size() - 3, 3, "api") == 0) {
    a.api = true;
    a.path = text.substr(0, text.size() - 3);
    if (!job_route_is_job_path(a.path.c_str(), JOB_ROUTE_WITH_MSGID, dir)) return lb_answer();
  } else {
    a.path = text;
    if (!job_route_is_job_path(a.path.c_str(), JOB_ROUTE_WITH_MSGID, dir) &&
        !job_route_is_job_path(a.path.c_str(), JOB_ROUTE_WITHOUT_MSGID, dir))
      return lb_answer();
  }
  // The pieces after the base name: id, modem, priority, or modem, priority.
  std::vector<std::string> pieces;
  size_t slash = a.path.rfind('/');
  // The search starts at the last slash, so dashes in directory names are not taken for
  // separators.
  size_t dash = a.path.find('-', slash == std::string::npos ? 0 : slash);
  while (dash != std::string::npos) {
    size_t next = a.path.find('-', dash + 1);
    pieces.push_back(a.path.substr(dash + 1, next == std::string::npos ? std::string::npos : next - dash - 1));
    dash = next;
  }
  // For a base name such as "job-17-3-1" the pieces are 17, 3 and 1: with the suffix the id is 17,
  // and the priority is the last piece, 1.
  if (a.api && !pieces.empty()) a.msgid = pieces[0];
  int priority = pieces.empty() ? 2 : atoi(pieces.back().c_str());
  // A priority outside 1 to 3, or one that is not a number, becomes 2.
  a.priority = priority >= 1 && priority <= 3 ? priority : 2;
  a.kind = lb_answer::JOB;
  return a;
}
