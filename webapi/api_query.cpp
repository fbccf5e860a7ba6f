// api_query: query splitting, percent-decoding and the send request checks.
#include "api_query.h"

#include <string.h>

#include "api_stat_format.h"

// The closing nullptr is what stops is_known; new names go before it.
const char *const api_send_params[] = {"user", "passwd", "cat", "enc", "priority", "to", "text", "modem", nullptr};

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool is_known(const char *const *known, const std::string &name) {
  for (const char *const *k = known; *k; ++k)
    if (name == *k) return true;
  return false;
}

// The name of a raw piece when it begins with a known name and '=', else "".
std::string known_name_of(const char *const *known, const std::string &piece) {
  // The first '=' ends the name, so a value may itself hold '=': "text=a=b" has the name "text"
  // and the value "a=b".
  size_t eq = piece.find('=');
  if (eq == std::string::npos) return std::string();
  std::string name = piece.substr(0, eq);
  return is_known(known, name) ? name : std::string();
}

// A small decimal number of at most four digits; -1 when value is not one.
int small_number(const std::string &value) {
  // Four digits keep n at 9999 or less, so it cannot overflow. Leading zeros are accepted ("0004"
  // is 4), and the -1 for anything else lies below each range that api_send_check allows.
  if (value.empty() || value.size() > 4) return -1;
  int n = 0;
  for (char c : value) {
    if (c < '0' || c > '9') return -1;
    n = n * 10 + (c - '0');
  }
  return n;
}

// True when text holds a byte or a separator that would change the meaning
// of the request file or of the stores' listings.
bool holds_separator(const std::string &text) {
  return text.find('\0') != std::string::npos || text.find("^|^") != std::string::npos ||
         text.find("]|[") != std::string::npos || text.find(")|(") != std::string::npos;
}

// An optional '+' and then 1 to 30 digits; a lone '+' is refused because no digit follows it.
bool valid_number(const std::string &n) {
  size_t at = n[0] == '+' ? 1 : 0;
  if (n.size() <= at || n.size() - at > 30) return false;
  for (size_t i = at; i < n.size(); i++)
    if (n[i] < '0' || n[i] > '9') return false;
  return true;
}

// A name or group name the address book could hold: 1 to 49 printable bytes
// without double quotes and separators.
bool valid_name(const std::string &n) {
  if (n.empty() || n.size() > 49 || holds_separator(n)) return false;
  // Read as unsigned char so that bytes from 0x80 up, such as those of UTF-8 letters, pass; as
  // signed values they would fall below 0x20.
  for (unsigned char c : n)
    if (c < 0x20 || c == 0x7f || c == '"') return false;
  return true;
}

struct length_rule {
  size_t single;    // characters of a message of one part
  size_t per_part;  // characters of each part of a longer one
};

// For encodings 2 and above the unit is one character code, which is four hexadecimal digits in
// the converted text.
length_rule rule_of(int encoding) {
  if (encoding == 0) return {160, 154};
  if (encoding == 1) return {140, 134};
  return {70, 64};
}

}  // namespace

