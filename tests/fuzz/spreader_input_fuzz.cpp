// Fuzz target of what the balancer reads from outside: a slave's answer, a
// line of its configuration or change file, gatewayd's answer, and numbers
// of a job file going into a request. The first byte picks the reader; the
// checks are the bounds each promises.
#include <stdint.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "job_route.h"
#include "spreader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  std::string in(reinterpret_cast<const char *>(data) + 1, size - 1);
  switch (data[0] % 4) {
    case 0: {
      lb_table t;
      lb_conf_line l = lb_parse_conf_line("slave1 enable u p 10.0.0.1 80");
      lb_configure_slave(t, l, 1000);
      bool taken = Update_slave_load(t, in, 0, 2000);
      if (taken && (in.find("Err") != std::string::npos || t.e[0].load < 0 || t.e[0].msgids.size() != 1)) abort();
      if (!taken && (t.e[0].load != 0 || !t.e[0].msgids.empty())) abort();
      break;
    }
    case 1: {
      lb_conf_line l = lb_parse_conf_line(in);
      if (l.kind == LB_LINE_SLAVE &&
          (l.number < 1 || l.number > 4 || l.port < 1 || l.port > 65535 || l.address.size() > 15 ||
           l.user.size() > LB_USER_MAX || l.password.size() > LB_PASSWORD_MAX))
        abort();
      if (l.kind == LB_LINE_BAD && l.why.empty()) abort();
      break;
    }
    case 2: {
      lb_answer a = lb_parse_answer(in.data(), in.size(), "/tmp");
      if (a.kind == lb_answer::JOB) {
        if (!job_route_is_job_path(a.path.c_str(), JOB_ROUTE_WITH_MSGID) &&
            !job_route_is_job_path(a.path.c_str(), JOB_ROUTE_WITHOUT_MSGID))
          abort();
        if (a.priority < 1 || a.priority > 3 || a.msgid.empty() || a.msgid.size() > 19) abort();
      }
      break;
    }
    default: {
      // Numbers of up to 50 bytes, cut from the input at each newline.
      std::vector<std::string> numbers;
      size_t pos = 0;
      while (pos < in.size() && numbers.size() < 2000) {
        size_t nl = in.find('\n', pos);
        if (nl == std::string::npos) nl = in.size();
        numbers.push_back(in.substr(pos, std::min<size_t>(nl - pos, 50)));
        pos = nl + 1;
      }
      std::string head = lb_request_head("abcd", "wxyz", 0, 2);
      size_t text_len = numbers.empty() ? 0 : numbers[0].size() * 90;
      size_t first = 0;
      std::string to;
      while (first < numbers.size()) {
        size_t n = lb_chunk(numbers, first, head.size(), text_len, to);
        if (n == 0) break;
        if (head.size() + to.size() + 6 + text_len + 2 > LB_REQUEST_MAX) abort();
        if (to.find('\r') != std::string::npos || to.find('\n') != std::string::npos || to.find('&') != std::string::npos)
          abort();
        first += n;
      }
      break;
    }
  }
  return 0;
}
