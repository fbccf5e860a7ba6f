// text_lines: whole-line reading with a length limit, and word splitting.
#include "text_lines.h"

#include <string.h>

// Reads text one whole line at a time, consuming the excess of an overlong line so that the next
// call starts on a fresh one, and splits text into non-empty words.
bool gw_read_line(FILE *f, std::string &line, size_t limit, bool *too_long) {
  line.clear();
  bool over = false, any = false;
  int c;
  while ((c = getc(f)) != EOF) {
    any = true;
    if (c == '\n') break;
    if (line.size() < limit)
      line.push_back(static_cast<char>(c));
    else
      over = true;
  }
  if (too_long) *too_long = over;
  return any;
}

std::vector<std::string> gw_words(const std::string &text, const char *separators) {
  std::vector<std::string> out;
  size_t i = 0;
  // strchr also finds the string's terminating zero, so the extra test on text[i] keeps a zero
  // byte as part of a word.
  while (i < text.size()) {
    while (i < text.size() && strchr(separators, text[i]) && text[i]) i++;
    size_t j = i;
    while (j < text.size() && !(strchr(separators, text[j]) && text[j])) j++;
    if (j > i) out.push_back(text.substr(i, j - i));
    i = j;
  }
  return out;
}