std::string api_percent_decode(const std::string &s, bool plus_is_space) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); i++) {
    char c = s[i];
    // Both digits must lie inside the string: "%41" becomes 'A' (4 * 16 + 1 = 65), while "%4" at
    // the end stays as it is. The output is not decoded again, so "%2541" gives "%41".
    if (c == '%' && i + 2 < s.size()) {
      int hi = hex_value(s[i + 1]), lo = hex_value(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    // A '+' written as "%2B" was handled above and stays a plus sign even when plus_is_space is
    // set.
    out.push_back(plus_is_space && c == '+' ? ' ' : c);
  }
  return out;
}

int api_split_query(const std::string &query, api_transport transport, const char *const *known,
                    std::vector<api_param> &out) {
  // Raw pieces first, the text's continuation pieces joined back.
  std::vector<std::pair<std::string, std::string>> raw;  // name, raw value
  // True while the last entry of raw is the text, which is why raw.back() below exists and is the
  // right one to extend.
  bool in_text = false;
  size_t pos = 0;
  // The loop also runs when pos equals the size, so that an empty last piece counts: "text=a&"
  // gives the text "a&".
  while (pos <= query.size()) {
    size_t amp = query.find('&', pos);
    std::string piece = query.substr(pos, amp == std::string::npos ? std::string::npos : amp - pos);
    pos = amp == std::string::npos ? query.size() + 1 : amp + 1;
    std::string name = known_name_of(known, piece);
    if (name.empty()) {
      // For "text=a&b=1&to=5&c" the piece "b=1" goes back into the text as "a&b=1". The known name
      // "to" then ends the text, and "c" is dropped.
      if (in_text) raw.back().second += "&" + piece;
      continue;
    }
    in_text = name == "text";
    raw.emplace_back(name, piece.substr(name.size() + 1));
  }
  std::vector<api_param> params;
  // Values are decoded only after the split, so "%26" puts an ampersand into a value without
  // dividing it.
  for (const auto &r : raw) {
    for (const api_param &p : params)
      if (p.name == r.first) return -1;
    bool plus = transport == API_HTTP && r.first == "text";
    params.push_back({r.first, api_percent_decode(r.second, plus)});
  }
  out = std::move(params);
  return 0;
}

// The pointer leads into params and is good only while that vector is unchanged. A parameter given
// as "to=" yields an empty string, not NULL.
const std::string *api_param_value(const std::vector<api_param> &params, const char *name) {
  for (const api_param &p : params)
    if (p.name == name) return &p.value;
  return nullptr;
}

// For the value "a,b" in double quotes followed by , c the items are a,b and c. Malformed quoting
// is not reported here: the item keeps a double quote, which valid_name and valid_number both
// refuse.
std::vector<std::string> api_split_recipients(const std::string &to) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i <= to.size()) {
    while (i < to.size() && to[i] == ' ') i++;
    std::string item;
    if (i < to.size() && to[i] == '"') {
      size_t close = to.find('"', i + 1);
      if (close == std::string::npos) {
        item = to.substr(i);  // no closing quote: taken as written, refused later
        i = to.size();
      } else {
        item = to.substr(i + 1, close - i - 1);
        i = close + 1;
      }
      // Anything between the closing quote and the next comma spoils the item.
      size_t comma = to.find(',', i);
      std::string tail = to.substr(i, comma == std::string::npos ? std::string::npos : comma - i);
      // The quote is put back between the item and its tail, so that "ab"x becomes ab"x and fails
      // the later check instead of passing as abx.
      if (tail.find_first_not_of(' ') != std::string::npos) item += "\"" + tail;
      i = comma == std::string::npos ? to.size() + 1 : comma + 1;
    } else {
      size_t comma = to.find(',', i);
      item = to.substr(i, comma == std::string::npos ? std::string::npos : comma - i);
      while (!item.empty() && item.back() == ' ') item.pop_back();
      i = comma == std::string::npos ? to.size() + 1 : comma + 1;
    }
    // An empty pair of quotes is dropped here as well, so the recipients that api_send_check sees
    // are not empty.
    if (!item.empty()) out.push_back(item);
  }
  return out;
}

int api_convert_text(const std::string &text, int encoding, std::string &out) {
  std::string plain;
  plain.reserve(text.size());
  for (char c : text)
    if (c != '\r') plain.push_back(c);
  // Encodings 0 and 1 are finished here; the rest reads the text as character codes, for example
  // "41; 20AC" becomes "004120ac".
  if (encoding < 2) {
    out = std::move(plain);
    return 0;
  }
  static const char digits[] = "0123456789abcdef";
  std::string hex;
  size_t pos = 0;
  while (pos <= plain.size()) {
    size_t semi = plain.find(';', pos);
    std::string code = plain.substr(pos, semi == std::string::npos ? std::string::npos : semi - pos);
    pos = semi == std::string::npos ? plain.size() + 1 : semi + 1;
    while (!code.empty() && code.back() == ' ') code.pop_back();
    while (!code.empty() && code.front() == ' ') code.erase(0, 1);
    // Doubled or trailing semicolons are harmless, but a text of nothing else converts to an empty
    // string with result 0. The caller has to test for that.
    if (code.empty()) continue;
    for (char c : code)
      if (hex_value(c) < 0) return -1;
    // Short codes are padded on the left, which is unambiguous up to four digits. A longer run has
    // to divide into whole groups, so "00410042" passes and "00410" does not.
    if (code.size() > 4 && code.size() % 4 != 0) return -1;
    if (code.size() < 4) code.insert(0, 4 - code.size(), '0');
    for (char c : code) hex.push_back(digits[hex_value(c)]);
  }
  out = std::move(hex);
  return 0;
}

