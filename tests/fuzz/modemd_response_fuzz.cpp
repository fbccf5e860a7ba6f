// Fuzzes what the driver does with bytes from the modem line: the response
// classifier and the SIM indications, the cutting of "+CMT:" blocks, the
// character-set tables, and the cleaning of destination numbers. Nothing may
// read or write outside its buffers, and the results stay in their ranges.
#include <ctype.h>
#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

#include "charset.h"
#include "modemd.h"
#include "receive.h"
#include "sendsms.h"
#include "trace.h"
#include "utilities.h"

namespace {

void drop_line(const char *) {}

size_t blocks_seen;
void count_block(char *block, size_t len) {
  if (strlen(block) != len || strncmp(block, "+CMT:", 5) != 0) __builtin_trap();
  blocks_seen++;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static bool once = [] {
    gw_trace_to_stderr(false);
    md.log_sink = drop_line;
    md.first_job_requested = 1;  // no job request without a gatewayd
    return true;
  }();
  (void)once;

  std::string text(reinterpret_cast<const char *>(data), size);
  text = text.c_str();  // the driver works on terminated text
  int c = classify_response(text.c_str());
  if (c < 0 || c > 2) __builtin_trap();
  if (md.sim_ready != (md.sim == SIM_READY ? 1 : 0)) __builtin_trap();
  if (strnlen(md.sim_status, sizeof md.sim_status) >= sizeof md.sim_status) __builtin_trap();

  blocks_seen = 0;
  for_each_cmt_block(text.c_str(), count_block);
  size_t expected = 0;
  for (size_t at = text.find("+CMT:"); at != std::string::npos; at = text.find("+CMT:", at + 5)) expected++;
  if (blocks_seen != expected) __builtin_trap();

  std::vector<unsigned char> out(size);
  Iso2Pcc(data, size, out.data());
  Pcc2Iso(data, size, out.data());

  std::vector<char> number(text.begin(), text.end());
  number.push_back('\0');
  clean_number(number.data());
  for (size_t i = 0; number[i]; i++)
    if (!(isdigit(static_cast<unsigned char>(number[i])) || (i == 0 && number[i] == '+'))) __builtin_trap();

  split_plan p = plan_split(size > 0 ? data[0] : 0, static_cast<int>(size));
  if (p.parts < 1 || (p.split && (p.parts - 1) * p.part_size >= static_cast<int>(size))) __builtin_trap();
  return 0;
}
