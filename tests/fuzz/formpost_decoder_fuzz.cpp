// Fuzz target of the form decoder and what a decoded form feeds: the pairs,
// the session number and page the web server checks, the text converters,
// the send-request file's content and the response page. Whatever the bytes,
// no fault; at most 75 pairs, no NUL in a name or value, converted texts are
// lowercase hexadecimal for the Unicode encodings, and the response's
// scripts cannot be closed by the form's text.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "formpost_core.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string body(reinterpret_cast<const char *>(data), size);
  std::vector<form_pair> pairs = form_decode(body, body.size());
  if (pairs.size() > FORM_MAX_PAIRS) abort();
  for (const form_pair &p : pairs)
    if (p.name.find('\0') != std::string::npos || p.value.find('\0') != std::string::npos) abort();
  (void)form_session(pairs);
  if (form_page(pairs).size() > FORM_FILENAME_MAX) abort();
  for (const form_pair &p : pairs) {
    for (int enc = ENC_UNICODE_HEX; enc <= ENC_UNICODE_ANY; ++enc) {
      std::string out = convert_message_text(p.value, enc);
      for (char c : out)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) abort();
    }
  }
  std::string req = send_request_content("fuzz", pairs);
  if (req.compare(0, 7, "fuzz)|(") != 0) abort();
  char *buf = nullptr;
  size_t len = 0;
  FILE *out = open_memstream(&buf, &len);
  form_message m;
  for (const form_pair &p : pairs) m.parts.push_back(p.value);
  redirect_page(out, form_page(pairs), m, pairs.empty() ? "" : pairs[0].value, "80", form_session(pairs));
  fclose(out);
  std::string page(buf, len);
  free(buf);
  // Exactly the scripts the writer opens: nothing from the form closes one.
  size_t opened = 0, pos = 0;
  while ((pos = page.find("<script>", pos)) != std::string::npos) ++opened, ++pos;
  size_t closed = 0;
  pos = 0;
  while ((pos = page.find("</script>", pos)) != std::string::npos) ++closed, ++pos;
  if (opened != closed || closed > 2 || page.compare(page.size() - 14, 14, "</body></html>") != 0) abort();
  return 0;
}