// Works on a local request and moves it to out at the very end, which keeps out untouched on a
// refusal. The first failing check decides the code, so changing their order changes the answer
// for a request with several errors.
int api_send_check(const std::vector<api_param> &params, const api_send_limits &limits, api_send_request &out) {
  api_send_request req;
  const std::string *v;

  v = api_param_value(params, "cat");
  // The category has no default: a missing "cat" is refused like a bad one, whereas encoding,
  // priority and modem fall back to 0, 2 and 1.
  req.category = v ? small_number(*v) : -1;
  if (req.category < API_CAT_NAMES || req.category > API_CAT_ACTION) return API_CODE_CATEGORY;

  v = api_param_value(params, "enc");
  req.encoding = v ? small_number(*v) : 0;
  if (req.encoding < 0 || req.encoding > 6) return API_CODE_ENCODING;

  v = api_param_value(params, "priority");
  req.priority = v ? small_number(*v) : 2;
  if (req.priority < 1 || req.priority > 3) return API_CODE_PARSE;

  v = api_param_value(params, "modem");
  int modem = v ? small_number(*v) : 1;
  if (modem < 1 || modem > limits.modem_count) return API_CODE_MODEM;
  // Clients count modems from 1, the request from 0.
  req.modem_index = modem - 1;

  v = api_param_value(params, "text");
  if (!v || v->empty() || holds_separator(*v)) return API_CODE_PARSE;
  // The emptiness test is repeated because a text of carriage returns or semicolons alone can
  // vanish in the conversion.
  if (api_convert_text(*v, req.encoding, req.text) != 0 || req.text.empty()) return API_CODE_PARSE;
  // Control bytes other than the line feed would reach the modem's text
  // dialogue as they are: Ctrl-Z ends a message there and ESC cancels it.
  for (unsigned char c : req.text)
    if (c < 0x20 && c != '\n') return API_CODE_PARSE;
  bool trigger = req.category == API_CAT_BROADCAST || req.category == API_CAT_ACTION;
  if (trigger) {
    // Measured on the converted text, so for encodings 2 and above each character takes four of
    // the 281.
    if (req.text.size() > 281) return API_CODE_TOO_LONG;  // what the trigger processor reads
  } else {
    length_rule rule = rule_of(req.encoding);
    size_t chars = req.encoding < 2 ? req.text.size() : req.text.size() / 4;
    int parts = limits.spanned_parts < 1 ? 1 : limits.spanned_parts;
    // With encoding 0 and three parts up to 3 * 154 = 462 characters pass. With one part the limit
    // is 160, since the smaller per-part size matters only once a message is divided.
    if (chars > rule.single && (parts < 2 || chars > rule.per_part * static_cast<size_t>(parts)))
      return API_CODE_TOO_LONG;
  }

  if (req.category == API_CAT_NAMES || req.category == API_CAT_GROUPS || req.category == API_CAT_NUMBERS) {
    v = api_param_value(params, "to");
    // A missing "to" and one without usable items both end as an empty list and get the same code.
    req.recipients = v ? api_split_recipients(*v) : std::vector<std::string>();
    if (req.recipients.empty()) return API_CODE_NO_RECIPIENT;
    for (const std::string &r : req.recipients)
      if (req.category == API_CAT_NUMBERS ? !valid_number(r) : !valid_name(r)) return API_CODE_BAD_RECIPIENT;
  }
  // The request is built here just to measure it, as the separators around each recipient add to
  // its size.
  if (request_text_build(api_send_fields(req)).size() > API_REQUEST_FILE_MAX) return API_CODE_OVERFLOW;

  v = api_param_value(params, "user");
  if (v) req.user = *v;
  v = api_param_value(params, "passwd");
  if (v) req.passwd = *v;
  out = std::move(req);
  return 0;
}

// The separator follows each entry, including the last, so numbers 1 and 2 give "1^|^2^|^".
// Recipients must have passed api_send_check, because a separator inside one would split it in
// two.
request_fields api_send_fields(const api_send_request &req) {
  request_fields f;
  f.owner = req.user.substr(0, REQUEST_OWNER_SIZE);
  f.encoding = req.encoding;
  f.text = req.text;
  std::string list;
  switch (req.category) {
    case API_CAT_NAMES:
      // Each name is preceded by a "0" field of its own: a and b give "0^|^a^|^0^|^b^|^".
      for (const std::string &n : req.recipients) list += "0^|^" + n + "^|^";
      f.lists[REQUEST_LIST_NAME] = {true, list};
      break;
    case API_CAT_GROUPS:
      for (const std::string &g : req.recipients) list += g + "^|^";
      f.lists[REQUEST_LIST_GROUP] = {true, list};
      break;
    case API_CAT_ALL:
      // The whole address book is requested through the number list, with this word alone and no
      // separator after it.
      f.lists[REQUEST_LIST_NUMBER] = {true, "__ALL__"};
      break;
    case API_CAT_NUMBERS:
      for (const std::string &n : req.recipients) list += n + "^|^";
      f.lists[REQUEST_LIST_NUMBER] = {true, list};
      break;
    default:
      break;  // triggers carry only their text
  }
  return f;
}
