// Fuzzes the send-request parsers with arbitrary bytes as a request file, a
// file name and a prepared form: the text form must write back to a text form
// and turn into a prepared form that both read back to the same request, and
// the fan-out over a small book must keep its set sorted, distinct and within
// record size.
#include <stdint.h>
#include <string.h>

#include <string>

#include "job_file_format.h"
#include "send_request.h"

namespace {

job_state make_state() {
  job_state st;
  st.book.all_entries = [](const job_number_sink &add) {
    add("100");
    add("200");
  };
  st.book.all_group_members = [](const job_number_sink &add) { add("300"); };
  st.book.group_members = [](const std::string &g, const job_number_sink &add) {
    if (g != "G") return false;
    add("555");
    return true;
  };
  st.book.name_numbers = [](const std::string &n, const job_number_sink &add) {
    if (n.empty()) return false;
    add(n.substr(0, 3));
    return true;
  };
  return st;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static job_state st = make_state();
  std::string input(reinterpret_cast<const char *>(data), size);

  job_route r = job_route_of_request(input.c_str());
  (void)r;

  request_fields req;
  if (request_text_parse(input, req) == 0) {
    if (req.owner.size() > REQUEST_OWNER_SIZE) __builtin_trap();
    request_fields again;
    if (request_text_parse(request_text_build(req), again) != 0) __builtin_trap();
    if (again.owner != req.owner || again.encoding != req.encoding || again.text != req.text) __builtin_trap();
    for (int i = 0; i < REQUEST_LISTS; ++i) {
      if (again.lists[i].present != req.lists[i].present || again.lists[i].bytes != req.lists[i].bytes) __builtin_trap();
    }
    std::string prepared = request_prepared_build(req);
    request_fields back;
    if (request_prepared_parse(prepared, back) != 0) __builtin_trap();
    if (back.text != req.text || back.encoding != req.encoding) __builtin_trap();
    for (int i = 0; i < REQUEST_LISTS; ++i) {
      if (back.lists[i].present != req.lists[i].present || back.lists[i].bytes != req.lists[i].bytes) __builtin_trap();
    }
    send_recipients set;
    std::string recipients;
    send_expand(st, back, true, set, recipients);
    const std::string *prev = nullptr;
    for (const std::string &n : set.numbers) {
      if (n.empty() || n.size() >= JOB_FILE_NUMBER_SIZE) __builtin_trap();
      if (prev && !send_number_less()(*prev, n)) __builtin_trap();
      prev = &n;
    }
    std::string job = send_job_file_bytes(back.encoding, back.text, set);
    if (job.size() != JOB_FILE_HEAD_SIZE + back.text.size() + set.numbers.size() * JOB_FILE_NUMBER_SIZE) __builtin_trap();
  }

  request_fields raw;
  request_prepared_parse(input, raw);
  bool api = false;
  send_request_path(input.c_str(), &api);
  return 0;
}
