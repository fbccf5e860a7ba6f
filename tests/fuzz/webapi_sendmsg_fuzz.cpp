// Fuzzes the "/sendmsg" parser: any query string, over HTTP and over TCP,
// must be split and checked without a fault; an accepted request must give a
// request file that gatewayd reads back to the same fields, that fits what
// gatewayd reads, and whose text and list items hold no zero byte, line end
// or separator that would change the file's or the stores' meaning.
#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

#include "api_query.h"
#include "api_stat_format.h"
#include "request_file_format.h"

namespace {

bool holds_separator(const std::string &s) {
  return s.find('\0') != std::string::npos || s.find("^|^") != std::string::npos ||
         s.find("]|[") != std::string::npos || s.find(")|(") != std::string::npos;
}

void check(const std::string &query, api_transport transport, int spanned) {
  std::vector<api_param> params;
  if (api_split_query(query, transport, api_send_params, params) != 0) return;
  for (size_t i = 0; i < params.size(); i++)
    for (size_t j = i + 1; j < params.size(); j++)
      if (params[i].name == params[j].name) __builtin_trap();
  api_send_limits limits;
  limits.spanned_parts = spanned;
  limits.modem_count = 4;
  api_send_request req;
  int code = api_send_check(params, limits, req);
  if (code != 0) {
    if (code < API_CODE_AUTH || code > API_CODE_ENCODING) __builtin_trap();
    return;
  }
  if (req.text.empty() || holds_separator(req.text)) __builtin_trap();
  for (unsigned char c : req.text)
    if (c < 0x20 && c != '\n') __builtin_trap();
  if (req.encoding >= 2 && (req.text.size() % 4 != 0 || req.text.find_first_not_of("0123456789abcdef") != std::string::npos))
    __builtin_trap();
  for (const std::string &r : req.recipients)
    if (r.empty() || holds_separator(r) || r.find('\n') != std::string::npos || r.size() > 49) __builtin_trap();
  request_fields f = api_send_fields(req);
  std::string file = request_text_build(f);
  if (file.size() > API_REQUEST_FILE_MAX) __builtin_trap();
  request_fields back;
  if (request_text_parse(file, back) != 0) __builtin_trap();
  if (back.owner != f.owner.substr(0, strnlen(f.owner.c_str(), REQUEST_OWNER_SIZE)) || back.encoding != f.encoding ||
      back.text != f.text)
    __builtin_trap();
  for (int i = 0; i < REQUEST_LISTS; i++)
    if (back.lists[i].present != f.lists[i].present || back.lists[i].bytes != f.lists[i].bytes) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  int spanned = data[0] % 6;
  std::string query(reinterpret_cast<const char *>(data) + 1, size - 1);
  check(query, API_HTTP, spanned);
  check(query, API_TCP, spanned);
  return 0;
}
